// One run of a job: the dispatcher by job type and device protocol, the command runners and the
// completion step; and the runs made outside the schedule.
#include "collector/client/client.h"
#include "collector/client/connclient/connclient.h"
#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/tolmclient/status/status.h"
#include "collector/discovery/classifier/classifier.h"
#include "collector/discovery/timeout/timeout.h"
#include "collector/executor/executor.h"
#include "collector/executor/executorcmd/records.h"
#include "collector/executor/forwarder/forwarder.h"
#include "collector/flags/values.h"
#include "collector/localhost/localhost.h"
#include "collector/log/log.h"
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/changeTestEntry/changeTestEntry.h"
#include "library/stringconv/fold.h"

namespace collector::executor {

namespace tolmapi = internal::tolmapi;
namespace jobtype = mt::configservice::jobtype;
namespace errors = library::errors;
using library::clock::Time;

namespace {

// The time allowed for connecting, and for a command of the local client.
constexpr std::chrono::seconds kConnectTimeout{120};

bool IsTestType(const jobtype::JobType& t) {
  return t == jobtype::kTest || t == jobtype::kTestReg || t == jobtype::kTestFile ||
         t == jobtype::kTestCommand;
}

// The first parser rule of the service: its name and owner, or its name alone for the maker's
// own services.
std::shared_ptr<mt::class_::ParserRuleMatch> ParserRuleOf(const ServiceConfig& service) {
  auto rules = discovery::classifier::ParserRules();
  for (const auto& [key, rule] : *rules) {
    if (!rule || rule->ServiceName != service.Name) continue;
    if (rule->ServiceOwner == service.Owner || service.Owner == kBuiltInOwner) return rule;
  }
  return nullptr;
}

// Closes the client the run's connection cell holds, and empties the cell. Each collection of a
// run connects into the cell on its own; the one before it must be closed first, or the next
// connection would take its place in the cell open and unowned.
void CloseRunClient(const Context& ctx) {
  auto conn = tolmapi::GetConnClient(ctx);
  if (!conn) return;
  (void)tolmapi::UpdateConnClient(ctx, nullptr);
  if (auto cerr = conn->Close(ctx, false)) log::Debugf(ctx, "closing the job's client: %v", cerr);
}

}  // namespace

namespace {

// The defaults of the collaborators a caller leaves out.
class DefaultCommandJobs final : public CommandJobs {
 public:
  ErrMsg ExecuteJobFunc(const Context& ctx, const JobConfigData& job,
                        CmdSeqContext& cmdseq) override {
    return executorcmd::ExecuteJobFunc(ctx, job, cmdseq);
  }
};
class NoFileJobs final : public FileJobs {
 public:
  ErrMsg ExecuteLocalFile(const Context&, const JobConfigData&) override { return None(); }
  ErrMsg ExecuteSSHFile(const Context&, const JobConfigData&) override { return None(); }
  ErrMsg ExecuteTelnetFile(const Context&, const JobConfigData&) override { return None(); }

