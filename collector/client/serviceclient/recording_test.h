// A service client for tests: it records what is submitted through it and answers changes and
// automations with a set error. Safe to call from several tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "collector/client/serviceclient/serviceclient.h"

namespace collector::client::serviceclient {

// A validation submission as it was made.
struct Submission {
  bool success = false;
  std::string type, detail, test_request_id;
  std::shared_ptr<changeservice::ValidationResult> result;
  std::shared_ptr<loggingservice::DeviceStatusDetail> dsd;
  std::shared_ptr<discovery::ValidationDevice> device;
};

class RecordingClient : public ServiceClientType {
 public:
  using ChangeList = std::vector<std::shared_ptr<changeservice::ChangeData>>;
  struct Call {
    std::string job_type, request_id;
    ChangeList changes;
  };
  std::vector<Call> calls;
  int automations = 0;
  ErrMsg fail;  // what submissions return

  ErrMsg SubmitChange(const Context&, const JobType& job_type, const std::string& request_id,
                      const ChangeList& changes) override {
    std::lock_guard lock(mu);
    calls.push_back({job_type, request_id, changes});
    cv.notify_all();
    return fail;
  }
  ErrMsg SubmitAutomation(const Context&,
                          const std::shared_ptr<changeservice::AutomationData>&) override {
    std::lock_guard lock(mu);
    ++automations;
    return fail;
  }
  ErrMsg SubmitAutomationCmd(const Context&,
                             const std::shared_ptr<changeservice::AutomationCmdData>&) override {
    std::lock_guard lock(mu);
    ++automations;
    return fail;
  }
  ErrMsg SubmitDeviceValidationStatusDetail(
      const Context&, const std::shared_ptr<loggingservice::DeviceStatusDetail>& dsd) override {
    std::lock_guard lock(mu);
    details.push_back(dsd);
    return nullptr;
  }
  ErrMsg SubmitValidationFailed(const Context&, const std::string& type,
                                std::shared_ptr<changeservice::ValidationResult> result,
                                const std::string& detail,
                                const std::shared_ptr<loggingservice::DeviceStatusDetail>& dsd,
                                const library::clock::Time&,
                                const std::shared_ptr<discovery::ValidationDevice>& device,
                                const std::string& test_request_id,
                                const MsgDeviceValidationOptions&) override {
    std::lock_guard lock(mu);
    got.push_back({false, type, detail, test_request_id, std::move(result), dsd, device});
    return nullptr;
  }
  ErrMsg SubmitValidationSuccess(const Context&, const std::string& type,
                                 std::shared_ptr<changeservice::ValidationResult> result,
                                 const library::clock::Time&,
                                 const std::shared_ptr<discovery::ValidationDevice>& device,
                                 const std::string& test_request_id,
                                 const MsgDeviceValidationOptions&) override {
    std::lock_guard lock(mu);
    got.push_back({true, type, "", test_request_id, std::move(result), nullptr, device});
    return nullptr;
  }
  // The validation submissions so far.
  std::vector<Submission> got;

  // Waits (in real time, bounded) until n submissions of changes were made.
  bool WaitCalls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  std::mutex mu;
  std::condition_variable cv;
  // The step logs submitted on their own, in order.
  std::vector<std::shared_ptr<loggingservice::DeviceStatusDetail>> details;
};

}  // namespace collector::client::serviceclient
