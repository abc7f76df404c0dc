#include "library/cidr/cidr.h"

#include <gtest/gtest.h>

namespace library::cidr {
namespace {

TEST(InCIDRTest, Containment) {
  struct Case {
    std::string address;
    std::vector<std::string> networks;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {"192.168.0.0/16", "10.0.0.0/8"}, true},
      {"10.1.2.3", {" 10.1.2.0/24 "}, true},
      {"10.1.3.3", {"10.1.2.0/24"}, false},
      {"10.1.2.3", {"10.1.2.3/32"}, true},
      {"10.1.2.3", {"0.0.0.0/0"}, true},
      {"172.16.5.4", {"172.16.0.0/12"}, true},
      {"172.32.0.1", {"172.16.0.0/12"}, false},
      {"2001:db8::1", {"2001:db8::/32"}, true},
      {"2001:db9::1", {"2001:db8::/32"}, false},
      {"10.1.2.3", {"::/0"}, false},
      {"::ffff:10.1.2.3", {"10.0.0.0/8"}, true},
      {"10.1.2.3", {"::ffff:10.0.0.0/104"}, true},
      {"not an address", {"10.0.0.0/8"}, false},
      {" 10.1.2.3", {"10.0.0.0/8"}, false},
      {"10.1.2.3", {}, false},
  };
  for (const auto& c : cases) {
    auto [in, err] = InCIDR(c.address, c.networks);
    EXPECT_EQ(err, nullptr) << c.address;
    EXPECT_EQ(in, c.want) << c.address << " in " << c.networks.front();
  }
}

TEST(InCIDRTest, BadNetworkEndsTheScan) {
  for (const std::string bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0/8", "x/8", "10.0.0.0/",
                                "10.0.0.0/-1", "::/129", "010.0.0.0/8", "fe80::1%eth0/64"}) {
    auto [in, err] = InCIDR("10.1.2.3", {bad, "10.0.0.0/8"});
    EXPECT_FALSE(in) << bad;
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_EQ(err->Error(), "invalid CIDR address: " + bad);
  }
  // A match before the bad text is found first.
  EXPECT_TRUE(InCIDR("10.1.2.3", {"10.0.0.0/8", "bad"}).contained);
}

}  // namespace
}  // namespace library::cidr
