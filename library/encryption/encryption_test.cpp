#include "library/encryption/encryption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "library/encryption/base64.h"
#include "tools/testsupport/tempdir.h"

namespace library::encryption {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kDefaultIV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// "secret-value" under kKey with the IV text below, made with the openssl command line.
const std::string kPinned =
    "tolmenc1:12:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:SRCRfKJshwPnER8hseH1Pg==";
// "Grüße 世界" in the legacy form: no header, the default IV text as vector.
const std::string kLegacy = "PbN8FztxqNUbz5eK2/I=";

const std::regex kForm(
    "^tolmenc1:(0|[1-9][0-9]*):([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
    "[0-9a-f]{12}):([A-Za-z0-9+/]*=*)$");

struct Parts {
  size_t length;
  std::string iv_text, ciphertext;
};
Parts Split(const std::string& enc) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(enc, m, kForm)) << enc;
  if (m.empty()) return {};
  auto decoded = Base64Decode(m[3].str());
  EXPECT_FALSE(decoded.err);
  return {std::stoul(m[1].str()), m[2].str(), decoded.bytes};
}

TEST(EncryptionTest, EncryptedTextFormWidensShortTextsAndRoundTrips) {
  struct Case {
    std::string clear;
    size_t ciphertext_size;
  };
  const std::vector<Case> cases = {
      {"a", 16},
      {"fifteen-bytes!!", 16},   // one blank appended
      {"sixteen-bytes!!!", 16},  // used as it is
      {"a longer secret of 33 bytes.....", 32},
      {"pässwörd", 18},          // 8 characters, 10 bytes: 8 blanks appended
      {"世界🔑", 23},             // 3 characters, 10 bytes: 13 blanks
      {"Grüße, 世界 🔑 ok", 23},  // 23 bytes: used as it is
      {" trailing blanks  ", 18},
  };
  for (const auto& c : cases) {
    auto [enc, err] = EncryptString(kKey, c.clear);
    ASSERT_FALSE(err) << c.clear;
    const Parts p = Split(enc);
    EXPECT_EQ(p.length, c.clear.size()) << c.clear;
    EXPECT_EQ(p.ciphertext.size(), c.ciphertext_size) << c.clear;
    auto [back, derr] = DecryptString(kDefaultIV, kKey, enc);
    EXPECT_FALSE(derr) << c.clear << ": " << derr->Error();
    EXPECT_EQ(back, c.clear);
  }
}

TEST(EncryptionTest, EncryptStringEdges) {
  auto first = EncryptString(kKey, "same");
  auto second = EncryptString(kKey, "same");
  ASSERT_FALSE(first.err);
  EXPECT_NE(first.text, second.text);
  EXPECT_NE(Split(first.text).iv_text, Split(second.text).iv_text);
  EXPECT_EQ(DecryptString(kDefaultIV, kKey, second.text).text, "same");

  EXPECT_EQ(EncryptString(kKey, first.text).text, first.text);  // never encrypted twice
  EXPECT_EQ(EncryptString(kKey, "tolmencX").text, "tolmencX");
  auto empty = EncryptString("", "");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.err);
}

TEST(EncryptionTest, EncryptStringKeyErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Key length less than required 32 bytes"},
      {kKey.substr(0, 31), "Key length less than required 32 bytes"},
      {kKey + "x", "invalid key size 33"},
  };
  for (const auto& [key, text] : cases) {
    auto [enc, err] = EncryptString(key, "secret");
    ASSERT_TRUE(err) << key;
    EXPECT_EQ(err->Error(), text);
    EXPECT_EQ(enc, "");
  }
}

class LoggedErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    SetErrorLogger([this](const errors::ErrMsg& e) { logged_.push_back(e); });
  }
  void TearDown() override { SetErrorLogger(nullptr); }
  std::vector<errors::ErrMsg> logged_;
};

TEST_F(LoggedErrors, EncryptionFailureIsLoggedAsErrorWithoutTheSecret) {
  const std::string bad_key = "short-key-of-20bytes";
  EXPECT_EQ(NewEncryptedString(bad_key, "hunter2-secret").String(), "");
  auto ctx = NewEncryptContext(kDefaultIV, bad_key);  // made: the IV text is 32 long
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->Encrypt("hunter2-secret").String(), "");

  ASSERT_EQ(logged_.size(), 2u);
  for (const auto& e : logged_) {
    EXPECT_EQ(e->Error(), "encrypting value: Key length less than required 32 bytes");
    EXPECT_EQ(e->GetLevel(), errors::kLevelError);
    EXPECT_EQ(e->GetWrapFiles().find("hunter2"), std::string::npos);
  }

  // Success and the empty text log nothing.
  EXPECT_TRUE(NewEncryptedString(kKey, "hunter2-secret").IsEncrypted());
  EXPECT_EQ(NewEncryptedString(bad_key, "").String(), "");
  EXPECT_EQ(logged_.size(), 2u);
}

