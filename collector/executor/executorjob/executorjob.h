// A monitor or test job ready to run, and the scheduling record of a repeating job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/messagetypes/access/access.h"
#include "internal/messagetypes/codec.h"
#include "internal/messagetypes/configservice/jobtype/jobtype.h"
#include "internal/messagetypes/configservice/monitorconfig/monitorconfig.h"
#include "internal/messagetypes/configservice/monitordns/monitordns.h"
#include "internal/messagetypes/device/device.h"
#include "internal/messagetypes/service/service.h"
#include "library/clock/time.h"
#include "library/record/record.h"

namespace collector::executor::executorjob {

namespace mt = ::internal::messagetypes;

// The time allowed for one run when the service gives none.
inline constexpr library::clock::Duration DefaultJobTimeout = std::chrono::minutes(5);

struct JobConfigData {
  std::string ID;
  mt::configservice::jobtype::JobType Type;
  std::string MonitorID;
  library::clock::Time UpdatedAt;
  std::string RequestID;
  std::shared_ptr<mt::service::ServiceConfig> Service;
  std::shared_ptr<mt::device::DeviceConfig> Device;
  std::shared_ptr<mt::access::AccessConfig> Access;
  std::shared_ptr<mt::configservice::monitordns::MonitorDNSConfig> DNS;
  mt::configservice::monitorconfig::MonitorConfigVars Vars;
  library::clock::Duration Interval{0};
  std::string TraceID;
  library::clock::Time StartAt;
  library::clock::Time LastExecuteAt;

  void InitID() { ID = MonitorID; }
  const std::string& GetID() {
    if (ID.empty()) ID = MonitorID;
    return ID;
  }
  // "jobName:%v jobType:%v jobID:%v (%v) ", then " addr:%v container:%v" with a device.
  std::string String() const;
  std::string GetJobName() const;
  std::string GetJobType() const;
  bool HasFileJob() const;
  bool HasCmdJob() const;
  bool HasRegJob() const;
  bool HasDNSJob() const;
  std::vector<int64_t> GetJobSSHPorts() const;
  std::vector<int64_t> GetJobTelnetPorts() const;
  bool IsTest() const { return Type.IsTest(); }

  RECORD_FIELDS(JobConfigData, FIELD(ID), FIELD(Type), FIELD(MonitorID), FIELD(UpdatedAt),
                FIELD(RequestID), FIELD(Service), FIELD(Device), FIELD(Access), FIELD(DNS),
                FIELD(Vars), FIELD(Interval), FIELD(TraceID), FIELD(StartAt), FIELD(LastExecuteAt));
};

// A flag that several tasks read and write at once; on the wire a plain bool.
class SharedFlag {
 public:
  SharedFlag(bool v = false) : v_(v) {}
  SharedFlag(const SharedFlag& o) : v_(o.Load()) {}
  SharedFlag& operator=(const SharedFlag& o) {
    Store(o.Load());
    return *this;
  }
  SharedFlag& operator=(bool v) {
    Store(v);
    return *this;
  }
  operator bool() const { return Load(); }
  bool Load() const { return v_.load(std::memory_order_acquire); }
  void Store(bool v) { v_.store(v, std::memory_order_release); }
  bool operator==(const SharedFlag& o) const { return Load() == o.Load(); }

 private:
  std::atomic<bool> v_;
};

// A job that runs on a schedule; shared by reference between the registry, the job's task and
// the job cache. Exit is written by the task that quits the job and read by the job's task.
struct RepeatJob {
  JobConfigData Job;
  bool DistStartTime = false;
  SharedFlag Exit;

  RECORD_FIELDS(RepeatJob, FIELD(Job), FIELD(DistStartTime), FIELD(Exit));
};

}  // namespace collector::executor::executorjob

namespace internal::messagetypes {

// The shared flag travels as a bool.
template <>
struct Codec<collector::executor::executorjob::SharedFlag> {
  using Flag = collector::executor::executorjob::SharedFlag;
  static std::string Name() { return "bool"; }
  static TypeId WireId(TypeSender& s) { return Codec<bool>::WireId(s); }
  static bool IsZero(const Flag& v) { return !v.Load(); }
  static void Put(Writer& w, const Flag& v) { Codec<bool>::Put(w, v.Load()); }
  static bool Accepts(DecodeState& d, const WireType* w) { return Codec<bool>::Accepts(d, w); }
  static void Get(DecodeState& d, const WireType* w, Flag& v) {
    bool b = false;
    Codec<bool>::Get(d, w, b);
    v.Store(b);
  }
};

}  // namespace internal::messagetypes
