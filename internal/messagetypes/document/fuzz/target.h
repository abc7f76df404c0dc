// The fuzzing step of the JSON reader and the document form, shared by the libFuzzer target
// (json_fuzz.cpp) and the replay of the kept inputs in the normal tests.
//
// An input is a mode byte and a text. Mode 0 reads the text as a JSON document (as the
// collector's and the cloud's documents arrive): a text that reads must write, compact or
// indented, in a form that reads back to the same value and writes again the same. Mode 1 cuts the
// text into the fields of a record and writes its document: the document must read as JSON, every
// text field coming back as it was (each byte that is not UTF-8 as U+FFFD).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/messagetypes/document/document.h"
#include "library/clock/time.h"
#include "library/jsonconv/jsonconv.h"
#include "library/record/record.h"
#include "library/stringconv/stringconv.h"
#include "tools/fuzz/input.h"

namespace internal::messagetypes::document::fuzz {

namespace jsonconv = library::jsonconv;

struct FuzzInner {
  std::string Note;
  int64_t Count = 0;
  RECORD_FIELDS(FuzzInner, FIELD(Note), FIELD(Count));
};

struct FuzzDocument {
  std::string Text;
  std::string Text_raw;
  std::vector<std::string> Items;
  std::map<std::string, std::string> Map_flat;
  int64_t Number = 0;
  bool Flag = false;
  library::clock::Time When;
  FuzzInner Child;  // an object of its own
  FuzzInner Inner;  // embedded: its fields are lifted
  RECORD_FIELDS(FuzzDocument, FIELD(Text), FIELD(Text_raw, ::library::record::kOmitEmpty),
                FIELD(Items), FIELD(Map_flat), FIELD(Number), FIELD(Flag), FIELD(When),
                FIELD(Child), EMBED(Inner));
};

// s as a JSON reader gives it back: each byte that does not start valid UTF-8 as U+FFFD.
inline std::string AsRead(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto r = library::stringconv::DecodeRune(s, i);
    library::stringconv::AppendRune(out, r.c);
    i += r.len;
  }
  return out;
}

inline void ReadJSON(std::string_view text) {
  (void)jsonconv::JsonToMap(text);
  (void)jsonconv::JsonToSlice(text);
  (void)jsonconv::SortJson(text);
  (void)jsonconv::PrettyJson(text);
  auto [v, err] = jsonconv::Parse(text);
  if (err) return;
  (void)jsonconv::IfToStr(v);
  for (bool pretty : {false, true}) {
    auto [once, werr] = jsonconv::Write(v, pretty);
    if (werr) continue;  // a number that is not finite
    auto [back, perr] = jsonconv::Parse(once);
    if (perr || !(back == v)) std::abort();
    // One form: what was written writes again the same (-0, read back as 0, aside).
    auto [twice, w2] = jsonconv::Write(back, pretty);
    if (w2) std::abort();
    auto [again, w3] = jsonconv::Write(jsonconv::Parse(twice).value, pretty);
    if (w3 || again != twice) std::abort();
  }
}

inline const jsonconv::Value* Member(const jsonconv::Object& o, const std::string& name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

inline void WriteDocument(std::string_view in) {
  tools::fuzz::Input input(in);
  FuzzDocument d;
  d.Text = input.Text();
  d.Text_raw = input.Text();
  for (size_t n = input.Below(4); n > 0; --n) d.Items.push_back(input.Text());
  for (size_t n = input.Below(4); n > 0; --n) {
    std::string k = input.Text();
    d.Map_flat[k] = input.Text();
  }
  d.Number = input.Small() * 1000003;
  d.Flag = input.Flag();
  d.When = library::clock::Time::FromUnix(input.Small() * 100000007, input.Byte() * 3921569);
  d.Child.Note = input.Text();
  d.Inner.Note = input.Text();
  d.Inner.Count = input.Small();
  const std::string doc = ToDocument(d);
  auto [v, err] = jsonconv::Parse(doc);
  if (err || !v.IsObject()) std::abort();
  const jsonconv::Object& o = v.AsObject();
  const auto text_is = [&](const std::string& name, const std::string& want) {
    const jsonconv::Value* m = Member(o, name);
    if (want.empty()) return;  // may be left out
    if (m == nullptr || !m->IsText() || m->AsText() != AsRead(want)) std::abort();
  };
  text_is("Text", d.Text);
  text_is("Text_raw", d.Text_raw);
  text_is("Note", d.Inner.Note);  // lifted to the top level
  const jsonconv::Value* child = Member(o, "Child");
  if (child == nullptr || !child->IsObject()) std::abort();
}

inline void FuzzOne(std::string_view in) {
  if (in.empty()) return;
  const std::string_view rest = in.substr(1);
  if ((static_cast<unsigned char>(in[0]) & 1) == 0) {
    ReadJSON(rest);
  } else {
    WriteDocument(rest);
  }
}

}  // namespace internal::messagetypes::document::fuzz
