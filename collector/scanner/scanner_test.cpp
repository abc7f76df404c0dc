#include "collector/scanner/scanner.h"

#include <gtest/gtest.h>

#include "tools/hostnet/hostnet.h"

namespace collector::scanner {
namespace {

using namespace std::chrono_literals;

using tools::hostnet::LoopbackListener;

TEST(ScanPortTest, OpenAndClosedLoopbackPorts) {
  LoopbackListener l;
  ASSERT_NE(l.port(), 0);
  PortResult r = ScanPort("127.0.0.1", l.port(), 5s);
  EXPECT_EQ(r.state, scan::kPortStateOpen);
  EXPECT_EQ(r.err, nullptr);

  // Nothing listens there any more: the connection is refused.
  l.Close();
  r = ScanPort("127.0.0.1", l.port(), 5s);
  EXPECT_EQ(r.state, scan::kPortStateClosed);
  EXPECT_EQ(r.err, nullptr);
}

TEST(ScanPortTest, WhatIsNoAddressIsNotDetermined) {
  for (const char* ip : {"", "localhost", "10.0.0", "<nil>"}) {
    SCOPED_TRACE(ip);
    PortResult r = ScanPort(ip, 22, 1s);
    EXPECT_EQ(r.state, scan::kPortStateUnknown);
    ASSERT_NE(r.err, nullptr);
    EXPECT_NE(r.err->Error().find("invalid IP address"), std::string::npos) << r.err->Error();
  }
}

}  // namespace
}  // namespace collector::scanner
