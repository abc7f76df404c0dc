// Encrypted payload bodies both ways against the reference: a request body written by the
// payload codec is decrypted and decoded by the reference program under the same API key,
// and a body the reference wrote decodes here; the change result inside compares equal field
// by field.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "collector/config/encrypt/encrypt.h"
#include "internal/messagetypes/agent/agent.h"
#include "internal/tolmapi/tolmapi.h"
#include "tools/recordref/diff.h"
#include "tools/recordref/recordref.h"
#include "tools/recordref/shapes.h"

namespace tools::recordref {
namespace {

namespace fs = std::filesystem;
namespace encrypt = collector::config::encrypt;
namespace payload = internal::messagetypes::agent;

constexpr char kKey[] = "k3y-0f-th1rty-tw0-byt3s-f0r-aes!";

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    encrypt::Reset();
    encrypt::SetAPIKey(kKey);
    setenv("RECORDREF_APIKEY", kKey, 1);
    std::string tmpl = (fs::temp_directory_path() / "payloadref.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    encrypt::Reset();
    unsetenv("RECORDREF_APIKEY");
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(PayloadTest, ReferenceReadsARequestBodyWrittenHere) {
  auto ctx = internal::tolmapi::WithTraceID(internal::tolmapi::Context(), "trace-ref");
  auto [msg, err] = payload::NewRequestMsg(ctx, ChangeResultValue());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(msg->type(), "ChangeDataResult");
  const fs::path file = dir_ / "request.body";
  std::ofstream(file, std::ios::binary) << msg->body();

  RunResult r = RunReference({"payload-check", file.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok payload\n");
}

TEST_F(PayloadTest, ABodyTheReferenceWroteDecodesHere) {
  const fs::path file = dir_ / "reference.body";
  RunResult r = RunReference({"payload-write", file.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();

  ::agent::RequestMsg msg;
  msg.set_type("ChangeDataResult");
  msg.set_body(body.str());
  ChangeDataResult got;
  ASSERT_EQ(payload::DecodeRequest(msg, got), nullptr);
  EXPECT_EQ(Diff(got, ChangeResultValue()), "");

  // Under another key the same body does not decode.
  encrypt::SetAPIKey("another-key-of-thirty-two-bytes!");
  ChangeDataResult other;
  EXPECT_NE(payload::DecodeRequest(msg, other), nullptr);
}

}  // namespace
}  // namespace tools::recordref
