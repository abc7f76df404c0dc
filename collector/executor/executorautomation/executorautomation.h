// Automations: lists of commands with labels, conditions and parameters that the collector asks
// to be run on one or more devices.
//
// The intake (ExecuteAutomation) refuses a repeat of an execution id that is still within its
// time-out, reports the execution as in progress, and turns each target device into a device
// request on the automation queue (in the collector service type a device that is an agent is
// handed on to that agent instead). One executor task takes the requests off the queue and
// starts a task per device, which prepares the request context, runs the device's monitor jobs
// before and after when asked, runs the commands and reports the run: an AutomationData record
// at the start and at the end (no earlier than 10 s after the first), and an AutomationCmdData
// record for the start, for every command run and for the end.
//
// The command run (ExecuteCommands) keeps one parameter map for the whole run, seeded with the
// request's job parameters and fed by a lookup table and by the parameters each command
// extracts; "tolm:" in front of a command line runs a built-in (echo, sleep). Every command
// record is masked: the credential's passwords, the decrypted job parameters and every other
// secret the run decrypted never leave in the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/automation/automation.h"
#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/dispatch/automation/automation.h"
#include "internal/messagetypes/resultstatus/resultstatus.h"
#include "internal/messagetypes/service/service.h"
#include "internal/messagetypes/statusservice/statusservice.h"
#include "internal/tolmapi/context.h"
#include "library/clock/clock.h"
#include "library/errors/errors.h"
#include "library/runtime/inbox.h"
#include "library/runtime/runtime.h"

