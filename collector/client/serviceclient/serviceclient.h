// The process-wide submitter of results: code shared with the collector service (the change
// forwarder, the automation engine, the validations) submits through it without knowing where
// the results go. In the agent it is the collector-link submitter, installed at start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/messagetypes/changeservice/validation.h"
#include "internal/messagetypes/dispatch/discovery/discovery.h"
#include "internal/messagetypes/dispatch/discovery/options/options.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"
#include "internal/tolmapi/context.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"

namespace collector::client::serviceclient {

using internal::tolmapi::Context;
using library::errors::ErrMsg;
namespace changeservice = internal::messagetypes::changeservice;
namespace loggingservice = internal::messagetypes::loggingservice;
namespace discovery = internal::messagetypes::dispatch::discovery;
using discovery::options::MsgDeviceValidationOptions;

// A job type text ("monitorfile", "testcommand", ...).
using JobType = std::string;

class ServiceClientType {
 public:
  virtual ~ServiceClientType() = default;
  [[nodiscard]] virtual ErrMsg SubmitAutomation(
      const Context& ctx, const std::shared_ptr<changeservice::AutomationData>& data) = 0;
  [[nodiscard]] virtual ErrMsg SubmitAutomationCmd(
      const Context& ctx, const std::shared_ptr<changeservice::AutomationCmdData>& data) = 0;
  [[nodiscard]] virtual ErrMsg SubmitChange(
      const Context& ctx, const JobType& job_type, const std::string& request_id,
      const std::vector<std::shared_ptr<changeservice::ChangeData>>& changes) = 0;
  // Changes the record in place (its time, test request id and the order of its outputs).
  [[nodiscard]] virtual ErrMsg SubmitDeviceValidationStatusDetail(
      const Context& ctx, const std::shared_ptr<loggingservice::DeviceStatusDetail>& dsd) = 0;
  // result and dsd may be null; without a result an empty one of the validation's type is
  // submitted.
  [[nodiscard]] virtual ErrMsg SubmitValidationFailed(
      const Context& ctx, const std::string& validation_type,
      std::shared_ptr<changeservice::ValidationResult> result, const std::string& status_detail,
      const std::shared_ptr<loggingservice::DeviceStatusDetail>& dsd,
      const library::clock::Time& start, const std::shared_ptr<discovery::ValidationDevice>& device,
      const std::string& test_request_id, const MsgDeviceValidationOptions& options) = 0;
  [[nodiscard]] virtual ErrMsg SubmitValidationSuccess(
      const Context& ctx, const std::string& validation_type,
      std::shared_ptr<changeservice::ValidationResult> result, const library::clock::Time& start,
      const std::shared_ptr<discovery::ValidationDevice>& device,
      const std::string& test_request_id, const MsgDeviceValidationOptions& options) = 0;
};

// What a service client that reports the status of watched DNS names offers beside the
// submitter (the cloud API client does; the agent's collector link does not).
class DNSStatusSubmitter {
 public:
  virtual ~DNSStatusSubmitter() = default;
  [[nodiscard]] virtual ErrMsg SubmitDNSStatusDetail(const Context& ctx, const std::string& dnsName,
                                                     const std::string& statusDetail) = 0;
};

// The process-wide service client; null until start-up installs one.
std::shared_ptr<ServiceClientType> Client();
void SetClient(std::shared_ptr<ServiceClientType> client);

}  // namespace collector::client::serviceclient
