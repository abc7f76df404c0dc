#include "library/encryption/encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "library/encryption/base64.h"
#include "library/generator/generator.h"
#include "library/stringconv/integer.h"

namespace library::encryption {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeySize = 32;

// --- error reporting ---------------------------------------------------------------------

std::mutex logger_mu;
ErrorLogger& Logger() {
  static ErrorLogger logger;
  return logger;
}

void LogError(const errors::ErrMsg& err) {
  ErrorLogger logger;
  {
    std::lock_guard lock(logger_mu);
    logger = Logger();
  }
  if (logger) {
    logger(err);
    return;
  }
  std::fprintf(stderr, "ERROR %s - %s\n", err->GetWrapFiles().c_str(), err->Error().c_str());
}

// --- UTF-8 ---------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t RuneLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Characters in s; a byte that starts no well-formed sequence counts as one.
size_t CountChars(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += std::max<size_t>(RuneLength(s, i), 1);
  return count;
}

// --- cipher --------------------------------------------------------------------------------

// AES-256-CFB (128-bit segments) over text handed in pieces, each piece's output as long as
// the piece: a stream cipher, so the pieces may be cut anywhere.
class CFBStream {
 public:
  CFBStream() : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {}

  errors::PlainErr Init(std::string_view iv, std::string_view key, bool encrypt) {
    if (iv.size() < kBlock) return errors::New("Cypher length less than required 16 bytes");
    if (key.size() < kKeySize) return errors::New("Key length less than required 32 bytes");
    if (key.size() != kKeySize) {
      return errors::New("invalid key size " + std::to_string(key.size()));
    }
    if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_cfb128(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(iv.data()),
                                   encrypt ? 1 : 0) != 1) {
      return Failed();
    }
    return nullptr;
  }
  // Writes the in.size() bytes of in's output at out; false on failure.
  bool Update(std::string_view in, char* out) {
    for (size_t done = 0; done < in.size();) {
      const int step = static_cast<int>(std::min<size_t>(in.size() - done, kMaxStep));
      int n = 0;
      if (EVP_CipherUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out + done), &n,
                           reinterpret_cast<const unsigned char*>(in.data() + done), step) != 1 ||
          n != step) {
        return false;
      }
      done += static_cast<size_t>(step);
    }
    return true;
  }
  // Ends the text (CFB keeps nothing back); false on failure.
  bool Final() {
    unsigned char tail[kBlock];
    int n = 0;
    return EVP_CipherFinal_ex(ctx_.get(), tail, &n) == 1 && n == 0;
  }
  static errors::PlainErr Failed() { return errors::New("AES-256-CFB failed"); }

 private:
  static constexpr size_t kMaxStep = size_t{1} << 30;  // what one call takes (an int counts it)
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
};

TextResult CFB(std::string_view iv, std::string_view key, std::string_view in, bool encrypt) {
  CFBStream c;
  if (auto err = c.Init(iv, key, encrypt)) return {{}, err};
  std::string out(in.size(), '\0');
  if (!c.Update(in, out.data()) || !c.Final()) return {{}, CFBStream::Failed()};
  return {std::move(out), nullptr};
}

// The ciphertext goes to base64 in steps of this many bytes (a multiple of 3, so that no step
// but the last ends in fill), each step's cipher output in a buffer that the processor's first
// cache holds: the text is read once, and only its base64 form is written to memory.
constexpr size_t kSealStep = 3 * 4096;

// The encrypted form of the text of pieces, clear_length bytes of which are the clear text
// (the rest, the blanks that widen a short text).
TextResult Seal(std::string_view key, std::span<const std::string_view> pieces,
                size_t clear_length) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  const std::string iv_text = generator::CreateID();
  CFBStream c;
  if (auto err = c.Init(std::string_view(iv_text).substr(0, kBlock), key, /*encrypt=*/true)) {
    return {{}, err};
  }
  std::string out(kHeader);
  out += std::to_string(clear_length);
  out += ':';
  out += iv_text;
  out += ':';
  out.reserve(out.size() + (total + 2) / 3 * 4);
  std::unique_ptr<char[]> step(new char[std::min(total, kSealStep)]);
  size_t held = 0;  // cipher bytes in step
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      const size_t n = std::min(p.size(), kSealStep - held);
      if (!c.Update(p.substr(0, n), step.get() + held)) return {{}, CFBStream::Failed()};
      held += n;
      p.remove_prefix(n);
      if (held == kSealStep) {
        Base64Append(out, std::string_view(step.get(), held));
        held = 0;
      }
    }
  }
  if (!c.Final()) return {{}, CFBStream::Failed()};
  Base64Append(out, std::string_view(step.get(), held));
  return {std::move(out), nullptr};
}

// The length field: a decimal integer, as any integer field of ours is read.
struct LengthResult {
  long long value = 0;
  errors::PlainErr err;
};
LengthResult ParseLength(std::string_view s) {
  auto [v, err] = stringconv::ParseInt64(s);
  return {v, err};
}

