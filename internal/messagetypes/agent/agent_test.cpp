#include "internal/messagetypes/agent/agent.h"

#include <gtest/gtest.h>

#include <vector>

#include "collector/config/encrypt/encrypt.h"
#include "internal/tolmapi/tolmapi.h"

namespace internal::messagetypes::agent {
namespace {

namespace encrypt = collector::config::encrypt;

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

struct MsgProbe {
  std::string Addr;
  int64_t Count = 0;
  std::vector<std::string> Names;
  bool operator==(const MsgProbe&) const = default;
  RECORD_FIELDS(MsgProbe, FIELD(Addr), FIELD(Count), FIELD(Names));
};

// A result list as the link carries it: records by reference.
struct ProbeResult {
  std::string Token;
  std::vector<std::shared_ptr<MsgProbe>> Probes;
  RECORD_FIELDS(ProbeResult, FIELD(Token), FIELD(Probes));
};

// What an older receiver knows of MsgProbe.
struct MsgProbeOld {
  std::string Addr;
  RECORD_FIELDS(MsgProbeOld, FIELD(Addr));
};

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encrypt::Reset();
    encrypt::SetAPIKey(kKey);
  }
  void TearDown() override { encrypt::Reset(); }
};

TEST_F(CodecTest, ShortStreamIsRestoredExactly) {
  // A lone integer needs no type description: its stream is a few bytes, widened before
  // encryption and cut back by the length field.
  std::string encoded = messagetypes::Encode(int64_t{-7});
  ASSERT_LT(encoded.size(), 16u);
  auto [body, err] = Encode(int64_t{-7});
  ASSERT_EQ(err, nullptr);
  auto [clear, derr] = DecryptPayload(body);
  ASSERT_EQ(derr, nullptr);
  EXPECT_EQ(clear, encoded);
  int64_t got = 0;
  ASSERT_EQ(Decode(body, got), nullptr);
  EXPECT_EQ(got, -7);
}

TEST_F(CodecTest, TwoBodiesOfOneRecordDifferAndDecodeEqual) {
  MsgProbe in{"10.0.0.1", 3, {"a", "b"}};
  auto first = Encode(in);
  auto second = Encode(in);
  ASSERT_EQ(first.err, nullptr);
  ASSERT_EQ(second.err, nullptr);
  EXPECT_TRUE(first.bytes.starts_with("tolmenc1:"));
  EXPECT_NE(first.bytes, second.bytes);
  MsgProbe a, b;
  ASSERT_EQ(Decode(first.bytes, a), nullptr);
  ASSERT_EQ(Decode(second.bytes, b), nullptr);
  EXPECT_EQ(a, in);
  EXPECT_EQ(b, in);
}

TEST_F(CodecTest, ReceiverWithFewerFieldsDecodesWhatItKnows) {
  auto [body, err] = Encode(MsgProbe{"10.0.0.9", 5, {"x"}});
  ASSERT_EQ(err, nullptr);
  MsgProbeOld old;
  ASSERT_EQ(Decode(body, old), nullptr);
  EXPECT_EQ(old.Addr, "10.0.0.9");
}

TEST_F(CodecTest, BadBodiesFail) {
  MsgProbe out;
  auto empty = Decode("", out);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(empty->Error().find("EOF"), std::string::npos) << empty->Error();
  EXPECT_EQ(empty->Error().find("unable to decrypt message"), std::string::npos);

  // Plain encoded bytes are read as the legacy form, which is not base64.
  auto plain = Decode(messagetypes::Encode(MsgProbe{"10.0.0.1", 1, {}}), out);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->Error().starts_with("unable to decrypt message: ")) << plain->Error();

  ::agent::RequestMsg msg;
  msg.set_body("not a payload");
  auto req = DecodeRequest(msg, out);
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(req->Error().starts_with("unable to decrypt message")) << req->Error();
}

TEST_F(CodecTest, NewRequestMsgCarriesTypeTraceAndBody) {
  auto ctx = internal::tolmapi::WithTraceID(internal::tolmapi::Context(), "trace-1");
  ProbeResult result;
  auto cd = std::make_shared<MsgProbe>(MsgProbe{"10.0.0.1", 2, {"show version"}});
  result.Probes.push_back(cd);

  auto [msg, err] = NewRequestMsg(ctx, result);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(msg->type(), "ProbeResult");
  EXPECT_EQ(msg->traceid(), "trace-1");
  ProbeResult got;
  ASSERT_EQ(DecodeRequest(*msg, got), nullptr);
  ASSERT_EQ(got.Probes.size(), 1u);
  EXPECT_EQ(*got.Probes[0], *cd);

  // A reply body reads the same way.
  ::agent::ResponseMsg resp;
  resp.set_body(msg->body());
  ProbeResult reply;
  ASSERT_EQ(DecodeResponse(resp, reply), nullptr);
  EXPECT_EQ(reply.Probes.size(), 1u);

  // A record handed over by reference has no type name; a context without a trace id gives
  // the empty text.
  auto by_ref = NewRequestMsg(internal::tolmapi::Context(), cd);
  ASSERT_EQ(by_ref.err, nullptr);
  EXPECT_EQ(by_ref.msg->type(), "");
  EXPECT_EQ(by_ref.msg->traceid(), "");
}

TEST_F(CodecTest, EncryptionFailureBuildsNoMessage) {
  // The context exists because the default IV text is 32 characters long, but a 10-byte key
  // cannot encrypt.
  encrypt::SetAPIKey("short-key!");
  ASSERT_NE(encrypt::EncryptCtx(), nullptr);
  auto [body, err] = Encode(MsgProbe{"10.0.0.1", 1, {}});
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(err->Error().starts_with("unable to encrypt message: ")) << err->Error();

  auto built = NewRequestMsg(internal::tolmapi::Context(), MsgProbe{"10.0.0.1", 1, {}});
  EXPECT_EQ(built.msg, nullptr);
  ASSERT_NE(built.err, nullptr);
  EXPECT_NE(built.err->Error().find("unable to encrypt message"), std::string::npos);
}

TEST_F(CodecTest, NoEncryptionContext) {
  encrypt::Reset();
  encrypt::SetCipher("short");
  ASSERT_EQ(encrypt::EncryptCtx(), nullptr);
  EXPECT_NE(Encode(MsgProbe{}).err, nullptr);
  MsgProbe out;
  auto err = Decode("tolmenc1:3:x:y", out);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Error().starts_with("unable to decrypt message")) << err->Error();
}

}  // namespace
}  // namespace internal::messagetypes::agent
