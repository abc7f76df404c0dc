// The intake of automation requests, the executor and the run of one device.
#include <utility>

#include "collector/client/connclient/connclient.h"
#include "collector/data/data.h"
#include "collector/executor/executor.h"
#include "collector/executor/executorautomation/executorautomation.h"
#include "collector/executor/executorautomation/secrets.h"
#include "collector/executor/forwarder/forwarder.h"
#include "collector/grpc/dispatch/dispatch.h"
#include "collector/log/log.h"
#include "internal/addrinit/addrinit.h"
#include "internal/messagetypes/nameowner/nameowner.h"
#include "internal/messagetypes/tag/tag.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/generator/generator.h"
#include "library/runtime/installed.h"
#include "library/stringconv/stringconv.h"

namespace collector::executor::executorautomation {
namespace {

namespace api = internal::tolmapi;
namespace errors = library::errors;
namespace log = collector::log;
namespace rs = internal::messagetypes::resultstatus;
namespace tag = internal::messagetypes::tag;

// The in-progress report without a cloud client (the agent never has one): success after a
// debug line, and the intake goes on.
class WithoutCloudClient final : public StatusReports {
 public:
  ErrMsg SubmitAutomationStatus(const Context& ctx, const AutomationStatusRequest&) override {
    log::Debugf(ctx, "no cloud client: %v not submitted", kAutomationStatusRoute);
    return nullptr;
  }
};

// The collector's dispatch queue of the agent.
class DispatchQueues final : public AgentDispatch {
 public:
  ErrMsg DispatchToAgent(const Context& ctx, const std::string& merge_id,
                         const MsgExecuteAutomation& msg) override {
    return collector::grpc::dispatch::DispatchMsg(ctx, merge_id, msg);
  }
};

// The job engine's runs.
class EngineChecks final : public DeviceChecks {
 public:
  void ExecuteJobsForDevice(const Context& ctx, const DeviceConfig& d) override {
    collector::executor::ExecuteJobsForDevice(ctx, d);
  }
  void ExecuteSDsForDevice(const Context& ctx, const std::string& id,
                           std::shared_ptr<DeviceConfig> d, std::shared_ptr<AccessConfig> a,
                           const MonitorConfigVars& vars,
                           const std::vector<ServiceConfig>& services) override {
    collector::executor::ExecuteSDsForDevice(ctx, id, std::move(d), std::move(a), vars, services);
  }
};

Collaborators WithDefaults(Collaborators c) {
  // Stateless, and never destroyed: an engine may outlive the caller's scope.
  static auto* const status = new WithoutCloudClient();
  static auto* const agents = new DispatchQueues();
  static auto* const checks = new EngineChecks();
  if (c.status == nullptr) c.status = status;
  if (c.agents == nullptr) c.agents = agents;
  if (c.checks == nullptr) c.checks = checks;
  return c;
}

// A record of the run's bracket: the run's start, end or failure.
std::shared_ptr<AutomationCmdData> Bookend(const std::string& entry_id, std::string content,
                                           std::string_view status, library::clock::Time at) {
  auto cr = std::make_shared<AutomationCmdData>();
  cr->AutomationEntryID = entry_id;
  cr->CommandLine = std::string(kInternalCommand);
  cr->Content_raw = std::move(content);
  cr->Status = std::string(status);
  cr->ExecutedAt = at;
  return cr;
}

}  // namespace

Automation::Automation(library::runtime::Runtime& rt, Collaborators collaborators)
    : rt_(rt), with_(WithDefaults(collaborators)) {}

Automation::~Automation() { executor_.Stop(); }

void Automation::Initialize(const Context& ctx) {
  std::call_once(started_, [&] {
    log::Infof(ctx, "started automation executor");
    executor_ = rt_.NewItem("AutomationExecutor",
                            [this](std::stop_token stop) { AutomationExecutor(stop); });
    queue_.SetReader(executor_);
  });
}

bool Automation::Admit(const Context& ctx, const ExecuteRequest& req) {
  const auto now = rt_.Clock().Now();
  std::lock_guard lock(table_mu_);
  if (auto it = table_.find(req.ExecuteID); it != table_.end()) {
    if (now.Before(it->second)) {
      (void)log::Warnf(ctx,
                       "Skipping. Automation have already been submitted - ExecuteID:%v "
                       "ExecuteNum:%v",
                       req.ExecuteID, req.ExecuteNum);
      return false;
    }
    log::Infof(ctx, "Re-executing automation - ExecuteID:%v ExecuteNum:%v", req.ExecuteID,
               req.ExecuteNum);
  }
  table_.insert_or_assign(req.ExecuteID, now.Add(req.Timeout));
  return true;
}

void Automation::ExecuteAutomation(const Context& ctx, const MsgExecuteAutomation& msg) {
  const auto& req = msg.ExecuteRequest;
  if (!Admit(ctx, req)) return;
  AutomationStatusRequest status{req.ExecuteID, std::string(rs::kInProgress), ""};
  if (auto err = with_.status->SubmitAutomationStatus(ctx, status)) {
    (void)log::Errorf(ctx, "SubmitAutomationStatus err:%v", err);
    return;
  }
  const bool collector = internal::addrinit::IsCollector();
  for (const auto& device : msg.AutomationDevices) {
    if (collector &&
        device.Device.DeviceProtocol == internal::messagetypes::device::kProtocolAgent) {
      MsgExecuteAutomation one;
      one.ExecuteRequest = req;
      one.AutomationConfig = msg.AutomationConfig;
      one.AutomationDevices = {device};
      log::Debugf(ctx, "forwarding ExecuteAutomation to agent:%v\n", device.Device.Addr);
      if (auto err = with_.agents->DispatchToAgent(ctx, device.Device.MergeID, one)) {
        (void)log::Warnf(ctx, "agent not connected to collector - err:%v\n", err);
      }
      continue;
    }
    auto r = std::make_shared<AutomationRequest>();
    r->Ctx = ctx;
    r->ExecuteRequest = req;
    r->AutomationConfig = msg.AutomationConfig;
    r->ServiceConfigs = msg.ServiceConfigs;
    r->MsgExecuteAutomationOptions.DebugLogging = msg.MsgExecuteAutomationOptions.DebugLogging;
    r->AutomationDevice = device;
    r->Vars = device.Vars;
    // Waits while the queue is full; a stop of the runtime drops the rest.
    if (queue_.Send(std::move(r), rt_.StopToken()) != library::chans::Status::kOk) return;
  }
}

void Automation::AutomationExecutor(std::stop_token stop) {
  queue_.Drain(stop, [this](std::shared_ptr<AutomationRequest> req) {
    rt_.Go("automation/" + req->ExecuteRequest.ExecuteNum,
           [this, req](std::stop_token task_stop) -> ErrMsg {
             ExecuteAutomationByDevice(api::WithStop(req->Ctx, task_stop), *req);
             return nullptr;
           });
  });
}

void Automation::ExecuteAutomationByDevice(const Context& parent, const AutomationRequest& req) {
  const auto& er = req.ExecuteRequest;
  Context ctx = api::WithTraceID(parent, er.ExecuteID + "/" + er.ExecuteNum);
  ctx = api::WithAutomationExecuteNum(ctx, er.ExecuteNum);
  ctx = api::WithDebugLogging(ctx, req.MsgExecuteAutomationOptions.DebugLogging);
  if (auto it = req.AutomationDevice.Vars.ConfigMap_flat.find("debug");
      it != req.AutomationDevice.Vars.ConfigMap_flat.end() &&
      library::stringconv::ToLower(Decrypt(it->second)) == "true") {
    ctx = api::WithDeviceLogging(ctx, true);
  }
  tag::TagDetails tags = er.TagEntry.TagDetail_flat;
  tags[er.ExecuteNum] = tag::TagDetail{er.ExecuteNum, std::string(tag::kTagTypeAutomation), ""};
  ctx = api::WithTags(ctx, tags);
  ctx = api::WithChangeRequestIDs(ctx, er.ChangeRequestID);

  const auto checks = [&] {
    const auto& device = req.AutomationDevice;
    if (!req.AutomationConfig.ServiceNameOwners.empty()) {
      with_.checks->ExecuteSDsForDevice(
          ctx, er.ExecuteID, std::make_shared<DeviceConfig>(device.Device),
          std::make_shared<AccessConfig>(device.Access), req.Vars, req.ServiceConfigs);
    } else {
      with_.checks->ExecuteJobsForDevice(ctx, device.Device);
    }
  };
  if (er.PreCheck) {
    log::Debugf(ctx, "Device validation and collection BEFORE automation - ExecuteNum:%v",
                er.ExecuteNum);
    checks();
  }
  log::Debugf(ctx, "Device automation execution - ExecuteNum:%v", er.ExecuteNum);
  (void)executeAutomationByDevice(ctx, er, req.AutomationConfig, req.AutomationDevice, req.Vars);
  if (er.PostCheck) {
    log::Debugf(ctx, "Device validation and collection AFTER automation - ExecuteNum:%v",
                er.ExecuteNum);
    checks();
  }
}

ErrMsg Automation::executeAutomationByDevice(const Context& parent, const ExecuteRequest& req,
                                             const AutomationConfig& config,
                                             const AutomationDevice& ad,
                                             const MonitorConfigVars& vars) {
  auto& clk = rt_.Clock();
  auto device = std::make_shared<DeviceConfig>(ad.Device);
  auto access = std::make_shared<AccessConfig>(ad.Access);
  // The reports go out under the context without the run's deadline: a run that timed out
  // still reports how it ended.
  Context base = api::WithDeviceConfig(parent, device);
  base = api::WithProtocol(base, device->DeviceProtocol);
  base = api::WithConnClient(base, api::NewCell<api::ConnClientSlot>());
  base = WithCredentialSecrets(api::WithAccess(base, access));
  auto [ctx, cancel] = api::WithTimeout(base, RunTimeout(req));
  log::Debugf(ctx, "automation started - addr:%v container:%v\n", device->Addr,
              device->ContainerID);

  auto record = std::make_shared<AutomationData>();
  auto& g = record->AutomationGatewayData;
  auto& in = record->AutomationInternalData;
  g.ExecuteRequest = req;
  g.Address = device->Addr;
  g.ContainerID = device->ContainerID;
  g.ContainerImage = device->ContainerImage;
  g.ContainerName = device->ContainerName;
  g.AutomationName = config.Name;
  g.AutomationOwner = config.Owner;
  g.AutomationVersion = config.Version;
  g.AutomationAlias = config.Alias;
  g.EntryID = library::generator::CreateID();
  g.AliasID = device->AliasID;
  g.MergeID = device->MergeID;
  g.Protocol = device->DeviceProtocol;
  if (!req.Username.empty()) g.Attribution = {req.Username};
  g.Status = std::string(rs::kPending);
  g.ProgressStatus = std::string(rs::kInProgress);
  g.ExecutedAt = clk.Now();
  g.OSPlatform = device->OSPlatform;
  g.OSVersion = device->OSVersion;
  g.OSArch = device->OSArch;
  g.Distribution = device->Distribution;
  in.CollectorID = device->CollectorID;
  in.AccessName = access->Name;
  in.ConnType = device->ConnType;
  auto& te = g.ExecuteRequest.TagEntry;
  auto tags = tag::AppendTagDetail(te.Tag, te.TagDetail_flat,
                                   tag::List(api::GetTags<tag::TagDetails>(ctx)));
  tags = tag::AppendTag(tags.tags, tags.details, std::string(tag::kTagTypeDevice), device->Tag);
  te.Tag = std::move(tags.tags);
  te.TagDetail_flat = std::move(tags.details);

  const std::string name_owner =
      internal::messagetypes::nameowner::CreateNameOwner(config.Name, config.Owner);
  const auto first = clk.Now();
  const auto bookend = [&](std::string content, std::string_view status) {
    auto cr = Bookend(g.EntryID, std::move(content), status, clk.Now());
    collector::data::SecurityFilterAutomationData(ctx, *cr);
    return forwarder::SubmitAutomationCmd(base, cr);
  };

  const auto run = [&]() -> ErrMsg {
    log::Debugf(ctx, "sending initial AD:%v", name_owner);
    if (auto err = forwarder::SubmitAutomation(base, record)) {
      return errors::Wrapf(err, "Failed to SubmitAutomation - ExecuteID:%v", req.ExecuteID);
    }
    if (auto err = bookend(std::string(kAutomationStarted), rs::kSuccess)) {
      return errors::Wrapf(err, "Failed to SubmitAutomationCmd - ExecuteID:%v", req.ExecuteID);
    }
    device->ConnType = std::string(collector::client::connclient::kConnTypeShell);
    auto commands = ExecuteCommands(ctx, req, config, device, vars, {}, *record, &base);
    ctx = commands.ctx;
    if (commands.err) {
      return errors::Wrapf(commands.err, "Failed to automation ExecuteCommands - ExecuteID:%v",
                           req.ExecuteID);
    }
    if (auto err = bookend(std::string(kAutomationCompleted), rs::kSuccess)) {
      return errors::Wrapf(err, "Failed to SubmitAutomationCmd - ExecuteID:%v", req.ExecuteID);
    }
    const auto left = first.Add(kMinRunDuration).Sub(clk.Now());
    if (left > library::clock::Duration::zero()) clk.SleepFor(left, parent.StopToken());
    g.ProgressStatus = std::string(rs::kCompleted);
    auto worst = GetResultStatus(ctx, commands.statuses);
    g.Status = worst.status;
    g.StatusCondValue = worst.condValue;
    log::Debugf(ctx, "submitting AD:%v", name_owner);
    if (auto err = forwarder::SubmitAutomation(base, record)) {
      return errors::Wrapf(err, "Failed to SubmitAutomation - ExecuteID:%v", req.ExecuteID);
    }
    return nullptr;
  };

  ErrMsg err = run();
  if (auto client = api::GetConnClient(ctx)) (void)client->Close(ctx, false);
  if (err) {
    (void)log::Error(ctx, err);
    log::Debugf(ctx, "submitting AD:%v", name_owner);
    if (auto failed = bookend(std::string(kAutomationError) + err->Error(), rs::kError)) {
      err =
          errors::Wrapf(failed, "Failed to err SubmitAutomationCmd - ExecuteID:%v", req.ExecuteID);
    } else {
      g.ProgressStatus = std::string(rs::kIncomplete);
      g.Status = std::string(rs::kError);
      g.StatusCondValue.clear();
      if (auto again = forwarder::SubmitAutomation(base, record)) {
        err = errors::Wrapf(again, "Failed to err SubmitAutomation - ExecuteID:%v", req.ExecuteID);
      }
    }
  }
  cancel();
  return err;
}

namespace {
library::runtime::Installed<Automation>& Slot() {
  static library::runtime::Installed<Automation> slot(
      [] { return new Automation(library::runtime::Default()); });
  return slot;
}
}  // namespace

Automation& Default() { return Slot().Get(); }
void Install(Automation* a) { Slot().Install(a); }

void Initialize(const Context& ctx) { Default().Initialize(ctx); }

void ExecuteAutomation(const Context& ctx, const MsgExecuteAutomation& msg) {
  Default().ExecuteAutomation(ctx, msg);
}

}  // namespace collector::executor::executorautomation