namespace collector::executor::executorautomation {

namespace mt = ::internal::messagetypes;
using internal::tolmapi::Context;
using library::errors::ErrMsg;
using AccessConfig = mt::access::AccessConfig;
using AutomationCmdData = mt::changeservice::AutomationCmdData;
using AutomationConfig = mt::automation::AutomationConfig;
using AutomationData = mt::changeservice::AutomationData;
using AutomationDevice = mt::dispatch::automation::AutomationDevice;
using AutomationStatusRequest = mt::statusservice::AutomationStatusRequest;
using Command = mt::automation::Command;
using DeviceConfig = mt::device::DeviceConfig;
using ExecuteRequest = mt::dispatch::automation::ExecuteRequest;
using MonitorConfigVars = mt::configservice::monitorconfig::MonitorConfigVars;
using MsgExecuteAutomation = mt::dispatch::automation::MsgExecuteAutomation;
using MsgExecuteAutomationOptions = mt::dispatch::discovery::options::MsgExecuteAutomationOptions;
using ResultStatus = mt::resultstatus::ResultStatus;
using ServiceConfig = mt::service::ServiceConfig;
using Params = std::map<std::string, std::string>;

// Room of the automation queue, in device requests.
inline constexpr std::size_t kQueueCapacity = 10000;
// The final record of a device run goes out no earlier than this after its first one.
inline constexpr library::clock::Duration kMinRunDuration = std::chrono::seconds(10);
// The route of the in-progress report of the cloud client's status service.
inline constexpr std::string_view kAutomationStatusRoute = "/submitAutomationStatus";
// The command line and texts of the records that bracket a device run.
inline constexpr std::string_view kInternalCommand = "internal command";
inline constexpr std::string_view kAutomationStarted = "automation started";
inline constexpr std::string_view kAutomationCompleted = "automation completed";
inline constexpr std::string_view kAutomationError = "automation error: ";
// The prefix of a built-in command line.
inline constexpr std::string_view kBuiltInPrefix = "tolm:";
// Parameters with a meaning of their own.
inline constexpr std::string_view kLookupKeyParam = "tolm_lookupkey";
inline constexpr std::string_view kPrevContentParam = "tolm_prevcontent";

// One device's share of an automation request.
struct AutomationRequest {
  Context Ctx;  // the context of the dispatch message
  mt::dispatch::automation::ExecuteRequest ExecuteRequest;
  mt::automation::AutomationConfig AutomationConfig;
  std::vector<ServiceConfig> ServiceConfigs;
  mt::dispatch::discovery::options::MsgExecuteAutomationOptions MsgExecuteAutomationOptions;
  mt::dispatch::automation::AutomationDevice AutomationDevice;
  MonitorConfigVars Vars;  // the device's variables
};

// The outcome of one command of a run, in run order.
struct CommandResultStatus {
  ResultStatus Status;
  std::string StatusCondValue;
  bool operator==(const CommandResultStatus&) const = default;
};

// What the engine calls of the packages around it: small interfaces given to its constructor
// (start-up hands in the packages' objects, tests their own). A collaborator left null takes its
// default, named with each.

// The in-progress report to the cloud client's status service; the collector service type hands
// in its cloud client's. Default (the agent, which has no cloud client): success after a debug
// line.
class StatusReports {
 public:
  virtual ~StatusReports() = default;
  [[nodiscard]] virtual ErrMsg SubmitAutomationStatus(const Context& ctx,
                                                      const AutomationStatusRequest& status) = 0;
};
// Hands a request on to the agent registered under the merge id (collector service type).
// Default: the collector's dispatch queue of that agent.
class AgentDispatch {
 public:
  virtual ~AgentDispatch() = default;
  [[nodiscard]] virtual ErrMsg DispatchToAgent(const Context& ctx, const std::string& merge_id,
                                               const MsgExecuteAutomation& msg) = 0;
};
// The monitor jobs of a device, run once before or after the commands. Default: the job
// engine's.
class DeviceChecks {
 public:
  virtual ~DeviceChecks() = default;
  virtual void ExecuteJobsForDevice(const Context& ctx, const DeviceConfig& device) = 0;
  virtual void ExecuteSDsForDevice(const Context& ctx, const std::string& execute_id,
                                   std::shared_ptr<DeviceConfig> device,
                                   std::shared_ptr<AccessConfig> access,
                                   const MonitorConfigVars& vars,
                                   const std::vector<ServiceConfig>& services) = 0;
};

// The engine's collaborators. The objects outlive the engine.
struct Collaborators {
  StatusReports* status = nullptr;
  AgentDispatch* agents = nullptr;
  DeviceChecks* checks = nullptr;
};

struct [[nodiscard]] ExecuteCommandsResult {
  Context ctx;
  std::vector<CommandResultStatus> statuses;
  ErrMsg err;  // only a command record that could not be submitted
};

class Automation {
 public:
  // The executor is an item of rt (woken by each request queued) and the device runs are tasks
  // of rt; the 10 s minimum waits on rt's clock. Null collaborators take their defaults.
  explicit Automation(library::runtime::Runtime& rt, Collaborators collaborators = {});
  // Stops the executor.
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Starts the executor (once).
  void Initialize(const Context& ctx);
  // The intake of one pushed request.
  void ExecuteAutomation(const Context& ctx, const MsgExecuteAutomation& msg);
  // One run of the executor: each queued request started on a task of its own, in order.
  void AutomationExecutor(std::stop_token stop);
  // One device's run with its checks before and after.
  void ExecuteAutomationByDevice(const Context& ctx, const AutomationRequest& req);
  // The command run of one device and its reports. The error is that of a failed submission,
  // already reported as the run's failure.
  ErrMsg executeAutomationByDevice(const Context& ctx, const ExecuteRequest& req,
                                   const AutomationConfig& config, const AutomationDevice& device,
                                   const MonitorConfigVars& vars);

  // Device requests waiting on the queue.
  std::size_t Queued() const { return queue_.Size(); }

 private:
  // Records the execution unless it is still within its time-out; false when it is skipped.
  bool Admit(const Context& ctx, const ExecuteRequest& req);

