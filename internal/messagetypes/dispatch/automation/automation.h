// The automation run request of the dispatch stream.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/automation/automation.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/dispatch/discovery/options/options.h"
#include "internal/messagetypes/pending/pending.h"
#include "internal/messagetypes/service/service.h"
#include "internal/messagetypes/tag/tag.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::automation {

using library::record::kOmitEmpty;

struct ExecuteRequest {
  std::string ExecuteID;
  std::string ExecuteNum;
  library::clock::Duration Timeout{0};
  std::string Username;
  bool PreCheck = false;
  bool PostCheck = false;
  std::vector<std::string> ChangeRequestID;
  std::map<std::string, pending::EncryptedString> JobParams_flat;
  std::map<std::string, std::map<std::string, std::string>> LookupParams_flat;
  tag::TagEntry TagEntry;

  bool operator==(const ExecuteRequest&) const = default;
  RECORD_FIELDS(ExecuteRequest, FIELD(ExecuteID, kOmitEmpty), FIELD(ExecuteNum, kOmitEmpty),
                FIELD(Timeout, kOmitEmpty), FIELD(Username, kOmitEmpty),
                FIELD(PreCheck, kOmitEmpty), FIELD(PostCheck, kOmitEmpty),
                FIELD(ChangeRequestID, kOmitEmpty), FIELD(JobParams_flat, kOmitEmpty),
                FIELD(LookupParams_flat, kOmitEmpty), EMBED(TagEntry, kOmitEmpty));
};

struct AutomationDevice {
  ::internal::messagetypes::device::DeviceConfig Device;
  ::internal::messagetypes::access::AccessConfig Access;
  configservice::monitorconfig::MonitorConfigVars Vars;
  RECORD_FIELDS(AutomationDevice, FIELD(Device), FIELD(Access), FIELD(Vars));
};

struct MsgExecuteAutomation {
  automation::ExecuteRequest ExecuteRequest;
  std::vector<service::ServiceConfig> ServiceConfigs;
  ::internal::messagetypes::automation::AutomationConfig AutomationConfig;
  discovery::options::MsgExecuteAutomationOptions MsgExecuteAutomationOptions;
  std::vector<AutomationDevice> AutomationDevices;
  std::string GetPersistKey() const { return {}; }
  RECORD_FIELDS(MsgExecuteAutomation, EMBED(ExecuteRequest), FIELD(ServiceConfigs),
                EMBED(AutomationConfig), EMBED(MsgExecuteAutomationOptions),
                FIELD(AutomationDevices));
};

}  // namespace internal::messagetypes::dispatch::automation
