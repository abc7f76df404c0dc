// Classifiers, collections, container protocols and parser rules of the discovery
// configuration, with the merge of classifiers and the registry of classifier commands.
// (The namespace is class_ since "class" is a keyword.)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/class/rawk.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/pending/pending.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"
#include "library/record/record.h"

namespace internal::messagetypes::class_ {

using pending::RegexString;

// The per-call options of a command run on a connection; the connection clients take lists of
// them and merge them (collector/client/connclient).
struct ExecuteCommandOption {
  library::clock::Duration Timeout{0};
  bool Sudo = false;
  bool HostExec = false;
  bool IgnorePrivilegeType = false;
  std::string PrivilegeCmd;
  library::clock::Duration ExpectWait{0};
  std::vector<std::string> ExpectString;
  std::string PasswordPrompt;
  std::string PrefixPath;
  std::shared_ptr<configservice::monitorconfig::MonitorConfigVars> Vars;
  std::map<std::string, std::string> Params;
  std::string StdinContent;
  bool IgnoreExitMissingError = false;
  bool NoShellWrapper = false;
  bool TestCommandMulti = false;
  bool SkipGetPrompt = false;
  bool NextSkipGetPrompt = false;
  RECORD_FIELDS(ExecuteCommandOption, FIELD(Timeout), FIELD(Sudo), FIELD(HostExec),
                FIELD(IgnorePrivilegeType), FIELD(PrivilegeCmd), FIELD(ExpectWait),
                FIELD(ExpectString), FIELD(PasswordPrompt), FIELD(PrefixPath), FIELD(Vars),
                FIELD(Params), FIELD(StdinContent), FIELD(IgnoreExitMissingError),
                FIELD(NoShellWrapper), FIELD(TestCommandMulti), FIELD(SkipGetPrompt),
                FIELD(NextSkipGetPrompt));
};

// One command run or one step note of a validation.
struct CommandOutput {
  bool Executed = false;
  library::clock::Time Timestamp;
  std::string CommandLine;
  std::string Content;
  bool Timedout = false;
  int64_t ExitCode = 0;
  bool operator==(const CommandOutput&) const = default;
  RECORD_FIELDS(CommandOutput, FIELD(Executed), FIELD(Timestamp), FIELD(CommandLine),
                FIELD(Content), FIELD(Timedout), FIELD(ExitCode));
};

// funcName ":" cmdName.
std::string GetCommandFuncNameString(std::string_view func_name, std::string_view cmd_name);

struct CommandFuncName {
  std::string FuncName;
  std::string CommandName;
  std::string String() const { return GetCommandFuncNameString(FuncName, CommandName); }
  bool IsDefined() const { return !FuncName.empty() && !CommandName.empty(); }
  RECORD_FIELDS(CommandFuncName, FIELD(FuncName), FIELD(CommandName));
};

struct Parser {
  class_::Rawk Rawk;
  std::vector<std::string> ClassifyFields;
  RECORD_FIELDS(Parser, FIELD(Rawk), FIELD(ClassifyFields));
};

struct Privilege {
  std::string PrivilegeCommand;
  std::vector<std::string> PrivilegeValues;
  RECORD_FIELDS(Privilege, FIELD(PrivilegeCommand), FIELD(PrivilegeValues));
};

struct Command {
  std::string Name;
  std::string CommandLine;
  CommandFuncName CommandOutput;
  bool UsePrompt = false;
  class_::ExecuteCommandOption ExecuteCommandOption;
  class_::Parser Parser;
  class_::Privilege Privilege;
  RECORD_FIELDS(Command, FIELD(Name), FIELD(CommandLine), FIELD(CommandOutput), FIELD(UsePrompt),
                EMBED(ExecuteCommandOption), EMBED(Parser), EMBED(Privilege));
};

struct Precondition {
  std::string Name;
  std::string Value;
  std::string Comparison;
  RECORD_FIELDS(Precondition, FIELD(Name), FIELD(Value), FIELD(Comparison));
};

struct Preconditions {
  std::vector<Precondition> Conditions;
  std::string Type;
  RECORD_FIELDS(Preconditions, FIELD(Conditions), FIELD(Type));
};

struct Function {
  std::string Name;
  std::string OsType;
  std::string ContainerProtocol;
  int64_t Priority = 0;
  class_::Preconditions Preconditions;
  std::vector<Command> Commands;
  bool Test = false;
  std::string PromptRegex;
  RECORD_FIELDS(Function, FIELD(Name), FIELD(OsType), FIELD(ContainerProtocol), FIELD(Priority),
                FIELD(Preconditions), FIELD(Commands), FIELD(Test), FIELD(PromptRegex));
};

// Functions ordered by priority, highest first.
struct FunctionByPriority {
  std::vector<Function>& funcs;
  size_t Len() const { return funcs.size(); }
  bool Less(size_t i, size_t j) const { return funcs[j].Priority < funcs[i].Priority; }
  void Swap(size_t i, size_t j) { std::swap(funcs[i], funcs[j]); }
};

// Function name ":" command name to the command.
using FuncCommands = std::map<std::string, std::shared_ptr<Command>>;

using ClassifierType = std::string;

struct Classifier {
  std::string Name;
  std::vector<std::string> SubClassifierNames;
  class_::ClassifierType ClassifierType;
  std::vector<std::shared_ptr<Classifier>> Parents;
  std::string DeviceType;
  int64_t Priority = 0;
  std::string Checksum;
  library::clock::Time ChecksumAt;
  std::vector<Function> PlatformFunctions;
  std::vector<Function> PrivilegeFunctions;
  std::vector<Function> MergeIDFunctions;
  std::vector<Function> SWFunctions;
  std::vector<Function> ProcessFunctions;
  std::vector<Function> ListenerFunctions;
  std::vector<Function> EnvironmentFunctions;
  std::vector<Function> HostnamesFunctions;
  std::vector<Function> IPAddrsFunctions;
  std::vector<Function> VirtualIPAddrsFunctions;
  std::vector<Function> MACAddrsFunctions;
  std::vector<Function> UnsupportedFunctions;
  std::vector<std::string> TL1Prompts;

