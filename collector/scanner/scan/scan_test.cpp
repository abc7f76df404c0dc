#include "collector/scanner/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "collector/scanner/scan/knownports.h"

namespace collector::scanner::scan {
namespace {

using namespace std::chrono_literals;

Result Make(std::vector<uint8_t> host, std::vector<int64_t> open, library::clock::Duration latency,
            std::vector<int64_t> closed = {}, std::vector<int64_t> filtered = {}) {
  Result r;
  r.Host = std::move(host);
  r.Open = std::move(open);
  r.Closed = std::move(closed);
  r.Filtered = std::move(filtered);
  r.Latency = latency;
  return r;
}

TEST(ScanResultTest, ReportText) {
  struct Case {
    std::string name;
    Result r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a host that is down, no open ports", Make({10, 0, 0, 1}, {}, -1ns),
       "Scan results for host 10.0.0.1\n\tHost is down\n"},
      {"closed and filtered ports are not written", Make({10, 0, 0, 1}, {}, 0ns, {80}, {443}),
       "Scan results for host 10.0.0.1\n\tHost is up with 0s latency\n"},
      {"open ports 22 and 23", Make({192, 168, 1, 7}, {22, 23}, 1500us),
       "Scan results for host 192.168.1.7\n\tHost is up with 1.5ms latency\n"
       "\tPORT\tSTATE\tSERVICE\n"
       "\t22/tcp    \tOPEN      \tssh\n"
       "\t23/tcp    \tOPEN      \ttelnet\n"},
      {"an IPv6 host and a port the table does not name",
       Make({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {49151}, 2s),
       "Scan results for host fe80::1\n\tHost is up with 2s latency\n"
       "\tPORT\tSTATE\tSERVICE\n"
       "\t49151/tcp \tOPEN      \t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.String(), c.want);
    EXPECT_EQ(c.r.IsHostUp(), c.r.Latency >= 0ns);
  }
}

TEST(ScanResultTest, KnownPortTable) {
  const std::vector<std::pair<int64_t, std::string>> named = {
      {1, "tcpmux"},  {7, "echo"},         {21, "ftp"},           {22, "ssh"},
      {23, "telnet"}, {25, "smtp"},        {53, "domain"},        {110, "pop3"},
      {143, "imap"},  {161, "snmp"},       {445, "microsoft-ds"}, {3389, "ms-wbt-server"},
      {5900, "rfb"},  {6000, "x11"},       {6063, "x11"},         {6665, "ircu"},
      {6669, "ircu"}, {49150, "inspider"},
  };
  for (const auto& [port, name] : named) EXPECT_EQ(DescribePort(port), name) << port;
  for (int64_t port : {0, -63, -4, 49151, 65535}) EXPECT_EQ(DescribePort(port), "") << port;

  // The rows stand in ascending order (the look-up relies on it), one per port.
  const auto* rows = internal::kKnownPorts;
  EXPECT_TRUE(std::adjacent_find(rows, rows + internal::kKnownPortCount,
                                 [](const auto& a, const auto& b) { return a.port >= b.port; }) ==
              rows + internal::kKnownPortCount);
  EXPECT_GT(KnownPortCount(), 5000u);
  const auto& ports = DefaultPorts();
  EXPECT_EQ(ports.size(), KnownPortCount());
  EXPECT_NE(std::find(ports.begin(), ports.end(), 22), ports.end());
  EXPECT_EQ(pad("ab", 4), "ab  ");
  EXPECT_EQ(pad("abcdef", 4), "abcdef");
}

}  // namespace
}  // namespace collector::scanner::scan
