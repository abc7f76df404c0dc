#include "internal/messagetypes/wire.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>
#include <new>

namespace internal::messagetypes {

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

// Descriptions of the built-in types. Never changed (no plans are cached on them).
const std::array<WireType, 9>& Builtins() {
  static const std::array<WireType, 9> b = [] {
    std::array<WireType, 9> a;
    const char* names[] = {"",      "bool",   "int",     "uint",     "float",
                           "bytes", "string", "complex", "interface"};
    for (int i = 1; i < 9; ++i) {
      a[i].id = i;
      a[i].kind = WireKind::kBuiltin;
      a[i].name = names[i];
    }
    return a;
  }();
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing.

namespace {

// Inserts n zero bytes at pos of out.
void InsertZeros(ByteSink& out, size_t pos, size_t n) {
  const size_t size = out.Size();
  out.Reserve(size + n);
  out.SetSize(size + n);
  char* d = out.Data();
  std::memmove(d + pos + n, d + pos, size - pos);
  std::memset(d + pos, 0, n);
  out.MoveRefs(pos, static_cast<ptrdiff_t>(n));
}

// Takes the n bytes at pos out of out (no text is referred to inside them).
void EraseBytes(ByteSink& out, size_t pos, size_t n) {
  const size_t size = out.Size();
  char* d = out.Data();
  std::memmove(d + pos, d + pos + n, size - pos - n);
  out.MoveRefs(pos, -static_cast<ptrdiff_t>(n));
  out.SetSize(size - n);
}

// The bytes of the count n as it is written.
size_t CountBytes(uint64_t n) {
  size_t len = 1;
  if (n >= 0x80) {
    for (; n != 0; n >>= 8) ++len;
  }
  return len;
}

}  // namespace

void StreamBytes::Reserve(size_t n) {
  if (n <= cap_) return;
  // Doubled at least, so that a stream of many values calls on the heap a few times only.
  const size_t want = std::max({n, 2 * cap_, size_t{256}});
  void* p = std::realloc(data_, want);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = want;
}

size_t Pieces::size() const {
  size_t n = own_.size();
  for (const Ref& r : list_) n += r.text.size();
  return n;
}

std::vector<std::string_view> Pieces::Views() const {
  std::vector<std::string_view> v;
  v.reserve(2 * list_.size() + 1);
  ForEach([&](std::string_view p) { v.push_back(p); });
  return v;
}

std::string Pieces::Flatten() const {
  std::string s;
  s.reserve(size());
  ForEach([&](std::string_view p) { s.append(p); });
  return s;
}

void Pieces::SetSize(size_t n) {
  while (!list_.empty() && list_.back().at > n) list_.pop_back();
  own_.resize_and_overwrite(n, [](char*, size_t all) { return all; });
}

size_t OpenMessage(ByteSink& out) {
  const size_t start = out.Size();
  InsertZeros(out, start, kFrameRoom);
  return start;
}

size_t OpenMessage(std::string& out) {
  TextSink sink(out);
  return OpenMessage(sink);
}

void Writer::Grow(size_t n) {
  Finish();
  const size_t used = out_.Size();
  // The sink at least doubles its capacity when it grows by less.
  if (out_.Capacity() - used < n) out_.Reserve(used + n);
  // The room past what was written is left as it is: it is written before it is read.
  out_.SetSize(out_.Capacity());
  p_ = out_.Data() + used;
  end_ = out_.Data() + out_.Size();
}

void Writer::MakeRoom(size_t n) {
  Finish();
  if (frame_ != std::string::npos) {
    // The message holds at least what it holds now and the text, so its count takes at least
    // the bytes of that length.
    const size_t want = CountBytes(out_.Size() - frame_ - room_ + n);
    if (want > room_) {
      InsertZeros(out_, frame_ + room_, want - room_);
      room_ = want;
    }
  }
  // The sink at least doubles its capacity when it grows by less.
  const size_t need = out_.Size() + n;
  if (need > out_.Capacity()) out_.Reserve(need + need / 64 + 4096);
}

void Writer::LongUint(uint64_t x) {
  // The count of bytes, negated, then the bytes big-endian.
  const int n = 8 - __builtin_clzll(x) / 8;
  char tmp[9];
  tmp[0] = static_cast<char>(-n);
  const uint64_t be = __builtin_bswap64(x << (64 - 8 * n));
  std::memcpy(tmp + 1, &be, 8);
  char* p = Room(9);
  std::memcpy(p, tmp, 9);  // the bytes past the number are written over next
  p_ = p + n + 1;
}

void Writer::LongBytes(std::string_view s) {
  const size_t n = s.size();
  Uint(n);
  if (n >= kLongBytes) {
    if (out_.Refers()) {
      Finish();
      out_.Refer(s);
      return;
    }
    MakeRoom(n);
  }
  char* p = Room(n);
  std::memcpy(p, s.data(), n);
  p_ = p + n;
}

void FrameMessage(ByteSink& out, size_t start, size_t room_kept) {
  const uint64_t n = out.Size() - start - room_kept + out.ReferredAfter(start);
  char tmp[9];
  int len = 0;
  if (n < 0x80) {
    tmp[0] = static_cast<char>(n);
    len = 1;
  } else {
    int k = 0;
    char be[8];
    for (uint64_t x = n; x != 0; x >>= 8) be[7 - k++] = static_cast<char>(x & 0xff);
    tmp[0] = static_cast<char>(-k);
    std::memcpy(tmp + 1, be + 8 - k, k);
    len = k + 1;
  }
  // The count fills the room kept for it when it is as long; otherwise the message moves.
  const auto room = static_cast<int>(room_kept);
  if (len < room) {
    EraseBytes(out, start, static_cast<size_t>(room - len));
  } else if (len > room) {
    InsertZeros(out, start, static_cast<size_t>(len - room));
  }
  std::memcpy(out.Data() + start, tmp, static_cast<size_t>(len));
}

void FrameMessage(std::string& out, size_t start, size_t room_kept) {
  TextSink sink(out);
  FrameMessage(sink, start, room_kept);
}

void TypeSender::Common(Writer& w, std::string_view name, TypeId id) {
  // CommonType{Name, Id}: a nested struct, always present.
  w.Uint(1);
  if (!name.empty()) {
    w.Uint(1);
    w.Bytes(name);
    w.Uint(1);
  } else {
    w.Uint(2);
  }
  w.Int(id);
  w.Byte(0);
}

void TypeSender::SendStruct(TypeId id, std::string_view name,
                            const std::vector<FieldDesc>& fields) {
  size_t start = OpenMessage(out_);
  Writer w(out_);
  w.Int(-id);
  w.Uint(3);  // wireType.StructT
  Common(w, name, id);
  if (!fields.empty()) {
    w.Uint(1);  // structType.Field
    w.Uint(fields.size());
    for (const auto& f : fields) {
      if (!f.name.empty()) {
        w.Uint(1);
        w.Bytes(f.name);
        w.Uint(1);
      } else {
        w.Uint(2);
      }
      w.Int(f.id);
      w.Byte(0);
    }
  }
  w.Byte(0);
  w.Byte(0);
  w.Finish();
  FrameMessage(out_, start);
}

void TypeSender::SendSlice(TypeId id, std::string_view name, TypeId elem) {
  size_t start = OpenMessage(out_);
  Writer w(out_);
  w.Int(-id);
  w.Uint(2);  // wireType.SliceT
  Common(w, name, id);
  w.Uint(1);
  w.Int(elem);
  w.Byte(0);
  w.Byte(0);
  w.Finish();
  FrameMessage(out_, start);
}

void TypeSender::SendMap(TypeId id, std::string_view name, TypeId key, TypeId elem) {
  size_t start = OpenMessage(out_);
  Writer w(out_);
  w.Int(-id);
  w.Uint(4);  // wireType.MapT
  Common(w, name, id);
  w.Uint(1);
  w.Int(key);
  w.Uint(1);
  w.Int(elem);
  w.Byte(0);
  w.Byte(0);
  w.Finish();
  FrameMessage(out_, start);
}

void TypeSender::SendSelfEncoding(TypeId id, std::string_view name) {
  size_t start = OpenMessage(out_);
  Writer w(out_);
  w.Int(-id);
  w.Uint(5);  // wireType.GobEncoderT
  Common(w, name, id);
  w.Byte(0);
  w.Byte(0);
  w.Finish();
  FrameMessage(out_, start);
}

// ---------------------------------------------------------------------------------------------
// Sources.

namespace {

// Reads a count at the front of a stream: kEOF when nothing is left, kUnexpectedEOF when it is
// cut short.
template <class ReadByte>
ErrKind ReadCount(ReadByte&& next, uint64_t& n, std::string& err) {
  int c = next();
  if (c < 0) return ErrKind::kEOF;
  if (c < 0x80) {
    n = static_cast<uint64_t>(c);
  } else {
    int k = -static_cast<int8_t>(c);
    if (k > 8) {
      err = "encoded unsigned integer out of range";
      return ErrKind::kBadData;
    }
    n = 0;
    for (int i = 0; i < k; ++i) {
      int b = next();
      if (b < 0) return ErrKind::kUnexpectedEOF;
      n = n << 8 | static_cast<uint64_t>(b);
    }
  }
  if (n >= kTooBig) {
    err = "invalid message length";
    return ErrKind::kBadData;
  }
  return ErrKind::kNone;
}

}  // namespace

ErrKind MemorySource::Next(std::string_view& msg, std::string& err) {
  uint64_t n = 0;
  auto next = [&]() -> int {
    if (pos_ >= data_.size()) return -1;
    return static_cast<uint8_t>(data_[pos_++]);
  };
  if (const ErrKind kind = ReadCount(next, n, err); kind != ErrKind::kNone) return kind;
  if (n > data_.size() - pos_) {
    pos_ = data_.size();
    return ErrKind::kUnexpectedEOF;
  }
  msg = data_.substr(pos_, n);
  pos_ += n;
  return ErrKind::kNone;
}

namespace {

// What the message at `at` of data is, its count read (at moves past the count; n is the byte
// count of its contents, which follow).
enum class Framed { kCut, kDefinition, kValue };

Framed MessageAt(std::string_view data, size_t& at, uint64_t& n) {
  auto next = [&]() -> int {
    if (at >= data.size()) return -1;
    return static_cast<uint8_t>(data[at++]);
  };
  std::string err;
  n = 0;
  if (ReadCount(next, n, err) != ErrKind::kNone || n == 0 || n > data.size() - at) {
    return Framed::kCut;
  }
  // A definition's id is negative: the low bit of the first byte when it is the whole number,
  // of the last byte of the number otherwise.
  const auto first = static_cast<uint8_t>(data[at]);
  uint8_t low = first;
  if (first >= 0x80) {
    const size_t k = static_cast<uint8_t>(-static_cast<int8_t>(first));
    if (k > 8 || k >= n) return Framed::kCut;
    low = static_cast<uint8_t>(data[at + k]);
  }
  return (low & 1) != 0 ? Framed::kDefinition : Framed::kValue;
}

}  // namespace

std::string_view MemorySource::PeekDefinitions(uint64_t& contents) {
  contents = 0;
  size_t at = pos_;
  for (;;) {
    const size_t start = at;
    uint64_t n = 0;
    switch (MessageAt(data_, at, n)) {
      case Framed::kCut:
        return {};
      case Framed::kValue:
        return data_.substr(pos_, start - pos_);
      case Framed::kDefinition:
        contents += n;
        at += n;
    }
  }
}

bool MemorySource::OpensWith(std::string_view opening) {
  if (opening.empty() || data_.size() - pos_ <= opening.size() ||
      std::memcmp(data_.data() + pos_, opening.data(), opening.size()) != 0) {
    return false;
  }
  // The same definitions, and no more of them: a value follows, whole in its framing.
  size_t at = pos_ + opening.size();
  uint64_t n = 0;
  return MessageAt(data_, at, n) == Framed::kValue;
}

ErrKind StreamSource::Next(std::string_view& msg, std::string& err) {
  uint64_t n = 0;
  auto next = [&]() -> int {
    int c = in_.get();
    return c == std::char_traits<char>::eof() ? -1 : c;
  };
  if (const ErrKind kind = ReadCount(next, n, err); kind != ErrKind::kNone) return kind;
  buf_.clear();
  constexpr size_t kChunk = 1 << 16;
  while (buf_.size() < n) {
    size_t want = std::min<uint64_t>(kChunk, n - buf_.size());
    size_t at = buf_.size();
    buf_.resize(at + want);
    in_.read(buf_.data() + at, static_cast<std::streamsize>(want));
    if (static_cast<size_t>(in_.gcount()) != want) return ErrKind::kUnexpectedEOF;
  }
  msg = buf_;
  return ErrKind::kNone;
}

// ---------------------------------------------------------------------------------------------
// The cache of opening definitions.

namespace {

class DescriptionCache {
 public:
  std::shared_ptr<const TypeTable> Find(std::string_view opening) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = entries_.size(); i-- > 0;) {
      Entry& e = entries_[i];
      if (e.opening.size() != opening.size() ||
          std::memcmp(e.opening.data(), opening.data(), opening.size()) != 0) {
        continue;
      }
      // The most recently used sits last.
      std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, entries_.end());
      return entries_.back().table;
    }
    return nullptr;
  }

