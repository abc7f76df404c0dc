// The typed requests of the link client: change submissions, the validation step log and the
// job counts. The agent leaves every Token empty.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/client/collectorclient/collectorclient.h"
#include "internal/messagetypes/changeservice/changedata.h"
#include "internal/messagetypes/configservice/configservice.h"
#include "internal/messagetypes/loggingservice/loggingservice.h"

namespace agent::client::collectorclient {

namespace changeservice = internal::messagetypes::changeservice;
namespace configservice = internal::messagetypes::configservice;
namespace loggingservice = internal::messagetypes::loggingservice;

using ChangeList = std::vector<std::shared_ptr<changeservice::ChangeData>>;

// The filter every change list passes before it is sent (the service client installs the one
// that keeps records of the key-passphrase file out); without one the list passes unchanged.
void SetSubmitFilter(std::function<ChangeList(const ChangeList&)> filter);

// Sends "ChangeDataResult" (monitor job types) or "ChangeDataTestResult" (test job types); an
// empty list sends nothing.
ErrMsg SubmitChange(CollectorClient& c, const internal::tolmapi::Context& ctx,
                    const std::string& job_type, const std::string& request_id,
                    const ChangeList& changes);

ErrMsg SubmitValidationStatusDetail(CollectorClient& c, const internal::tolmapi::Context& ctx,
                                    const std::shared_ptr<loggingservice::DeviceStatusDetail>& d);

// Sends "MonitorCountRequest".
ErrMsg UpdateCounts(CollectorClient& c, const internal::tolmapi::Context& ctx, int64_t num_jobs,
                    int64_t num_agents, const std::map<std::string, int64_t>& device_jobs);

}  // namespace agent::client::collectorclient
