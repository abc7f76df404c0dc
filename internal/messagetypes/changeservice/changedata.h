// The records in which results leave the agent: change records, automation run and command
// records, and the envelopes of change records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/dispatch/action/actiondatatype/actiondatatype.h"
#include "internal/messagetypes/dispatch/automation/automation.h"
#include "internal/messagetypes/pending/pending.h"
#include "internal/messagetypes/resultstatus/resultstatus.h"
#include "internal/messagetypes/tag/tag.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace internal::messagetypes::changeservice {

using library::clock::Duration;
using library::clock::Time;
using library::record::kOmitEmpty;

// A text file larger than this is typed "large text file".
inline constexpr int64_t LARGETEXT_SIZE_LIMIT = 2097152;

// The marker Raw holds when the raw output equals the content.
inline constexpr std::string_view kSameAsContent = "sameascontent";

using ChangeType = std::string;
inline constexpr std::string_view kChangeTypeNew = "new";
inline constexpr std::string_view kChangeTypeUpdate = "update";
inline constexpr std::string_view kChangeTypeUnchanged = "unchanged";

struct PolicyViolation {
  std::string PolicyName;
  std::string PolicyNameOwner;
  std::string PolicyVersion;
  std::string PolicyAlias;
  std::string PolicyRule;
  // Equal when all but the name are equal.
  bool Equals(const PolicyViolation& pv) const {
    return PolicyNameOwner == pv.PolicyNameOwner && PolicyVersion == pv.PolicyVersion &&
           PolicyAlias == pv.PolicyAlias && PolicyRule == pv.PolicyRule;
  }
  bool operator==(const PolicyViolation&) const = default;
  RECORD_FIELDS(PolicyViolation, FIELD(PolicyName, kOmitEmpty), FIELD(PolicyNameOwner, kOmitEmpty),
                FIELD(PolicyVersion, kOmitEmpty), FIELD(PolicyAlias, kOmitEmpty),
                FIELD(PolicyRule, kOmitEmpty));
};

// The display text of a time: "Tue Mar 5, 14:07:09 UTC".
std::string DisplayTime(const Time& t);

struct ChangeGatewayData {
  std::string Address;
  std::string ContainerID;
  std::string ServiceName;
  std::string ServiceOwner;
  int64_t ServiceVersion = 0;
  std::string Resource;
  std::string EntryID;
  std::string ConfigKey;
  std::string ServiceAlias;
  device::AliasIDType AliasID;
  device::MergeIDType MergeID;
  std::string ContainerImage;
  std::string ContainerName;
  changeservice::ChangeType ChangeType;
  std::string ValidationType;
  std::string RetentionType;
  std::vector<std::string> Attribution;
  Time Timestamp;
  Time ModifiedAt;
  std::string Filetype;
  std::string Permission;
  std::string Owner;
  std::string Group;
  std::string Security;
  int64_t Size = 0;
  std::string Checksum;
  std::string AccountID;
  std::string Content;
  std::string DiffContent;
  int64_t DiffSize = 0;
  resultstatus::ResultStatus Status;
  std::string Protocol;
  std::string CloudResourceName;
  std::string OSPlatform;
  std::string OSVersion;
  std::string OSArch;
  std::string Distribution;
  std::string Host;
  tag::TagEntry TagEntry;
  std::vector<std::string> ChangeRequestID;
  bool Issue = false;
  std::vector<PolicyViolation> Violations;

  std::string GetUniqueID() const { return AliasID.empty() ? std::string(MergeID) : AliasID; }
  std::string GetServiceNameOwner() const;
  std::string GetEntryID() const { return EntryID; }
  std::string GetAliasID() const { return AliasID; }
  std::string GetMergeID() const { return MergeID; }
  std::string GetActionDataType() const {
    return std::string(dispatch::action::actiondatatype::kChange);
  }
  std::string GetAlias() const { return ServiceAlias; }
  std::string GetPlatform() const;
  std::string GetOSPlatform() const { return OSPlatform; }
  std::string GetOSVersion() const { return OSVersion; }
  std::string GetTimestamp() const { return DisplayTime(Timestamp); }
  std::string GetStatus() const { return Status; }
  std::string GetAddress() const { return Address; }
  std::string GetContainerID() const { return ContainerID; }
  std::string GetResource() const { return Resource; }
  std::vector<std::string> GetChangeRequestID() const { return ChangeRequestID; }
  std::vector<std::string> GetTag() const { return TagEntry.Tag; }
  std::map<std::string, pending::EncryptedString> GetParams() const { return {}; }
  std::set<std::string> GetExecuteHistory() const { return {}; }
  // An accessor's text when value ends in "()", else value, else the field called name.
  std::string GetFieldValue(std::string_view name, std::string_view value) const;

