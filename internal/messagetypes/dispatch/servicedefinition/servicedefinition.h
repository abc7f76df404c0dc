// The service-definition test collection request.
#pragma once

#include <map>
#include <string>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/pending/pending.h"
#include "internal/messagetypes/service/service.h"
#include "library/record/record.h"

namespace internal::messagetypes::dispatch::servicedefinition {

struct MsgServiceDefinitionTestCollection {
  std::string TestRequestID;
  std::string CollectionType;
  service::ServiceConfig Service;
  device::DeviceConfig Device;
  access::AccessConfig Access;
  configservice::monitorconfig::MonitorConfigVars Vars;
  std::map<std::string, pending::EncryptedString> Settings;
  std::string GetPersistKey() const { return {}; }
  RECORD_FIELDS(MsgServiceDefinitionTestCollection, FIELD(TestRequestID), FIELD(CollectionType),
                FIELD(Service), FIELD(Device), FIELD(Access), FIELD(Vars), FIELD(Settings));
};

}  // namespace internal::messagetypes::dispatch::servicedefinition
