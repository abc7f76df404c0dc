#include "agent/client/collectorclient/requests.h"

#include <mutex>

#include "internal/tolmapi/tolmapi.h"

namespace agent::client::collectorclient {
namespace errors = library::errors;
namespace tolmapi = internal::tolmapi;
namespace jobtype = internal::messagetypes::configservice::jobtype;

namespace {

std::mutex filter_mu;
std::function<ChangeList(const ChangeList&)> submit_filter;

// The context for a send, with a trace id that has the UUID form.
tolmapi::Context EnsureTraceID(const tolmapi::Context& ctx) {
  std::string id = tolmapi::GetTraceID(ctx);
  if (id.empty() || id.find('-') == std::string::npos) return tolmapi::NewTraceID(ctx).ctx;
  return ctx;
}

// Sends record and requires a reply with Status true.
template <class T>
ErrMsg SendChecked(CollectorClient& c, const tolmapi::Context& ctx, const T& record,
                   const std::string& send_text, const std::string& refused_text) {
  auto [reply, err] = c.SendRequest(ctx, record);
  if (err) return errors::Wrap(err, send_text);
  if (!reply->status()) return errors::UIError(refused_text);
  return nullptr;
}

}  // namespace

void SetSubmitFilter(std::function<ChangeList(const ChangeList&)> filter) {
  std::lock_guard lock(filter_mu);
  submit_filter = std::move(filter);
}

ErrMsg SubmitChange(CollectorClient& c, const tolmapi::Context& ctx, const std::string& job_type,
                    const std::string& request_id, const ChangeList& changes) {
  if (changes.empty()) return nullptr;
  ChangeList list = changes;
  {
    std::lock_guard lock(filter_mu);
    if (submit_filter) list = submit_filter(changes);
  }
  const std::string text = "unable to submit change to collector";
  if (job_type == jobtype::kMonitor || job_type == jobtype::kMonitorCommand ||
      job_type == jobtype::kMonitorFile || job_type == jobtype::kMonitorReg) {
    changeservice::ChangeDataResult r;
    r.ChangeDatas = std::move(list);
    return SendChecked(c, ctx, r, text, text);
  }
  if (job_type == jobtype::kTest || job_type == jobtype::kTestCommand ||
      job_type == jobtype::kTestFile || job_type == jobtype::kTestReg) {
    changeservice::ChangeDataTestResult r;
    r.RequestID = request_id;
    r.ChangeDatas = std::move(list);
    return SendChecked(c, ctx, r, text, text);
  }
  return errors::Errorf("agent unknown job type:%v", job_type);
}

ErrMsg SubmitValidationStatusDetail(CollectorClient& c, const tolmapi::Context& ctx,
                                    const std::shared_ptr<loggingservice::DeviceStatusDetail>& d) {
  const std::string text = "unable to submit DeviceStatusDetail to collector";
  if (!d) return errors::Error(text + ": no status detail");
  return SendChecked(c, EnsureTraceID(ctx), *d, text, text);
}

ErrMsg UpdateCounts(CollectorClient& c, const tolmapi::Context& ctx, int64_t num_jobs,
                    int64_t num_agents, const std::map<std::string, int64_t>& device_jobs) {
  configservice::MonitorCountRequest req;
  req.NumJobs = num_jobs;
  req.NumAgents = num_agents;
  req.DeviceMonitorJobs = device_jobs;
  return SendChecked(c, EnsureTraceID(ctx), req, "unable to send monitor counts to collector",
                     "collector refused the monitor counts");
}

}  // namespace agent::client::collectorclient