  bool operator==(const ChangeGatewayData&) const = default;
  RECORD_FIELDS(
      ChangeGatewayData, FIELD(Address, kOmitEmpty), FIELD(ContainerID, kOmitEmpty),
      FIELD(ServiceName, kOmitEmpty), FIELD(ServiceOwner, kOmitEmpty),
      FIELD(ServiceVersion, kOmitEmpty), FIELD(Resource, kOmitEmpty), FIELD(EntryID, kOmitEmpty),
      FIELD(ConfigKey, kOmitEmpty), FIELD(ServiceAlias, kOmitEmpty), FIELD(AliasID, kOmitEmpty),
      FIELD(MergeID, kOmitEmpty), FIELD(ContainerImage, kOmitEmpty),
      FIELD(ContainerName, kOmitEmpty), FIELD(ChangeType, kOmitEmpty),
      FIELD(ValidationType, kOmitEmpty), FIELD(RetentionType, kOmitEmpty),
      FIELD(Attribution, kOmitEmpty), FIELD(Timestamp, kOmitEmpty, "@timestamp"),
      FIELD(ModifiedAt, kOmitEmpty), FIELD(Filetype, kOmitEmpty), FIELD(Permission, kOmitEmpty),
      FIELD(Owner, kOmitEmpty), FIELD(Group, kOmitEmpty), FIELD(Security, kOmitEmpty),
      FIELD(Size, kOmitEmpty), FIELD(Checksum, kOmitEmpty), FIELD(AccountID, kOmitEmpty),
      FIELD(Content, kOmitEmpty), FIELD(DiffContent, kOmitEmpty), FIELD(DiffSize, kOmitEmpty),
      FIELD(Status, kOmitEmpty), FIELD(Protocol, kOmitEmpty), FIELD(CloudResourceName, kOmitEmpty),
      FIELD(OSPlatform, kOmitEmpty), FIELD(OSVersion, kOmitEmpty), FIELD(OSArch, kOmitEmpty),
      FIELD(Distribution, kOmitEmpty), FIELD(Host, kOmitEmpty), EMBED(TagEntry, kOmitEmpty),
      FIELD(ChangeRequestID, kOmitEmpty), FIELD(Issue, kOmitEmpty), FIELD(Violations, kOmitEmpty));
};

struct CustomTypeList {
  std::string Name;
  std::vector<std::string> Values;
  bool operator==(const CustomTypeList&) const = default;
  RECORD_FIELDS(CustomTypeList, FIELD(Name), FIELD(Values));
};

struct CustomTypeTable {
  std::string Name;
  std::vector<std::string> Headings;
  std::vector<std::map<std::string, std::string>> Values;
  bool operator==(const CustomTypeTable&) const = default;
  RECORD_FIELDS(CustomTypeTable, FIELD(Name), FIELD(Headings), FIELD(Values));
};

using CustomTypeMap = std::map<std::string, std::string>;

struct InternalData {
  std::string CommandLine;
  std::string CollectorID;
  std::vector<std::string> ChangedFields;
  std::string ThreadID;
  std::string ChecksumMasked;
  Duration CollectionDuration{0};
  std::string CustomType;
  std::string CustomString;
  CustomTypeMap CustomMap;
  CustomTypeList CustomList;
  CustomTypeTable CustomTable;
  std::string ChangeTraceID;
  Time MonitoredAt;
  std::string AccessName;
  bool Sudo = false;
  std::string ConnType;
  std::string ParserRule;

  bool operator==(const InternalData&) const = default;
  RECORD_FIELDS(InternalData, FIELD(CommandLine, kOmitEmpty), FIELD(CollectorID, kOmitEmpty),
                FIELD(ChangedFields, kOmitEmpty), FIELD(ThreadID),
                FIELD(ChecksumMasked, kOmitEmpty), FIELD(CollectionDuration, kOmitEmpty),
                FIELD(CustomType), FIELD(CustomString), FIELD(CustomMap), FIELD(CustomList),
                FIELD(CustomTable), FIELD(ChangeTraceID), FIELD(MonitoredAt, kOmitEmpty),
                FIELD(AccessName, kOmitEmpty), FIELD(Sudo, kOmitEmpty), FIELD(ConnType, kOmitEmpty),
                FIELD(ParserRule, kOmitEmpty));
};