 private:
  static ErrMsg None() { return errors::Error(std::string(kNoFileCollection)); }
};
class NoDNSJobs final : public DNSJobs {
 public:
  void ExecuteDNSJob(const Context& ctx, const JobConfigData& job) override {
    (void)log::Warnf(ctx, "DNS jobs are not run by this program yet - job:%v", job.String());
  }
};
class SameCommandContexts final : public CommandContexts {
 public:
  Result GetCommandContext(const Context& ctx, const std::shared_ptr<DeviceConfig>&,
                           const std::map<std::string, std::string>&) override {
    return {ctx, nullptr};
  }
};
class NoUsage final : public UsageAccounting {
 public:
  void UpdateUsage(const std::string&, const std::string&, const std::string&,
                   const std::string&) override {}
  void CheckUsage(const Context&, const JobConfigData&) override {}
};
class NoPendingOptions final : public PendingMonitorOptions {
 public:
  DeviceMonitorOption GetDeviceMonitorOption(const std::string&) override { return {}; }
  void DeleteDeviceMonitorOption(const std::string&) override {}
};

}  // namespace

Collaborators WithDefaults(Collaborators c) {
  // Stateless: one of each serves every engine.
  static DefaultCommandJobs commands;
  static NoFileJobs files;
  static NoDNSJobs dns;
  static SameCommandContexts command_contexts;
  static NoUsage usage;
  static NoPendingOptions pending_options;
  if (!c.commands) c.commands = &commands;
  if (!c.files) c.files = &files;
  if (!c.dns) c.dns = &dns;
  if (!c.command_contexts) c.command_contexts = &command_contexts;
  if (!c.usage) c.usage = &usage;
  if (!c.pending_options) c.pending_options = &pending_options;
  return c;
}

void Executor::ExecuteJob(const Context& parent, JobConfigData job, CmdSeqContext& cmdseq) {
  const Time now = clock_.Now();
  const Context ctx = tolmapi::WithRequestStartTime(parent, now);
  job.LastExecuteAt = now;
  if (!client::tolmclient::status::Connected()) {
    (void)log::Warn(ctx, std::string(kSkipNotConnected));
    return;
  }
  if (job.Type == jobtype::kMonitorDNS) {
    if (flags::NoDNSJobs()) return;
    with_.dns->ExecuteDNSJob(ctx, job);
    return;
  }
  ExecuteDeviceJob(ctx, std::move(job), cmdseq);
}

void Executor::ExecuteDeviceJob(const Context& parent, JobConfigData job, CmdSeqContext& cmdseq) {
  job.GetID();
  auto jobp = std::make_shared<JobConfigData>(std::move(job));
  const JobConfigData& j = *jobp;
  Context ctx = parent;
  if (auto it = j.Vars.ConfigMap_flat.find("debug");
      it != j.Vars.ConfigMap_flat.end() &&
      library::stringconv::EqualFold(it->second.String(), "true")) {
    ctx = tolmapi::WithDeviceLogging(ctx, true);
  }
  ctx = tolmapi::WithJob(ctx, jobp);
  if (IsTestType(j.Type) && ctx.Value(tolmapi::kTestChangeEntryCount) == nullptr) {
    // The executors of a test job count its entries here.
    ctx = ctx.With(std::string(tolmapi::kTestChangeEntryCount), tolmapi::NewCell<int64_t>(0));
  }
  const Time start = clock_.Now();
  const std::string addr = j.Device ? j.Device->Addr : std::string();
  const std::string container = j.Device ? j.Device->ContainerID : std::string();
  log::Debugf(ctx,
              "Executing SD jobID:%v (%v) jobName:%v Addr:%v ContainerID:%v ContainerProtocol:%v\n",
              j.ID, j.Interval, j.GetJobName(), addr, container,
              j.Device ? j.Device->ContainerProtocol : std::string());

  ErrMsg err;
  std::function<void()> cancel;
  auto run = [&] {
    if (!j.Service || !j.Device) {
      err = errors::Error("job without a service or a device");
      return;
    }
    // A service without a time-out gets the default one; the shared record is left as it is.
    auto [dctx, c] = tolmapi::WithTimeout(ctx, discovery::timeout::ServiceTimeout(*j.Service));
    ctx = dctx;
    cancel = c;

    const std::map<std::string, std::string> classify = {
        {"ostype", j.Device->OSPlatform},
        {"osversion", j.Device->OSVersion},
        {"osarch", j.Device->OSArch},
        {"dist", j.Device->Distribution},
    };
    auto cc = with_.command_contexts->GetCommandContext(ctx, j.Device, classify);
    ctx = cc.ctx;
    if (cc.err) {
      (void)log::Warnf(ctx, "unable to get CommandFunction context - err:%v", cc.err);
      err = cc.err;
    }

    const std::string protocol = mt::device::GetProtocol(*j.Device);
    ctx = tolmapi::WithDeviceConfig(ctx, j.Device);
    ctx = tolmapi::WithProtocol(ctx, protocol);
    ctx = tolmapi::WithConnClient(ctx, tolmapi::NewCell<tolmapi::ConnClientSlot>());
    if (j.Access) ctx = tolmapi::WithAccess(ctx, j.Access);
    if (auto rule = ParserRuleOf(*j.Service)) ctx = tolmapi::WithParserRule(ctx, rule);

    // A collection's connection ends with it.
    auto step = [&](ErrMsg e) {
      CloseRunClient(ctx);
      err = std::move(e);
      return err == nullptr;
    };
    if (protocol == mt::device::kProtocolSSH) {
      if (j.HasCmdJob() && !step(ExecuteSSHCommand(ctx, j, cmdseq))) return;
      if (j.HasFileJob() && !step(with_.files->ExecuteSSHFile(ctx, j))) return;
    } else if (protocol == mt::device::kProtocolTelnet) {
      if (j.HasCmdJob() && !step(ExecuteTelnetCommand(ctx, j, cmdseq))) return;
      if (j.HasFileJob() && !step(with_.files->ExecuteTelnetFile(ctx, j))) return;
    } else if (protocol == mt::device::kProtocolAgent ||
               protocol == mt::device::kProtocolCollector ||
               protocol == mt::device::kProtocolProxy) {
      if (j.HasCmdJob() && !step(ExecuteLocalCommand(ctx, j, cmdseq))) return;
      if (j.HasFileJob() && !step(with_.files->ExecuteLocalFile(ctx, j))) return;
      if (j.HasRegJob() && !step(localhost::Get()->ExecuteLocalRegistry(ctx, j))) return;
    } else {
      err = errors::UIError(std::string(kInvalidJobType));
    }
  };
  run();

  // The completion step.
  if (err) (void)log::Warn(ctx, err);
  CloseRunClient(ctx);
  if (IsTestType(j.Type)) {
    const std::string name = j.Service ? j.Service->Name : std::string();
    const std::string owner = j.Service ? j.Service->Owner : std::string();
    const int64_t version = j.Service ? j.Service->Version : 0;
    forwarder::ChangeList entries;
    namespace entry = internal::tolmes::changeTestEntry;
    if (err)
      entries.push_back(
          entry::CreateChangeEntryTestError(name, owner, version, addr, err, &clock_));
    entries.push_back(entry::CreateChangeEntryTestCompletion(
        name, owner, version, tolmapi::GetTestChangeEntryCount(ctx)->Get(), &clock_));
    if (auto serr = forwarder::SubmitChange(ctx, j, entries, &clock_)) {
      // The collector waits for these records: a lost one is worth a line.
      (void)log::Warnf(ctx, "failed to submit the test completion of job:%v - err:%v", j.ID, serr);
    }
  }
  log::Debugf(ctx, "Completed SD jobID:%v (%v) jobName:%v addr:%v container:%v duration:%v\n", j.ID,
              j.Interval, j.GetJobName(), addr, container, clock_.Now().Sub(start));
  if (cancel) cancel();
}

ErrMsg Executor::ExecuteLocalCommand(const Context& parent, const JobConfigData& job,
                                     CmdSeqContext& cmdseq) {
  Context ctx = tolmapi::WithJobType(parent, std::string(jobtype::kMonitorCommand));
  auto made = client::connclient::localclient::NewLocalClient(
      ctx, job.Device, job.Access ? job.Access->Privileged : library::encryption::EncryptedString(),
      kConnectTimeout);
  if (made.err)
    return errors::Wrapf(made.err, "failed to local connect to: %s\n", job.Device->Addr);
  ctx = made.ctx;
  with_.usage->UpdateUsage(job.Device->Addr, job.Device->ContainerID, job.Device->AliasID,
                           job.Device->MergeID);
  return with_.commands->ExecuteJobFunc(ctx, job, cmdseq);
}

namespace {

// The SSH and telnet runners: the connection of the protocol on the device's ports.
ErrMsg RemoteCommand(const Context& parent, const JobConfigData& job, CmdSeqContext& cmdseq,
                     const Collaborators& with, std::string_view protocol, std::string_view runner,
                     const std::vector<int64_t>& ports) {
  Context ctx = tolmapi::WithJobType(parent, std::string(jobtype::kMonitorCommand));
  auto connected =
      client::Connect(protocol, ctx, job.Device, job.Access, ports,
                      discovery::timeout::ServiceTimeout(*job.Service), kConnectTimeout);
  if (connected.err) {
    log::ConnectionLog(ctx, "failed", "Service Definition %s %v", runner, job.GetJobName());
    return errors::Wrapf(connected.err, "failed to connect to: %s\n", job.Device->Addr);
  }
  ctx = connected.ctx;
  with.usage->UpdateUsage(job.Device->Addr, job.Device->ContainerID, job.Device->AliasID,
                          job.Device->MergeID);
  log::ConnectionLog(ctx, "success", "Service Definition %s %v", runner, job.GetJobName());
  return with.commands->ExecuteJobFunc(ctx, job, cmdseq);
}

}  // namespace

ErrMsg Executor::ExecuteSSHCommand(const Context& ctx, const JobConfigData& job,
                                   CmdSeqContext& cmdseq) {
  auto ports = job.GetJobSSHPorts();
  if (ports.empty()) ports = {22};
  return RemoteCommand(ctx, job, cmdseq, with_, mt::device::kProtocolSSH, "ExecuteSSHCommand",
                       ports);
}

ErrMsg Executor::ExecuteTelnetCommand(const Context& ctx, const JobConfigData& job,
                                      CmdSeqContext& cmdseq) {
  auto ports = job.GetJobTelnetPorts();
  if (ports.empty()) ports = {23};
  return RemoteCommand(ctx, job, cmdseq, with_, mt::device::kProtocolTelnet, "ExecuteTelnetCommand",
                       ports);
}

// ---- runs outside the schedule ----

void Executor::ExecuteJobsForDevice(const Context& ctx, const DeviceConfig& d) {
  for (auto& job : GetJobsForDevice(ctx, d)) {
    auto cmdseq = executorcmd::NewCmdSeqContext();
    ExecuteJob(ctx, std::move(job), *cmdseq);
  }
}

void Executor::ExecuteSDsForDevice(const Context& ctx, const std::string& execute_id,
                                   std::shared_ptr<DeviceConfig> d, std::shared_ptr<AccessConfig> a,
                                   const mt::configservice::monitorconfig::MonitorConfigVars& vars,
                                   const std::vector<ServiceConfig>& services) {
  std::vector<JobConfigData> jobs;
  jobs.reserve(services.size());
  for (const auto& service : services) {
    JobConfigData job;
    job.Type = std::string(jobtype::kMonitor);
    job.UpdatedAt = clock_.Now();
    job.RequestID = execute_id;
    job.Service = std::make_shared<ServiceConfig>(service);
    job.Device = d;
    job.Access = a;
    job.Vars = vars;
    jobs.push_back(std::move(job));
  }
  for (auto& job : jobs) {
    auto cmdseq = executorcmd::NewCmdSeqContext();
    ExecuteJob(ctx, std::move(job), *cmdseq);
  }
}

void ExecuteJob(const Context& ctx, JobConfigData job, CmdSeqContext& cmdseq) {
  Default().ExecuteJob(ctx, std::move(job), cmdseq);
}
void ExecuteDeviceJob(const Context& ctx, JobConfigData job, CmdSeqContext& cmdseq) {
  Default().ExecuteDeviceJob(ctx, std::move(job), cmdseq);
}
void ExecuteJobsForDevice(const Context& ctx, const DeviceConfig& d) {
  Default().ExecuteJobsForDevice(ctx, d);
}
void ExecuteSDsForDevice(const Context& ctx, const std::string& execute_id,
                         std::shared_ptr<DeviceConfig> d, std::shared_ptr<AccessConfig> a,
                         const mt::configservice::monitorconfig::MonitorConfigVars& vars,
                         const std::vector<ServiceConfig>& services) {
  Default().ExecuteSDsForDevice(ctx, execute_id, std::move(d), std::move(a), vars, services);
}

}  // namespace collector::executor
