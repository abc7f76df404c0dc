// The second JSON codec of this package and its value encoders.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

namespace library::jsonconv {

// The second JSON codec (JsonIter): a table of value encoders by type, each with an emptiness
// test (for leaving out empty fields) and a writer of the value as a JSON text. RegisterTime
// fills it at start with the encoders of times, durations and EncryptedString; none of the
// operations above writes through it.
class Codec {
 public:
  struct Encoder {
    std::function<bool(const std::any&)> is_empty;
    std::function<std::string(const std::any&)> write;
  };
  void Register(std::type_index type, Encoder encoder);
  // The JSON text of v by the encoder registered for T; nothing when there is none.
  template <class T>
  std::optional<std::string> Encode(const T& v) const {
    auto e = Find(typeid(T));
    if (!e) return std::nullopt;
    return e->write(std::any(v));
  }
  // Whether v counts as empty to T's encoder (false without one).
  template <class T>
  bool IsEmpty(const T& v) const {
    auto e = Find(typeid(T));
    return e && e->is_empty(std::any(v));
  }

 private:
  std::optional<Encoder> Find(std::type_index type) const;
  mutable std::mutex mu_;
  std::map<std::type_index, Encoder> encoders_;
};

Codec& JsonIter();

// Registers the three value encoders with JsonIter (done once at start; again replaces them):
//   jsoniterTime (library::clock::Time): empty when zero; RFC 3339 to whole seconds, "Z" for a
//     zero offset, else +hh:mm;
//   jsoniterDuration (std::chrono::nanoseconds): never empty; cut towards zero to whole
//     milliseconds, as a duration text ("500ms", "1.5s", "1h0m0s", "0s");
//   jsoniterEncryptedString (encryption::EncryptedString): empty when the text is; a text of at
//     least 7 bytes beginning "tolmenc" as "tolmencryptedvalueset", any other as it is.
void RegisterTime();

}  // namespace library::jsonconv