TEST(EncryptionTest, DecryptStringFailuresReturnTheInput) {
  const std::string no_colon = "tolmenc1:12";
  struct Case {
    std::string name, iv, key, text, error;
  };
  const std::vector<Case> cases = {
      {"empty key", kDefaultIV, "", kPinned, "apikey not initialized"},
      {"empty key, empty text", kDefaultIV, "", "", "apikey not initialized"},
      {"legacy without IV", "", kKey, kLegacy, "cipherText IV not initialized"},
      {"empty IV field", kDefaultIV, kKey,
       "tolmenc1:12::SRCRfKJshwPnER8hseH1Pg==", "cipherText IV not initialized"},
      {"short IV field", kDefaultIV, kKey, "tolmenc1:12:6f1c2a3b:SRCRfKJshwPnER8hseH1Pg==",
       "Cypher length less than required 16 bytes"},
      {"short default IV", "0f1e", kKey, kLegacy, "Cypher length less than required 16 bytes"},
      {"short key", kDefaultIV, kKey.substr(1), kPinned, "Key length less than required 32 bytes"},
      {"long key", kDefaultIV, kKey + "!", kPinned, "invalid key size 33"},
      {"length not a number", kDefaultIV, kKey,
       "tolmenc1:1x:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:SRCRfKJshwPnER8hseH1Pg==",
       "parsing \"1x\": invalid syntax"},
      {"length too long for the value", kDefaultIV, kKey,
       "tolmenc1:17:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:SRCRfKJshwPnER8hseH1Pg==",
       "malformed encrypted text"},
      {"colons missing", kDefaultIV, kKey, no_colon, "malformed encrypted text"},
      {"bad base64", kDefaultIV, kKey,
       "tolmenc1:12:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b:SRCR*KJshwPnER8hseH1Pg==",
       "illegal base64 data at input byte 4"},
      {"base64 fill missing", kDefaultIV, kKey, "PbN8FztxqNUbz5eK2/I",
       "illegal base64 data at input byte 19"},
      {"wrong key", kDefaultIV, "fedcba9876543210fedcba9876543210", kPinned,
       "decrypted text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto [text, err] = DecryptString(c.iv, c.key, c.text);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Error(), c.error) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(EncryptionTest, DecryptStringAcceptsPinnedLegacyAndEmpty) {
  EXPECT_EQ(DecryptString(kDefaultIV, kKey, kPinned).text, "secret-value");
  auto legacy = DecryptString(kDefaultIV, kKey, kLegacy);
  ASSERT_FALSE(legacy.err);
  EXPECT_EQ(legacy.text, "Grüße 世界");  // UTF-8 is a sound text value
  auto empty = DecryptString(kDefaultIV, kKey, "");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.err);
}

TEST(EncryptionTest, NonUTF8IsAFailedTextDecryptionButSoundBytes) {
  auto ctx = NewEncryptContext(kDefaultIV, kKey);
  ASSERT_TRUE(ctx);
  struct Case {
    std::string name, clear;
  };
  const std::vector<Case> cases = {
      {"latin-1 byte", "caf\xe9"},
      {"lone continuation", "a\x80z"},
      {"overlong slash", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"cut inside a character", "\xe4\xb8"},
      {"long binary", std::string("\x00\x01\xfe\xff", 4) + std::string(40, '\x90')},
  };
  for (const auto& c : cases) {
    auto [enc, err] = EncryptString(kKey, c.clear);
    ASSERT_FALSE(err) << c.name;
    auto text = DecryptString(kDefaultIV, kKey, enc);
    ASSERT_TRUE(text.err) << c.name;
    EXPECT_EQ(text.err->Error(), "decrypted text is not valid UTF-8") << c.name;
    EXPECT_EQ(text.text, enc) << c.name;
    EXPECT_EQ(EncryptedString(enc).Decrypt(kDefaultIV, kKey), enc) << c.name;

    auto bytes = ctx->DecryptBytes(enc);
    EXPECT_FALSE(bytes.err) << c.name;
    EXPECT_EQ(bytes.text, c.clear) << c.name;
  }
}

TEST(EncryptionTest, EncryptedStringAndContext) {
  const EncryptedString enc(kPinned);
  EXPECT_TRUE(enc.IsEncrypted());
  EXPECT_EQ(enc.String(), kPinned);
  EXPECT_EQ(format::Sprintf("%v", enc), kPinned);  // printed as stored, never decrypted
  EXPECT_EQ(enc.Bytes(), std::vector<uint8_t>(kPinned.begin(), kPinned.end()));
  EXPECT_EQ(enc.Decrypt("", kKey), "secret-value");                        // no legacy IV needed
  EXPECT_EQ(enc.Decrypt(kDefaultIV, kKey.substr(2)), kPinned);             // cipher error
  EXPECT_EQ(enc.Decrypt(kDefaultIV, std::string(32, 'k')), kPinned);       // wrong key
  EXPECT_EQ(EncryptedString(kLegacy).Decrypt(kDefaultIV, kKey), kLegacy);  // no legacy form
  EXPECT_EQ(EncryptedString("plain").Decrypt(kDefaultIV, kKey), "plain");
  EXPECT_EQ(EncryptedString().Decrypt(kDefaultIV, ""), "");
  EXPECT_EQ(EncryptedString("a"), EncryptedString("a"));
  EXPECT_LT(EncryptedString("a"), EncryptedString("b"));

  auto ctx = NewEncryptContext(kDefaultIV, kKey);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cipher(), kDefaultIV);
  EXPECT_EQ(ctx->apikey(), kKey);
  const EncryptedString sealed = ctx->Encrypt("p@ss");
  EXPECT_TRUE(sealed.IsEncrypted());
  EXPECT_EQ(ctx->Decrypt(sealed), "p@ss");
  EXPECT_EQ(ctx->Encrypt("").String(), "");

  // Payloads: legacy form allowed, bytes of any value, also through a byte span.
  EXPECT_EQ(ctx->DecryptBytes(kLegacy).text, "Grüße 世界");
  const std::string payload("\x00\xff\x10", 3);
  const auto body = ctx->Encrypt(payload).Bytes();
  auto [clear, err] = ctx->DecryptBytes(std::span<const uint8_t>(body));
  EXPECT_FALSE(err);
  EXPECT_EQ(clear, payload);
}

