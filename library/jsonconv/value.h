// JSON values as the reader gives them, and the conversion of program values into them.
//
// A value is null, a flag, a number, a text, a list or an object (members in byte order of
// their names). Every number read from JSON is a double; numbers made from program integers
// keep their exact value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "library/encryption/base64.h"
#include "library/format/format.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace library::jsonconv {

class Value;
using Object = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

enum class Kind { kNull, kBool, kNumber, kText, kList, kObject };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}                        // NOLINT
  Value(bool b) : v_(b) {}                        // NOLINT
  Value(double d) : v_(d) {}                      // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) Value(I i)
      : v_(static_cast<uint64_t>(i)) {}              // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(List l) : v_(std::move(l)) {}                // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  Kind GetKind() const;
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsNumber() const { return GetKind() == Kind::kNumber; }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsList() const { return std::holds_alternative<List>(v_); }
  bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // The flag; false for any other kind.
  bool AsBool() const;
  // The number as a double; 0 for any other kind.
  double AsNumber() const;
  // The text; empty for any other kind.
  const std::string& AsText() const;
  // The list or object; empty for any other kind.
  const List& AsList() const;
  const Object& AsObject() const;
  // The list or object to change in place; the value must be of that kind.
  List& MutableList() { return std::get<List>(v_); }
  Object& MutableObject() { return std::get<Object>(v_); }
  // The member of an object, or null when absent or not an object.
  const Value* Find(std::string_view name) const;

  // The plain text form: a text itself, numbers as "%v" prints a double (1e+06), true, false,
  // "<nil>", lists as "[a b]", objects as "map[k:v ...]" in name order.
  std::string String() const;

  bool operator==(const Value&) const = default;

  // Exact integers, for the writer.
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* AsUint() const { return std::get_if<uint64_t>(&v_); }

 private:
  std::variant<std::nullptr_t, bool, double, int64_t, uint64_t, std::string, List, Object> v_;
};

namespace detail {
using format::detail::IsTextLike;
using record::IsBytes;
using record::IsDuration;
using record::IsMap;
using record::IsOptional;
using record::IsSharedPtr;
using record::IsUniquePtr;
// Lists, arrays, sets and the other ranges become JSON lists.
template <class T>
concept IsList = record::IsRange<T>;

// A type gives its own JSON value through a function ToJsonValue(const T&) found by lookup.
template <class T>
concept HasToJsonValue = requires(const T& v) {
  { ToJsonValue(v) } -> std::convertible_to<Value>;
};
// Whether a field holds an empty value, for fields left out when empty.
template <class T>
bool IsEmptyField(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v.IsNull() || (v.IsText() && v.AsText().empty()) || (v.IsList() && v.AsList().empty()) ||
           (v.IsObject() && v.AsObject().empty()) || (v.IsBool() && !v.AsBool()) ||
           (v.IsNumber() && v.AsNumber() == 0);
  } else if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return v == U{};
  } else if constexpr (IsDuration<U>) {
    return v.count() == 0;
  } else if constexpr (IsSharedPtr<U> || IsUniquePtr<U> || std::is_pointer_v<U>) {
    return v == nullptr;
  } else if constexpr (IsOptional<U>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}
}  // namespace detail

template <class T>
Value ToValue(const T& v);

namespace detail {
template <class R>
void AddRecordFields(const R& rec, Object& out) {
  record::ForEachField(rec, [&](const auto& field, const auto& value) {
    if (field.Has(record::kNoJson)) return;
    using F = std::remove_cvref_t<decltype(value)>;
    if constexpr (record::IsRecord<F>) {
      if (field.Has(record::kEmbedded)) {
        // Promoted fields; the outer record's own fields win over them.
        Object inner;
        AddRecordFields(value, inner);
        for (auto& [k, x] : inner) out.emplace(k, std::move(x));
        return;
      }
    }
    if (field.Has(record::kOmitEmpty) && IsEmptyField(value)) return;
    out.insert_or_assign(std::string(field.JsonName()), ToValue(value));
  });
}
}  // namespace detail

// The JSON value of a program value: texts, numbers, flags, lists, byte lists (as base64
// text), maps (keys as texts), references (null when absent), durations (in nanoseconds),
// enumerations (their number) and records (through their field table: JSON names, fields left
// out when empty or never written, embedded records promoted).
template <class T>
Value ToValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  using namespace detail;  // NOLINT: the type traits
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (HasToJsonValue<U>) {
    return ToJsonValue(v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return Value();
  } else if constexpr (std::is_same_v<U, bool> || std::is_arithmetic_v<U>) {
    return Value(v);
  } else if constexpr (std::is_enum_v<U>) {
    return Value(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (IsDuration<U>) {
    return Value(
        static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (IsTextLike<U>) {
    return Value(std::string_view(v));
  } else if constexpr (IsSharedPtr<U> || IsUniquePtr<U>) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (IsOptional<U>) {
    return v.has_value() ? ToValue(*v) : Value();
  } else if constexpr (std::is_pointer_v<U>) {
    return v ? ToValue(*v) : Value();
  } else if constexpr (IsBytes<U>) {
    return Value(encryption::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  } else if constexpr (record::IsRecord<U>) {
    Object out;
    detail::AddRecordFields(v, out);
    return Value(std::move(out));
  } else if constexpr (IsMap<U>) {
    Object out;
    for (const auto& [k, x] : v) {
      if constexpr (IsTextLike<std::remove_cvref_t<decltype(k)>>) {
        out.insert_or_assign(std::string(std::string_view(k)), ToValue(x));
      } else {
        static_assert(std::is_integral_v<std::remove_cvref_t<decltype(k)>>,
                      "map keys must be texts or integers");
        out.insert_or_assign(std::to_string(k), ToValue(x));
      }
    }
    return Value(std::move(out));
  } else if constexpr (IsList<U>) {
    List out;
    for (const auto& x : v) out.push_back(ToValue(x));
    return Value(std::move(out));
  } else {
    static_assert(sizeof(U) == 0, "type has no JSON form");
  }
}

}  // namespace library::jsonconv
