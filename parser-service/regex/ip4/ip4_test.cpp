#include "parser-service/regex/ip4/ip4.h"

#include <gtest/gtest.h>

namespace parser_service::regex {
namespace {

TEST(FilterIPAddrTest, Cases) {
  struct Case {
    const char* addr;
    bool drop;
  } cases[] = {
      {"  127.0.0.1 ", true},
      {"127.10.1.1", true},
      {"10.0.0.1", false},
      {"192.168.1.5", false},
      {"169.254.3.4", true},
      {"169.25.3.4", false},
      {"::", true},
      {"::1", true},
      {"0.0.0.0", true},
      {"224.0.0.1", true},
      {"::FFFF:E000:1", true},
      {"0:0:0:0:0:0:0:1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ip4::FilterIPAddr(c.addr), c.drop) << c.addr;
}

}  // namespace
}  // namespace parser_service::regex
