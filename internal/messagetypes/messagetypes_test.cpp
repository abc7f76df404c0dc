#include "internal/messagetypes/messagetypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "library/clock/time.h"

namespace internal::messagetypes {
namespace {

using TimeValue = library::clock::Time;

struct Item {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Item&) const = default;
  RECORD_FIELDS(Item, FIELD(Name), FIELD(N));
};

enum class Small : uint8_t { kA = 1, kB = 200 };

struct Kinds {
  std::unique_ptr<Item> Unique;
  std::optional<int32_t> MaybeInt;
  std::unordered_map<std::string, std::vector<Item>> ByName;
  std::set<int64_t> Ids;
  Small Enum{};
  float F32 = 0;
  uint16_t U16 = 0;
  std::string Secret;  // never written
  RECORD_FIELDS(Kinds, FIELD(Unique), FIELD(MaybeInt), FIELD(ByName), FIELD(Ids), FIELD(Enum),
                FIELD(F32), FIELD(U16), FIELD(Secret, library::record::kNoEncode));
};

struct Tree {
  std::string Name;
  std::vector<Tree> Kids;
  std::shared_ptr<Tree> Next;
  RECORD_FIELDS(Tree, FIELD(Name), FIELD(Kids), FIELD(Next));
};

struct Outer {
  int64_t X = 0;
  std::string Y;
  RECORD_FIELDS(Outer, FIELD(X), FIELD(Y));
};

struct Two {
  std::string Y;
  RECORD_FIELDS(Two, FIELD(Y));
};

struct TD {
  TimeValue T;
  std::chrono::nanoseconds D{0};
  RECORD_FIELDS(TD, FIELD(T), FIELD(D));
};

struct Times {
  std::vector<TimeValue> T;
  RECORD_FIELDS(Times, FIELD(T));
};

struct Wide {
  std::string Keep;
  std::map<std::string, std::vector<Item>> Extra;
  std::vector<std::shared_ptr<Item>> Refs;
  TimeValue When;
  std::set<std::string> Set;
  int64_t Tail = 0;
  RECORD_FIELDS(Wide, FIELD(Keep), FIELD(Extra), FIELD(Refs), FIELD(When), FIELD(Set), FIELD(Tail));
};

struct Narrow {
  int64_t Tail = 0;
  std::string Missing = "kept";
  std::string Keep;
  RECORD_FIELDS(Narrow, FIELD(Tail), FIELD(Missing), FIELD(Keep));
};

struct R {
  std::map<std::string, int64_t> M;
  std::vector<int64_t> L;
  RECORD_FIELDS(R, FIELD(M), FIELD(L));
};

struct Items {
  std::map<std::string, Item> ByKey;
  RECORD_FIELDS(Items, FIELD(ByKey));
};

struct Big {
  int64_t N = 0;
  std::string S;
  RECORD_FIELDS(Big, FIELD(N), FIELD(S));
};

struct Small8 {
  int8_t N = 0;
  RECORD_FIELDS(Small8, FIELD(N));
};

struct Texty {
  std::string N;
  RECORD_FIELDS(Texty, FIELD(N));
};

struct Other {
  std::string Q;
  RECORD_FIELDS(Other, FIELD(Q));
};

struct Lists {
  std::vector<std::shared_ptr<Item>> L;
  RECORD_FIELDS(Lists, FIELD(L));
};

struct Sets {
  std::set<std::string> S;
  RECORD_FIELDS(Sets, FIELD(S));
};

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The message with one more byte at its end (a count below 127).
std::string ExtraByte(std::string message) {
  message[0] = static_cast<char>(message[0] + 1);
  return message + '\x01';
}

std::string Text(const ErrMsg& err) { return err ? err->Error() : ""; }

TEST(RecordEncoding, ReadsReferenceStreams) {
  // Written by the reference: a struct with an interface field holding a record whose type is
  // defined in the middle of the value.
  Outer outer;
  ASSERT_EQ(DecodeByte(Unhex("25ff81030101054f7574657201ff82000103010158010400010149011000010159"
                             "010c0000002fff820102010a6d61696e2e496e6e6572ff8303010105496e6e6572"
                             "01ff84000102010141010400010142010c0000000dff8406010e01017100010"
                             "17a00"),
                       outer),
            nullptr);
  EXPECT_EQ(outer.X, 1);
  EXPECT_EQ(outer.Y, "z");

  // A list of interface values, one holding a record that holds another interface value
  // whose type is defined inside the outer value (the reference's own decoder fails to skip
  // this one).
  Two two;
  ASSERT_EQ(
      Text(DecodeByte(
          Unhex("1fff850301010354776f01ff860001020102497301ff8800010159010c0000001cff870201010e5b"
                "5d696e74657266616365207b7d01ff88000110000034ff8601030a6d61696e2e4f75746572ff81"
                "030101054f7574657201ff82000103010158010400010149011000010159010c0000005dff822d"
                "0104010a6d61696e2e496e6e6572ff8303010105496e6e657201ff84000102010141010400010"
                "142010c00000007ff8403010600000a6d61696e2e496e6e6572ff840301080006737472696e67"
                "0c030001730105616674657200"),
          two)),
      "");
  EXPECT_EQ(two.Y, "after");

  // A time in a zone an hour and 30 seconds east, and a duration.
  TD td;
  ASSERT_EQ(DecodeByte(Unhex("19ff89030102ff8a00010201015401ff8c00010144010400000010ff8b05010104"
                             "54696d6501ff8c00000017ff8a0110020000000edd790fdf0000007b003c1e010a"
                             "00"),
                       td),
            nullptr);
  EXPECT_EQ(td.T, (TimeValue{0x0edd790fdf, 123, 3630, ""}));
  EXPECT_EQ(td.D.count(), 5);
}

TEST(RecordEncoding, RoundTripsEveryKind) {
  Kinds in;
  in.Unique = std::make_unique<Item>(Item{"u", 1});
  in.MaybeInt = 0;  // present but zero: left out, as a reference to zero is
  in.ByName["a"] = {{"x", 1}, {"", 0}};
  in.ByName["b"] = {};
  in.Ids = {-5, 0, 7};
  in.Enum = Small::kB;
  in.F32 = 2.5f;
  in.U16 = 65535;
  in.Secret = "hidden";
  Kinds out;
  ASSERT_EQ(DecodeByte(Encode(in), out), nullptr);
  ASSERT_TRUE(out.Unique);
  EXPECT_EQ(*out.Unique, *in.Unique);
  EXPECT_FALSE(out.MaybeInt.has_value());
  EXPECT_EQ(out.ByName, in.ByName);
  EXPECT_EQ(out.Ids, in.Ids);
  EXPECT_EQ(out.Enum, Small::kB);
  EXPECT_EQ(out.F32, 2.5f);
  EXPECT_EQ(out.U16, 65535);
  EXPECT_EQ(out.Secret, "");

  Tree t{"root", {{"a", {{"a1", {}, nullptr}}, nullptr}}, nullptr};
  t.Next =
      std::make_shared<Tree>(Tree{"next", {}, std::make_shared<Tree>(Tree{"last", {}, nullptr})});
  Tree back;
  ASSERT_EQ(DecodeByte(Encode(t), back), nullptr);
  EXPECT_EQ(back.Kids.at(0).Kids.at(0).Name, "a1");
  EXPECT_EQ(back.Next->Next->Name, "last");
  EXPECT_EQ(back.Next->Next->Next, nullptr);
}

TEST(RecordEncoding, TimesKeepInstantAndOffset) {
  // Decoded in a zone of its own, so that no offset below is the host's.
  std::string tz = getenv("TZ") != nullptr ? getenv("TZ") : "";
  auto set_tz = [](const char* v) {
    v == nullptr ? unsetenv("TZ") : setenv("TZ", v, 1);
    tzset();
  };
  set_tz("XST-9:45");
  Times in{{{1, 0, 0, ""},
            {63842450829, 5, 0, ""},
            {63842450829, 999999999, 19800, "IST"},
            {63842450829, 0, -25200, ""},
            {63842450829, 0, -3630, ""},
            {63842450829, 0, 0, "GMT"},
            {63842450829, 0, 0, "UTC"}}};
  std::string bytes = Encode(in);
  Times out;
  ASSERT_EQ(DecodeByte(bytes, out), nullptr);
  ASSERT_EQ(out.T.size(), 7u);
  EXPECT_EQ(out.T[0], (TimeValue{1, 0, 0, ""}));
  EXPECT_EQ(out.T[1], (TimeValue{63842450829, 5, 0, ""}));              // UTC travels as UTC
  EXPECT_EQ(out.T[2], (TimeValue{63842450829, 999999999, 19800, ""}));  // names do not travel
  EXPECT_EQ(out.T[3], (TimeValue{63842450829, 0, -25200, ""}));
  EXPECT_EQ(out.T[4], (TimeValue{63842450829, 0, -3630, ""}));
  // A zone of offset 0 that is not UTC stays a zone of its own.
  EXPECT_EQ(out.T[5], (TimeValue{63842450829, 0, 0, "+0000"}));
  EXPECT_EQ(out.T[6], (TimeValue{63842450829, 0, 0, "+0000"}));

  // A time at the host zone's offset comes back named as the host names it; on a host on UTC
  // that is the host's zone of offset 0, not UTC.
  set_tz("IST-5:30");
  ASSERT_EQ(DecodeByte(Encode(Times{{{63842450829, 0, 19800, ""}}}), out), nullptr);
  EXPECT_EQ(out.T.at(0), (TimeValue{63842450829, 0, 19800, "IST"}));
  set_tz("UTC0");
  ASSERT_EQ(DecodeByte(Encode(Times{{{63842450829, 0, 0, "GMT"}, {63842450829, 0, 0, ""}}}), out),
            nullptr);
  EXPECT_EQ(out.T.at(0), (TimeValue{63842450829, 0, 0, "UTC"}));
  EXPECT_EQ(out.T.at(1), (TimeValue{63842450829, 0, 0, ""}));
  set_tz(tz.empty() ? nullptr : tz.c_str());

  // An offset of minus one minute has no form in the layout.
  Times bad{{{1, 0, -60, ""}}};
  Encoder enc;
  EXPECT_EQ(Text(enc.Encode(bad)), "Time.MarshalBinary: unexpected zone offset");
}

TEST(RecordEncoding, FieldsMatchByName) {
  Wide w{"k", {{"e", {{"x", 1}}}}, {std::make_shared<Item>()}, {5, 0, 60, ""}, {"s"}, -9};
  Narrow n;
  ASSERT_EQ(DecodeByte(Encode(w), n), nullptr);
  EXPECT_EQ(n.Keep, "k");
  EXPECT_EQ(n.Tail, -9);
  EXPECT_EQ(n.Missing, "kept");  // a field the stream lacks keeps its value
}

TEST(RecordEncoding, DecodingMergesMapsAndReplacesLists) {
  R out{{{"old", 1}, {"a", 5}}, {9, 9, 9}};
  ASSERT_EQ(DecodeByte(Encode(R{{{"a", 2}}, {1}}), out), nullptr);
  EXPECT_EQ(out.M, (std::map<std::string, int64_t>{{"old", 1}, {"a", 2}}));
  EXPECT_EQ(out.L, std::vector<int64_t>{1});

  // An entry the map holds already takes the value read whole (its zero fields are not on the
  // wire), and entries arrive in any order (the reference writes a map in no fixed order).
  Items items{{{"k", {"old", 5}}, {"z", {"z", 1}}}};
  ASSERT_EQ(DecodeByte(Encode(Items{{{"a", {"a", 2}}, {"k", {"new", 0}}}}), items), nullptr);
  EXPECT_EQ(items.ByKey,
            (std::map<std::string, Item>{{"a", {"a", 2}}, {"k", {"new", 0}}, {"z", {"z", 1}}}));

  // A value that fails to decode leaves no entry behind.
  std::string bad = Encode(Items{{{"a", {"a", 2}}, {"b", {"b", 3}}}});
  const std::string last_value(
      "\x01\x01"
      "b\x01\x06\x00\x00",
      7);  // Name "b", N 3, the ends of the item and of the record
  const size_t at = bad.rfind(last_value);
  ASSERT_EQ(at, bad.size() - last_value.size());
  bad[at + 1] = '\x7f';  // the name claims more bytes than the message holds
  Items partial;
  EXPECT_NE(DecodeByte(bad, partial), nullptr);
  EXPECT_EQ(partial.ByKey, (std::map<std::string, Item>{{"a", {"a", 2}}}));
}

// Each value read with DecodeAsNew is what a new record reads, whatever the record held
// before, and the buffer of a text that fits is used again.
TEST(RecordEncoding, DecodingAsNewForgetsTheValueBefore) {
  const std::string long_text(100, 'k');
  Encoder enc;
  ASSERT_EQ(enc.Encode(R{{{"a", 1}}, {1, 2}}), nullptr);
  ASSERT_EQ(enc.Encode(R{{{"b", 2}}, {}}), nullptr);
  ASSERT_EQ(enc.Encode(Wide{long_text, {}, {}, {}, {}, 3}), nullptr);
  ASSERT_EQ(enc.Encode(Wide{long_text.substr(50), {}, {}, {}, {}, 0}), nullptr);
  Kinds with_unique;
  with_unique.U16 = 7;
  ASSERT_EQ(enc.Encode(with_unique), nullptr);
  const std::string stream(enc.Take());

  Decoder dec(stream);
  R r{{{"old", 9}}, {9}};
  ASSERT_EQ(dec.DecodeAsNew(r), nullptr);
  EXPECT_EQ(r.M, (std::map<std::string, int64_t>{{"a", 1}}));
  EXPECT_EQ(r.L, (std::vector<int64_t>{1, 2}));
  ASSERT_EQ(dec.DecodeAsNew(r), nullptr);
  EXPECT_EQ(r.M, (std::map<std::string, int64_t>{{"b", 2}}));
  EXPECT_TRUE(r.L.empty());

  Narrow n;
  n.Missing = "changed";
  ASSERT_EQ(dec.DecodeAsNew(n), nullptr);
  EXPECT_EQ(n.Missing, "kept");  // as a new record has it: the stream lacks the field
  EXPECT_EQ(n.Keep, long_text);
  EXPECT_EQ(n.Tail, 3);
  const char* buffer = n.Keep.data();
  ASSERT_EQ(dec.DecodeAsNew(n), nullptr);
  EXPECT_EQ(n.Keep, long_text.substr(50));
  EXPECT_EQ(n.Tail, 0);
  EXPECT_EQ(n.Keep.data(), buffer);

  // A record that cannot be copied is renewed too; a field never written goes back to empty.
  Kinds k;
  k.Unique = std::make_unique<Item>(Item{"u", 1});
  k.Secret = "s";
  ASSERT_EQ(dec.DecodeAsNew(k), nullptr);
  EXPECT_EQ(k.Unique, nullptr);
  EXPECT_EQ(k.Secret, "");
  EXPECT_EQ(k.U16, 7);
  EXPECT_TRUE(IsEOF(dec.DecodeAsNew(k)));
}

TEST(RecordEncoding, Failures) {
  Small8 s8;
  Texty tx;
  Other ot;
  Item item;
  int64_t lone = 0;
  struct {
    std::string name;
    ErrMsg err;
    std::string want;
  } cases[] = {
      {"empty", DecodeByte("", item), "unable to decode record stream: EOF"},
      {"cut", DecodeByte(Encode(Item{"abc", 1}).substr(0, 20), item),
       "unable to decode record stream: unexpected EOF"},
      {"range", DecodeByte(Encode(Big{300, ""}), s8),
       "unable to decode record stream: value 300 out of range"},
      {"type", DecodeByte(Encode(Big{1, ""}), tx),
       "unable to decode record stream: wrong type for received field Texty.N"},
      {"nomatch", DecodeByte(Encode(Big{1, "x"}), ot),
       "unable to decode record stream: type mismatch: no fields matched compiling decoder for "
       "Other"},
      {"singleton", DecodeByte(Encode(Big{1, "x"}), lone),
       "unable to decode record stream: wrong type received for local value int"},
      {"record", DecodeByte(Encode(int64_t{5}), item),
       "unable to decode record stream: type mismatch in decoder: want struct type Item; got "
       "non-struct"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.err), c.want) << c.name;

  // A list holding an absent reference cannot be written; the stream keeps only the types.
  Lists l{{std::make_shared<Item>(), nullptr}};
  Encoder enc;
  EXPECT_EQ(Text(enc.Encode(l)), "encodeArray: nil element");
  Lists back;
  EXPECT_EQ(Text(DecodeByte(Encode(l), back)), "unable to decode record stream: unexpected EOF");
}

TEST(RecordEncoding, StreamsDescribeEachTypeOnce) {
  std::stringstream s;
  Encoder enc(s);
  ASSERT_EQ(enc.Encode(Item{"one", 1}), nullptr);
  size_t first = s.str().size();
  ASSERT_EQ(enc.Encode(Item{"two", 2}), nullptr);
  ASSERT_EQ(enc.Encode(std::make_shared<Item>(Item{"three", 3})), nullptr);
  std::string all = s.str();
  // Value messages alone: count, type id, fields.
  EXPECT_EQ(all.substr(first), std::string("\x0a\xff\x82\x01\x03two\x01\x04\x00"
                                           "\x0c\xff\x82\x01\x05three\x01\x06\x00",
                                           24));

  Decoder dec(s);
  Item a, b;
  std::shared_ptr<Item> c;
  ASSERT_EQ(dec.Decode(a), nullptr);
  ASSERT_EQ(dec.Decode(b), nullptr);
  ASSERT_EQ(dec.Decode(c), nullptr);
  EXPECT_EQ(a, (Item{"one", 1}));
  EXPECT_EQ(b, (Item{"two", 2}));
  EXPECT_EQ(*c, (Item{"three", 3}));
  EXPECT_TRUE(IsEOF(dec.Decode(a)));
}

// An unsigned number is one byte below 128, else its byte count negated and its bytes, high
// first; a signed one moves its sign to the low bit. A text of any length up to 40 follows its
// count.
TEST(RecordEncoding, WritesNumbersAndTextsInTheirShortestForm) {
  const struct {
    uint64_t u;
    const char* hex;
  } numbers[] = {
      {0, "00"},
      {0x7f, "7f"},
      {0x80, "ff80"},
      {0xff, "ffff"},
      {0x100, "fe0100"},
      {0x123456, "fd123456"},
      {1ull << 56, "f80100000000000000"},
      {~0ull, "f8ffffffffffffffff"},
  };
  std::string out;
  for (const auto& n : numbers) {
    out.clear();
    Writer(out).Uint(n.u);
    EXPECT_EQ(out, Unhex(n.hex)) << n.u;
  }
  out.clear();
  {
    Writer w(out);
    w.Int(-1);
    w.Int(1);
    w.Int(INT64_MIN);
  }
  EXPECT_EQ(out, Unhex("0102f8ffffffffffffffff"));
  // Texts of each length up to 40, and about the longest count of one byte.
  std::vector<size_t> lengths = {126, 127, 128, 129, 300};
  for (size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  for (size_t len : lengths) {
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::string count;
    Writer(count).Uint(len);
    out = "x";
    Writer(out).Bytes(text);
    EXPECT_EQ(out, "x" + count + text) << len;
  }
}

// A message's byte count has room kept in front of it: messages whose count takes one to four
// bytes are each framed by the count of what follows, and an encoder handed a used buffer writes
// the same bytes.
TEST(RecordEncoding, FramesMessagesOfEverySize) {
  // The used buffer holds a stream of its own at first.
  StreamBytes reuse;
  {
    Encoder first;
    ASSERT_EQ(first.Encode(Item{std::string(100000, 'x'), 1}), nullptr);
    reuse = first.Take();
  }
  // Long texts make room for their message's count before they are copied in: a count of three
  // bytes (below 64 KiB), of four, and of five (16 MiB and more, where framing moves the message).
  for (size_t len : {size_t{0}, size_t{100}, size_t{200}, size_t{1000}, size_t{20000},
                     size_t{70000}, (size_t{16} << 20) + 5}) {
    const Item item{std::string(len, 'n'), 7};
    Encoder enc;
    ASSERT_EQ(enc.Encode(item), nullptr);
    const std::string once(enc.Take());
    // Walk the messages: each count says how many bytes follow it.
    size_t at = 0, messages = 0;
    while (at < once.size()) {
      const auto b = static_cast<unsigned char>(once[at++]);
      uint64_t n = b;
      if (b >= 0x80) {
        n = 0;
        for (int k = 256 - b; k > 0; --k) n = n << 8 | static_cast<unsigned char>(once[at++]);
      }
      at += n;
      ++messages;
    }
    EXPECT_EQ(at, once.size()) << len;
    EXPECT_EQ(messages, 2u) << len;  // the type, then the value
    Encoder again(std::move(reuse));
    ASSERT_EQ(again.Encode(item), nullptr);
    reuse = again.Take();
    EXPECT_EQ(reuse.view(), once) << len;
    EXPECT_EQ(Encode(item), once) << len;
    Item back;
    ASSERT_EQ(DecodeByte(once, back), nullptr);
    EXPECT_EQ(back, item);
  }
}

// The stream in pieces holds the bytes of the stream in one buffer, in order, whatever the place
// of its long texts (in a record, a list, a map, a lone value, beside a failure that drops the
// value) and whatever their message's count takes; each long text is a piece of its own, read in
// the value, and no other piece holds one.
TEST(RecordEncoding, PiecesHoldTheStreamsBytesAndReferToLongTexts) {
  const std::string a(kLongBytes, 'a'), b(70000, 'b'), c((size_t{16} << 20) + 5, 'c'),
      under(kLongBytes - 1, 'u');
  auto item = [](const std::string& s) { return std::make_shared<Item>(Item{s, 3}); };
  const Item small{"small", 1}, just_under{under, 2}, one{a, 3}, framed{c, 4};
  Wide wide;
  wide.Keep = b;
  wide.Extra = {{"x", {Item{a, 1}, Item{"y", 2}}}};
  wide.Tail = 9;
  const Lists list{{item(a), item("s"), item(b)}};
  const Lists failing{{item(b), nullptr, item(a)}};
  const std::map<std::string, std::string> map{{"k", a}, {"l", "short"}, {"m", b}};
  const std::string& lone = b;
  struct Case {
    const char* name;
    std::string want;
    Pieces got;
    std::vector<const std::string*> long_texts;
  } cases[] = {
      {"small", Encode(small), EncodePieces(small), {}},
      {"under the long length", Encode(just_under), EncodePieces(just_under), {}},
      {"one long text", Encode(one), EncodePieces(one), {&one.Name}},
      {"count of five bytes", Encode(framed), EncodePieces(framed), {&framed.Name}},
      {"record", Encode(wide), EncodePieces(wide), {&wide.Keep, &wide.Extra.at("x")[0].Name}},
      {"list", Encode(list), EncodePieces(list), {&list.L[0]->Name, &list.L[2]->Name}},
      {"failed value", Encode(failing), EncodePieces(failing), {}},
      {"map", Encode(map), EncodePieces(map), {&map.at("k"), &map.at("m")}},
      {"lone text", Encode(lone), EncodePieces(lone), {&lone}},
      {"absent", Encode(std::shared_ptr<Item>()), EncodePieces(std::shared_ptr<Item>()), {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.got.size(), k.want.size()) << k.name;
    EXPECT_TRUE(k.got.Flatten() == k.want) << k.name;
    // The pieces that are the long texts themselves, in order, and the bytes of the others.
    std::vector<const void*> referred, want;
    size_t own = 0, texts = 0;
    k.got.ForEach([&](std::string_view p) {
      EXPECT_FALSE(p.empty()) << k.name;
      const bool text = std::ranges::any_of(
          k.long_texts, [&](const std::string* t) { return t->data() == p.data(); });
      if (text) referred.push_back(p.data());
      (text ? texts : own) += p.size();
    });
    for (const std::string* t : k.long_texts) want.push_back(t->data());
    EXPECT_EQ(referred, want) << k.name;
    EXPECT_EQ(own, k.want.size() - texts) << k.name;
  }
  // Moved, it still refers to the same texts.
  Pieces moved = EncodePieces(wide);
  Pieces other = std::move(moved);
  EXPECT_TRUE(other.Flatten() == Encode(wide));
  Item back;
  ASSERT_EQ(DecodeByte(EncodePieces(framed).Flatten(), back), nullptr);
  EXPECT_EQ(back, framed);
}

// Streams built by hand that once made a naive decoder allocate, spin or recurse without end.
TEST(RecordEncoding, HostileStreams) {
  auto msg = [](std::string body) {
    std::string out;
    Writer(out).Uint(body.size());
    out += body;
    return out;
  };
  std::string item_type = Encode(Item{}).substr(0, Encode(Item{}).size() - 4);
  auto value = [&](std::string fields) { return item_type + msg("\xff\x82" + fields); };
  std::string set_type = Encode(Sets{}).substr(0, Encode(Sets{}).size() - 4);
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "\x02\x01";  // Kids: one child, and so on
  std::string tree_type = Encode(Tree{}).substr(0, Encode(Tree{}).size() - 4);
  struct {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"huge count", "\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", "invalid message length"},
      {"count past end", "\xfc\x10\x00\x00\x00\x01", "unexpected EOF"},
      {"huge string", value("\x01\xf8\x7f\xff\xff\xff\xff\xff\xff\xff"),
       "invalid length 9223372036854775807: exceeds input size 0"},
      {"field out of range", value("\x05\x01"), "bad data: field numbers out of bounds"},
      {"long uint", value("\x02\xf7"), "encoded unsigned integer out of range"},
      {"duplicate type", item_type + item_type, "duplicate type received"},
      {"builtin redefined", msg("\x03\x03\x00\x00"), "duplicate type received"},
      {"lowest id", msg("\xf8\xff\xff\xff\xff\xff\xff\xff\xff\x00"), "duplicate type received"},
      {"undefined value type", msg("\xff\x90\x00"), "unknown type id 72 or corrupted data"},
      {"extra after type", ExtraByte(item_type), "extra data in buffer"},
      {"set of empty keys", set_type + msg("\xff\x82\x01\xf8\x7f\xff\xff\xff\xff\xff\xff\xff"),
       "decoding map: length exceeds input size"},
      {"deep", tree_type + msg("\xff\x82" + deep), "invalid nesting depth"},
  };
  // The second round opens with definitions the cache may hold: each fails as before.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      Item item;
      Sets sets;
      Tree tree;
      ErrMsg err = c.name == "set of empty keys" ? DecodeByte(c.data, sets)
                   : c.name == "deep"            ? DecodeByte(c.data, tree)
                                                 : DecodeByte(c.data, item);
      EXPECT_EQ(Text(err), "unable to decode record stream: " + c.want) << c.name << round;
    }
  }