  library::runtime::Runtime& rt_;
  library::runtime::Inbox<std::shared_ptr<AutomationRequest>> queue_{kQueueCapacity};
  library::runtime::Item executor_;
  std::once_flag started_;
  const Collaborators with_;
  // Execution id -> the end of its time-out. The look-up and the insert are one lock hold, so
  // that two copies of one request arriving together run once.
  std::mutex table_mu_;
  std::map<std::string, library::clock::Time> table_;
};

// The engine start-up installed; until then, one on the process runtime with the default
// collaborators.
Automation& Default();
// Installs a as the process's engine (the caller keeps it alive while installed).
void Install(Automation* a);
void Initialize(const Context& ctx);
void ExecuteAutomation(const Context& ctx, const MsgExecuteAutomation& msg);

// ---- the command run ----

// The time-out of a run and of its commands: the request's, or one hour when it sets none.
library::clock::Duration RunTimeout(const ExecuteRequest& req);

// Runs the automation's commands on the device in the context's connection (the first device
// command connects) and submits a record per command, under submit_ctx when given (a context
// without the run's deadline, so that a run that timed out still reports), else ctx. The
// record's parameters and history are filled at the end.
ExecuteCommandsResult ExecuteCommands(const Context& ctx, const ExecuteRequest& req,
                                      const AutomationConfig& config,
                                      const std::shared_ptr<DeviceConfig>& device,
                                      const MonitorConfigVars& vars,
                                      std::vector<CommandResultStatus> statuses,
                                      AutomationData& record, const Context* submit_ctx = nullptr);

struct [[nodiscard]] CommandResult {
  Context ctx;
  std::string content;
  int64_t exitCode = 0;
  std::string commandLine;
  bool sudo = false;
  bool timedout = false;
  ErrMsg err;
};

// One command: a built-in or a device command, then its parameter extraction into params.
CommandResult ExecuteCommand(const Context& ctx, const Command& cmd,
                             library::clock::Duration timeout, bool next_skip_get_prompt,
                             const MonitorConfigVars& vars, Params& params,
                             const std::string& prev_content);
CommandResult ExecuteTOLMCommand(const Context& ctx, const Command& cmd,
                                 library::clock::Duration timeout, const MonitorConfigVars& vars,
                                 const Params& params);

struct [[nodiscard]] BuiltInResult {
  std::string content;
  int64_t exitCode = 0;
  bool timedout = false;
  ErrMsg err;
};
// The built-ins; args are the words after the built-in's name.
BuiltInResult TolmEcho(const Context& ctx, library::clock::Duration timeout,
                       const std::string& name, const std::vector<std::string>& args,
                       const Command& cmd, const MonitorConfigVars& vars,
                       const DeviceConfig* device, const Params& params);
BuiltInResult TolmSleep(const Context& ctx, library::clock::Duration timeout,
                        const std::string& name, const std::vector<std::string>& args,
                        const Command& cmd, const MonitorConfigVars& vars,
                        const DeviceConfig* device, const Params& params);

// A device command with its "ignore" conditionals and time-out rule.
CommandResult ExecuteClientCommand(const Context& ctx, const Command& cmd,
                                   const MonitorConfigVars& vars, Params& params,
                                   const std::string& prev_content,
                                   library::clock::Duration timeout, bool next_skip_get_prompt);
// One step on the device: connects when the context holds no open client, runs the line, and
// cuts and filters the output.
CommandResult GetCmdContentTask(const Context& ctx, const Command& cmd,
                                const MonitorConfigVars& vars, Params& params,
                                const std::string& prev_content, library::clock::Duration timeout,
                                bool next_skip_get_prompt);

struct ResultStatusValue {
  ResultStatus status;
  std::string condValue;
};
// The worst status of the list with the condition value of the entry that gave it.
ResultStatusValue GetResultStatus(const Context& ctx,
                                  const std::vector<CommandResultStatus>& statuses);

struct [[nodiscard]] SplitResult {
  std::vector<std::string> words;
  ErrMsg err;
};
// Splits a built-in's text into words as a shell does: blanks separate, quotes group,
// backslashes escape; nothing is expanded.
SplitResult SplitWords(std::string_view text);

}  // namespace collector::executor::executorautomation