struct ConfigData {
  changeservice::ChangeGatewayData ChangeGatewayData;
  changeservice::InternalData InternalData;
  bool operator==(const ConfigData&) const = default;
  RECORD_FIELDS(ConfigData, EMBED(ChangeGatewayData), EMBED(InternalData));
};

struct PreviousData {
  std::string PrevEntryID;
  Time PrevTimestamp;
  Time PrevModifiedAt;
  std::string PrevFiletype;
  std::string PrevPermission;
  std::string PrevOwner;
  std::string PrevGroup;
  std::string PrevSecurity;
  int64_t PrevSize = 0;
  std::string PrevChecksum;
  std::string PrevContent;
  bool operator==(const PreviousData&) const = default;
  RECORD_FIELDS(PreviousData, FIELD(PrevEntryID), FIELD(PrevTimestamp), FIELD(PrevModifiedAt),
                FIELD(PrevFiletype), FIELD(PrevPermission), FIELD(PrevOwner), FIELD(PrevGroup),
                FIELD(PrevSecurity), FIELD(PrevSize), FIELD(PrevChecksum), FIELD(PrevContent));
};

struct ChangeData {
  changeservice::ConfigData ConfigData;
  changeservice::PreviousData PreviousData;
  std::string Raw;

  // The parts most callers reach.
  changeservice::ChangeGatewayData& Gateway() { return ConfigData.ChangeGatewayData; }
  const changeservice::ChangeGatewayData& Gateway() const { return ConfigData.ChangeGatewayData; }
  changeservice::InternalData& Internal() { return ConfigData.InternalData; }
  const changeservice::InternalData& Internal() const { return ConfigData.InternalData; }

  std::string GetNameOwner() const { return Gateway().GetServiceNameOwner(); }
  // Appends a change id not yet present (compared without regard to case).
  bool AppendChangeID(const std::string& change_id);
  // Removes every entry equal to change_id without regard to case.
  bool RemoveChangeID(const std::string& change_id);
  std::string GetRaw() const { return Raw; }
  std::string GetRawContent() const;
  void SetRaw(const std::string& raw, const std::string& content);
  // Copies the compared fields of prev into the Prev fields.
  void InitPrev(const ChangeData& prev);

  bool operator==(const ChangeData&) const = default;
  RECORD_FIELDS(ChangeData, EMBED(ConfigData), EMBED(PreviousData), FIELD(Raw, kOmitEmpty));
};

struct ChangeDataResult {
  std::string Token;
  std::vector<std::shared_ptr<ChangeData>> ChangeDatas;
  RECORD_FIELDS(ChangeDataResult, FIELD(Token), FIELD(ChangeDatas));
};

struct ChangeDataTestResult {
  std::string Token;
  std::string RequestID;
  std::vector<std::shared_ptr<ChangeData>> ChangeDatas;
  RECORD_FIELDS(ChangeDataTestResult, FIELD(Token), FIELD(RequestID), FIELD(ChangeDatas));
};

// The validation type of an outgoing change record: the given one, else "planned" when the
// record has change request ids, else "unplanned".
std::string GetValidationType(const ChangeData& cd, const std::string& validation_type);

struct AutomationGatewayData {
  dispatch::automation::ExecuteRequest ExecuteRequest;
  std::string Address;
  std::string ContainerID;
  std::string AutomationName;
  std::string AutomationOwner;
  int64_t AutomationVersion = 0;
  std::string EntryID;
  device::AliasIDType AliasID;
  device::MergeIDType MergeID;
  std::string AutomationAlias;
  std::string ContainerImage;
  std::string ContainerName;
  std::vector<std::string> Attribution;
  resultstatus::ResultStatus Status;
  resultstatus::ProgressStatus ProgressStatus;
  std::string StatusCondValue;
  Time ExecutedAt;
  library::clock::Duration Duration{0};
  pending::MapString ResultParams_raw;
  std::set<std::string> ExecuteHistory_flat;
  std::string Protocol;
  std::string OSPlatform;
  std::string OSVersion;
  std::string OSArch;
  std::string Distribution;

