#include "collector/discovery/validationchan.h"

#include <mutex>
#include <utility>

#include "collector/client/serviceclient/serviceclient.h"
#include "collector/executor/executor.h"
#include "collector/log/kind.h"
#include "internal/tolmapi/tolmapi.h"
#include "library/generator/generator.h"

namespace collector::discovery {

namespace log = collector::log;
namespace tolmapi = internal::tolmapi;
namespace vr = validationrequest;
namespace dmsg = internal::messagetypes::dispatch::discovery;
using internal::messagetypes::device::DeviceConfig;

void RunValidation(const Context& ctx, std::shared_ptr<ValidationRequest> req,
                   library::runtime::Runtime& rt) {
  const auto dev = req->Msg->GetValidationDevice().Device;
  if (!dev) {
    static log::Kind without_device("validation without a device");
    log::Errorf(log::Limited(ctx, without_device),
                "%v validation without a device - testRequestID:%v", req->Msg->GetType(),
                req->TestRequestID);
    return;
  }
  if (dev->IsLocal()) {
    WindowsValidation(ctx, std::move(req), rt);
  } else {
    Validation(ctx, std::move(req), rt);
  }
}

ValidationLoops::ValidationLoops(library::runtime::Runtime& rt,
                                 validationlist::ValidationListType& list, RequestQueue& results,
                                 ValidationRuns runs)
    : rt_(rt), list_(list), results_(results), runs_(std::move(runs)) {
  if (!runs_.Run) {
    runs_.Run = [&rt](const Context& ctx, std::shared_ptr<ValidationRequest> req) {
      RunValidation(ctx, std::move(req), rt);
    };
  }
  if (!runs_.QuitJobs) {
    runs_.QuitJobs = [](const Context& ctx, const std::shared_ptr<DeviceConfig>& dev) {
      executor::QuitRepeatJobForDevices(ctx, {dev});
    };
  }
}

void ValidationLoops::Submit(std::function<void(std::stop_token)> fn) {
  const std::stop_token stop = rt_.StopToken();
  // Refused only at a stop or once the lane is closed: the validation is then not run.
  (void)rt_.Pool(library::runtime::Lane::kValidations)
      .Submit([fn = std::move(fn), stop] { fn(stop); }, stop);
}

void ValidationLoops::Post(std::function<void(std::stop_token)> fn) {
  if (rt_.StopRequested()) return;
  const std::stop_token stop = rt_.StopToken();
  (void)rt_.Pool(library::runtime::Lane::kValidations).Post([fn = std::move(fn), stop] {
    fn(stop);
  });
}

ValidationLoops::~ValidationLoops() {
  spread_.Stop();
  burst_.Stop();
  retry_.Stop();
  alive_->store(false);
}

void ValidationLoops::Start() {
  const Context base = tolmapi::NewCtx("collector");
  const Context retry = tolmapi::WithTraceID(base, "RetryValidation");
  const Context burst = tolmapi::WithTraceID(base, "BurstValidation");
  const Context spread = tolmapi::WithTraceID(base, "SpreadValidation");
  retry_ = rt_.NewItem("RetryValidation",
                       [this, retry](std::stop_token stop) { retryValidation(retry, stop); });
  burst_ = rt_.NewItem("BurstValidation",
                       [this, burst](std::stop_token stop) { burstValidation(burst, stop); });
  spread_ = rt_.NewItem("SpreadValidation",
                        [this, spread](std::stop_token stop) { spreadValidation(spread, stop); });
  // Each is woken at once, as a loop starts by looking at its input.
  results_.SetReader(retry_);
  list_.BurstAdded().SetReader(burst_);
  list_.SpreadAdded().SetReader(spread_);
}

void ValidationLoops::retryValidation(const Context& ctx, std::stop_token stop) {
  results_.Drain(stop, [&](std::shared_ptr<ValidationRequest> req) {
    if (!req || !req->Msg) return;
    const auto vdev = req->Msg->GetValidationDevice();
    const std::string addr = vdev.Device ? vdev.Device->Addr : std::string();
    if (vdev.Device &&
        vdev.Device->DeviceProtocol == internal::messagetypes::device::kProtocolAgent) {
      list_.Delete(req);
      return;
    }
    const std::string type = req->Msg->GetType();
    // Platform validations are finished at once and not run again.
    if (type == "platform") {
      list_.Delete(req);
      return;
    }
    if (req->Status.load() != vr::VRFailedRetry) return;
    if (req->RetryAttempt < kMaxRetryAttempts) {
      ++req->RetryAttempt;
      log::Debugf(ctx, "%v validation failed, retrying device:%v attempt:%v", type, addr,
                  req->RetryAttempt);
      Retry(ctx, std::move(req));
      return;
    }
    log::Debugf(ctx, "%v validation aborting retries for device:%v: hit MaxRetryAttempts", type,
                addr);
    list_.Delete(req);
  });
}

void ValidationLoops::Retry(const Context& ctx, std::shared_ptr<ValidationRequest> req) {
  const std::string type = req->Msg->GetType();
  if (type != "reg" && type != "file" && type != "command") return;
  // The pause is a timer; when it fires, the run is posted to the validation lane (a timer's
  // callback must not wait for room).
  rt_.Clock().AfterFunc(kRetryPause, [this, alive = alive_, ctx, req = std::move(req), type] {
    if (!alive->load()) return;
    Post([this, ctx, req, reg = type == "reg"](std::stop_token) {
      if (reg) {
        regValidation(ctx, req);
      } else {
        RunWithOptions(ctx, req);
      }
    });
  });
}

void ValidationLoops::burstValidation(const Context& ctx, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (auto req = list_.GetNextBurst()) {
      Submit([this, ctx, req](std::stop_token) { deviceValidation(ctx, req); });
      continue;
    }
    if (list_.PendingBurst() < 1) {
      if (!list_.BurstAdded().TryReceive()) return;  // woken when entries are added
      continue;
    }
    burst_.RunAfter(std::chrono::seconds(1));  // a signal meanwhile waits for the next run
    return;
  }
}

