// Record-encoding codecs for the two value types of the stored jobs and validations that the
// encoding has none for yet: a secret text travels as the text it holds, a shared flag as a bool.
#pragma once

#include <string>

#include "collector/executor/executorjob/executorjob.h"
#include "internal/messagetypes/codec.h"
#include "library/encryption/encryption.h"

namespace internal::messagetypes {

template <>
struct Codec<library::encryption::EncryptedString> {
  static std::string Name() { return "string"; }
  static TypeId WireId(TypeSender&) { return kStringId; }
  static bool IsZero(const library::encryption::EncryptedString& v) { return v.empty(); }
  static void Put(Writer& w, const library::encryption::EncryptedString& v) { w.Bytes(v.String()); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kStringId; }
  static void Get(DecodeState& d, const WireType*, library::encryption::EncryptedString& v) {
    std::string_view s = d.Bytes();
    v = library::encryption::EncryptedString(std::string(s));
  }
};

template <>
struct Codec<collector::executor::executorjob::SharedFlag> {
  using Flag = collector::executor::executorjob::SharedFlag;
  static std::string Name() { return "bool"; }
  static TypeId WireId(TypeSender& s) { return Codec<bool>::WireId(s); }
  static bool IsZero(const Flag& v) { return !v.Load(); }
  static void Put(Writer& w, const Flag& v) { Codec<bool>::Put(w, v.Load()); }
  static bool Accepts(DecodeState& d, const WireType* w) { return Codec<bool>::Accepts(d, w); }
  static void Get(DecodeState& d, const WireType* w, Flag& v) {
    bool b = false;
    Codec<bool>::Get(d, w, b);
    v.Store(b);
  }
};

}  // namespace internal::messagetypes
