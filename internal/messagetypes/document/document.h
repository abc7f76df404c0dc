// The JSON document form of records, as the document store keeps them: the fields of embedded
// records are lifted to the top level, every field is written under its own name (or the JSON
// name its table gives, such as "@timestamp"), and a field marked kOmitEmpty is left out when
// it holds its empty value (empty text, 0, false, zero time, empty list or map, no reference).
// Bytes are written as base64 text. A type with a member AppendJSON(std::string&) writes itself.
// Map keys come in ascending order. A field name shared by two fields at the same embedding
// depth is left out; a shallower field hides a deeper one of the same name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "library/clock/time.h"
#include "library/encryption/base64.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace internal::messagetypes::document {

// Appends s as a JSON string, escaped for safe embedding in HTML as well ("<", ">", "&",
// U+2028, U+2029); bytes that are not valid UTF-8 become U+FFFD.
void AppendString(std::string& out, std::string_view s);
// RFC 3339 with the fraction of the second when it is not zero.
void AppendTime(std::string& out, const library::clock::Time& t);

template <class T>
void AppendValue(std::string& out, const T& v);

namespace detail {

using library::record::IsBytes;
using library::record::IsDuration;
using library::record::IsList;
using library::record::IsMap;
using library::record::IsOptional;
using library::record::IsSet;
using library::record::IsSharedPtr;
template <class T>
concept IsTextLike = library::record::IsText<T>;
// A named text type that keeps its text behind String() (an encrypted value, say); a map or a
// set with a String() of its own stays a map or a set.
template <class T>
concept IsTextBehindString =
    !IsTextLike<T> && !library::record::IsRecord<T> && !IsMap<T> && !IsSet<T> &&
    !std::is_same_v<T, library::clock::Time> && requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
bool IsEmptyValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsTextLike<U>) {
    return std::string_view(v).empty();
  } else if constexpr (IsTextBehindString<U>) {
    return std::string_view(v.String()).empty();
  } else if constexpr (std::is_same_v<U, library::clock::Time>) {
    return v.IsZero();
  } else if constexpr (IsDuration<U>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return v == U{};
  } else if constexpr (IsSharedPtr<U>) {
    return v == nullptr;
  } else if constexpr (IsOptional<U>) {
    return !v.has_value();
  } else if constexpr (IsList<U> || IsMap<U> || IsSet<U>) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

struct Member {
  std::string_view name;
  int depth;
  std::function<void(std::string&)> write;
};

template <class R>
void Collect(const R& rec, int depth, std::vector<Member>& out) {
  library::record::ForEachField(rec, [&](const auto& field, const auto& value) {
    using F = std::remove_cvref_t<decltype(value)>;
    if (field.Has(library::record::kNoJson)) return;
    if constexpr (library::record::IsRecord<F>) {
      if (field.Has(library::record::kEmbedded)) {
        Collect(value, depth + 1, out);
        return;
      }
    }
    if (field.Has(library::record::kOmitEmpty) && IsEmptyValue(value)) return;
    out.push_back(
        Member{field.JsonName(), depth, [&value](std::string& o) { AppendValue(o, value); }});
  });
}

template <class R>
void AppendRecord(std::string& out, const R& rec) {
  std::vector<Member> members;
  Collect(rec, 0, members);
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    // The shallowest field of a name wins; two of them at that depth hide each other.
    int best = m.depth;
    int at_best = 0;
    for (const auto& o : members) {
      if (o.name != m.name) continue;
      if (o.depth < best) {
        best = o.depth;
        at_best = 0;
      }
      if (o.depth == best) ++at_best;
    }
    if (best != m.depth || at_best != 1) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, m.name);
    out.push_back(':');
    m.write(out);
  }
  out.push_back('}');
}

}  // namespace detail

template <class T>
void AppendValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { v.AppendJSON(out); }) {
    v.AppendJSON(out);  // a type that writes its own JSON
  } else if constexpr (detail::IsTextLike<U>) {
    AppendString(out, std::string_view(v));
  } else if constexpr (detail::IsTextBehindString<U>) {
    AppendString(out, std::string_view(v.String()));
  } else if constexpr (std::is_same_v<U, library::clock::Time>) {
    AppendTime(out, v);
  } else if constexpr (detail::IsDuration<U>) {
    out += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_enum_v<U>) {
    out += std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (detail::IsSharedPtr<U>) {
    if (!v) {
      out += "null";
    } else {
      AppendValue(out, *v);
    }
  } else if constexpr (detail::IsOptional<U>) {
    if (!v) {
      out += "null";
    } else {
      AppendValue(out, *v);
    }
  } else if constexpr (library::record::IsRecord<U>) {
    detail::AppendRecord(out, v);
  } else if constexpr (detail::IsMap<U>) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, std::string_view(k));
      out.push_back(':');
      AppendValue(out, val);
    }
    out.push_back('}');
  } else if constexpr (detail::IsSet<U>) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& k : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, std::string_view(k));
      out += ":{}";
    }
    out.push_back('}');
  } else if constexpr (detail::IsBytes<U>) {
    // Bytes travel as base64 text, as the JSON writer writes them.
    if (v.empty()) {
      out += "null";
      return;
    }
    AppendString(out, library::encryption::Base64Encode(
                          std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (detail::IsList<U>) {
    if (v.empty()) {
      out += "null";
      return;
    }
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      AppendValue(out, v[i]);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(U) == 0, "no document form for this type");
  }
}

// The document of one record.
template <class R>
requires library::record::IsRecord<R> std::string ToDocument(const R& rec) {
  std::string out;
  AppendValue(out, rec);
  return out;
}

}  // namespace internal::messagetypes::document