TEST(EncryptionTest, IsEncryptedStringFromMapStringAndNewEncryptContext) {
  EXPECT_TRUE(IsEncryptedString("tolmenc"));
  EXPECT_TRUE(IsEncryptedString("tolmenc9-anything"));
  EXPECT_FALSE(IsEncryptedString("tolmen"));
  EXPECT_FALSE(IsEncryptedString("xtolmenc1:"));
  EXPECT_FALSE(IsEncryptedString(""));

  const auto m = FromMapString({{"user", "bob"}, {"pw", kPinned}});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("user").String(), "bob");
  EXPECT_EQ(m.at("pw").String(), kPinned);

  EXPECT_TRUE(NewEncryptContext(kDefaultIV, "twenty-character-key"));
  EXPECT_TRUE(NewEncryptContext("short", kKey));
  EXPECT_FALSE(NewEncryptContext("short", "twenty-character-key"));
  EXPECT_FALSE(NewEncryptContext("", ""));
}

TEST(Base64Test, MatchesStandardEncodingAndRejectsBadInput) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(Base64Encode(bytes), text);
    auto d = Base64Decode(text);
    EXPECT_FALSE(d.err) << text;
    EXPECT_EQ(d.bytes, bytes);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").bytes, "foob");
  for (const std::string bad : {"Zg", "Z===", "Zg=a", "Zg==Zg==", "Zm9v-A==", "=Zm9"}) {
    EXPECT_TRUE(Base64Decode(bad).err) << bad;
  }
}

// --- the openssl command line as the peer -------------------------------------------------

class OpenSSLPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "openssl command line not installed";
    }
  }

  static std::string Hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    return out;
  }

  // Runs `openssl enc -aes-256-cfb` over input with the key and the first 16 bytes of iv_text;
  // the ciphertext side is base64 on one line.
  std::string Run(bool decrypt, std::string_view iv_text, const std::string& input) {
    const auto in = dir_ / "in", out = dir_ / "out";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "openssl enc -aes-256-cfb " + std::string(decrypt ? "-d " : "") +
                            "-nosalt -base64 -A -K " + Hex(kKey) + " -iv " +
                            Hex(iv_text.substr(0, 16)) + " -in " + in.string() + " -out " +
                            out.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::stringstream s;
    s << std::ifstream(out, std::ios::binary).rdbuf();
    return s.str();
  }

  tools::testsupport::TempDir dir_{"enc_test"};
};