  // A decoder that refused a value one level too deep still reads the deepest valid ones after
  // it, and so does one whose error was cleared on the way.
  auto chain = [](int levels) {
    Tree t{"leaf", {}, nullptr};
    for (int i = 1; i < levels; ++i) t = Tree{"n", {std::move(t)}, nullptr};
    return t;
  };
  std::string stream;
  {
    Encoder enc;
    for (int levels : {kMaxDepth + 1, kMaxDepth, kMaxDepth + 1, kMaxDepth}) {
      ASSERT_EQ(enc.Encode(chain(levels)), nullptr) << levels;
    }
    stream = std::string(enc.Take());
  }
  Decoder dec(stream);
  for (int round = 0; round < 2; ++round) {
    Tree too_deep, deepest;
    EXPECT_EQ(Text(dec.Decode(too_deep)), "invalid nesting depth") << round;
    EXPECT_EQ(dec.Decode(deepest), nullptr) << round;
    EXPECT_TRUE(Encode(deepest) == Encode(chain(kMaxDepth))) << round;  // read whole
  }
  Tree none;
  EXPECT_TRUE(IsEOF(dec.Decode(none)));
}

// The two ends of a stream are the sentinels errors::ErrEOF and ErrUnexpectedEOF, with their
// texts, read from memory or from an input stream, and through DecodeByte's wrapping; a fault
// of the data is neither.
TEST(RecordEncoding, StreamEndsAreTheirSentinels) {
  namespace errors = library::errors;
  std::string item_type = Encode(Item{}).substr(0, Encode(Item{}).size() - 4);
  const struct {
    std::string name;
    std::string data;
    ErrMsg want;
    std::string text;
  } cases[] = {
      {"empty", "", errors::ErrEOF(), "EOF"},
      {"definitions only", item_type, errors::ErrUnexpectedEOF(), "unexpected EOF"},
      {"count cut short", "\xfc\x10", errors::ErrUnexpectedEOF(), "unexpected EOF"},
      {"message cut short", "\x05\xff", errors::ErrUnexpectedEOF(), "unexpected EOF"},
      // A number missing at the end of a value's message reads as the end, as in the reference.
      {"value cut in a number", item_type + "\x03\xff\x82\x01", errors::ErrEOF(), "EOF"},
      {"huge count", "\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", nullptr, "invalid message length"},
  };
  for (const auto& c : cases) {
    auto check = [&](const ErrMsg& err, const std::string& text, const char* how) {
      EXPECT_EQ(Text(err), text) << c.name << " " << how;
      for (const ErrMsg& end : {errors::ErrEOF(), errors::ErrUnexpectedEOF()}) {
        EXPECT_EQ(errors::Is(err, end), end == c.want) << c.name << " " << how << " " << Text(end);
      }
    };
    Item item;
    Decoder from_memory(c.data);
    check(from_memory.Decode(item), c.text, "memory");
    std::istringstream in(c.data);
    Decoder from_stream(in);
    check(from_stream.Decode(item), c.text, "stream");
    check(DecodeByte(c.data, item), "unable to decode record stream: " + c.text, "DecodeByte");
  }
}