  std::string GetServiceNameOwner() const;
  std::string GetEntryID() const { return EntryID; }
  std::string GetAliasID() const { return AliasID; }
  std::string GetMergeID() const { return MergeID; }
  std::string GetActionDataType() const {
    return std::string(dispatch::action::actiondatatype::kAutomation);
  }
  std::string GetAlias() const { return AutomationAlias; }
  std::string GetPlatform() const;
  std::string GetOSPlatform() const { return OSPlatform; }
  std::string GetOSVersion() const { return OSVersion; }
  std::string GetTimestamp() const { return DisplayTime(ExecutedAt); }
  std::string GetStatus() const { return Status; }
  std::string GetAddress() const { return Address; }
  std::string GetContainerID() const { return ContainerID; }
  std::string GetResource() const { return {}; }
  std::vector<std::string> GetChangeRequestID() const { return ExecuteRequest.ChangeRequestID; }
  std::vector<std::string> GetTag() const { return ExecuteRequest.TagEntry.Tag; }
  // The parameters of ResultParams_raw as texts; empty when it holds no JSON object.
  std::map<std::string, pending::EncryptedString> GetParams() const;
  std::set<std::string> GetExecuteHistory() const { return ExecuteHistory_flat; }
  std::string GetFieldValue(std::string_view name, std::string_view value) const;

  bool operator==(const AutomationGatewayData&) const = default;
  RECORD_FIELDS(AutomationGatewayData, EMBED(ExecuteRequest, kOmitEmpty),
                FIELD(Address, kOmitEmpty), FIELD(ContainerID, kOmitEmpty),
                FIELD(AutomationName, kOmitEmpty), FIELD(AutomationOwner, kOmitEmpty),
                FIELD(AutomationVersion, kOmitEmpty), FIELD(EntryID, kOmitEmpty),
                FIELD(AliasID, kOmitEmpty), FIELD(MergeID, kOmitEmpty),
                FIELD(AutomationAlias, kOmitEmpty), FIELD(ContainerImage, kOmitEmpty),
                FIELD(ContainerName, kOmitEmpty), FIELD(Attribution, kOmitEmpty),
                FIELD(Status, kOmitEmpty), FIELD(ProgressStatus, kOmitEmpty),
                FIELD(StatusCondValue, kOmitEmpty), FIELD(ExecutedAt, kOmitEmpty),
                FIELD(Duration, kOmitEmpty), FIELD(ResultParams_raw, kOmitEmpty),
                FIELD(ExecuteHistory_flat, kOmitEmpty), FIELD(Protocol, kOmitEmpty),
                FIELD(OSPlatform, kOmitEmpty), FIELD(OSVersion, kOmitEmpty),
                FIELD(OSArch, kOmitEmpty), FIELD(Distribution, kOmitEmpty));
};

struct AutomationInternalData {
  std::string CollectorID;
  std::string ThreadID;
  std::string AutomationTraceID;
  std::string AccessName;
  std::string ConnType;
  bool operator==(const AutomationInternalData&) const = default;
  RECORD_FIELDS(AutomationInternalData, FIELD(CollectorID, kOmitEmpty), FIELD(ThreadID),
                FIELD(AutomationTraceID), FIELD(AccessName, kOmitEmpty),
                FIELD(ConnType, kOmitEmpty));
};

struct AutomationData {
  changeservice::AutomationGatewayData AutomationGatewayData;
  changeservice::AutomationInternalData AutomationInternalData;
  bool operator==(const AutomationData&) const = default;
  RECORD_FIELDS(AutomationData, EMBED(AutomationGatewayData, kOmitEmpty),
                EMBED(AutomationInternalData, kOmitEmpty));
};

struct AutomationCmdData {
  std::string AutomationEntryID;
  std::string AutomationTraceID;
  resultstatus::ResultStatus Status;
  std::string StatusCondValue;
  std::string Content_raw;
  std::string CommandLine;
  bool Sudo = false;
  int64_t ExitCode = 0;
  Time ExecutedAt;
  library::clock::Duration Duration{0};
  bool operator==(const AutomationCmdData&) const = default;
  RECORD_FIELDS(AutomationCmdData, FIELD(AutomationEntryID, kOmitEmpty),
                FIELD(AutomationTraceID, kOmitEmpty), FIELD(Status, kOmitEmpty),
                FIELD(StatusCondValue, kOmitEmpty), FIELD(Content_raw, kOmitEmpty),
                FIELD(CommandLine, kOmitEmpty), FIELD(Sudo, kOmitEmpty),
                FIELD(ExitCode, kOmitEmpty), FIELD(ExecutedAt, kOmitEmpty),
                FIELD(Duration, kOmitEmpty));
};

}  // namespace internal::messagetypes::changeservice
