// WindowsValidation: one validation of a local device.
#include <mutex>
#include <string>
#include <utility>

#include "collector/client/connclient/localclient/localclient.h"
#include "collector/client/serviceclient/serviceclient.h"
#include "collector/discovery/abortreport.h"
#include "collector/discovery/validation.h"
#include "collector/executor/pki/pki.h"
#include "collector/localhost/localhost.h"
#include "collector/log/log.h"
#include "internal/addrinit/addrinit.h"
#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/chans/select.h"

namespace collector::discovery {

namespace {

namespace log = collector::log;
namespace tolmapi = internal::tolmapi;
namespace changeservice = internal::messagetypes::changeservice;
namespace dmsg = internal::messagetypes::dispatch::discovery;
using internal::messagetypes::access::AccessConfig;
using internal::messagetypes::device::DeviceConfig;
using validationrequest::GetValidationRequestStatusString;

// The credential of a local run without one of its own: the local credential of the program's
// service type. The run uses it; the validation device keeps none.
std::shared_ptr<AccessConfig> BuiltInCredential() {
  auto c = std::make_shared<AccessConfig>();
  c->CredentialType = internal::messagetypes::access::CredentialTypeLocal;
  c->Name = internal::addrinit::ServiceName() == "collector" ? "collector-local" : "agent-local";
  return c;
}

// Starts the host-inspection worker of the type on a task of its own; any other type starts
// nothing. The worker reports on queues that hold its one report, so it never waits for a run
// that stopped waiting.
void StartWorker(library::runtime::Runtime& rt, const Context& ctx, const std::string& type,
                 std::shared_ptr<dmsg::MsgValidation> msg,
                 std::shared_ptr<client::connclient::ConnClient> conn,
                 localhost::ResultQueue completion, localhost::AbortQueue abort,
                 const std::string& protocol) {
  auto host = localhost::Get();
  std::function<void(const Context&)> work;
  if (type == "platform") {
    work = [=](const Context& c) {
      host->GetPlatformValidation(c, conn, completion, abort, protocol, 0);
    };
  } else if (auto f = std::dynamic_pointer_cast<dmsg::MsgFileValidation>(msg);
             type == "file" && f) {
    work = [=](const Context& c) { host->GetFileValidation(c, conn, completion, protocol, *f); };
  } else if (auto m = std::dynamic_pointer_cast<dmsg::MsgCommandValidation>(msg);
             type == "command" && m) {
    work = [=](const Context& c) { host->GetCommandValidation(c, conn, completion, protocol, *m); };
  } else if (auto r = std::dynamic_pointer_cast<dmsg::MsgRegValidation>(msg); type == "reg" && r) {
    work = [=](const Context& c) { host->GetRegValidation(c, conn, completion, protocol, *r); };
  } else {
    return;
  }
  // A task of its own rather than a run on the pool: the waiter already holds a pool worker, and
  // queued behind it the worker could wait for the waiter's own time limit.
  rt.Go("validation/" + type, [ctx, work](std::stop_token stop) -> library::errors::ErrMsg {
    work(tolmapi::WithStop(ctx, stop));
    return nullptr;
  });
}

}  // namespace

RequestQueue& ResultChan() {
  static auto* q = new RequestQueue(kMaxDeviceValidation);
  return *q;
}

std::atomic<int32_t>& ActiveValidationCount() {
  static std::atomic<int32_t> count{0};
  return count;
}

void WindowsValidation(const Context& parent, std::shared_ptr<ValidationRequest> req,
                       library::runtime::Runtime& rt) {
  auto& clock = rt.Clock();
  req->ValidationStartAt = clock.Now();
  const std::string type = req->Msg->GetType();
  auto vdev = std::make_shared<dmsg::ValidationDevice>(req->Msg->GetValidationDevice());
  auto dev = vdev->Device ? vdev->Device : std::make_shared<DeviceConfig>();
  auto dsd = std::make_shared<internal::messagetypes::loggingservice::DeviceStatusDetail>();
  dsd->DeviceKey = dev->GetDeviceKey();
  const library::clock::Time start = clock.Now();
  const auto options = req->Msg->GetOptions();

  log::Debugf(parent, "%v windows validation started - addr:%v container:%v\n", type, dev->Addr,
              dev->ContainerID);
  ActiveValidationCount().fetch_add(1);

  Context ctx = tolmapi::WithDeviceConfig(parent, dev);
  ctx = tolmapi::WithProtocol(ctx, dev->DeviceProtocol);
  ctx = tolmapi::WithValidationType(ctx, type);
  { std::lock_guard wait_for_keys(executor::pki::PrivateKeyMutex()); }

  auto credential = vdev->Access ? vdev->Access : BuiltInCredential();
  ctx = client::connclient::localclient::NewLocalClient(ctx, dev, credential->Privileged,
                                                        kValidationTimeout)
            .ctx;
  auto conn = tolmapi::GetConnClient(ctx);

  localhost::ResultQueue completion(1);
  localhost::AbortQueue abort(1);
  StartWorker(rt, ctx, type, req->Msg, conn, completion, abort, dev->DeviceProtocol);

  std::shared_ptr<changeservice::ValidationResult> result;
  library::errors::ErrMsg aborted;
  enum { kResult, kAbort, kTimeout, kStopped } outcome = kStopped;
  library::chans::Select()
      .Recv(completion,
            [&](std::optional<std::shared_ptr<changeservice::ValidationResult>> r) {
              outcome = kResult;
              if (r) result = std::move(*r);
            })
      .Recv(abort,
            [&](std::optional<library::errors::ErrMsg> e) {
              outcome = kAbort;
              if (e) aborted = std::move(*e);
            })
      .After(clock, kValidationTimeout, [&] { outcome = kTimeout; })
      .OnStop(rt.StopToken(), [&] { outcome = kStopped; })
      .Wait();
  // A worker that reports from now on finds its queue closed and drops the report.
  completion.Close();
  abort.Close();

  auto client = client::serviceclient::Client();
  auto submit_failed = [&](const std::string& detail) {
    if (!client) {
      log::Error(ctx, "no service client to submit the validation to");
      return;
    }
    if (auto err = client->SubmitValidationFailed(ctx, type, nullptr, detail, dsd, start, vdev,
                                                  req->TestRequestID, options)) {
      log::Error(ctx, err);
    }
  };
  switch (outcome) {
    case kTimeout:
      log::Warn(ctx, dsd->Append("Discovery validation timeout",
                                 "Discovery validation timeout for device: %s container: %v\n",
                                 dev->Addr, dev->ContainerID));
      submit_failed("validation timeout");
      req->Status = validationrequest::VRFailedRetry;
      break;
    case kAbort: {
      log::Warn(ctx,
                dsd->Append("Discovery validation aborted",
                            "Discovery validation aborted for device: %s container: %v error: %v\n",
                            dev->Addr, dev->ContainerID, aborted));
      submit_failed("validation aborted");
      const bool timeout =
          aborted && library::errors::Is(AbortKind(aborted->Error()), ErrAbortTimeout());
      req->Status = timeout ? validationrequest::VRFailedRetry : validationrequest::VRFailed;
      break;
    }
    case kResult: {
      if (!result) result = changeservice::NewValidationResult(type);
      if (auto d = std::dynamic_pointer_cast<changeservice::DeviceValidationResult>(result)) {
        d->CredentialType = credential->CredentialType;
        if (conn) d->ConnType = conn->GetConnType();
      }
      if (!client) {
        log::Error(ctx, "no service client to submit the validation to");
      } else if (auto err = client->SubmitValidationSuccess(ctx, type, result, start, vdev,
                                                            req->TestRequestID, options)) {
        log::Error(ctx, err);
      }
      req->Status = validationrequest::VRSuccess;
      break;
    }
    case kStopped:
      break;
  }
  if (conn) (void)conn->Close(ctx, false);

  const int32_t active = ActiveValidationCount().fetch_sub(1) - 1;
  log::Debugf(ctx,
              "%v windows validation completed - addr:%s container:%v status:%v duration:%v "
              "active:%v\n",
              type, dev->Addr, dev->ContainerID, GetValidationRequestStatusString(req->Status),
              clock.Now().Sub(start), active);
  (void)ResultChan().Send(std::move(req), rt.StopToken());
}

}  // namespace collector::discovery
