#include "internal/messagetypes/device/device.h"

#include <gtest/gtest.h>

namespace internal::messagetypes::device {
namespace {

TEST(DeviceConfig, DeviceKey) {
  struct Case {
    std::string collector, container, protocol, platform, want;
  } cases[] = {
      {"", "c1", "", "", "10.0.0.5"},
      {"k", "c1", "", "", "10.0.0.5#k#c1"},
      {"k", "c1", "proxy", "linux", "10.0.0.5#k#c1#linux"},
      {"k", "", "proxy", "linux", "10.0.0.5#k"},
      {"k", "c1", "ssh", "linux", "10.0.0.5#k#c1"},
  };
  for (const auto& c : cases) {
    DeviceConfig d;
    d.Addr = "10.0.0.5";
    d.CollectorID = c.collector;
    d.ContainerID = c.container;
    d.DeviceProtocol = c.protocol;
    d.OSPlatform = c.platform;
    EXPECT_EQ(d.GetDeviceKey(), c.want);
  }
}

TEST(DeviceConfig, LocalKinds) {
  DeviceConfig d;
  d.DeviceProtocol = "ssh";
  d.Properties["isagent"] = "yes";
  EXPECT_FALSE(d.IsAgent());
  d.Properties["isagent"] = "T";
  EXPECT_TRUE(d.IsAgent());
  EXPECT_TRUE(d.IsLocal());
  DeviceConfig p;
  p.DeviceProtocol = "proxy";
  EXPECT_TRUE(p.IsProxy());
  EXPECT_FALSE(p.IsCollector());
  EXPECT_EQ(d.CheckDevicePropertiesType(), std::make_pair(false, true));
}

TEST(DeviceConfig, MaxConnections) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{nullptr, 5}, {"ten", 5}, {"0", 0}, {"-3", -3}, {"12", 12}, {"", 5}};
  for (const auto& c : cases) {
    DeviceConfig d;
    if (c.value) d.Properties["maxconnections"] = c.value;
    EXPECT_EQ(d.GetMaxConnections(), c.want) << (c.value ? c.value : "absent");
  }
}

TEST(DeviceConfig, Fields) {
  DeviceConfig d;
  d.Addr = "1.2.3.4";
  d.UnamangedDeviceID = "u";
  d.OSPlatform = "linux";
  EXPECT_EQ(d.GetDeviceConfigField("ADDR"), "1.2.3.4");
  EXPECT_EQ(d.GetDeviceConfigField("osplatform"), "");
  EXPECT_EQ(d.GetDeviceConfigField("nobash"), "false");
  EXPECT_EQ(d.GetDeviceConfigField("UnmanagedDeviceID"), "u");
  d.DeviceType = "serveros";
  d.OSPlatform = "Microsoft Windows Server";
  EXPECT_TRUE(d.IsWindows());
}

TEST(Device, Ports) {
  EXPECT_EQ(GetPorts("22, 2222,,x,0,22", 22), (std::vector<int64_t>{22, 2222, 22}));
  EXPECT_TRUE(GetPorts("", 22).empty());
  DeviceProperties props{{"sshport", "22"}, {"localport", ""}};
  auto p = props.GetPorts();
  EXPECT_TRUE(p.hasLocal);
  EXPECT_TRUE(p.hasSSH);
  EXPECT_FALSE(p.hasTelnet);
  EXPECT_EQ(p.sshports, (std::vector<int64_t>{22}));
}

// The protocol a job takes and IsLocal follow one rule: a local property counts by its value,
// so that "isagent" set to "no" or "false" never sends a device down the host's own road.
TEST(Device, ProtocolAndIsLocalAgree) {
  const struct {
    DeviceProperties props;
    std::string device_protocol, want;
  } cases[] = {
      {{{"sshport", "22"}, {"localport", ""}}, "", "ssh"},
      {{}, "", "unknown"},
      {{{"telnetport", "23"}}, "", "telnet"},
      {{{"isagent", "true"}, {"sshport", "22"}}, "", "agent"},
      {{{"isagent", "1"}, {"iscollector", "1"}}, "", "agent"},
      {{{"iscollector", "T"}, {"isproxy", "true"}}, "", "collector"},
      {{{"isproxy", "True"}, {"telnetport", "23"}}, "", "proxy"},
      {{{"isagent", "no"}, {"sshport", "22"}}, "", "ssh"},
      {{{"isagent", "false"}}, "", "unknown"},
      {{{"isagent", "0"}, {"isproxy", "0"}}, "", "unknown"},
      {{{"isagent", ""}, {"telnetport", "23"}}, "", "telnet"},
      {{{"iscollector", "F"}, {"isproxy", "yes"}, {"sshport", "22"}}, "", "ssh"},
      {{}, "agent", "agent"},
      {{{"sshport", "22"}}, "proxy", "proxy"},
      {{{"isagent", "1"}}, "ssh", "agent"},
  };
  for (const auto& c : cases) {
    DeviceConfig d;
    d.Properties = c.props;
    d.DeviceProtocol = c.device_protocol;
    const std::string got = GetProtocol(d);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.props) << " " << c.device_protocol;
    EXPECT_EQ(d.IsLocal(), got == "agent" || got == "collector" || got == "proxy") << got;
  }
}

TEST(MergeID, NewAndAdd) {
  EXPECT_EQ(NewMergeID("AA:BB"), "AA:BB");
  MergeIDType m = NewMergeID("BB:01; aa:02;bb:01");
  EXPECT_EQ(m, "aa:02;bb:01");
  m.Add("aa:0");
  EXPECT_EQ(m, "aa:02;bb:01");
  m.Add(" CC:03 ");
  EXPECT_EQ(m, "aa:02;bb:01;cc:03");
  MergeIDType empty;
  empty.Add("Ab");
  EXPECT_EQ(empty, "ab");
}

TEST(Device, DeduplicateTransportPort) {
  std::vector<Listener> in = {{"22", "tcp"}, {"22", "udp"}, {"22", "tcp6"}, {"22", "tcp"}};
  EXPECT_EQ(DeduplicateTransportPort(in), (std::vector<Listener>{{"22", "tcp"}, {"22", "udp"}}));
}

}  // namespace
}  // namespace internal::messagetypes::device