TEST_F(OpenSSLPeer, OpensslDecryptsWhatWeEncrypt) {
  for (const std::string clear : {"short", "Grüße 世界 🔑", "exactly-16-bytes",
                                  "a much longer "
                                  "secret value"}) {
    auto [enc, err] = EncryptString(kKey, clear);
    ASSERT_FALSE(err);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(enc, m, kForm));
    const std::string out = Run(/*decrypt=*/true, m[2].str(), m[3].str());
    // openssl sees the widened text; the length field cuts it back.
    EXPECT_EQ(out.substr(0, std::stoul(m[1].str())), clear);
    EXPECT_GE(out.size(), 16u);
    EXPECT_EQ(out.find_first_not_of(' ', clear.size()), std::string::npos) << out;
  }
}

// A text handed in pieces is encrypted as the text they make: pieces cut anywhere (inside a
// cipher block, inside a group of base64, across the steps in which a long text is sealed), a
// short text widened as a whole, one that begins as an encrypted text left as it is.
TEST_F(OpenSSLPeer, OpensslDecryptsWhatWeEncryptFromPieces) {
  std::string big(100003, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 7);
  auto cut = [](std::string_view s, std::vector<size_t> lengths) {
    std::vector<std::string_view> v;
    for (size_t n : lengths) {
      v.push_back(s.substr(0, n));
      s.remove_prefix(std::min(n, s.size()));
    }
    v.push_back(s);
    return v;
  };
  const std::vector<std::vector<std::string_view>> cases = {
      cut(big, {1, 16, 0, 12287, 12293, 3, 40000}),
      cut(big, {36864}),
      {big},
      cut("pässwörd", {2, 1}),
      cut("sixteen-bytes!!!", {15}),
  };
  for (const auto& pieces : cases) {
    std::string clear;
    for (std::string_view p : pieces) clear.append(p);
    auto [enc, err] = EncryptPieces(kKey, pieces);
    ASSERT_FALSE(err);
    // The form's parts (std::regex would recurse once per byte of a long text).
    const size_t iv_at = enc.find(':', kHeader.size()) + 1, text_at = enc.find(':', iv_at) + 1;
    ASSERT_TRUE(std::regex_match(enc.substr(0, text_at) + "AA==", kForm)) << clear.size();
    EXPECT_EQ(enc.substr(kHeader.size(), iv_at - 1 - kHeader.size()), std::to_string(clear.size()));
    const std::string out =
        Run(/*decrypt=*/true, enc.substr(iv_at, text_at - 1 - iv_at), enc.substr(text_at));
    EXPECT_TRUE(out.substr(0, clear.size()) == clear) << clear.size();
    EXPECT_EQ(out.find_first_not_of(' ', clear.size()), std::string::npos);
  }
  const std::vector<std::string_view> encrypted = cut(kPinned, {3, 9});
  EXPECT_EQ(EncryptPieces(kKey, encrypted).text, kPinned);
  auto none = EncryptPieces(kKey, {});
  EXPECT_EQ(none.text, "");
  EXPECT_FALSE(none.err);
  const std::string_view one = "secret";
  EXPECT_EQ(EncryptPieces(kKey.substr(1), std::span(&one, 1)).err->Error(),
            "Key length less than required 32 bytes");
}

TEST_F(OpenSSLPeer, WeDecryptWhatOpensslEncrypts) {
  const std::string iv_text = "c0ffee00-1234-4abc-9def-0123456789ab";
  const std::string clear = "pässwörd from the peer";
  std::string b64 = Run(/*decrypt=*/false, iv_text, clear);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();

  const std::string enc =
      std::string(kHeader) + std::to_string(clear.size()) + ":" + iv_text + ":" + b64;
  auto [text, err] = DecryptString(kDefaultIV, kKey, enc);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(text, clear);

  // The legacy form: the same cipher with the default IV text.
  std::string legacy = Run(/*decrypt=*/false, kDefaultIV, clear);
  while (!legacy.empty() && legacy.back() == '\n') legacy.pop_back();
  EXPECT_EQ(DecryptString(kDefaultIV, kKey, legacy).text, clear);
}

}  // namespace
}  // namespace library::encryption
