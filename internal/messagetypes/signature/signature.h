// Required commands, files and registry values of a service definition.
#pragma once

#include <string>
#include <string_view>

#include "library/record/record.h"

namespace internal::messagetypes::signature {

using CommandMatchType = std::string;
inline constexpr std::string_view kContains = "contains";
inline constexpr std::string_view kNotContains = "notcontains";

struct SignatureCommand {
  std::string CommandLine;
  CommandMatchType Type;
  std::string Value;
  bool operator==(const SignatureCommand&) const = default;
  RECORD_FIELDS(SignatureCommand, FIELD(CommandLine), FIELD(Type), FIELD(Value));
};

struct SignatureFile {
  std::string Path;
  bool operator==(const SignatureFile&) const = default;
  RECORD_FIELDS(SignatureFile, FIELD(Path));
};

struct SignatureReg {
  std::string HKey;
  std::string Path;
  std::string Field;
  std::string Value;
  bool operator==(const SignatureReg&) const = default;
  RECORD_FIELDS(SignatureReg, FIELD(HKey), FIELD(Path), FIELD(Field), FIELD(Value));
};

}  // namespace internal::messagetypes::signature
