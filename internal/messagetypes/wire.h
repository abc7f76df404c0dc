// Low-level pieces of the self-describing record encoding: the integer, float and byte-string
// forms, the type descriptions a stream carries, and the reader and writer state that the
// per-type codecs (codec.h) work on.
//
// A stream is a sequence of messages, each a byte count followed by that many bytes. A message
// either defines a type (a negative type id followed by the description) or carries a value
// (a positive type id followed by the value). Descriptions of the types a value needs come
// before it, once per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace internal::messagetypes {

using TypeId = int64_t;

// Type ids fixed by the encoding; user types start above kFirstUserId.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
inline constexpr TypeId kFirstUserId = 64;

// Upper bound of any count or length read from a stream (the reference's own limit); lengths
// are also checked against the bytes actually present before anything is allocated.
inline constexpr uint64_t kTooBig = uint64_t{1} << 33;
// Deepest nesting of values a decoder follows before it gives up on the input.
inline constexpr int kMaxDepth = 512;
// Memory a decoded value may take for its list elements, map entries and references: a fixed
// allowance plus a multiple of the bytes it arrived in (an element of a few bytes can stand for
// a large empty record, so a small hostile stream could otherwise ask for gigabytes).
inline constexpr uint64_t kDecodeAllowance = uint64_t{64} << 20;
inline constexpr uint64_t kDecodeBytesFactor = 64;

// ---------------------------------------------------------------------------------------------
// Writing.

// A byte string at least this long is copied in after room was made for it (Writer::Bytes).
inline constexpr size_t kLongBytes = size_t{16} << 10;
// A message is written after room for its byte count (OpenMessage, which answers where it
// starts), then framed: the count goes in front of it (FrameMessage). The room fits the count of
// a message of up to 64 KiB less a byte, so that such a message (any record but a large content)
// is framed without being moved; a shorter one moves by a byte or two.
inline constexpr size_t kFrameRoom = 3;

// A text up to this long is copied by CopyShort.
inline constexpr size_t kShortCopy = 64;

