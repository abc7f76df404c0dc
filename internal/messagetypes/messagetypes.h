// The self-describing record encoding, wire-compatible with the reference implementation that
// the collector speaks (see codec.h for how C++ types map to wire types).
//
//   std::string bytes = messagetypes::Encode(record);            // one complete stream
//   if (auto err = messagetypes::DecodeByte(bytes, out); err) ...
//
// Encoder and Decoder keep one stream open across values: each type is described once.
#pragma once

#include <cstring>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/messagetypes/codec.h"
#include "internal/messagetypes/wire.h"
#include "library/errors/errors.h"

namespace internal::messagetypes {

using library::errors::ErrMsg;

namespace detail {

template <class T>
constexpr bool kSingleton = !library::record::IsRecord<T>;

// Writes the value message of v (its type already described as id).
template <class T>
bool PutValue(ByteSink& out, TypeId id, const T& v, std::string& err) {
  if constexpr (library::record::IsRecord<T>) PrefetchRecord(v);
  size_t start = OpenMessage(out);
  Writer w(out, start);
  w.Int(id);
  if constexpr (kSingleton<T>) w.Uint(0);  // a lone value sits in field 0
  Codec<T>::Put(w, v);
  w.Finish();
  if (w.Failed()) {
    out.SetSize(start);
    err = w.Err();
    return false;
  }
  FrameMessage(out, start, w.FrameRoom());
  return true;
}

// The type descriptions of a fresh stream for T: always the same, so made once.
struct Prefix {
  std::string bytes;
  TypeId id = 0;
};
template <class T>
const Prefix& PrefixFor() {
  static const Prefix p = [] {
    Prefix r;
    TypeSender s(r.bytes);
    r.id = Codec<T>::WireId(s);
    return r;
  }();
  return p;
}

// Writes one complete stream of v (not a reference) into out, which is empty: the descriptions
// of its types, then v. False, with the reason in err, when v cannot be encoded; out then holds
// the descriptions alone.
template <class Sink, class T>
bool PutStream(Sink& out, const T& v, std::string& err) {
  const Prefix& pre = PrefixFor<T>();
  out.Reserve(pre.bytes.size() + 256);
  out.SetSize(pre.bytes.size());
  std::memcpy(out.Data(), pre.bytes.data(), pre.bytes.size());
  return PutValue(out, pre.id, v, err);
}

}  // namespace detail

// One complete stream holding the descriptions of v's types and then v. A value that cannot
// be encoded (an absent reference inside a list or map, a zone offset the time layout cannot
// hold) leaves the stream without its value, as the reference does.
template <class T>
std::string Encode(const T& v) {
  if constexpr (detail::Reference<T>) {
    if (!v) return {};
    return Encode(*v);
  } else {
    std::string out, err;
    TextSink sink(out);
    detail::PutStream(sink, v, err);
    return out;
  }
}

// The same stream in pieces (see Pieces): its long texts are v's own, referred to where they
// stand, so v must outlive the result unchanged. For a consumer that reads the stream once, in
// order (the payload's encryption): a large content is not copied to be encoded.
template <class T>
Pieces EncodePieces(const T& v) {
  if constexpr (detail::Reference<T>) {
    if (!v) return {};
    return EncodePieces(*v);
  } else {
    Pieces out;
    std::string err;
    detail::PutStream(out, v, err);
    return out;
  }
}

// As Encode, into out; a value that cannot be encoded gives the reason and leaves out empty.
template <class T>
[[nodiscard]] ErrMsg EncodeChecked(const T& v, std::string& out) {
  out.clear();
  if constexpr (detail::Reference<T>) {
    if (!v) return library::errors::Error("cannot encode an absent value");
    return EncodeChecked(*v, out);
  } else {
    std::string err;
    TextSink sink(out);
    if (!detail::PutStream(sink, v, err)) {
      out.clear();
      return library::errors::Error(err);
    }
    return nullptr;
  }
}

// Decodes the first value of one stream into v with a fresh decoder.
namespace detail {
// Sets v to the value of a new T, keeping the room its texts and lists hold: a new T copied
// over it reuses their buffers (a record that cannot be copied is moved over).
template <class T>
void Renew(T& v) {
  if constexpr (std::is_copy_assignable_v<T>) {
    static const T fresh{};
    v = fresh;
  } else {
    v = T{};
  }
}

// The error of a failed decode: the end-of-stream sentinels for the two ends of a stream.
[[nodiscard]] inline ErrMsg DecodeError(const DecodeState& d) {
  switch (d.ErrorKind()) {
    case ErrKind::kEOF:
      return library::errors::ErrEOF();
    case ErrKind::kUnexpectedEOF:
      return library::errors::ErrUnexpectedEOF();
    default:
      return library::errors::Error(d.Err());
  }
}

// The error of a failed decode of one stream (DecodeByte).
[[nodiscard]] inline ErrMsg StreamError(const DecodeState& d) {
  return library::errors::Wrap(DecodeError(d), "unable to decode record stream");
}
}  // namespace detail

template <class T>
[[nodiscard]] ErrMsg DecodeByte(std::string_view data, T& v) {
  DecodeState d(data);
  if (detail::DecodeNext(d, v)) return nullptr;
  return detail::StreamError(d);
}

// Decodes the first value of each of many streams, one after another, as DecodeByte does (the
// same value, the same error): the values of a result cache, each a stream of its own that
// mostly opens with the same type definitions as the one before. Such a stream takes the types
// read for the one before, and the decoders compiled for them, instead of looking its opening up
// and compiling the decoders of a record type again. One thread's.
class StreamsDecoder {
 public:
  StreamsDecoder() = default;
  StreamsDecoder(const StreamsDecoder&) = delete;
  StreamsDecoder& operator=(const StreamsDecoder&) = delete;