  // The twelve function lists (the classifier's own), platform first, unsupported last.
  std::vector<std::vector<Function>*> GetFunctionList();
  // Merges other's functions into this one's, list by list, then orders each by priority.
  void AppendUpdateFunctions(const Classifier& other);
  // Registers every command of every function; a command key already held with another
  // command line is reported and keeps the held command.
  std::vector<library::errors::ErrMsg> UpdateFuncCommands(FuncCommands& func_commands) const;

  RECORD_FIELDS(Classifier, FIELD(Name), FIELD(SubClassifierNames), FIELD(ClassifierType),
                FIELD(Parents), FIELD(DeviceType), FIELD(Priority), FIELD(Checksum),
                FIELD(ChecksumAt), FIELD(PlatformFunctions), FIELD(PrivilegeFunctions),
                FIELD(MergeIDFunctions), FIELD(SWFunctions), FIELD(ProcessFunctions),
                FIELD(ListenerFunctions), FIELD(EnvironmentFunctions), FIELD(HostnamesFunctions),
                FIELD(IPAddrsFunctions), FIELD(VirtualIPAddrsFunctions), FIELD(MACAddrsFunctions),
                FIELD(UnsupportedFunctions), FIELD(TL1Prompts));
};

struct CollectionFiles {
  std::string CommandLine;
  class_::Rawk Rawk;
  std::string DateTimeLayout;
  RECORD_FIELDS(CollectionFiles, FIELD(CommandLine), FIELD(Rawk), FIELD(DateTimeLayout));
};

struct CollectionChecksum {
  std::string CommandLine;
  class_::Rawk Rawk;
  RECORD_FIELDS(CollectionChecksum, FIELD(CommandLine), FIELD(Rawk));
};

struct CollectionFileType {
  std::string CommandLine;
  class_::Rawk Rawk;
  RECORD_FIELDS(CollectionFileType, FIELD(CommandLine), FIELD(Rawk));
};

struct CollectionFileContent {
  std::string CommandLine;
  RECORD_FIELDS(CollectionFileContent, FIELD(CommandLine));
};

struct Collection {
  std::string Name;
  std::string OsType;
  Preconditions Condition;
  CollectionFiles Files;
  CollectionChecksum Checksum;
  CollectionFileType FileType;
  CollectionFileContent FileContent;
  RECORD_FIELDS(Collection, FIELD(Name), FIELD(OsType), FIELD(Condition), FIELD(Files),
                FIELD(Checksum), FIELD(FileType), FIELD(FileContent));
};

using ContainerConnectType = std::string;
inline constexpr std::string_view kConnectTypeCommandLine = "commandline";
inline constexpr std::string_view kConnectTypeNone = "none";

struct Container {
  std::string ContainerProtcol;
  std::string RunningCommand;
  RegexString RunningValidateRegex;
  int64_t RunningValidateExitCode = 0;
  class_::ContainerConnectType ConnectType;
  std::string ConnectLocalCmdline;
  std::string ConnectCommandCmdline;
  std::string ConnectShellCmdline;
  RECORD_FIELDS(Container, FIELD(ContainerProtcol), FIELD(RunningCommand),
                FIELD(RunningValidateRegex), FIELD(RunningValidateExitCode), FIELD(ConnectType),
                FIELD(ConnectLocalCmdline), FIELD(ConnectCommandCmdline),
                FIELD(ConnectShellCmdline));
};

struct ParserRuleMatch {
  std::string ServiceName;
  std::string ServiceOwner;
  std::string ServiceNameOwner;
  RegexString ResourceRegex;
  bool UpdateOnly = false;
  RECORD_FIELDS(ParserRuleMatch, FIELD(ServiceName), FIELD(ServiceOwner), FIELD(ServiceNameOwner),
                FIELD(ResourceRegex), FIELD(UpdateOnly));
};

}  // namespace internal::messagetypes::class_