// A stream of one type named name (a record of Name and N) and one value of it.
std::string NamedItemStream(std::string_view name, int64_t n) {
  std::string out;
  TypeSender types(out);
  types.SendStruct(kFirstUserId + 1, name, {{"Name", kStringId}, {"N", kIntId}});
  const size_t start = OpenMessage(out);
  Writer w(out, start);
  w.Int(kFirstUserId + 1);
  w.Uint(1);
  w.Bytes("v");
  w.Uint(1);
  w.Int(n);
  w.Byte(0);
  w.Finish();
  FrameMessage(out, start, w.FrameRoom());
  return out;
}

// The definitions that open a stream are parsed once for the same bytes and shared with later
// streams. Each stream still reads as if parsed afresh: what it defines inside its value, a
// target of another type, many threads at once; and the cache stays within its bounds.
TEST(RecordEncoding, SharesOpeningDescriptionsBetweenStreams) {
  // The concrete type of an interface value is defined inside the value: the stream's own, so
  // that a second stream opening the same way defines it again.
  const std::string outer = Unhex(
      "25ff81030101054f7574657201ff82000103010158010400010149011000010159010c0000002fff820102010a"
      "6d61696e2e496e6e6572ff8303010105496e6e657201ff84000102010141010400010142010c0000000dff8406"
      "010e0101710001017a00");
  const std::string wide = Encode(Wide{"k", {{"x", {{"i", 1}}}}, {}, {}, {"s"}, 9});
  for (int round = 0; round < 3; ++round) {
    Outer o;
    ASSERT_EQ(DecodeByte(outer, o), nullptr) << round;
    EXPECT_EQ(o.X, 1);
    EXPECT_EQ(o.Y, "z");
    // One opening read into two record types, in turn.
    Narrow n;
    ASSERT_EQ(DecodeByte(wide, n), nullptr) << round;
    EXPECT_EQ(n.Tail, 9);
    EXPECT_EQ(n.Keep, "k");
    EXPECT_EQ(n.Missing, "kept");
    Wide w;
    ASSERT_EQ(DecodeByte(wide, w), nullptr) << round;
    EXPECT_EQ(Encode(w), wide) << round;
  }

  // Threads reading streams of one opening at the same time, from its first read on.
  const std::string shared = NamedItemStream("SharedByThreads", 5);
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Item item;
        if (DecodeByte(shared, item) != nullptr || item != Item{"v", 5}) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);

  // Many openings, some longer than the cache keeps: each reads right, and the cache holds the
  // latest within its count and bytes.
  for (int i = 0; i < 40; ++i) {
    const size_t len = i == 20 ? kCachedDescriptionBytes + 1 : 100 + 200 * static_cast<size_t>(i);
    const std::string name = std::to_string(i) + std::string(len, 'n');
    for (int round = 0; round < 2; ++round) {
      Item item;
      ASSERT_EQ(DecodeByte(NamedItemStream(name, i), item), nullptr) << i;
      EXPECT_EQ(item, (Item{"v", i})) << i;
    }
    const CachedDescriptionsInfo held = CachedDescriptions();
    EXPECT_GE(held.count, 1u) << i;
    EXPECT_LE(held.count, kCachedDescriptions) << i;
    EXPECT_LE(held.bytes, kCachedDescriptionsTotal) << i;
  }
}