TextResult Decrypt(std::string_view default_iv, std::string_view key, std::string_view text,
                   bool text_value) {
  const auto fail = [&](errors::PlainErr err) { return TextResult{std::string(text), err}; };
  if (key.empty()) return fail(errors::New("apikey not initialized"));
  if (text.empty()) return {};

  std::string_view iv = default_iv, data = text;
  long long length = 0;
  bool has_length = false;
  if (IsEncryptedString(text)) {
    // header ":" length ":" IV text ":" ciphertext
    const size_t c1 = text.find(':');
    const size_t c2 = c1 == text.npos ? c1 : text.find(':', c1 + 1);
    const size_t c3 = c2 == text.npos ? c2 : text.find(':', c2 + 1);
    if (c3 == text.npos) return fail(errors::New("malformed encrypted text"));
    auto parsed = ParseLength(text.substr(c1 + 1, c2 - c1 - 1));
    if (parsed.err) return fail(parsed.err);
    length = parsed.value;
    has_length = true;
    iv = text.substr(c2 + 1, c3 - c2 - 1);
    data = text.substr(c3 + 1);
  }
  if (iv.empty()) return fail(errors::New("cipherText IV not initialized"));

  auto decoded = Base64Decode(data);
  if (decoded.err) return fail(decoded.err);
  auto clear = CFB(iv.substr(0, kBlock), key, decoded.bytes, /*encrypt=*/false);
  if (clear.err) return fail(clear.err);

  // Anything that is not UTF-8, the blanks that widened a short text included, is taken for a
  // wrong key.
  if (text_value && !ValidUTF8(clear.text)) {
    return fail(errors::New("decrypted text is not valid UTF-8"));
  }
  if (has_length && length > 0) {
    if (static_cast<unsigned long long>(length) > clear.text.size()) {
      return fail(errors::New("malformed encrypted text"));
    }
    clear.text.resize(static_cast<size_t>(length));  // drops the widening blanks
    if (text_value && !ValidUTF8(clear.text)) {
      return fail(errors::New("decrypted text is not valid UTF-8"));
    }
  }
  return {std::move(clear.text), nullptr};
}

}  // namespace

void SetErrorLogger(ErrorLogger logger) {
  std::lock_guard lock(logger_mu);
  Logger() = std::move(logger);
}

bool IsEncryptedString(std::string_view text) {
  return text.size() > 6 && text.starts_with("tolmenc");
}

TextResult EncryptString(std::string_view key, std::string_view clear) {
  if (clear.empty()) return {};
  if (IsEncryptedString(clear)) return {std::string(clear), nullptr};

  // A short text is widened to a block; a longer one (a payload may be tens of MB) is sealed
  // where it stands.
  std::string widened;
  std::string_view plain = clear;
  if (clear.size() < kBlock) {
    widened.assign(clear);
    const size_t chars = CountChars(widened);
    if (chars < kBlock) widened.append(kBlock - chars, ' ');
    plain = widened;
  }
  return Seal(key, std::span(&plain, 1), clear.size());
}

TextResult EncryptPieces(std::string_view key, std::span<const std::string_view> clear) {
  size_t total = 0;
  for (std::string_view p : clear) total += p.size();
  // The text is read where it stands, but for the two cases that look at the whole: a short
  // one, which is widened, and one that begins as an encrypted text.
  std::string head;
  for (std::string_view p : clear) {
    if (head.size() >= kHeader.size()) break;
    head.append(p.substr(0, kHeader.size() - head.size()));
  }
  if (total < kBlock || IsEncryptedString(head)) {
    std::string whole;
    whole.reserve(total);
    for (std::string_view p : clear) whole.append(p);
    return EncryptString(key, whole);
  }
  return Seal(key, clear, total);
}

TextResult DecryptString(std::string_view default_iv, std::string_view key, std::string_view text) {
  return Decrypt(default_iv, key, text, /*text_value=*/true);
}

std::string EncryptedString::Decrypt(std::string_view default_iv, std::string_view api_key) const {
  if (text_.empty()) return {};
  if (!IsEncrypted()) return text_;
  auto [clear, err] = DecryptString(default_iv, api_key, text_);
  if (err) return text_;
  return clear;
}

EncryptedString NewEncryptedString(std::string_view api_key, std::string_view clear) {
  auto [text, err] = EncryptString(api_key, clear);
  if (err) {
    LogError(errors::Error(errors::WrapPlain(err, "encrypting value")));
    return {};
  }
  return EncryptedString(std::move(text));
}

std::map<std::string, EncryptedString> FromMapString(const std::map<std::string, std::string>& m) {
  std::map<std::string, EncryptedString> out;
  for (const auto& [k, v] : m) out.emplace(k, EncryptedString(v));
  return out;
}

EncryptedString EncryptContext::Encrypt(std::string_view text) const {
  return NewEncryptedString(apikey_, text);
}

std::string EncryptContext::Decrypt(const EncryptedString& value) const {
  return value.Decrypt(cipher_, apikey_);
}

TextResult EncryptContext::DecryptBytes(std::string_view bytes) const {
  return encryption::Decrypt(cipher_, apikey_, bytes, /*text_value=*/false);
}

TextResult EncryptContext::DecryptBytes(std::span<const std::uint8_t> bytes) const {
  return DecryptBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const EncryptContext> NewEncryptContext(std::string default_iv, std::string key) {
  if (default_iv.size() != kKeySize && key.size() != kKeySize) return nullptr;
  return std::make_shared<const EncryptContext>(std::move(default_iv), std::move(key));
}

}  // namespace library::encryption
