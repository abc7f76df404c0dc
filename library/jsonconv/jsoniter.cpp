#include "library/jsonconv/jsoniter.h"

#include <chrono>

#include "library/clock/time.h"
#include "library/encryption/encryption.h"
#include "library/format/format.h"
#include "library/jsonconv/jsonconv.h"

namespace library::jsonconv {

void Codec::Register(std::type_index type, Encoder encoder) {
  std::lock_guard lock(mu_);
  encoders_.insert_or_assign(type, std::move(encoder));
}

std::optional<Codec::Encoder> Codec::Find(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = encoders_.find(type);
  if (it == encoders_.end()) return std::nullopt;
  return it->second;
}

Codec& JsonIter() {
  static Codec codec;
  return codec;
}

namespace {

// A text as a JSON text, by the writer of this package.
std::string JSONText(std::string text) {
  auto [out, err] = Write(Value(std::move(text)), false);
  return out;
}

}  // namespace

void RegisterTime() {
  Codec& c = JsonIter();
  c.Register(typeid(clock::Time),
             {[](const std::any& v) { return std::any_cast<const clock::Time&>(v).IsZero(); },
              [](const std::any& v) {
                return JSONText(std::any_cast<const clock::Time&>(v).Format(clock::kRFC3339));
              }});
  c.Register(typeid(std::chrono::nanoseconds),
             {[](const std::any&) { return false; },
              [](const std::any& v) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::any_cast<const std::chrono::nanoseconds&>(v));
                return JSONText(format::DurationText(ms));
              }});
  c.Register(typeid(encryption::EncryptedString),
             {[](const std::any& v) {
                return std::any_cast<const encryption::EncryptedString&>(v).String().empty();
              },
              [](const std::any& v) {
                std::string text = std::any_cast<const encryption::EncryptedString&>(v).String();
                if (text.size() >= 7 && text.starts_with("tolmenc")) text = "tolmencryptedvalueset";
                return JSONText(std::move(text));
              }});
}

}  // namespace library::jsonconv
