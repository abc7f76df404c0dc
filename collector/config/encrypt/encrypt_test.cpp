#include "collector/config/encrypt/encrypt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace collector::config::encrypt {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

class EncryptStateTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

TEST_F(EncryptStateTest, ContextFollowsTheTwoTexts) {
  EXPECT_EQ(cipher(), kDefaultCipher);
  EXPECT_EQ(kDefaultCipher.size(), 32u);
  EXPECT_EQ(apikey(), "");
  EXPECT_FALSE(EncryptCtx());  // none until a text is set

  SetAPIKey(kKey);
  auto ctx = EncryptCtx();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cipher(), kDefaultCipher);
  EXPECT_EQ(ctx->apikey(), kKey);
  EXPECT_EQ(ctx->Decrypt(ctx->Encrypt("secret")), "secret");

  SetCipher("new-iv");  // the key is 32 long: a context still exists
  ASSERT_TRUE(EncryptCtx());
  EXPECT_EQ(EncryptCtx()->cipher(), "new-iv");
  EXPECT_EQ(ctx->cipher(), kDefaultCipher);  // a context once made never changes

  SetAPIKey("short-key");  // neither text is 32 long now
  EXPECT_FALSE(EncryptCtx());
  EXPECT_EQ(cipher(), "new-iv");
  EXPECT_EQ(apikey(), "short-key");

  SetCipher(std::string(kDefaultCipher));  // a 32-character IV text makes one again
  ASSERT_TRUE(EncryptCtx());
  EXPECT_EQ(EncryptCtx()->apikey(), "short-key");
}

TEST_F(EncryptStateTest, ReadersSeeOneConsistentState) {
  SetAPIKey(kKey);
  const std::vector<std::string> ivs = {std::string(kDefaultCipher),
                                        "ffffffffffffffffffffffffffffffff", "x"};
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = Current();
        if (!s->ctx || s->ctx->cipher() != s->cipher || s->ctx->apikey() != s->apikey) ++bad;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) SetCipher(ivs[i % ivs.size()]);
  stop = true;
  readers.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace collector::config::encrypt
