#include "internal/labelstate/labelstate.h"

#include <gtest/gtest.h>

#include "internal/messagetypes/automation/automation.h"
#include "internal/messagetypes/service/service.h"

namespace internal::labelstate {
namespace {

template <class C>
std::vector<C> Commands(std::vector<std::pair<std::string, int64_t>> labels) {
  std::vector<C> out;
  for (auto& [label, max] : labels) {
    C c;
    c.Label = label;
    c.LabelMax = max;
    out.push_back(c);
  }
  return out;
}

template <class C>
class CreateLabelStatesTest : public ::testing::Test {};
using CommandTypes =
    ::testing::Types<messagetypes::service::Command, messagetypes::automation::Command>;
TYPED_TEST_SUITE(CreateLabelStatesTest, CommandTypes);

TYPED_TEST(CreateLabelStatesTest, LabelsAreNormalisedAndTheLastOfAKeyWins) {
  auto r = CreateLabelStates(
      Commands<TypeParam>({{"", 0}, {" Top ", 3}, {"next", 0}, {"TOP", 1}, {"  Exit ", 0}}));
  ASSERT_EQ(r.err, nullptr);
  ASSERT_EQ(r.states.size(), 3u);
  EXPECT_EQ(*r.states.at("top"), (LabelState{"top", 3, 0, 1}));
  EXPECT_EQ(*r.states.at("next"), (LabelState{"next", 2, 0, 0}));
  // Blanks around "exit" pass the refusal, and the label is stored under "exit".
  EXPECT_EQ(*r.states.at("exit"), (LabelState{"exit", 4, 0, 0}));
}

TYPED_TEST(CreateLabelStatesTest, ExitIsRefusedWithTheTableSoFar) {
  auto r = CreateLabelStates(Commands<TypeParam>({{"a", 0}, {"eXit", 0}, {"b", 0}}));
  ASSERT_NE(r.err, nullptr);
  EXPECT_EQ(r.err->Error(), "Command Label 'eXit' not permitted");
  EXPECT_EQ(r.states.size(), 1u);
  EXPECT_TRUE(r.states.count("a"));
}

TEST(LabelStateTest, TheLimitCountsTheJumpAboutToBeTaken) {
  struct Case {
    int64_t max;
    int jumps;  // jumps taken out of five tries
  } cases[] = {{0, 5}, {1, 0}, {2, 1}, {3, 2}};
  for (const auto& c : cases) {
    LabelState s{"l", 0, 0, c.max};
    int taken = 0;
    for (int i = 0; i < 5; ++i) {
      if (s.CanJump()) {
        ++s.Count;
        ++taken;
      }
    }
    EXPECT_EQ(taken, c.jumps) << "max " << c.max;
  }
}

}  // namespace
}  // namespace internal::labelstate
