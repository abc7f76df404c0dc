// Encrypted values: the one text form in which secrets and link payloads travel and rest.
//
//   "tolmenc1:" length ":" IV text ":" base64 ciphertext
//
// The length is the byte length of the clear text; the IV text is a version 4 UUID text whose
// first 16 characters are the initialisation vector; the ciphertext is AES-256-CFB (128-bit
// segments) under the 32-byte API key. Texts without the header are clear values or, where a
// payload is decrypted, the legacy form: base64 of a ciphertext made with the default IV text.
//
// The errors below are plain errors; callers wrap them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "library/errors/errors.h"

namespace library::encryption {

inline constexpr std::string_view kHeader = "tolmenc1:";

struct [[nodiscard]] TextResult {
  std::string text;
  errors::PlainErr err;
};

// The encrypted form of clear under key. The empty text stays empty; a text that is already
// encrypted is returned unchanged. Fails, giving the empty text, when the key is not 32 bytes.
TextResult EncryptString(std::string_view key, std::string_view clear);

// EncryptString of the text that the pieces make in order, each read where it stands (a value's
// encoding in pieces: its long texts are not gathered into one buffer first).
TextResult EncryptPieces(std::string_view key, std::span<const std::string_view> clear);

// The clear text of an encrypted or legacy text. A clear result that is not valid UTF-8 is a
// failed decryption (a wrong key, usually). On failure the input text comes back with the error.
TextResult DecryptString(std::string_view default_iv, std::string_view key, std::string_view text);

// True when text is longer than 6 bytes and begins with "tolmenc".
bool IsEncryptedString(std::string_view text);

// Where encryption failures that no caller sees are reported (NewEncryptedString and
// EncryptContext::Encrypt). The console log installs its error call here at start-up; until then
// a plain line goes to standard error. The error never holds the key or the clear text.
using ErrorLogger = std::function<void(const errors::ErrMsg&)>;
// Installs logger; an empty function restores the standard-error line.
void SetErrorLogger(ErrorLogger logger);

// A text holding one secret either in clear or in encrypted form. Stored, copied, serialised and
// compared as the plain text it holds; decrypted only where the secret is used.
class EncryptedString {
 public:
  EncryptedString() = default;
  explicit EncryptedString(std::string text) : text_(std::move(text)) {}

  // The stored text unchanged (the encrypted form when encrypted).
  const std::string& String() const { return text_; }
  std::vector<std::uint8_t> Bytes() const { return {text_.begin(), text_.end()}; }
  bool IsEncrypted() const { return IsEncryptedString(text_); }
  bool empty() const { return text_.empty(); }

  // The empty text for an empty value, the stored text when it is not encrypted, else the
  // decrypted text; the stored text again when decryption fails. Never tries the legacy form.
  std::string Decrypt(std::string_view default_iv, std::string_view api_key) const;

  friend bool operator==(const EncryptedString&, const EncryptedString&) = default;
  friend auto operator<=>(const EncryptedString&, const EncryptedString&) = default;

 private:
  std::string text_;
};

// EncryptString of clear under api_key; an empty clear text, or a failure, gives the empty
// value. A failure is reported through the error logger.
EncryptedString NewEncryptedString(std::string_view api_key, std::string_view clear);

// The same keys and values retyped; nothing is encrypted.
std::map<std::string, EncryptedString> FromMapString(const std::map<std::string, std::string>& m);

// The default IV text and the key that encrypt and decrypt; never changed once made.
class EncryptContext {
 public:
  EncryptContext(std::string cipher, std::string apikey)
      : cipher_(std::move(cipher)), apikey_(std::move(apikey)) {}

  // The default IV text, used only to decrypt the legacy form.
  const std::string& cipher() const { return cipher_; }
  const std::string& apikey() const { return apikey_; }

  // NewEncryptedString of text under the API key.
  EncryptedString Encrypt(std::string_view text) const;
  // value.Decrypt under both texts.
  std::string Decrypt(const EncryptedString& value) const;
  // The payload form of DecryptString: the clear bytes come back whatever their values.
  TextResult DecryptBytes(std::string_view bytes) const;
  TextResult DecryptBytes(std::span<const std::uint8_t> bytes) const;

 private:
  std::string cipher_;
  std::string apikey_;
};

// A context of both texts when either is exactly 32 bytes long, else none.
std::shared_ptr<const EncryptContext> NewEncryptContext(std::string default_iv, std::string key);

}  // namespace library::encryption