  void Add(std::string_view opening, std::shared_ptr<const TypeTable> table) {
    if (opening.size() > kCachedDescriptionBytes) return;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Entry& e : entries_) {
      if (e.opening == opening) return;  // another decoder put it in first
    }
    while (!entries_.empty() && (entries_.size() >= kCachedDescriptions ||
                                 bytes_ + opening.size() > kCachedDescriptionsTotal)) {
      bytes_ -= entries_.front().opening.size();
      entries_.erase(entries_.begin());
    }
    entries_.push_back({std::string(opening), std::move(table)});
    bytes_ += opening.size();
  }

  CachedDescriptionsInfo Info() {
    std::lock_guard<std::mutex> lock(mu_);
    return {entries_.size(), bytes_};
  }

 private:
  struct Entry {
    std::string opening;
    std::shared_ptr<const TypeTable> table;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;  // least recently used first
  size_t bytes_ = 0;
};

DescriptionCache& Descriptions() {
  static DescriptionCache* cache = new DescriptionCache;  // used until the process ends
  return *cache;
}

}  // namespace

CachedDescriptionsInfo CachedDescriptions() { return Descriptions().Info(); }

// ---------------------------------------------------------------------------------------------
// Decoding.

void DecodeState::Fail(std::string msg) { Fail(ErrKind::kBadData, std::move(msg)); }