// A run either ends the pace (and starts the next saved validation) or, with entries pending,
// starts it; with none pending it waits for the signal of new ones.
void ValidationLoops::spreadValidation(const Context& ctx, std::stop_token stop) {
  if (stop.stop_requested()) return;
  if (spread_paused_) {
    spread_paused_ = false;
    if (auto req = list_.GetNextSpread()) {
      const auto vdev = req->Msg->GetValidationDevice();
      if (req->Msg->GetOptions().Force && vdev.Device) runs_.QuitJobs(ctx, vdev.Device);
      Submit([this, ctx, req](std::stop_token) { deviceValidation(ctx, req); });
    }
    if (stop.stop_requested()) return;
  }
  if (list_.PendingSpread() < 1 && !list_.SpreadAdded().TryReceive()) return;
  spread_paused_ = true;
  spread_.RunAfter(kSpreadPace);
}

void ValidationLoops::deviceValidation(const Context& parent,
                                       std::shared_ptr<ValidationRequest> req) {
  Context ctx = tolmapi::WithTraceID(
      parent, tolmapi::GetTraceID(parent) + "/" + library::generator::CreateID());
  ctx = tolmapi::WithDebugLogging(ctx, req->Msg->GetOptions().DebugLogging);
  runs_.Run(ctx, std::move(req));
}

void ValidationLoops::RunWithOptions(const Context& parent,
                                     std::shared_ptr<ValidationRequest> req) {
  const Context ctx = tolmapi::WithDebugLogging(parent, req->Msg->GetOptions().DebugLogging);
  runs_.Run(ctx, std::move(req));
}

void ValidationLoops::fileValidation(const Context& parent,
                                     std::shared_ptr<ValidationRequest> req) {
  Submit([this, parent, req](std::stop_token) { RunWithOptions(parent, req); });
}

void ValidationLoops::commandValidation(const Context& parent,
                                        std::shared_ptr<ValidationRequest> req) {
  Submit([this, parent, req](std::stop_token) { RunWithOptions(parent, req); });
}

void ValidationLoops::regValidation(const Context& parent, std::shared_ptr<ValidationRequest> req) {
  Context ctx = tolmapi::WithDebugLogging(parent, req->Msg->GetOptions().DebugLogging);
  auto vdev = std::make_shared<dmsg::ValidationDevice>(req->Msg->GetValidationDevice());
  if (vdev->Device && vdev->Device->IsLocal()) {
    runs_.Run(ctx, std::move(req));
    return;
  }
  // The registry can only be read on the host itself.
  if (auto client = client::serviceclient::Client()) {
    if (auto err = client->SubmitValidationFailed(ctx, "reg", nullptr, "invalid device protocol",
                                                  nullptr, rt_.Clock().Now(), vdev,
                                                  req->TestRequestID, req->Msg->GetOptions())) {
      log::Error(ctx, err);
    }
  } else {
    log::Error(ctx, "no service client to submit the validation to");
  }
  req->Status = vr::VRFailed;
  (void)results_.Send(std::move(req), rt_.StopToken());
}

}  // namespace collector::discovery
