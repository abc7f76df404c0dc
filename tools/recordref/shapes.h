// The record shapes of the test vectors, declared as the reference program (ref/shapes.go)
// declares them, with the same values.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/clock/time.h"
#include "library/record/record.h"

namespace tools::recordref {

using library::clock::Duration;

using library::clock::Time;

// The wall time y-mo-d h:mi:s.ns in a zone offset seconds east of UTC.
Time At(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, int32_t offset = 0);

struct Item {
  std::string Name;
  int64_t N = 0;
  RECORD_FIELDS(Item, FIELD(Name), FIELD(N));
};

struct NamedText : std::string {
  using std::string::string;
};
enum class LevelKind : int32_t {};

struct Scalars {
  bool B = false;
  int64_t I = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint64_t U = 0;
  uint8_t U8 = 0;
  double F = 0;
  std::string S;
  NamedText Named;
  LevelKind E{};
  Duration D{0};
  std::vector<uint8_t> Bytes;
  RECORD_FIELDS(Scalars, FIELD(B), FIELD(I), FIELD(I8), FIELD(I16), FIELD(I32), FIELD(I64),
                FIELD(U), FIELD(U8), FIELD(F), FIELD(S), FIELD(Named), FIELD(E), FIELD(D),
                FIELD(Bytes));
};

struct Times {
  Time UTC, East, West, Seconds, Zero, Old, Far;
  std::optional<Time> Opt;
  std::vector<Duration> Durs;
  RECORD_FIELDS(Times, FIELD(UTC), FIELD(East), FIELD(West), FIELD(Seconds), FIELD(Zero),
                FIELD(Old), FIELD(Far), FIELD(Opt), FIELD(Durs));
};

struct Lists {
  std::vector<std::string> Strs;
  std::vector<Item> Items;
  std::vector<std::shared_ptr<Item>> Refs;
  std::vector<int64_t> Ints;
  std::vector<std::vector<std::string>> Nested;
  std::vector<std::string> Empty;
  std::vector<Time> Times;
  RECORD_FIELDS(Lists, FIELD(Strs), FIELD(Items), FIELD(Refs), FIELD(Ints), FIELD(Nested),
                FIELD(Empty), FIELD(Times));
};

struct Maps {
  std::map<std::string, std::string> Text;
  std::map<std::string, int64_t> Ints;
  std::map<std::string, Item> Items;
  std::map<std::string, std::shared_ptr<Item>> Refs;
  std::map<std::string, std::map<std::string, std::string>> Nested;
  std::set<std::string> Set;
  std::map<int64_t, std::string> Keys;
  std::map<std::string, std::string> Empty;
  RECORD_FIELDS(Maps, FIELD(Text), FIELD(Ints), FIELD(Items), FIELD(Refs), FIELD(Nested),
                FIELD(Set), FIELD(Keys), FIELD(Empty));
};

struct Base {
  std::string ID;
  LevelKind Level{};
  RECORD_FIELDS(Base, FIELD(ID), FIELD(Level));
};

struct Outer {
  std::string Name;
  Base base;
  Item Inner;
  std::shared_ptr<Item> Ptr;
  std::optional<Item> Absent;
  Item ZeroInner;
  std::shared_ptr<Item> PtrZero;
  RECORD_FIELDS(Outer, FIELD(Name), EMBED(base), FIELD(Inner), FIELD(Ptr), FIELD(Absent),
                FIELD(ZeroInner), FIELD(PtrZero));
};

struct Node {
  std::string Name;
  std::vector<Node> Children;
  std::shared_ptr<Node> Next;
  std::map<std::string, std::shared_ptr<Node>> Index;
  RECORD_FIELDS(Node, FIELD(Name), FIELD(Children), FIELD(Next), FIELD(Index));
};

struct Narrow {
  std::string Keep;
  std::vector<Item> Other;
  int64_t Tail = 0;
  RECORD_FIELDS(Narrow, FIELD(Keep), FIELD(Other), FIELD(Tail));
};

// The receiver that knows a field the sender lacks, and not one the sender has.
struct Fewer {
  std::string Keep;
  int64_t Tail = 0;
  std::string Extra;
  RECORD_FIELDS(Fewer, FIELD(Keep), FIELD(Tail), FIELD(Extra));
};

struct TagDetail {
  std::string Name, TagType, ChangeRequestID;
  RECORD_FIELDS(TagDetail, FIELD(Name), FIELD(TagType), FIELD(ChangeRequestID));
};

struct TagEntry {
  std::vector<std::string> Tag;
  std::map<std::string, TagDetail> TagDetail_flat;
  RECORD_FIELDS(TagEntry, FIELD(Tag), FIELD(TagDetail_flat));
};

struct PolicyViolation {
  std::string PolicyName, PolicyNameOwner, PolicyVersion, PolicyAlias, PolicyRule;
  RECORD_FIELDS(PolicyViolation, FIELD(PolicyName), FIELD(PolicyNameOwner), FIELD(PolicyVersion),
                FIELD(PolicyAlias), FIELD(PolicyRule));
};

struct ChangeGatewayData {
  std::string Address, ContainerID, ServiceName, ServiceOwner;
  int64_t ServiceVersion = 0;
  std::string Resource, EntryID, ConfigKey, ServiceAlias, AliasID, MergeID, ContainerImage,
      ContainerName, ChangeType, ValidationType, RetentionType;
  std::vector<std::string> Attribution;
  Time Timestamp, ModifiedAt;
  std::string Filetype, Permission, Owner, Group, Security;
  int64_t Size = 0;
  std::string Checksum, AccountID, Content, DiffContent;
  int64_t DiffSize = 0;
  std::string Status, Protocol, CloudResourceName, OSPlatform, OSVersion, OSArch, Distribution,
      Host;
  TagEntry tags;
  std::vector<std::string> ChangeRequestID;
  bool Issue = false;
  std::vector<PolicyViolation> Violations;
  RECORD_FIELDS(ChangeGatewayData, FIELD(Address), FIELD(ContainerID), FIELD(ServiceName),
                FIELD(ServiceOwner), FIELD(ServiceVersion), FIELD(Resource), FIELD(EntryID),
                FIELD(ConfigKey), FIELD(ServiceAlias), FIELD(AliasID), FIELD(MergeID),
                FIELD(ContainerImage), FIELD(ContainerName), FIELD(ChangeType),
                FIELD(ValidationType), FIELD(RetentionType), FIELD(Attribution), FIELD(Timestamp),
                FIELD(ModifiedAt), FIELD(Filetype), FIELD(Permission), FIELD(Owner), FIELD(Group),
                FIELD(Security), FIELD(Size), FIELD(Checksum), FIELD(AccountID), FIELD(Content),
                FIELD(DiffContent), FIELD(DiffSize), FIELD(Status), FIELD(Protocol),
                FIELD(CloudResourceName), FIELD(OSPlatform), FIELD(OSVersion), FIELD(OSArch),
                FIELD(Distribution), FIELD(Host), EMBED(tags), FIELD(ChangeRequestID), FIELD(Issue),
                FIELD(Violations));
};

struct CustomTypeList {
  std::string Name;
  std::vector<std::string> Values;
  RECORD_FIELDS(CustomTypeList, FIELD(Name), FIELD(Values));
};

struct CustomTypeTable {
  std::string Name;
  std::vector<std::string> Headings;
  std::vector<std::map<std::string, std::string>> Values;
  RECORD_FIELDS(CustomTypeTable, FIELD(Name), FIELD(Headings), FIELD(Values));
};

struct InternalData {
  std::string CommandLine, CollectorID;
  std::vector<std::string> ChangedFields;
  std::string ThreadID, ChecksumMasked;
  Duration CollectionDuration{0};
  std::string CustomType, CustomString;
  std::map<std::string, std::string> CustomMap;
  CustomTypeList CustomList;
  CustomTypeTable CustomTable;
  std::string ChangeTraceID;
  Time MonitoredAt;
  std::string AccessName;
  bool Sudo = false;
  std::string ConnType, ParserRule;
  RECORD_FIELDS(InternalData, FIELD(CommandLine), FIELD(CollectorID), FIELD(ChangedFields),
                FIELD(ThreadID), FIELD(ChecksumMasked), FIELD(CollectionDuration),
                FIELD(CustomType), FIELD(CustomString), FIELD(CustomMap), FIELD(CustomList),
                FIELD(CustomTable), FIELD(ChangeTraceID), FIELD(MonitoredAt), FIELD(AccessName),
                FIELD(Sudo), FIELD(ConnType), FIELD(ParserRule));
};

struct PreviousData {
  std::string PrevEntryID;
  Time PrevTimestamp, PrevModifiedAt;
  std::string PrevFiletype, PrevPermission, PrevOwner, PrevGroup, PrevSecurity;
  int64_t PrevSize = 0;
  std::string PrevChecksum, PrevContent;
  RECORD_FIELDS(PreviousData, FIELD(PrevEntryID), FIELD(PrevTimestamp), FIELD(PrevModifiedAt),
                FIELD(PrevFiletype), FIELD(PrevPermission), FIELD(PrevOwner), FIELD(PrevGroup),
                FIELD(PrevSecurity), FIELD(PrevSize), FIELD(PrevChecksum), FIELD(PrevContent));
};

struct ConfigData {
  ChangeGatewayData gateway;
  InternalData internal;
  RECORD_FIELDS(ConfigData, EMBED(gateway), EMBED(internal));
};

struct ChangeData {
  ConfigData config;
  PreviousData previous;
  std::string Raw;
  RECORD_FIELDS(ChangeData, EMBED(config), EMBED(previous), FIELD(Raw));
};

struct ChangeDataResult {
  std::string Token;
  std::vector<std::shared_ptr<ChangeData>> ChangeDatas;
  RECORD_FIELDS(ChangeDataResult, FIELD(Token), FIELD(ChangeDatas));
};

struct MonitorConfigVars {
  std::map<std::string, std::string> ConfigMap_flat, RepoMap_flat, EnvMap_flat, ProcessMap_flat;
  RECORD_FIELDS(MonitorConfigVars, FIELD(ConfigMap_flat), FIELD(RepoMap_flat), FIELD(EnvMap_flat),
                FIELD(ProcessMap_flat));
};

struct MonitorConfig {
  std::string MonitorID;
  Time UpdatedAt, StartAt;
  Duration Interval{0};
  std::string ServiceID, DeviceID, AccessID;
  MonitorConfigVars Vars;
  RECORD_FIELDS(MonitorConfig, FIELD(MonitorID), FIELD(UpdatedAt), FIELD(StartAt), FIELD(Interval),
                FIELD(ServiceID), FIELD(DeviceID), FIELD(AccessID), FIELD(Vars));
};

struct MonitorJob {
  std::string Type, MonitorID;
  Time UpdatedAt;
  bool Invalid = false, Agent = false;
  std::string AgentAddr;
  RECORD_FIELDS(MonitorJob, FIELD(Type), FIELD(MonitorID), FIELD(UpdatedAt), FIELD(Invalid),
                FIELD(Agent), FIELD(AgentAddr));
};

struct MonitorConfigResponse {
  Time LastChecked;
  std::vector<MonitorConfig> Monitors;
  std::vector<MonitorJob> InvalidJobs;
  std::map<std::string, std::string> Settings;
  RECORD_FIELDS(MonitorConfigResponse, FIELD(LastChecked), FIELD(Monitors), FIELD(InvalidJobs),
                FIELD(Settings));
};

// The values, as shapes.go builds them.
Scalars ScalarsValue();
Times TimesValue();
Lists ListsValue();
Maps MapsValue();
Outer OuterValue();
Node NodeValue();
Narrow NarrowValue();
std::shared_ptr<ChangeData> ChangeDataValue(int i);
// Record i of a set of distinct change records with size bytes of content (content, resource,
// entry id and a custom value depend on i), as bench.go builds them.
std::shared_ptr<ChangeData> DistinctChangeData(int i, size_t size);
ChangeDataResult ChangeResultValue();
MonitorConfigResponse ConfigResponseValue();

}  // namespace tools::recordref
