// The kinds of job.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace internal::messagetypes::configservice::jobtype {

// On the wire a plain text.
struct JobType : std::string {
  using std::string::string;
  JobType() = default;
  JobType(std::string s) : std::string(std::move(s)) {}

  bool IsTest() const {
    return *this == "test" || *this == "testreg" || *this == "testfile" || *this == "testcommand";
  }
  bool IsDeviceJob() const { return *this != "monitordns"; }
};

inline constexpr std::string_view kMonitor = "monitor";
inline constexpr std::string_view kMonitorCommand = "monitorcommand";
inline constexpr std::string_view kMonitorFile = "monitorfile";
inline constexpr std::string_view kMonitorReg = "monitorreg";
inline constexpr std::string_view kMonitorDNS = "monitordns";
inline constexpr std::string_view kTest = "test";
inline constexpr std::string_view kTestCommand = "testcommand";
inline constexpr std::string_view kTestFile = "testfile";
inline constexpr std::string_view kTestReg = "testreg";

}  // namespace internal::messagetypes::configservice::jobtype
