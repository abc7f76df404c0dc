// A monitored-service definition with its commands, files and registry values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/messagetypes/conditional/conditional.h"
#include "internal/messagetypes/configvar/configvar.h"
#include "internal/messagetypes/pending/pending.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::service {

using pending::FilterRule;
using pending::RegexString;

struct MonitoredFiles {
  std::vector<std::string> Paths;
  std::vector<std::string> IgnoreFiles;
  bool Sudo = false;
  std::vector<FilterRule> Awk;
  bool AwkDefaultPrint = false;
  bool operator==(const MonitoredFiles&) const = default;
  RECORD_FIELDS(MonitoredFiles, FIELD(Paths), FIELD(IgnoreFiles), FIELD(Sudo), FIELD(Awk),
                FIELD(AwkDefaultPrint));
};

struct Command {
  std::string Label;
  int64_t LabelMax = 0;
  std::string CommandLine;
  bool Disable = false;
  std::string Path;
  std::string TimeoutType;
  library::clock::Duration Timeout{0};
  bool SkipGetPrompt = false;
  bool Sudo = false;
  bool ShellModeOnly = false;
  bool SortOutput = false;
  std::string ExecOn;
  std::string ExecStdinType;
  RegexString Start;
  bool StartInclude = false;
  RegexString End;
  bool EndInclude = false;
  std::vector<FilterRule> Awk;
  bool AwkDefaultPrint = false;
  std::vector<RegexString> ParamRegex;
  bool ParamLoop = false;
  bool ParamLoopNewContext = false;
  std::vector<RegexString> IgnoreError;
  bool IgnoreEmptyContent = false;
  std::string StatusInit;
  std::vector<conditional::Conditional> Conditionals;

  std::string GetLabel() const { return Label; }
  int64_t GetLabelMax() const { return LabelMax; }

  bool operator==(const Command&) const = default;
  RECORD_FIELDS(Command, FIELD(Label), FIELD(LabelMax), FIELD(CommandLine), FIELD(Disable),
                FIELD(Path), FIELD(TimeoutType), FIELD(Timeout), FIELD(SkipGetPrompt), FIELD(Sudo),
                FIELD(ShellModeOnly), FIELD(SortOutput), FIELD(ExecOn), FIELD(ExecStdinType),
                FIELD(Start), FIELD(StartInclude), FIELD(End), FIELD(EndInclude), FIELD(Awk),
                FIELD(AwkDefaultPrint), FIELD(ParamRegex), FIELD(ParamLoop),
                FIELD(ParamLoopNewContext), FIELD(IgnoreError), FIELD(IgnoreEmptyContent),
                FIELD(StatusInit), FIELD(Conditionals));
};

struct CommandSequence {
  std::string Name;
  std::vector<Command> Commands;
  bool Disable = false;
  std::string RetentionType;
  bool operator==(const CommandSequence&) const = default;
  RECORD_FIELDS(CommandSequence, FIELD(Name), FIELD(Commands), FIELD(Disable),
                FIELD(RetentionType));
};

// "ops": the results are operational data.
inline constexpr std::string_view kRetentionTypeOps = "ops";

struct MonitoredReg {
  std::string HKey;
  std::string Path;
  std::string Field;
  bool operator==(const MonitoredReg&) const = default;
  RECORD_FIELDS(MonitoredReg, FIELD(HKey), FIELD(Path), FIELD(Field));
};

struct ServiceConfig {
  std::string ServiceID;
  std::string Name;
  std::string Owner;
  int64_t Version = 0;
  std::string Alias;
  library::clock::Duration Interval{0};
  configvar::ConfigVarMap ConfigVars_flat;
  bool NoShare = false;
  bool GlobalShare = false;
  bool GlobalActiveShare = false;
  library::clock::Duration Timeout{0};
  service::MonitoredFiles MonitoredFiles;
  std::vector<CommandSequence> CommandSeqs;
  std::vector<MonitoredReg> MonitoredRegs;

  // Name#Owner#Version.
  std::string GetKey() const { return Name + "#" + Owner + "#" + std::to_string(Version); }
  std::string GetKeyWithoutVersion() const { return Name + "#" + Owner; }
  std::string GetServiceID() const { return ServiceID; }

  bool operator==(const ServiceConfig&) const = default;
  RECORD_FIELDS(ServiceConfig, FIELD(ServiceID), FIELD(Name), FIELD(Owner), FIELD(Version),
                FIELD(Alias), FIELD(Interval), FIELD(ConfigVars_flat), FIELD(NoShare),
                FIELD(GlobalShare), FIELD(GlobalActiveShare), FIELD(Timeout), FIELD(MonitoredFiles),
                FIELD(CommandSeqs), FIELD(MonitoredRegs));
};

}  // namespace internal::messagetypes::service