// The first failure is kept. The two ends of the stream carry the reference's texts.
void DecodeState::Fail(ErrKind kind, std::string msg) {
  if (!failed_) {
    failed_ = true;
    kind_ = kind;
    switch (kind) {
      case ErrKind::kEOF:
        err_ = "EOF";
        break;
      case ErrKind::kUnexpectedEOF:
        err_ = "unexpected EOF";
        break;
      default:
        err_ = std::move(msg);
    }
  }
  p_ = end_;
}

uint64_t DecodeState::LongUint(uint8_t b) {
  int n = -static_cast<int8_t>(b);
  if (n > 8) {
    Fail("encoded unsigned integer out of range");
    return 0;
  }
  if (Remaining() < static_cast<size_t>(n)) {
    Fail("invalid uint data length " + Num(n) + ": exceeds input size " + Num(Remaining()));
    return 0;
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = x << 8 | p_[i];
  p_ += n;
  return x;
}

uint64_t DecodeState::UintPastEnd() {
  Fail(ErrKind::kEOF, {});
  return 0;
}

std::string_view DecodeState::BytesPastEnd(uint64_t n) {
  Fail("invalid length " + Num(n) + ": exceeds input size " + Num(Remaining()));
  return {};
}

const WireType* DecodeState::Find(TypeId id) const {
  if (id >= 1 && id <= 8) return &Builtins()[id];
  if (table_ != nullptr) {
    auto it = table_->types.find(id);
    if (it != table_->types.end()) return it->second.get();
  }
  if (types_.empty()) return nullptr;
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : it->second.get();
}

const WireType* DecodeState::Wire(TypeId id) {
  const WireType* w = Find(id);
  if (w == nullptr) Fail("bad data: undefined type " + std::to_string(id));
  return w;
}

// Makes the next message the current one. A stream that ends after a type definition of the
// value being read ends inside that value.
bool DecodeState::RecvMessage(bool inside_value) {
  std::string_view msg;
  std::string err;
  if (ErrKind kind = src_->Next(msg, err); kind != ErrKind::kNone) {
    if (inside_value && kind == ErrKind::kEOF) kind = ErrKind::kUnexpectedEOF;
    Fail(kind, std::move(err));
    return false;
  }
  p_ = reinterpret_cast<const uint8_t*>(msg.data());
  end_ = p_ + msg.size();
  received_ += msg.size();
  return true;
}

void DecodeState::Restart(std::string_view data) {
  if (memory_ == nullptr) {
    auto src = std::make_unique<MemorySource>(data);
    memory_ = src.get();
    src_ = std::move(src);
  } else {
    memory_->Reset(data);
  }
  restarts_ = true;
  p_ = end_ = nullptr;
  ClearError();
  depth_ = 0;
  used_ = 0;
  received_ = 0;
  opened_ = false;
  opening_ = {};
  if (!types_.empty()) {
    // Types the stream before defined inside its values, and the plans that point to them.
    types_.clear();
    own_plans_.clear();
  }
}

TypeId DecodeState::BeginValue() {
  DropMessage();
  depth_ = 0;
  used_ = 0;
  received_ = 0;
  if (!opened_) return OpeningSequence();
  return TypeSequence(false);
}

// The opening definitions come from the cache when another stream opened with the same bytes;
// else they are parsed here and become the table that EndValue offers the cache.
TypeId DecodeState::OpeningSequence() {
  opened_ = true;
  if (table_ != nullptr) {
    // A stream after another one (Restart) that opens with the same bytes defines the same
    // types: those of the stream before, with the plans compiled for them since.
    if (src_->OpensWith(last_opening_)) {
      src_->Pass(last_opening_.size());
      received_ += last_contents_;
      return TypeSequence(false);
    }
    // Another opening: nothing of the stream before stays, and no plan made for its types.
    table_.reset();
    table_shared_ = false;
    own_plans_.clear();
    last_opening_.clear();
  }
  uint64_t contents = 0;
  const std::string_view opening = src_->PeekDefinitions(contents);
  if (opening.empty() || opening.size() > kCachedDescriptionBytes) return TypeSequence(false);
  auto keep = [&] {
    if (!restarts_) return;
    last_opening_.assign(opening);
    last_contents_ = contents;
  };
  if (auto table = Descriptions().Find(opening)) {
    // The same bytes, read by a fresh decoder, define the same types.
    table_ = std::move(table);
    table_shared_ = true;
    keep();
    src_->Pass(opening.size());
    received_ += contents;
    return TypeSequence(false);
  }
  const TypeId id = TypeSequence(false);
  if (failed_) return id;
  auto table = std::make_shared<TypeTable>();
  table->types = std::move(types_);
  types_.clear();
  // The parts of each type are found now, once, for every value of every stream that shares
  // the table.
  auto in_table = [&](TypeId part) -> const WireType* {
    if (part >= 1 && part <= 8) return &Builtins()[part];
    auto it = table->types.find(part);
    return it == table->types.end() ? nullptr : it->second.get();
  };
  for (auto& [tid, wt] : table->types) {
    wt->opening = true;
    if (wt->kind == WireKind::kArray || wt->kind == WireKind::kSlice ||
        wt->kind == WireKind::kMap) {
      wt->elem_type = in_table(wt->elem);
    }
    if (wt->kind == WireKind::kMap) wt->key_type = in_table(wt->key);
  }
  table_ = std::move(table);
  opening_ = opening;
  keep();
  return id;
}

void DecodeState::EndValue() {
  if (opening_.empty()) return;
  // Offered once, after the first value, whose plans it then holds; a stream whose first value
  // failed keeps its table to itself.
  if (!failed_) {
    table_shared_ = true;
    Descriptions().Add(opening_, table_);
  }
  opening_ = {};
}

TypeId DecodeState::TypeSequence(bool in_interface) {
  bool first = true;
  while (!failed_) {
    if (p_ == end_ && !RecvMessage(!first)) return -1;
    TypeId id = Int();
    if (failed_) return -1;
    if (id >= 0) return id;
    if (id == INT64_MIN) {
      Fail("duplicate type received");
      return -1;
    }
    RecvType(-id);
    if (failed_) return -1;
    // Inside an interface value a type definition may be followed by the byte count of the
    // next one in the same buffer.
    if (p_ != end_) {
      if (!in_interface) {
        Fail("extra data in buffer");
        return -1;
      }
      Uint();
    }
    first = false;
  }
  return -1;
}

namespace {

// Walks the fields of one encoded struct, calling field(number) for each; field gives false
// for a number it does not know.
template <class F>
void WalkStruct(DecodeState& d, F&& field) {
  int64_t num = -1;
  while (d.Remaining() > 0 && !d.Failed()) {
    uint64_t delta = d.Uint();
    if (d.Failed() || delta == 0) break;
    if (delta > 16) {
      d.Fail("bad data: field numbers out of bounds");
      break;
    }
    num += static_cast<int64_t>(delta);
    if (!field(num)) {
      d.Fail("bad data: field numbers out of bounds");
      break;
    }
  }
}

std::string ReadString(DecodeState& d) { return std::string(d.Bytes()); }

void ReadCommon(DecodeState& d, WireType& wt) {
  WalkStruct(d, [&](int64_t n) {
    switch (n) {
      case 0:
        wt.name = ReadString(d);
        return true;
      case 1:
        d.Int();  // the id repeated; the message's own id is the one that counts
        return true;
    }
    return false;
  });
}

void ReadFields(DecodeState& d, WireType& wt) {
  uint64_t count = d.Uint();
  if (count > d.Remaining()) {
    d.Fail("decoding array or slice: length exceeds input size (" + Num(count) + " elements)");
    return;
  }
  wt.fields.clear();
  wt.fields.reserve(count);
  for (uint64_t i = 0; i < count && !d.Failed(); ++i) {
    if (d.Remaining() == 0) {
      d.Fail("decoding array or slice: length exceeds input size (" + Num(count) + " elements)");
      break;
    }
    WireType::Field f;
    WalkStruct(d, [&](int64_t m) {
      switch (m) {
        case 0:
          f.name = ReadString(d);
          return true;
        case 1:
          f.id = d.Int();
          return true;
      }
      return false;
    });
    wt.fields.push_back(std::move(f));
  }
}

// What the fields of each kind's description hold, by field number.
enum class Slot { kCommon, kElem, kKey, kLen, kFields };

void ReadDescription(DecodeState& d, WireType& wt, std::initializer_list<Slot> layout) {
  WalkStruct(d, [&](int64_t n) {
    if (n < 0 || static_cast<size_t>(n) >= layout.size()) return false;
    switch (layout.begin()[n]) {
      case Slot::kCommon:
        ReadCommon(d, wt);
        break;
      case Slot::kElem:
        wt.elem = d.Int();
        break;
      case Slot::kKey:
        wt.key = d.Int();
        break;
      case Slot::kLen:
        wt.len = d.Int();
        break;
      case Slot::kFields:
        ReadFields(d, wt);
        break;
    }
    return true;
  });
}

}  // namespace

void DecodeState::RecvType(TypeId id) {
  if (id < kFirstUserId || types_.count(id) != 0 ||
      (table_ != nullptr && table_->types.count(id) != 0)) {
    Fail("duplicate type received");
    return;
  }
  auto wt = std::make_unique<WireType>();
  wt->id = id;
  // The kind is the first one present, in the order of the description's fields.
  auto set_kind = [&](WireKind k) {
    if (wt->kind == WireKind::kNone) wt->kind = k;
  };
  WalkStruct(*this, [&](int64_t n) {
    WireType scratch;
    WireType& into = wt->kind == WireKind::kNone ? *wt : scratch;
    switch (n) {
      case 0:
        ReadDescription(*this, into, {Slot::kCommon, Slot::kElem, Slot::kLen});
        set_kind(WireKind::kArray);
        return true;
      case 1:
        ReadDescription(*this, into, {Slot::kCommon, Slot::kElem});
        set_kind(WireKind::kSlice);
        return true;
      case 2:
        ReadDescription(*this, into, {Slot::kCommon, Slot::kFields});
        set_kind(WireKind::kStruct);
        return true;
      case 3:
        ReadDescription(*this, into, {Slot::kCommon, Slot::kKey, Slot::kElem});
        set_kind(WireKind::kMap);
        return true;
      case 4:
      case 5:
      case 6:
        ReadDescription(*this, into, {Slot::kCommon});
        set_kind(n == 4   ? WireKind::kGobEncoder
                 : n == 5 ? WireKind::kBinaryMarshaler
                          : WireKind::kTextMarshaler);
        return true;
    }
    return false;
  });
  if (failed_) return;
  types_.emplace(id, std::move(wt));
}

// An interface value: the concrete type's name, the definitions of types not seen before,
// the type id, a byte count and the value. The value is skipped by its type rather than by
// the count: when it holds interface values of its own, the definitions of their types sit in
// the middle of it and the count covers only part of it.
void DecodeState::SkipInterface() {
  std::string_view name = Bytes();
  if (failed_ || name.empty()) return;  // an empty name is a nil value
  TypeId id = TypeSequence(true);
  if (failed_) return;
  Uint();
  const WireType* w = Wire(id);
  if (w == nullptr) return;
  if (w->kind != WireKind::kStruct && Uint() != 0 && !failed_) {
    Fail("corrupted data: non-zero delta for singleton");
    return;
  }
  Skip(w);
}

void DecodeState::Skip(const WireType* w) {
  if (w == nullptr) return;
  Nested level(*this);
  if (!level) return;
  auto elements = [&](uint64_t n, auto&& one) {
    for (uint64_t i = 0; i < n && !failed_; ++i) {
      if (Remaining() == 0) {
        Fail("decoding array or slice: length exceeds input size (" + Num(n) + " elements)");
        break;
      }
      one();
    }
  };
  switch (w->kind) {
    case WireKind::kBuiltin:
      switch (w->id) {
        case kBoolId:
        case kIntId:
        case kUintId:
        case kFloatId:
          Uint();
          break;
        case kComplexId:
          Uint();
          Uint();
          break;
        case kBytesId:
        case kStringId:
          Bytes();
          break;
        case kInterfaceId:
          SkipInterface();
          break;
      }
      break;
    case WireKind::kArray: {
      uint64_t n = Uint();
      if (failed_) break;
      if (static_cast<int64_t>(n) != w->len) {
        Fail("length mismatch in ignoreArray");
        break;
      }
      const WireType* elem = Elem(w);
      elements(n, [&] { Skip(elem); });
      break;
    }
    case WireKind::kSlice: {
      uint64_t n = Uint();
      const WireType* elem = Elem(w);
      elements(n, [&] { Skip(elem); });
      break;
    }
    case WireKind::kMap: {
      uint64_t n = Uint();
      const WireType* key = Key(w);
      const WireType* elem = Elem(w);
      elements(n, [&] {
        Skip(key);
        Skip(elem);
      });
      break;
    }
    case WireKind::kStruct: {
      int64_t num = -1;
      while (Remaining() > 0 && !failed_) {
        uint64_t delta = Uint();
        if (failed_ || delta == 0) break;
        if (delta > w->fields.size() - static_cast<uint64_t>(num + 1)) {
          Fail("bad data: field numbers out of bounds");
          break;
        }
        num += static_cast<int64_t>(delta);
        Skip(Wire(w->fields[num].id));
      }
      break;
    }
    case WireKind::kGobEncoder:
    case WireKind::kBinaryMarshaler:
    case WireKind::kTextMarshaler:
      Bytes();
      break;
    case WireKind::kNone:
      Fail("bad data: ignore can't handle type " + std::to_string(w->id));
      break;
  }
}

const Plan* DecodeState::PlanFor(const LocalRecord& lr, const WireType* w) {
  if (w == nullptr) return nullptr;
  if (w->kind != WireKind::kStruct) {
    Fail("type mismatch in decoder: want struct type " + std::string(lr.name) + "; got non-struct");
    return nullptr;
  }
  for (const auto& [key, plan] : w->plans) {
    if (key == &lr) return plan.get();
  }
  for (const auto& own : own_plans_) {
    if (own.wire == w && own.local == &lr) return own.plan.get();
  }
  // A plan goes on its type when the type is this decoder's alone, or in a table not yet shared
  // whose types (and the built-in ones) are all it points to; else the decoder keeps it.
  bool on_type = !w->opening || !table_shared_;
  auto plan = std::make_unique<Plan>();
  plan->fields.resize(w->fields.size());
  for (size_t i = 0; i < w->fields.size(); ++i) {
    const auto& wf = w->fields[i];
    if (wf.name.empty()) {
      Fail("empty name for remote field of type " + w->name);
      return nullptr;
    }
    const WireType* fw = Wire(wf.id);
    if (fw == nullptr) return nullptr;
    if (w->opening && !fw->opening && fw->kind != WireKind::kBuiltin) on_type = false;
    FieldGetter get = nullptr;
    if (int local = lr.Find(wf.name); local >= 0) {
      if (!lr.fields[local].accepts(*this, fw)) {
        Fail("wrong type for received field " + std::string(lr.name) + "." + wf.name);
        return nullptr;
      }
      ++plan->matched;
      get = lr.fields[local].get;
    }
    Plan::Pass pass = Plan::Pass::kSkip;
    if (fw->IsSelfEncoding()) {
      pass = Plan::Pass::kBytes;
    } else if (fw->kind == WireKind::kBuiltin) {
      switch (fw->id) {
        case kBoolId:
        case kIntId:
        case kUintId:
        case kFloatId:
          pass = Plan::Pass::kNumber;
          break;
        case kBytesId:
        case kStringId:
          pass = Plan::Pass::kBytes;
          break;
      }
    }
    plan->fields[i] = {get, fw, pass};
  }
  if (!on_type) {
    own_plans_.push_back({w, &lr, std::move(plan)});
    return own_plans_.back().plan.get();
  }
  w->plans.emplace_back(&lr, std::move(plan));
  return w->plans.back().second.get();
}

void DecodeState::DecodeStruct(const Plan& plan, void* obj) {
  Nested level(*this);
  if (!level) return;
  int64_t num = -1;
  const uint64_t count = plan.fields.size();
  while (Remaining() > 0 && !failed_) {
    uint64_t delta = Uint();
    if (failed_ || delta == 0) break;
    if (delta > count - static_cast<uint64_t>(num + 1)) {
      Fail("bad data: field numbers out of bounds");
      break;
    }
    num += static_cast<int64_t>(delta);
    const Plan::Entry& e = plan.fields[num];
    if (e.get != nullptr) {
      e.get(*this, e.wire, obj);
    } else if (e.pass != Plan::Pass::kSkip && depth_ < kMaxDepth) {
      // What Skip reads of it, below the level Skip would count for it.
      if (e.pass == Plan::Pass::kNumber) {
        Uint();
      } else {
        Bytes();
      }
    } else {
      Skip(e.wire);
    }
  }
}

}  // namespace internal::messagetypes
