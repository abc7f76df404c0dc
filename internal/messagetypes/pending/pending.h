// The shared value types the records of the data model carry, under the names the records use.
#pragma once

#include "internal/messagetypes/codec.h"
#include "internal/messagetypes/contentfilter/contentfilter.h"
#include "internal/tolmvariables/varconstraint/varconstraint.h"
#include "library/encryption/encryption.h"
#include "library/mapstring/mapstring.h"
#include "library/regexstring/regexstring.h"

namespace internal::messagetypes::pending {

using internal::messagetypes::contentfilter::ContentFilter;
using internal::messagetypes::contentfilter::FilterRule;
using internal::tolmvariables::varconstraint::VarConstraint;
using library::encryption::EncryptedString;
using library::mapstring::MapString;
using library::regexstring::RegexString;

}  // namespace internal::messagetypes::pending

namespace internal::messagetypes {

// A stored secret travels as its stored text (the encrypted form when encrypted).
template <>
struct Codec<library::encryption::EncryptedString> {
  static std::string Name() { return "string"; }
  static TypeId WireId(TypeSender&) { return kStringId; }
  static bool IsZero(const library::encryption::EncryptedString& v) { return v.empty(); }
  static void Put(Writer& w, const library::encryption::EncryptedString& v) { w.Bytes(v.String()); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kStringId; }
  static void Get(DecodeState& d, const WireType*, library::encryption::EncryptedString& v) {
    v = library::encryption::EncryptedString(std::string(d.Bytes()));
  }
};

}  // namespace internal::messagetypes