// good with one to four bytes changed, taken out or put in, at random places.
std::string Damaged(const std::string& good, std::mt19937& rng) {
  std::string bad = good;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t at = rng() % bad.size();
    switch (rng() % 3) {
      case 0:
        bad[at] = static_cast<char>(rng());
        break;
      case 1:
        bad.erase(at, 1 + rng() % 3);
        break;
      default:
        bad.insert(at, 1, static_cast<char>(rng()));
    }
    if (bad.empty()) bad = "\x01";
  }
  return bad;
}

// One decoder reading many streams (the values of a result cache) reads each as a fresh decoder
// does: the same value and the same error, whether a stream opens as the one before it, with
// more definitions, with other ones, or is damaged; types that a value defines inside itself are
// that stream's alone.
TEST(RecordEncoding, StreamsDecoderReadsEachStreamAsAFreshDecoder) {
  namespace errors = library::errors;
  Wide one{"k",
           {{"x", {{"i", 1}}}},
           {std::make_shared<Item>(Item{"r", 2})},
           {63842450829, 7, 0, ""},
           {"s"},
           9};
  Wide two{"other", {}, {}, {}, {"p", "q"}, -4};
  const std::string a = Encode(one);
  const std::string b = Encode(two);
  uint64_t contents = 0;
  const std::string_view defs = MemorySource(a).PeekDefinitions(contents);
  ASSERT_FALSE(defs.empty());
  ASSERT_EQ(b.substr(0, defs.size()), defs);
  // The same definitions and one more before the value.
  std::string more(defs);
  TypeSender(more).SendStruct(kFirstUserId + 40, "Extra", {{"Name", kStringId}});
  more += b.substr(defs.size());
  // The definitions of an interface's type inside the value (see
  // SharesOpeningDescriptionsBetweenStreams).
  const std::string outer = Unhex(
      "25ff81030101054f7574657201ff82000103010158010400010149011000010159010c0000002fff820102010a"
      "6d61696e2e496e6e6572ff8303010105496e6e657201ff84000102010141010400010142010c0000000dff8406"
      "010e0101710001017a00");
  std::vector<std::pair<std::string, std::string>> streams = {
      {"first", a},
      {"same opening", b},
      {"value cut", a.substr(0, a.size() - 3)},
      {"after a failure", b},
      {"definitions only", std::string(defs)},
      {"one definition more", more},
      {"back", a},
      {"interface", outer},
      {"interface again", outer},
      {"back after the interface", b},
      {"empty", ""},
      {"a byte past the definitions", std::string(defs) + "\x01"},
      {"duplicate definitions", std::string(defs) + a},
      {"last", a},
  };
  // And damaged copies of the first, each after a good one.
  std::mt19937 rng(4711);
  for (int i = 0; i < 3000; ++i) {
    streams.emplace_back("good " + std::to_string(i), i % 2 ? a : b);
    streams.emplace_back("damaged " + std::to_string(i), Damaged(a, rng));
  }
  auto same = [](const ErrMsg& got, const ErrMsg& want) {
    return Text(got) == Text(want) &&
           errors::Is(got, errors::ErrEOF()) == errors::Is(want, errors::ErrEOF()) &&
           errors::Is(got, errors::ErrUnexpectedEOF()) ==
               errors::Is(want, errors::ErrUnexpectedEOF());
  };
  StreamsDecoder wide, narrow, outers;
  int failed = 0;
  for (const auto& [name, data] : streams) {
    Wide w, fresh_w;
    // The stream's bytes are its own: the decoder keeps nothing that points into them.
    std::string copy = data;
    const ErrMsg got = wide.Decode(copy, w);
    std::fill(copy.begin(), copy.end(), '\xee');
    const ErrMsg want = DecodeByte(data, fresh_w);
    EXPECT_TRUE(same(got, want)) << name << ": " << Text(got) << " / " << Text(want);
    EXPECT_EQ(Encode(w), Encode(fresh_w)) << name;
    failed += want != nullptr;

    Narrow n, fresh_n;
    EXPECT_TRUE(same(narrow.Decode(data, n), DecodeByte(data, fresh_n))) << name;
    EXPECT_EQ(std::tie(n.Tail, n.Missing, n.Keep),
              std::tie(fresh_n.Tail, fresh_n.Missing, fresh_n.Keep))
        << name;

    Outer o, fresh_o;
    EXPECT_TRUE(same(outers.Decode(data, o), DecodeByte(data, fresh_o))) << name;
    EXPECT_EQ(std::tie(o.X, o.Y), std::tie(fresh_o.X, fresh_o.Y)) << name;
  }
  EXPECT_GT(failed, 1000);  // the damage reached the decoding
  Wide w;
  ASSERT_EQ(wide.Decode(a, w), nullptr);
  EXPECT_EQ(Encode(w), a);
}

