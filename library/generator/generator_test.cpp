#include "library/generator/generator.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace library::generator {
namespace {

TEST(GeneratorTest, CreateIDIsAVersion4UUIDText) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = CreateID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GeneratorTest, UUIDTextSetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(UUIDText(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UUIDText({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace library::generator
