// Usage and status reports.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/messagetypes/collectorstatus/collectorstatus.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::statusservice {

using library::clock::Time;

// One device seen in use.
struct UsageData {
  std::string Addr;
  std::string ContainerID;
  std::string AliasID;
  std::string MergeID;
  Time Timestamp;
  // The alias id when set, else the merge id.
  std::string GetUsageDataKey() const { return AliasID.empty() ? MergeID : AliasID; }
  bool operator==(const UsageData&) const = default;
  RECORD_FIELDS(UsageData, FIELD(Addr), FIELD(ContainerID), FIELD(AliasID), FIELD(MergeID),
                FIELD(Timestamp));
};

struct UsageDataRequest {
  std::string Token;
  std::vector<UsageData> Usages;
  RECORD_FIELDS(UsageDataRequest, FIELD(Token), FIELD(Usages));
};

struct MetricData {
  library::clock::Time Time;
  std::string Name;
  std::vector<std::string> Index;
  uint64_t Sum = 0;
  uint64_t Count = 0;
  RECORD_FIELDS(MetricData, FIELD(Time), FIELD(Name), FIELD(Index), FIELD(Sum), FIELD(Count));
};

struct MetricDataRequest {
  std::string Token;
  std::vector<MetricData> Metrics;
  RECORD_FIELDS(MetricDataRequest, FIELD(Token), FIELD(Metrics));
};

struct PollerStatus {
  std::string SourceID;
  std::string Status;
  std::string Detail;
  RECORD_FIELDS(PollerStatus, FIELD(SourceID), FIELD(Status), FIELD(Detail));
};

struct PollerStatusRequest {
  std::vector<PollerStatus> Statuses;
  RECORD_FIELDS(PollerStatusRequest, FIELD(Statuses));
};

struct CollectorStatusOption {
  collectorstatus::APIStatusType APIStatus;
  RECORD_FIELDS(CollectorStatusOption, FIELD(APIStatus));
};

struct CollectorStatusRequest {
  collectorstatus::CollectorStatus Status;
  std::string Detail;
  std::shared_ptr<CollectorStatusOption> Options;
  RECORD_FIELDS(CollectorStatusRequest, FIELD(Status), FIELD(Detail), FIELD(Options));
};

struct CollectorAgentStatusRequest {
  std::set<std::string> ActiveAgents;
  RECORD_FIELDS(CollectorAgentStatusRequest, FIELD(ActiveAgents));
};

struct DeviceIDStatus {
  std::string DeviceID;
  std::string Status;
  RECORD_FIELDS(DeviceIDStatus, FIELD(DeviceID), FIELD(Status));
};

struct DeviceStatusRequest {
  std::vector<DeviceIDStatus> Devices;
  RECORD_FIELDS(DeviceStatusRequest, FIELD(Devices));
};

struct AutomationStatusRequest {
  std::string ExecuteID;
  std::string Status;
  std::string ErrorDetail;
  RECORD_FIELDS(AutomationStatusRequest, FIELD(ExecuteID), FIELD(Status), FIELD(ErrorDetail));
};

}  // namespace internal::messagetypes::statusservice