struct Rich {
  std::string S;
  std::vector<Item> Items;
  std::map<std::string, std::shared_ptr<Tree>> Trees;
  std::set<std::string> Set;
  TimeValue T;
  std::vector<double> F;
  std::optional<Item> Opt;
  std::vector<uint8_t> Raw;
  RECORD_FIELDS(Rich, FIELD(S), FIELD(Items), FIELD(Trees), FIELD(Set), FIELD(T), FIELD(F),
                FIELD(Opt), FIELD(Raw));
};

Rich RichValue() {
  Rich r;
  r.S = "text";
  r.Items = {{"a", 1}, {"b", -2}};
  r.Trees["t"] = std::make_shared<Tree>(Tree{"x", {{"y", {}, nullptr}}, nullptr});
  r.Set = {"p", "q"};
  r.T = {63842450829, 7, 3600, ""};
  r.F = {1.5, -0.0, 1e-300};
  r.Opt = Item{"o", 3};
  r.Raw = {1, 2, 3};
  return r;
}

struct RichList {
  std::vector<Rich> L;
  RECORD_FIELDS(RichList, FIELD(L));
};

// A megabyte of empty records must not become hundreds of megabytes of memory.
TEST(RecordEncoding, BoundsMemoryByInput) {
  std::string types = Encode(RichList{});
  types.resize(types.size() - 4);
  std::string body = "\xff\x82\x01";
  Writer(body).Uint(1 << 20);
  body.append(1 << 20, '\0');
  std::string data = types;
  Writer(data).Uint(body.size());
  data += body;
  RichList out;
  EXPECT_EQ(Text(DecodeByte(data, out)),
            "unable to decode record stream: decoded value too large for its input");
  // The same count of small records is fine.
  std::vector<Item> many(1 << 16);
  std::vector<Item> back;
  EXPECT_EQ(DecodeByte(Encode(many), back), nullptr);
  EXPECT_EQ(back.size(), many.size());
}

// Every cut of a valid stream and many random changes to it are refused or read, never
// crash, hang or allocate beyond the input. (The libFuzzer target in fuzz/ runs the same
// decoder for longer.)
TEST(RecordEncoding, SurvivesDamagedStreams) {
  std::string good = Encode(RichValue());
  for (size_t n = 0; n < good.size(); ++n) {
    Rich r;
    EXPECT_NE(DecodeByte(good.substr(0, n), r), nullptr) << n;
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    Rich r;
    (void)DecodeByte(Damaged(good, rng), r);
  }
}

}  // namespace
}  // namespace internal::messagetypes
