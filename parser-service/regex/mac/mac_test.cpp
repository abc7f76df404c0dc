#include "parser-service/regex/mac/mac.h"

#include <gtest/gtest.h>

namespace parser_service::regex {
namespace {

TEST(FilterMACAddrTest, Cases) {
  struct Case {
    const char* addr;
    bool drop;
  } cases[] = {
      {"FF:FF:FF:FF:FF:FF", true},  {" 00:00:00:00:00:00\t", true}, {"0:0:0:0:0:0", true},
      {"00-00-00-00-00-00", false}, {"00:1a:2b:3c:4d:5e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mac::FilterMACAddr(c.addr), c.drop) << c.addr;
}

}  // namespace
}  // namespace parser_service::regex