// Copies n bytes, up to kShortCopy, in a few moves that may overlap (most texts of a record are
// short, and a call of memcpy costs more than such a copy).
[[gnu::always_inline]] inline void CopyShort(char* to, const char* from, size_t n) {
  if (n > 16) {
    char a[16], b[16];
    if (n > 32) {
      std::memcpy(a, from + 16, 16);
      std::memcpy(b, from + n - 32, 16);
      std::memcpy(to + 16, a, 16);
      std::memcpy(to + n - 32, b, 16);
    }
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Where a writer's bytes go: a text (TextSink, over a std::string), an encoder's stream
// (StreamBytes) or a stream in pieces (Pieces). A writer calls on it only when it needs more room
// and when it is done.
class ByteSink {
 public:
  virtual char* Data() = 0;
  virtual size_t Size() const = 0;
  virtual size_t Capacity() const = 0;
  // Makes the capacity at least n (growing geometrically); the bytes stay.
  virtual void Reserve(size_t n) = 0;
  // Sets the size, at most the capacity; bytes past the old size are left as they were.
  virtual void SetSize(size_t n) = 0;

  // A long text that the sink keeps by reference: its bytes stand, unwritten, before the sink's
  // own byte at.
  struct Ref {
    size_t at;
    std::string_view text;
  };
  // True when the sink keeps long texts by reference (Refer) instead of their bytes.
  bool Refers() const { return refs_ != nullptr; }
  // Puts s here by reference (Refers() only).
  void Refer(std::string_view s) { refs_->push_back({Size(), s}); }
  // The bytes of the texts referred to after the own byte pos (those of the messages from pos on).
  size_t ReferredAfter(size_t pos) const {
    size_t n = 0;
    if (refs_ != nullptr) {
      for (auto it = refs_->rbegin(); it != refs_->rend() && it->at > pos; ++it) {
        n += it->text.size();
      }
    }
    return n;
  }
  // The own bytes after pos moved by `by` (bytes inserted or taken out at pos): so do the texts
  // referred to there.
  void MoveRefs(size_t pos, ptrdiff_t by) {
    if (refs_ == nullptr) return;
    for (auto it = refs_->rbegin(); it != refs_->rend() && it->at > pos; ++it) {
      it->at = static_cast<size_t>(static_cast<ptrdiff_t>(it->at) + by);
    }
  }

 protected:
  ByteSink() = default;
  ~ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink& operator=(const ByteSink&) = default;

  std::vector<Ref>* refs_ = nullptr;  // set by a sink that refers
};

// The bytes of a std::string.
class TextSink final : public ByteSink {
 public:
  explicit TextSink(std::string& s) : s_(s) {}
  char* Data() override { return s_.data(); }
  size_t Size() const override { return s_.size(); }
  size_t Capacity() const override { return s_.capacity(); }
  void Reserve(size_t n) override { s_.reserve(n); }
  void SetSize(size_t n) override {
    s_.resize_and_overwrite(n, [](char*, size_t all) { return all; });
  }

 private:
  std::string& s_;
};

// The bytes of a stream that grows value by value: a block of the C heap grown with realloc,
// which extends it in place where the memory after it is free (nothing else is allocated while
// a stream is written), where a std::string copies all it holds each time it grows. Move-only;
// viewed as a std::string_view.
class StreamBytes final : public ByteSink {
 public:
  StreamBytes() = default;
  ~StreamBytes() { std::free(data_); }
  StreamBytes(StreamBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  StreamBytes& operator=(StreamBytes&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  StreamBytes(const StreamBytes&) = delete;
  StreamBytes& operator=(const StreamBytes&) = delete;

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  // Empties it; the room stays for the bytes written next.
  void clear() { size_ = 0; }

  char* Data() override { return data_; }
  size_t Size() const override { return size_; }
  size_t Capacity() const override { return cap_; }
  void Reserve(size_t n) override;
  void SetSize(size_t n) override { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// One stream whose long texts (kLongBytes and more) are not copied: the codec's own bytes, with
// each long text referred to where it stands, in its place. What it refers to (the encoded
// value's texts) must outlive it and stay unchanged; a consumer that reads every byte anyway (the
// payload's encryption) reads the pieces in order, so that a large content is not copied into
// the encoding first. Its bytes, in order, are those that one buffer would hold.
class Pieces final : public ByteSink {
 public:
  Pieces() { refs_ = &list_; }
  Pieces(Pieces&& o) noexcept : own_(std::move(o.own_)), list_(std::move(o.list_)) {
    refs_ = &list_;
  }
  Pieces& operator=(Pieces&& o) noexcept {
    own_ = std::move(o.own_);
    list_ = std::move(o.list_);
    return *this;
  }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() = default;

  // All the bytes, in order.
  size_t size() const;
  bool empty() const { return size() == 0; }
  // Calls f with each piece in order (none empty).
  template <class F>
  void ForEach(F&& f) const {
    size_t from = 0;
    for (const Ref& r : list_) {
      if (r.at > from) f(std::string_view(own_).substr(from, r.at - from));
      if (!r.text.empty()) f(r.text);
      from = r.at;
    }
    if (own_.size() > from) f(std::string_view(own_).substr(from));
  }
  // The pieces in order, as views.
  std::vector<std::string_view> Views() const;
  // The bytes in one text.
  std::string Flatten() const;

  char* Data() override { return own_.data(); }
  size_t Size() const override { return own_.size(); }
  size_t Capacity() const override { return own_.capacity(); }
  void Reserve(size_t n) override { own_.reserve(n); }
  // Cut back: the texts referred to past n go too.
  void SetSize(size_t n) override;

 private:
  std::string own_;
  std::vector<Ref> list_;
};

// Writes straight into the room of out: while it writes, out runs on past what was written (to
// its capacity), and Finish (or the writer's end) cuts it back to what was written. A caller
// that works on out itself does so after Finish; the writer may write on after that.
class Writer {
 public:
  explicit Writer(ByteSink& out) : out_(out) {}
  explicit Writer(std::string& out) : text_(out), out_(*text_) {}
  // The writer of the message that OpenMessage opened at message_start: a long byte string
  // widens the room of the message's count to what the message will need before it is copied
  // in, so that framing the message does not move it (FrameMessage with FrameRoom()).
  Writer(ByteSink& out, size_t message_start) : out_(out), frame_(message_start) {}
  Writer(std::string& out, size_t message_start)
      : text_(out), out_(*text_), frame_(message_start) {}
  ~Writer() { Finish(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The few moves of the small writes are made where they are called (the compiler would call
  // them otherwise, once per number and text of a record).
  [[gnu::always_inline]] void Byte(uint8_t b) {
    char* p = Room(1);
    *p = static_cast<char>(b);
    p_ = p + 1;
  }
  [[gnu::always_inline]] void Uint(uint64_t x) {
    if (x < 0x80) {
      Byte(static_cast<uint8_t>(x));
    } else {
      LongUint(x);
    }
  }
  [[gnu::always_inline]] void Int(int64_t i) {
    uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
    Uint(u);
  }
  void Float(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Uint(__builtin_bswap64(bits));
  }
  // A text of fewer than 128 bytes (nearly every text of a record) has a count of one byte, and
  // both go into one room. A long byte string goes into room made for it and some more, the
  // buffer growing by at least half again, so that it is copied once: neither the fields after it
  // nor the count in front of the message move it again.
  [[gnu::always_inline]] void Bytes(std::string_view s) {
    const size_t n = s.size();
    if (n >= 0x80) {
      LongBytes(s);
      return;
    }
    char* p = Room(n + 1);
    *p++ = static_cast<char>(n);
    if (n <= kShortCopy) {
      CopyShort(p, s.data(), n);
    } else {
      std::memcpy(p, s.data(), n);
    }
    p_ = p + n;
  }

  // Cuts out back to what was written.
  void Finish() {
    if (p_ != nullptr) {
      out_.SetSize(static_cast<size_t>(p_ - out_.Data()));
      p_ = end_ = nullptr;
    }
  }

  // The first failure is kept; the caller drops what it wrote for the failed value.
  void Fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
  }
  bool Failed() const { return !err_.empty(); }
  const std::string& Err() const { return err_; }

  // The room kept for the count of the message (see the second constructor).
  size_t FrameRoom() const { return room_; }

 private:
  // Where n bytes go next (p_ moves past them once written).
  [[gnu::always_inline]] char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Grow(n);
    return p_;
  }
  void Grow(size_t n);
  void MakeRoom(size_t n);
  void LongUint(uint64_t x);
  void LongBytes(std::string_view s);

  std::optional<TextSink> text_;  // the sink of a writer made over a std::string
  ByteSink& out_;
  char* p_ = nullptr;  // null: out holds just what was written
  char* end_ = nullptr;
  std::string err_;
  size_t frame_ = std::string::npos;
  size_t room_ = kFrameRoom;
};

size_t OpenMessage(ByteSink& out);
size_t OpenMessage(std::string& out);
// room: the bytes kept in front of the message for its count.
void FrameMessage(ByteSink& out, size_t start, size_t room = kFrameRoom);
void FrameMessage(std::string& out, size_t start, size_t room = kFrameRoom);

// Assigns type ids and writes type descriptions, each type once. Types are keyed by an address
// unique to the C++ type (TypeKey<T>()).
class TypeSender {
 public:
  explicit TypeSender(ByteSink& out) : out_(out) {}
  explicit TypeSender(std::string& out) : text_(out), out_(*text_) {}
  TypeSender(const TypeSender&) = delete;
  TypeSender& operator=(const TypeSender&) = delete;

  // The id already given to key, or 0.
  TypeId Lookup(const void* key) const {
    auto it = ids_.find(key);
    return it == ids_.end() ? 0 : it->second;
  }
  TypeId Assign(const void* key) {
    TypeId id = next_++;
    ids_.emplace(key, id);
    return id;
  }

  struct FieldDesc {
    std::string_view name;
    TypeId id;
  };
  void SendStruct(TypeId id, std::string_view name, const std::vector<FieldDesc>& fields);
  void SendSlice(TypeId id, std::string_view name, TypeId elem);
  void SendMap(TypeId id, std::string_view name, TypeId key, TypeId elem);
  // A type that encodes itself as a byte string (the time value).
  void SendSelfEncoding(TypeId id, std::string_view name);

 private:
  void Common(Writer& w, std::string_view name, TypeId id);

  std::optional<TextSink> text_;  // the sink of a sender made over a std::string
  ByteSink& out_;
  std::unordered_map<const void*, TypeId> ids_;
  TypeId next_ = kFirstUserId + 1;
};

template <class T>
inline constexpr char kTypeTag = 0;
template <class T>
constexpr const void* TypeKey() {
  return &kTypeTag<T>;
}

// ---------------------------------------------------------------------------------------------
// Reading.

enum class WireKind : uint8_t {
  kNone,  // a description that names no kind: unusable
  kBuiltin,
  kArray,
  kSlice,
  kStruct,
  kMap,
  kGobEncoder,
  kBinaryMarshaler,
  kTextMarshaler,
};

struct Plan;
struct LocalRecord;

// One type as a stream describes it.
struct WireType {
  TypeId id = 0;
  WireKind kind = WireKind::kNone;
  std::string name;
  TypeId elem = 0;  // array, slice, map
  TypeId key = 0;   // map
  int64_t len = 0;  // array
  struct Field {
    std::string name;
    TypeId id = 0;
  };
  std::vector<Field> fields;  // struct
  // The descriptions of elem and key, found once the opening definitions of the stream were all
  // read (DecodeState::Elem and Key); null: looked up by id.
  const WireType* elem_type = nullptr;
  const WireType* key_type = nullptr;
  // One of the descriptions that open a stream (a TypeTable), which other decoders of streams
  // opening with the same bytes may share: see DecodeState.
  bool opening = false;
  // Decoders compiled for this (struct) type, by local record; never added to once the type's
  // table is shared.
  mutable std::vector<std::pair<const LocalRecord*, std::unique_ptr<Plan>>> plans;

  bool IsSelfEncoding() const {
    return kind == WireKind::kGobEncoder || kind == WireKind::kBinaryMarshaler ||
           kind == WireKind::kTextMarshaler;
  }
};

// How the wire fields of one struct type land in one local record.
class DecodeState;
using FieldGetter = void (*)(DecodeState&, const WireType*, void*);
using FieldAccepts = bool (*)(DecodeState&, const WireType*);

struct Plan {
  // How a field without a local reader is passed over: a number or a byte string (a text, a
  // self-encoded value) in place, anything else by DecodeState::Skip.
  enum class Pass : uint8_t { kSkip, kNumber, kBytes };
  struct Entry {
    FieldGetter get = nullptr;  // the local field's reader; null: passed over
    const WireType* wire = nullptr;
    Pass pass = Pass::kSkip;
  };
  std::vector<Entry> fields;
  int matched = 0;
};

// The types described by the messages that open a stream, before its first value.
struct TypeTable {
  std::unordered_map<TypeId, std::unique_ptr<WireType>> types;
};

// The fields of a local record, for matching wire fields by name.
struct LocalRecord {
  struct Field {
    std::string_view name;
    FieldAccepts accepts;
    FieldGetter get;
  };
  std::string_view name;
  std::vector<Field> fields;
  std::unordered_map<std::string_view, int> by_name;

  int Find(std::string_view n) const {
    auto it = by_name.find(n);
    return it == by_name.end() ? -1 : it->second;
  }
};

// What stopped a read. The two ends of a stream are kinds of their own, so that a reader tells
// them apart without reading a text: kEOF where the stream ended before a message (or a number
// of one), kUnexpectedEOF where it ended inside a message or a value; their texts are "EOF" and
// "unexpected EOF". Any other fault is kBadData, and its text says what was wrong.
enum class ErrKind : uint8_t { kNone, kEOF, kUnexpectedEOF, kBadData };

// Where the messages of a stream come from.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Reads the next message into msg (kNone). At the end of the stream the kind says which end;
  // kBadData comes with err saying what.
  virtual ErrKind Next(std::string_view& msg, std::string& err) = 0;
  // The bytes from here up to the next message that is not a type definition, framing included,
  // and the byte count of the messages' contents, when the source holds them in memory; empty
  // otherwise, or when a message there is cut short. Nothing is read.
  virtual std::string_view PeekDefinitions(uint64_t& /*contents*/) { return {}; }
  // Passes over the first n bytes that PeekDefinitions gave.
  virtual void Pass(size_t /*n*/) {}
  // True when PeekDefinitions would give the bytes opening (not empty), when the source holds
  // them in memory; nothing is read.
  virtual bool OpensWith(std::string_view /*opening*/) { return false; }
};

// A stream held in memory.
class MemorySource : public MessageSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  ErrKind Next(std::string_view& msg, std::string& err) override;
  std::string_view PeekDefinitions(uint64_t& contents) override;
  void Pass(size_t n) override { pos_ += n; }
  bool OpensWith(std::string_view opening) override;
  // Reads data from its start instead.
  void Reset(std::string_view data) {
    data_ = data;
    pos_ = 0;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A stream read from an input stream; a message's bytes are read as they arrive, so a large
// count with little data behind it allocates no more than the data.
class StreamSource : public MessageSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  ErrKind Next(std::string_view& msg, std::string& err) override;

 private:
  std::istream& in_;
  std::string buf_;
};

// Decoding state of one stream: the types it defined, the compiled plans, and the message
// being read. Failures are sticky: after the first one every read gives zero and loops end.
//
// The type definitions that open a stream held in memory are parsed once per process for the
// same bytes: the first decoder to read them keeps them, with the plans its first value compiled,
// in a bounded cache of descriptions (see kCachedDescriptions), and a later stream that opens
// with the same bytes takes that table instead of parsing and compiling again. (A message of
// the link, or a value of the result cache, is such a stream: each describes its types anew.)
// What the stream defines later, and plans for a shared table's types, are the decoder's own.
//
// One decoder may read many streams held in memory, one after another (Restart): each is read
// as a fresh decoder would read it, save that a stream opening with the same definitions as the
// one before takes the types read then, and the plans compiled for them since, where a fresh
// decoder would look its opening up in the cache and compile again the plans that a shared table
// cannot hold.
class DecodeState {
 public:
  explicit DecodeState(std::unique_ptr<MessageSource> src) : src_(std::move(src)) {}
  explicit DecodeState(std::string_view data) : DecodeState(std::make_unique<MemorySource>(data)) {
    memory_ = static_cast<MemorySource*>(src_.get());
  }
  explicit DecodeState(std::istream& in) : DecodeState(std::make_unique<StreamSource>(in)) {}
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;

  // Starts on another stream, data (which must outlive the reads of its values), as if this
  // decoder had been made over it: no failure, nothing of the stream before but the types of its
  // opening definitions and their plans, for a stream that opens with the same bytes.
  void Restart(std::string_view data);

  // Reads the type definitions up to the next value and gives its type id, or -1.
  TypeId BeginValue();
  // Ends the value that BeginValue began: the stream's opening definitions, when this decoder
  // parsed them, go into the cache of descriptions once its first value has been read whole.
  void EndValue();

  // Primitive reads from the current message, made where they are called (as the writer's).
  [[gnu::always_inline]] uint64_t Uint() {
    if (p_ == end_) return UintPastEnd();
    uint8_t b = *p_++;
    if (b < 0x80) return b;
    return LongUint(b);
  }
  [[gnu::always_inline]] int64_t Int() {
    uint64_t x = Uint();
    int64_t i = static_cast<int64_t>(x >> 1);
    return (x & 1) ? ~i : i;
  }
  double Float() {
    uint64_t bits = __builtin_bswap64(Uint());
    double f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // A counted byte string; a view into the current message.
  [[gnu::always_inline]] std::string_view Bytes() {
    uint64_t n = Uint();
    if (failed_) return {};
    if (n > Remaining()) return BytesPastEnd(n);
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  // Fails with kBadData and the text msg.
  void Fail(std::string msg);
  bool Failed() const { return failed_; }
  // The first failure's kind and text.
  ErrKind ErrorKind() const { return kind_; }
  const std::string& Err() const { return err_; }
  // Clears a failure so that the next value can be read (streaming decoders).
  void ClearError() {
    failed_ = false;
    kind_ = ErrKind::kNone;
    err_.clear();
  }

  // The description of id: a built-in or one the stream defined; null (and a failure) when
  // there is none. Find does not fail.
  const WireType* Wire(TypeId id);
  const WireType* Find(TypeId id) const;
  // Wire(w->elem) and Wire(w->key).
  const WireType* Elem(const WireType* w) { return w->elem_type ? w->elem_type : Wire(w->elem); }
  const WireType* Key(const WireType* w) { return w->key_type ? w->key_type : Wire(w->key); }

  // Accounts for bytes of memory about to be taken by the value being decoded; false (and a
  // failure) past the allowance.
  bool Charge(uint64_t bytes) {
    used_ += bytes;
    if (used_ > kDecodeAllowance + kDecodeBytesFactor * received_) {
      Fail("decoded value too large for its input");
      return false;
    }
    return true;
  }

  // Counts one level of nesting for as long as it lives, on every path out of the scope; false
  // (and a failure) past kMaxDepth. The count starts from zero at each value.
  class Nested {
   public:
    explicit Nested(DecodeState& d) : d_(d), ok_(++d.depth_ <= kMaxDepth) {
      if (!ok_) d_.Fail("invalid nesting depth");
    }
    ~Nested() { --d_.depth_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    DecodeState& d_;
    const bool ok_;
  };

  // Skips one value of the given type.
  void Skip(const WireType* w);

  // The plan for decoding wire struct w into the record lr (compiled once per stream).
  const Plan* PlanFor(const LocalRecord& lr, const WireType* w);
  void DecodeStruct(const Plan& plan, void* obj);

  // Drops what is left of the current message (before reading the next value).
  void DropMessage() { p_ = end_; }

 private:
  uint64_t LongUint(uint8_t b);
  uint64_t UintPastEnd();
  std::string_view BytesPastEnd(uint64_t n);
  void Fail(ErrKind kind, std::string msg);
  bool RecvMessage(bool inside_value);
  TypeId OpeningSequence();
  TypeId TypeSequence(bool in_interface);
  void RecvType(TypeId id);
  void SkipInterface();

  std::unique_ptr<MessageSource> src_;
  MemorySource* memory_ = nullptr;  // src_, when it reads a stream in memory
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool failed_ = false;
  ErrKind kind_ = ErrKind::kNone;
  std::string err_;
  int depth_ = 0;
  uint64_t used_ = 0;      // memory charged by the value being decoded
  uint64_t received_ = 0;  // bytes of the messages read for it
  bool opened_ = false;    // the opening definitions are behind
  // The types of the opening definitions: shared (from the cache, or put there) or not yet.
  std::shared_ptr<const TypeTable> table_;
  bool table_shared_ = false;
  std::string_view opening_;  // their bytes, while table_ waits to be put in the cache
  // After a Restart: the bytes of the opening definitions that table_ holds, and the byte count
  // of their messages' contents, for the next stream to compare its own with.
  bool restarts_ = false;
  std::string last_opening_;
  uint64_t last_contents_ = 0;
  // The types defined after them.
  std::unordered_map<TypeId, std::unique_ptr<WireType>> types_;
  // Plans compiled for the types of a shared table.
  struct OwnPlan {
    const WireType* wire;
    const LocalRecord* local;
    std::unique_ptr<Plan> plan;
  };
  std::vector<OwnPlan> own_plans_;
};

// Bounds of the cache of opening definitions: how many streams' worth, the longest opening kept,
// and the bytes of all of them together (a table takes memory in proportion to its bytes).
inline constexpr size_t kCachedDescriptions = 32;
inline constexpr size_t kCachedDescriptionBytes = 16 << 10;
inline constexpr size_t kCachedDescriptionsTotal = 128 << 10;
// The openings the cache holds now, and their bytes (for tests).
struct CachedDescriptionsInfo {
  size_t count = 0;
  size_t bytes = 0;
};
CachedDescriptionsInfo CachedDescriptions();

}  // namespace internal::messagetypes
