// libFuzzer target of the record decoder: every input is decoded into records of every kind
// whose field names overlap the reference program's test shapes, once as a single value, once
// as a stream of values and twice by a decoder that reads it as one stream after another. Built
// and run by scripts/fuzz-record-decoder. The shapes are declared here rather than taken from
// tools/recordref: the clang of the fuzzing build lacks the library parts that library/clock and
// library/errors need, so this target stays on the codec's own headers, with a time value of its
// own.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/messagetypes/codec.h"

namespace mt = internal::messagetypes;

namespace {

struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
  std::string zone;
};

struct Item {
  std::string Name;
  int64_t N = 0;
  RECORD_FIELDS(Item, FIELD(Name), FIELD(N));
};

struct Scalars {
  bool B = false;
  int64_t I = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  uint64_t U = 0;
  uint8_t U8 = 0;
  double F = 0;
  float F32 = 0;
  std::string S;
  std::vector<uint8_t> Bytes;
  std::chrono::nanoseconds D{0};
  RECORD_FIELDS(Scalars, FIELD(B), FIELD(I), FIELD(I8), FIELD(I16), FIELD(I32), FIELD(U), FIELD(U8),
                FIELD(F), FIELD(F32), FIELD(S), FIELD(Bytes), FIELD(D));
};

struct Node {
  std::string Name;
  std::vector<Node> Children;
  std::shared_ptr<Node> Next;
  std::map<std::string, std::shared_ptr<Node>> Index;
  RECORD_FIELDS(Node, FIELD(Name), FIELD(Children), FIELD(Next), FIELD(Index));
};

struct Mixed {
  std::vector<std::string> Strs;
  std::vector<Item> Items;
  std::vector<std::shared_ptr<Item>> Refs;
  std::vector<int64_t> Ints;
  std::vector<std::vector<std::string>> Nested;
  std::vector<Time> Times;
  Time UTC, East;
  std::optional<Time> Opt;
  std::vector<std::chrono::nanoseconds> Durs;
  std::string Keep;
  int64_t Tail = 0;
  Node Deep;
  RECORD_FIELDS(Mixed, FIELD(Strs), FIELD(Items), FIELD(Refs), FIELD(Ints), FIELD(Nested),
                FIELD(Times), FIELD(UTC), FIELD(East), FIELD(Opt), FIELD(Durs), FIELD(Keep),
                FIELD(Tail), FIELD(Deep));
};

struct Maps {
  std::map<std::string, std::string> Text;
  std::map<std::string, int64_t> Ints;
  std::map<std::string, Item> Items;
  std::map<std::string, std::shared_ptr<Item>> Refs;
  std::map<std::string, std::map<std::string, std::string>> Nested;
  std::set<std::string> Set;
  std::map<int64_t, std::string> Keys;
  RECORD_FIELDS(Maps, FIELD(Text), FIELD(Ints), FIELD(Items), FIELD(Refs), FIELD(Nested),
                FIELD(Set), FIELD(Keys));
};

template <class T>
void One(std::string_view data) {
  mt::DecodeState d(data);
  T v{};
  (void)mt::detail::DecodeNext(d, v);
}

// A decoder that reads the input as a stream after another one (Restart), the second time with
// the types it read the first time, reads it as a fresh decoder does.
void Again(std::string_view data) {
  mt::DecodeState fresh(data);
  Mixed want;
  const bool ok = mt::detail::DecodeNext(fresh, want);
  mt::DecodeState again{std::string_view()};
  for (int i = 0; i < 2; ++i) {
    again.Restart(data);
    Mixed got;
    if (mt::detail::DecodeNext(again, got) != ok || again.ErrorKind() != fresh.ErrorKind() ||
        again.Err() != fresh.Err()) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  One<Scalars>(in);
  One<Node>(in);
  One<Mixed>(in);
  One<Maps>(in);
  One<std::map<std::string, int64_t>>(in);
  Again(in);
  mt::DecodeState stream(in);
  for (int i = 0; i < 8; ++i) {
    Mixed m;
    if (!mt::detail::DecodeNext(stream, m) && stream.ErrorKind() == mt::ErrKind::kEOF) break;
  }
  return 0;
}
