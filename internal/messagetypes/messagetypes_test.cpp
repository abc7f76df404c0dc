#include "internal/messagetypes/messagetypes.h"

#include <gtest/gtest.h>

namespace internal::messagetypes {
namespace {

struct Item {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Item&) const = default;
  RECORD_FIELDS(Item, FIELD(Name), FIELD(N));
};

TEST(Smoke, RoundTrip) {
  Item in{"abc", -5};
  std::string b = Encode(in);
  Item out;
  ASSERT_EQ(DecodeByte(b, out), nullptr);
  EXPECT_EQ(in, out);
}

}  // namespace
}  // namespace internal::messagetypes