  // data need not outlive the call.
  template <class T>
  [[nodiscard]] ErrMsg Decode(std::string_view data, T& v) {
    state_.Restart(data);
    if (detail::DecodeNext(state_, v)) return nullptr;
    return detail::StreamError(state_);
  }

 private:
  DecodeState state_{std::string_view()};
};

// Writes values to one stream, describing each type once.
class Encoder {
 public:
  // Collects the stream in memory (Bytes / Take), in a buffer that grows in place where it can
  // (StreamBytes): a stream of many values is not copied each time it outgrows its room.
  Encoder() = default;
  // The same, in reuse (emptied first): a buffer taken from an encoder before, whose room is
  // used again instead of being grown anew.
  explicit Encoder(StreamBytes reuse) : buf_(std::move(reuse)) { buf_.clear(); }
  // Writes each value to out as it is encoded.
  explicit Encoder(std::ostream& out) : out_(&out) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  template <class T>
  [[nodiscard]] ErrMsg Encode(const T& v) {
    if constexpr (detail::Reference<T>) {
      if (!v) return library::errors::Error("cannot encode an absent value");
      return Encode(*v);
    } else {
      TypeId id = Codec<T>::WireId(types_);
      std::string err;
      bool ok = detail::PutValue(buf_, id, v, err);
      if (out_ != nullptr) {
        out_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
        if (!*out_) return library::errors::Error("unable to write record stream");
      }
      if (!ok) return library::errors::Error(err);
      return nullptr;
    }
  }

  std::string_view Bytes() const { return buf_.view(); }
  StreamBytes Take() { return std::exchange(buf_, {}); }

 private:
  StreamBytes buf_;
  std::ostream* out_ = nullptr;
  TypeSender types_{buf_};
};

// Reads values from one stream, remembering the types it described.
class Decoder {
 public:
  // data must outlive the decoder.
  explicit Decoder(std::string_view data) : state_(data) {}
  explicit Decoder(std::istream& in) : state_(in) {}

  // Decodes the next value. At the end of the stream the error is errors::ErrEOF(); a stream
  // that ends inside a value gives errors::ErrUnexpectedEOF().
  template <class T>
  [[nodiscard]] ErrMsg Decode(T& v) {
    if (detail::DecodeNext(state_, v)) return nullptr;
    return detail::DecodeError(state_);
  }

  // Decodes the next value into v as Decode does into a new T: v is first set to a new T's
  // value, so that nothing of the value before stays (no field the stream lacks, no map entry)
  // while its texts and lists keep their buffers. A loop that reads value after value into one
  // record and is done with each before the next so allocates far less.
  template <class T>
  [[nodiscard]] ErrMsg DecodeAsNew(T& v) {
    detail::Renew(v);
    return Decode(v);
  }

 private:
  DecodeState state_;
};

// True when err says the stream ended cleanly before another value.
[[nodiscard]] inline bool IsEOF(const ErrMsg& err) {
  return library::errors::Is(err, library::errors::ErrEOF());
}

}  // namespace internal::messagetypes
