// The record-encoding codec of the shared flag of stored jobs: it travels as a bool. Secret
// texts have theirs beside the records that carry them.
#pragma once

#include <string>

#include "collector/executor/executorjob/executorjob.h"
#include "internal/messagetypes/codec.h"
#include "internal/messagetypes/pending/pending.h"  // the codec of secret texts
#include "library/encryption/encryption.h"

namespace internal::messagetypes {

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
