// Validation: one validation of a device reached over SSH or telnet.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/client/client.h"
#include "collector/client/connclient/failures.h"
#include "collector/client/serviceclient/serviceclient.h"
#include "collector/client/tolmclient/channel/channel.h"
#include "collector/config/encrypt/encrypt.h"
#include "collector/discovery/abortreport.h"
#include "collector/discovery/access.h"
#include "collector/discovery/checks.h"
#include "collector/discovery/classify.h"
#include "collector/discovery/platform.h"
#include "collector/discovery/unsupported.h"
#include "collector/discovery/validation.h"
#include "collector/executor/executor.h"
#include "collector/executor/pki/pki.h"
#include "collector/log/log.h"
#include "collector/log/logger.h"
#include "internal/addrinit/addrinit.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/messagetypes/tag/tag.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/select.h"

namespace collector::discovery {

namespace {

namespace log = collector::log;
namespace api = internal::tolmapi;
namespace changeservice = internal::messagetypes::changeservice;
namespace dmsg = internal::messagetypes::dispatch::discovery;
namespace loggingservice = internal::messagetypes::loggingservice;
using internal::messagetypes::access::AccessConfig;
using internal::messagetypes::device::DeviceConfig;
using validationrequest::GetValidationRequestStatusString;

constexpr std::string_view kDeviceUnreachable = "device unreachable";
constexpr std::string_view kValidationAborted = "validation aborted";
constexpr std::string_view kNoValidAccess = "no valid access credentials";
constexpr std::string_view kConnectionClosed = "connection closed";
constexpr std::string_view kTimeoutDetail = "validation timeout";
constexpr std::string_view kUnknownClassification = "unknown device classification";
constexpr std::string_view kDuplicateMergeID = "duplicate mergeid in progress";
constexpr std::string_view kValidationError = "validation error";
constexpr std::string_view kUnsupportedClassification = "unsupported device classification";

// The context with the credential's password and privileged password among its secrets, so
// that no log line, step-log entry or submission shows them.
Context WithCredentialSecrets(const Context& ctx, const AccessConfig& access) {
  auto enc = collector::config::encrypt::EncryptCtx();
  auto secrets = api::GetEncryptedStrings(ctx);
  bool changed = false;
  for (const auto* value : {&access.Password, &access.Privileged}) {
    std::string clear = enc ? enc->Decrypt(*value) : value->String();
    if (clear.empty() || std::find(secrets.begin(), secrets.end(), clear) != secrets.end()) {
      continue;
    }
    // The stored (encrypted) text is masked too: it may reach a log as it stands.
    if (value->String() != clear) secrets.push_back(value->String());
    secrets.push_back(std::move(clear));
    changed = true;
  }
  return changed ? api::WithEncryptedStrings(ctx, secrets) : ctx;
}

// What the run knows when it ends; the closing step reads it.
struct Run {
  std::string type;
  std::shared_ptr<ValidationRequest> req;
  std::shared_ptr<dmsg::ValidationDevice> vdev;
  std::shared_ptr<DeviceConfig> dev;
  std::shared_ptr<loggingservice::DeviceStatusDetail> dsd;
  api::CellRef<std::string> raw;
  library::clock::Time start;
  Context ctx;
  std::string protocol = "unknown";
  int64_t port = 0;
  std::shared_ptr<changeservice::ValidationResult> result;
  std::string detail;
  bool check_unsupported = false;
  bool stopped = false;  // the runtime is stopping: nothing is submitted
};

// The step-log entry, logged at debug level.
template <class... A>
void Step(Run& run, const std::string& name, std::string_view format, const A&... args) {
  log::Debug(run.ctx, run.dsd->Append(name, format, args...));
}

void Fail(Run& run, validationrequest::ValidationRequestStatus status, std::string_view detail,
          bool check_unsupported) {
  run.req->Status = status;
  run.detail = detail;
  run.check_unsupported = check_unsupported;
}

// The outcome of a connection attempt with every protocol failed.
void AllProtocolsFailed(Run& run, const library::errors::ErrMsg& err) {
  if (library::errors::Is(err, client::connclient::ErrUnknownLoginPrompt())) {
    Fail(run, validationrequest::VRFailed, kValidationAborted, true);
  } else {
    Fail(run, validationrequest::VRFailedRetry, kDeviceUnreachable, false);
  }
  log::ConnectionLog(run.ctx, "failed", "%v validation", run.type);
}

// The abort report's error by the outcome table, first match wins.
void Aborted(Run& run, const std::string& err) {
  const library::errors::ErrMsg kind = AbortKind(err);
  if (library::errors::Is(kind, ErrAbortTimeout())) {
    Fail(run, validationrequest::VRFailedRetry, kTimeoutDetail, true);
  } else if (library::errors::Is(kind, ErrUnknownClassification())) {
    Fail(run, validationrequest::VRFailed, kUnknownClassification, true);
  } else if (library::errors::Is(kind, ErrDuplicateMergeID())) {
    Fail(run, validationrequest::VRFailed, kDuplicateMergeID, false);
  } else {
    Fail(run, validationrequest::VRFailed, kValidationError, false);
  }
}

// The step log as submitted: a copy (a worker that outlived the run may still append to the
// original), with the context's secrets masked in every entry.
std::shared_ptr<loggingservice::DeviceStatusDetail> MaskedStepLog(const Run& run) {
  auto copy = std::make_shared<loggingservice::DeviceStatusDetail>(run.dsd->Snapshot());
  for (auto& o : copy->CommandOutputs) {
    o.CommandLine = log::Mask(run.ctx, o.CommandLine);
    o.Content = log::Mask(run.ctx, o.Content);
  }
  return copy;
}

// The result's error text with the context's secrets masked.
void MaskResultError(const Context& ctx,
                     const std::shared_ptr<changeservice::ValidationResult>& r) {
  auto mask = [&](auto* p) {
    if (p) p->Err = log::Mask(ctx, p->Err);
  };
  mask(dynamic_cast<changeservice::DeviceValidationResult*>(r.get()));
  mask(dynamic_cast<changeservice::FileValidationResult*>(r.get()));
  mask(dynamic_cast<changeservice::CommandValidationResult*>(r.get()));
  mask(dynamic_cast<changeservice::RegValidationResult*>(r.get()));
}

// Starts the worker of the type on a task of its own; any other type starts nothing.
void StartWorker(library::runtime::Runtime& rt, const Run& run, ValidationResultQueue completion,
                 ValidationResultQueue abort) {
  std::function<void(const Context&)> work;
  const std::string protocol = run.protocol;
  const int64_t port = run.port;
  auto msg = run.req->Msg;
  if (run.type == "platform") {
    work = [=](const Context& c) { getPlatformValidation(c, completion, abort, protocol, port); };
  } else if (auto f = std::dynamic_pointer_cast<dmsg::MsgFileValidation>(msg);
             run.type == "file" && f) {
    work = [=](const Context& c) { getFileValidation(c, completion, protocol, *f); };
  } else if (auto m = std::dynamic_pointer_cast<dmsg::MsgCommandValidation>(msg);
             run.type == "command" && m) {
    work = [=](const Context& c) { getCommandValidation(c, completion, protocol, *m); };
  } else {
    return;
  }
  rt.Go("validation/" + run.type,
        [ctx = run.ctx, work](std::stop_token stop) -> library::errors::ErrMsg {
          work(api::WithStop(ctx, stop));
          return nullptr;
        });
}

// The closing step: runs once, on every way out once the run is counted.
void Close(Run& run, library::runtime::Runtime& rt) {
  const Context& ctx = run.ctx;
  if (auto conn = api::GetConnClient(ctx)) (void)conn->Close(ctx, false);
  if (auto d = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(run.result)) {
    UnlockMergeID(d->MergeID, run.dev->Addr);
  }
  if (log::IsDebug(ctx) && run.raw) {
    (void)log::Warn(ctx, run.dsd->Append("Raw output", "%v", log::Mask(ctx, run.raw->Get())));
  }
  auto client = client::serviceclient::Client();
  const auto options = run.req->Msg->GetOptions();
  MaskResultError(ctx, run.result);
  if (run.stopped) {
    // The program is stopping: the request is saved and runs again at the next start.
  } else if (!client) {
    (void)log::Error(ctx, "no service client to submit the validation to");
  } else if (run.req->Status == validationrequest::VRSuccess) {
    if (auto err = client->SubmitValidationSuccess(ctx, run.type, run.result, run.start, run.vdev,
                                                   run.req->TestRequestID, options)) {
      (void)log::Error(ctx, err);
    }
  } else {
    std::string submitted = run.detail;
    std::string unsupported_type;
    if (run.check_unsupported) {
      auto u = CheckUnsupportedClassifier(ctx, *run.dev);
      if (u.found) {
        unsupported_type = u.unsupportedDeviceType;
        run.detail = kUnsupportedClassification;
        submitted =
            library::format::Sprintf("%v: %v", kUnsupportedClassification, unsupported_type);
      }
    }
    if (auto err =
            client->SubmitValidationFailed(ctx, run.type, run.result, submitted, nullptr, run.start,
                                           run.vdev, run.req->TestRequestID, options)) {
      (void)log::Error(ctx, err);
    }
    if (run.detail == kNoValidAccess || run.detail == kUnknownClassification ||
        run.detail == kUnsupportedClassification) {
      collector::executor::QuitRepeatJobForDevices(ctx, {run.dev});
    }
    if (run.detail == kDeviceUnreachable) {
      Step(run, "connection to host failed", "connection to host failed - device:%s protocol:%v\n",
           run.dev->Addr, run.protocol);
    } else if (run.detail == kValidationAborted) {
      (void)log::Warn(ctx, run.dsd->Append("unknown login/password prompt",
                                           "unknown login/password prompt for device: %s "
                                           "container: %v\n",
                                           run.dev->Addr, run.dev->ContainerID));
    } else if (run.detail == kNoValidAccess) {
      (void)log::Warn(ctx, run.dsd->Append("no valid access credentials",
                                           "no valid access credential for device: %s "
                                           "container: %v\n",
                                           run.dev->Addr, run.dev->ContainerID));
    } else if (run.detail == kUnsupportedClassification) {
      (void)log::Warn(ctx, run.dsd->Append("Unsupported device type", "%v", unsupported_type));
    }
    if (auto err = client->SubmitDeviceValidationStatusDetail(ctx, MaskedStepLog(run))) {
      (void)log::Error(ctx, err);
    }
  }
  const int32_t active = ActiveValidationCount().fetch_sub(1) - 1;
  log::Debugf(
      ctx, "%v validation completed - addr:%s container:%v status:%v duration:%v active:%v\n",
      run.type, run.dev->Addr, run.dev->ContainerID,
      GetValidationRequestStatusString(run.req->Status), rt.Clock().Now().Sub(run.start), active);
  (void)ResultChan().Send(run.req, rt.StopToken());
}

// Steps up to the wait: the credential (the known one, else the search), the connection, the
// worker and the wait for its report. Returns when the run's outcome is set.
void Body(Run& run, library::runtime::Runtime& rt) {
  auto& clock = rt.Clock();
  auto& vdev = *run.vdev;
  { std::lock_guard wait_for_keys(executor::pki::PrivateKeyMutex()); }
  if (run.type == "platform") run.dev->ConnType.clear();

  bool discover = !vdev.ManualAccessID;
  bool no_access = vdev.ManualAccessID;
  std::vector<std::string> failed_ids;
  std::shared_ptr<AccessConfig> connected;
  if (vdev.ManualAccessID) {
    Step(run, "fixed access only", "fixed / manual access only\n");
  } else {
    Step(run, "discover access", "discover access\n");
  }

  auto attempt = [&](client::FailedConnect& failed, const std::shared_ptr<AccessConfig>& access) {
    run.ctx = WithCredentialSecrets(run.ctx, *access);
    auto r = client::GetConnClient(run.ctx, failed, run.dev, access);
    run.ctx = r.ctx;
    run.protocol = r.protocol;
    run.port = r.port;
    log::Debug(run.ctx, run.dsd->Append("credential attempt", "%s", r.dsdc));
    return r.err;
  };

  if (vdev.Access && !vdev.Access->AccessID.empty()) {
    Step(run, "known access", "known access - access:%v\n", vdev.Access->Name);
    auto failed = client::NewFailedConnect(*run.dev);
    auto err = attempt(failed, vdev.Access);
    if (failed.AllFailed()) return AllProtocolsFailed(run, err);
    if (err) {
      (void)log::Warnf(run.ctx,
                       "getConnClient err - protocol:%v failedConnect:%v failedIDs:%v err:%v\n",
                       run.protocol, false, vdev.Access->AccessID, err);
      failed_ids.push_back(vdev.Access->AccessID);
      log::ConnectionLog(run.ctx, "failed", "%v validation", run.type);
    } else {
      log::ConnectionLog(run.ctx, "success", "%v validation", run.type);
      connected = vdev.Access;
      discover = false;
      no_access = false;
    }
  } else if (vdev.ManualAccessID) {
    Step(run, "fixed access only", "fixed / manual access only - missing  access credential");
  }

  if (discover) {
    Step(run, "unknown access", "unknown access - attempting possible access credentials\n");
    AccessList candidates = run.req->Msg->GetAccesses();
    std::erase(candidates, nullptr);
    const std::string service = internal::addrinit::ServiceName();
    if (service == "collector" || service == "agent") {
      auto local = std::make_shared<AccessConfig>();
      local->CredentialType = internal::messagetypes::access::CredentialTypeLocal;
      local->Name = service + "-local";
      candidates.push_back(local);
    }
    auto ordered = GetOrderedAccessForElement(run.ctx, candidates, *run.dev, failed_ids);
    std::string lines = "orderedAccesses\n";
    for (size_t i = 0; i < ordered.size(); ++i) {
      lines +=
          library::format::Sprintf("%v: %+v (%+v)\n", i, ordered[i]->Name, ordered[i]->Networks);
    }
    log::Debug(run.ctx, run.dsd->Append("orderedAccesses", "%s", lines));
    auto failed = client::NewFailedConnect(*run.dev);
    for (size_t i = 0; i < ordered.size(); ++i) {
      const auto& access = ordered[i];
      auto err = attempt(failed, access);
      if (failed.AllFailed()) return AllProtocolsFailed(run, err);
      if (!err) {
        log::ConnectionLog(run.ctx, "success", "%v validation", run.type);
        connected = access;
        break;
      }
      failed_ids.push_back(access->AccessID);
      (void)log::Warnf(run.ctx,
                       "getConnClient err - protocol:%v failedConnect:%v failedIDs:%v err:%v\n",
                       run.protocol, failed, failed_ids, err);
      if (i + 1 < ordered.size() && !clock.SleepFor(std::chrono::seconds(2), rt.StopToken())) {
        run.stopped = true;
        return;
      }
    }
    if (!connected) no_access = true;
  }

  if (no_access) return Fail(run, validationrequest::VRFailed, kNoValidAccess, true);
  auto conn = api::GetConnClient(run.ctx);
  if (!conn || conn->IsClosed()) {
    return Fail(run, validationrequest::VRFailed, kConnectionClosed, false);
  }
  vdev.Access = connected;

  // Each queue holds the one report, so a worker that reports after the wait never blocks.
  ValidationResultQueue completion(1);
  ValidationResultQueue abort(1);
  Step(run, "validationType", "%v\n", run.type);
  StartWorker(rt, run, completion, abort);

  enum { kResult, kAbort, kTimeout, kStopped } outcome = kStopped;
  std::shared_ptr<changeservice::ValidationResult> report;
  library::chans::Select()
      .Recv(completion,
            [&](std::optional<std::shared_ptr<changeservice::ValidationResult>> r) {
              outcome = kResult;
              if (r) report = std::move(*r);
            })
      .Recv(abort,
            [&](std::optional<std::shared_ptr<changeservice::ValidationResult>> r) {
              outcome = kAbort;
              if (r) report = std::move(*r);
            })
      .After(clock, kValidationTimeout, [&] { outcome = kTimeout; })
      .OnStop(rt.StopToken(), [&] { outcome = kStopped; })
      .Wait();
  completion.Close();
  abort.Close();

  switch (outcome) {
    case kResult:
      run.result = report ? report : changeservice::NewValidationResult(run.type);
      if (auto d = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(run.result)) {
        d->CredentialType = connected->CredentialType;
        if (auto c = api::GetConnClient(run.ctx)) d->ConnType = c->GetConnType();
      }
      if (discover) incReferenceAccessCacheEntry(run.ctx, *connected);
      run.req->Status = validationrequest::VRSuccess;
      break;
    case kAbort: {
      run.result = report;
      const std::string err = report ? report->GetError()->Error() : std::string();
      Aborted(run, err);
      (void)log::Warn(run.ctx,
                      run.dsd->Append("Discovery validation aborted",
                                      "Discovery validation aborted for device: %s "
                                      "container: %v status:%v\nerror:%v\n",
                                      run.dev->Addr, run.dev->ContainerID, run.detail, err));
      break;
    }
    case kTimeout:
      Fail(run, validationrequest::VRFailedRetry, kTimeoutDetail, true);
      (void)log::Warn(run.ctx, run.dsd->Append("Discovery validation timeout",
                                               "Discovery validation timeout for device: %s "
                                               "container: %v\n",
                                               run.dev->Addr, run.dev->ContainerID));
      break;
    case kStopped:
      run.stopped = true;
      break;
  }
}

}  // namespace

void Validation(const Context& parent, std::shared_ptr<ValidationRequest> req,
                library::runtime::Runtime& rt) {
  auto& clock = rt.Clock();
  req->ValidationStartAt = clock.Now();
  Run run;
  run.req = req;
  run.type = req->Msg->GetType();
  run.vdev = std::make_shared<dmsg::ValidationDevice>(req->Msg->GetValidationDevice());
  if (!run.vdev->Device) run.vdev->Device = std::make_shared<DeviceConfig>();
  run.dev = run.vdev->Device;
  run.raw = api::NewCell<std::string>();

  const auto options = req->Msg->GetOptions();
  internal::messagetypes::tag::TagDetails tags;
  for (const auto& t : options.Tags) tags[t.Name] = t;
  Context ctx = api::WithValidationType(parent, run.type);
  ctx = api::WithConnClient(ctx, api::NewCell<api::ConnClientSlot>());
  ctx = api::WithDeviceConfig(ctx, run.dev);
  ctx = api::WithProtocol(ctx, run.dev->DeviceProtocol);
  ctx = api::WithTestRequestID(ctx, req->TestRequestID);
  ctx = api::WithRaw(ctx, run.raw);
  ctx = api::WithTags(ctx, tags);
  if (run.type == "platform" && !run.dev->DeviceID.empty()) {
    client::tolmclient::channel::OfferDeviceStatus({run.dev->DeviceID, "validating"});
  }

  run.dsd = std::make_shared<loggingservice::DeviceStatusDetail>();
  run.dsd->ValidationTime = clock.Now();
  run.dsd->TestRequestID = req->TestRequestID;
  run.dsd->DeviceKey = run.dev->GetDeviceKey();
  run.ctx = api::WithDeviceStatusDetail(ctx, run.dsd);
  run.start = clock.Now();
  Step(run, "device validation", "%v validation started - addr:%v container:%v retry:%v\n",
       run.type, run.dev->Addr, run.dev->ContainerID, req->RetryAttempt);
  ActiveValidationCount().fetch_add(1);

  Body(run, rt);
  Close(run, rt);
}

}  // namespace collector::discovery
