// An automation definition and its steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/messagetypes/conditional/conditional.h"
#include "internal/messagetypes/configvar/configvar.h"
#include "internal/messagetypes/pending/pending.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::automation {

using pending::RegexString;

inline constexpr library::clock::Duration AutomationDefaultTimeout = std::chrono::hours(1);

// One step of an automation (Path comes after SkipGetPrompt here).
struct Command {
  std::string Label;
  int64_t LabelMax = 0;
  std::string CommandLine;
  bool Disable = false;
  std::string TimeoutType;
  library::clock::Duration Timeout{0};
  bool SkipGetPrompt = false;
  std::string Path;
  bool Sudo = false;
  std::string ExecOn;
  std::string ExecStdinType;
  bool FilterContent = false;
  pending::ContentFilter ContentFilter;
  std::vector<RegexString> ParamRegex;
  std::string StatusInit;
  std::vector<conditional::Conditional> Conditionals;

  std::string GetLabel() const { return Label; }
  int64_t GetLabelMax() const { return LabelMax; }

  RECORD_FIELDS(Command, FIELD(Label), FIELD(LabelMax), FIELD(CommandLine), FIELD(Disable),
                FIELD(TimeoutType), FIELD(Timeout), FIELD(SkipGetPrompt), FIELD(Path), FIELD(Sudo),
                FIELD(ExecOn), FIELD(ExecStdinType), FIELD(FilterContent), EMBED(ContentFilter),
                FIELD(ParamRegex), FIELD(StatusInit), FIELD(Conditionals));
};

struct AutomationConfig {
  std::string Name;
  std::string Owner;
  int64_t Version = 0;
  std::string Alias;
  std::string Description;
  configvar::ConfigVarMap ConfigVars_flat;
  bool NoShare = false;
  bool GlobalShare = false;
  bool SkipReauth = false;
  library::clock::Duration Timeout{0};
  std::vector<Command> CommandSeqs;
  std::vector<std::string> ServiceNameOwners;
  bool PreCheck = false;
  bool PostCheck = false;

  bool operator==(const AutomationConfig&) const = default;
  RECORD_FIELDS(AutomationConfig, FIELD(Name), FIELD(Owner), FIELD(Version), FIELD(Alias),
                FIELD(Description), FIELD(ConfigVars_flat), FIELD(NoShare), FIELD(GlobalShare),
                FIELD(SkipReauth), FIELD(Timeout), FIELD(CommandSeqs), FIELD(ServiceNameOwners),
                FIELD(PreCheck), FIELD(PostCheck));
};

}  // namespace internal::messagetypes::automation
