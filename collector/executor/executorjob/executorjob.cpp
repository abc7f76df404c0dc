#include "collector/executor/executorjob/executorjob.h"

#include "library/format/format.h"

namespace collector::executor::executorjob {
namespace {

namespace jt = mt::configservice::jobtype;

bool IsServiceType(const jt::JobType& t) {
  return t == jt::kMonitor || t == jt::kMonitorCommand || t == jt::kMonitorFile ||
         t == jt::kMonitorReg || t == jt::kTestReg || t == jt::kTestFile || t == jt::kTestCommand;
}

std::vector<int64_t> PropertyPorts(const JobConfigData& job, std::string_view key,
                                   int64_t default_port) {
  if (!job.Device) return {};
  auto it = job.Device->Properties.find(std::string(key));
  if (it == job.Device->Properties.end() || it->second.empty()) return {};
  return mt::device::GetPorts(it->second, default_port);
}

}  // namespace

std::string JobConfigData::String() const {
  std::string out = library::format::Sprintf("jobName:%v jobType:%v jobID:%v (%v) ", GetJobName(),
                                             GetJobType(), ID.empty() ? MonitorID : ID, Interval);
  if (Device) {
    out += library::format::Sprintf(" addr:%v container:%v", Device->Addr, Device->ContainerID);
  }
  return out;
}

std::string JobConfigData::GetJobName() const {
  if (Type == jt::kMonitorDNS) return DNS ? DNS->MonitorDNS.DNSName : std::string();
  if (IsServiceType(Type) && Service) return Service->GetKey();
  return library::format::Sprintf("unknown jobname for jobtype:%v", Type);
}

std::string JobConfigData::GetJobType() const {
  if (IsServiceType(Type) && Service) return "SD";
  if (Type == jt::kMonitorDNS) return "DNS";
  return library::format::Sprintf("unknown jobtype:%v", Type);
}

bool JobConfigData::HasFileJob() const {
  return (Type == jt::kMonitor || Type == jt::kTestFile) && Service &&
         !Service->MonitoredFiles.Paths.empty();
}

bool JobConfigData::HasCmdJob() const {
  return (Type == jt::kMonitor || Type == jt::kTestCommand) && Service &&
         !Service->CommandSeqs.empty();
}

bool JobConfigData::HasRegJob() const {
  return (Type == jt::kMonitor || Type == jt::kTestReg) && Service &&
         !Service->MonitoredRegs.empty();
}

bool JobConfigData::HasDNSJob() const {
  return Type == jt::kMonitorDNS && DNS && !DNS->MonitorDNS.DNSName.empty();
}

std::vector<int64_t> JobConfigData::GetJobSSHPorts() const {
  return PropertyPorts(*this, mt::device::kPropSSHPort, 22);
}

std::vector<int64_t> JobConfigData::GetJobTelnetPorts() const {
  return PropertyPorts(*this, mt::device::kPropTelnetPort, 23);
}

}  // namespace collector::executor::executorjob
