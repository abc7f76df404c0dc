// Formatting of the system's quoted formats.
//
// Sprintf understands the printf verbs the system's texts use, with the meaning they have there:
//   %v   a value in its default text form; %+v adds field names of records
//   %d   an integer in decimal            %s  a text            %q  a quoted, escaped text
//   %x   hexadecimal (bytes of a text, or an integer)           %T  the name of the value's type
//   %p   an address    %f %e %g  floating point    %c  a character    %%  a percent sign
// with the flags "+", "-", "#", "0", " ", a width and a precision.
//
// Default text forms: a text unchanged; numbers in decimal; a flag as true or false; a list in
// square brackets separated by blanks; a map as "map[" key:value pairs in key order "]"; a record
// as its field values in braces separated by blanks ("&{...}" through a reference); a duration as
// "1h2m3.5s"; an absent reference or error as "<nil>"; an error as its text.
//
// A type joins in by providing one of (in order of preference):
//   void FormatTo(library::format::State&) const     full control
//   std::string Error() const                       printed as an error
//   std::string String() const                      printed through its text
// or, for an enumeration, a free function `std::string EnumString(E)` found by lookup.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/record/record.h"

namespace library::format {

struct Spec {
  char verb = 'v';
  bool plus = false;   // '+'
  bool sharp = false;  // '#'
  bool minus = false;  // '-'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  int width = -1;
  int prec = -1;
};

// The output and the settings in force while one argument is printed.
class State {
 public:
  State(std::string& out, Spec spec) : out_(out), spec_(spec) {}
  std::string& out() { return out_; }
  const Spec& spec() const { return spec_; }
  char verb() const { return spec_.verb; }
  bool plus() const { return spec_.plus; }
  int depth() const { return depth_; }
  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  struct Nest {
    explicit Nest(State& s) : s_(s) { ++s_.depth_; }
    ~Nest() { --s_.depth_; }
    State& s_;
  };

 private:
  std::string& out_;
  Spec spec_;
  int depth_ = 0;
};

// Building blocks used by the templates below (format.cpp).
void WriteBool(State& st, bool v);
void WriteSigned(State& st, long long v, std::string_view type);
void WriteUnsigned(State& st, unsigned long long v, std::string_view type);
void WriteFloat(State& st, double v, int bits);
void WriteText(State& st, std::string_view s, std::string_view type);
void WriteBytes(State& st, std::span<const uint8_t> b);
void WriteDuration(State& st, std::chrono::nanoseconds d);
void WritePointer(State& st, const void* p);
void WriteNil(State& st);
void WriteBadVerb(State& st, std::string_view type, std::string_view value);
std::string QuoteText(std::string_view s);   // "%q" of a text
std::string DurationText(std::chrono::nanoseconds d);  // "1h2m3.5s"
std::string Demangle(const char* name);

namespace detail {
template <class T> struct IsSharedPtr : std::false_type {};
template <class T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T> struct IsUniquePtr : std::false_type {};
template <class T, class D> struct IsUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasFormatTo = requires(const T& v, State& s) { v.FormatTo(s); };
template <class T>
concept HasError = requires(const T& v) { { v.Error() } -> std::convertible_to<std::string>; };
template <class T>
concept HasString = requires(const T& v) { { v.String() } -> std::convertible_to<std::string>; };
template <class T>
concept HasEnumString = std::is_enum_v<T> && requires(T v) {
  { EnumString(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept IsMap = requires { typename T::key_type; typename T::mapped_type; } &&
                requires(const T& m) { m.begin(); m.end(); };
template <class T>
concept IsSet = requires { typename T::key_type; } && !IsMap<T> &&
                requires(const T& m) { m.begin(); m.end(); };
template <class T>
concept IsTextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept IsList = !IsTextLike<T> && !IsMap<T> && requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
concept IsBytes = std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<std::byte>>;
template <class K>
bool KeyLess(const K& a, const K& b) { return a < b; }
}  // namespace detail

template <class T>
std::string TypeName();

template <class T>
void FormatValue(State& st, const T& v);

namespace detail {
template <class T>
void FormatRecord(State& st, const T& v) {
  st.Write('{');
  bool first = true;
  State::Nest nest(st);
  record::ForEachField(v, [&](const auto& field, const auto& value) {
    if (!first) st.Write(' ');
    first = false;
    if (st.plus()) {
      st.Write(field.name);
      st.Write(':');
    }
    FormatValue(st, value);
  });
  st.Write('}');
}

template <class T>
void FormatPointee(State& st, const T* p) {
  if (p == nullptr) return WriteNil(st);
  using U = std::remove_cv_t<T>;
  if constexpr (HasFormatTo<U> || HasError<U> || HasString<U>) {
    FormatValue(st, *p);
  } else if constexpr (record::IsRecord<U>) {
    if (st.verb() == 'p' || st.depth() > 0) return WritePointer(st, p);
    st.Write('&');
    FormatRecord(st, *p);
  } else if constexpr (IsList<U> || IsMap<U>) {
    if (st.verb() == 'p' || st.depth() > 0) return WritePointer(st, p);
    st.Write('&');
    FormatValue(st, *p);
  } else {
    WritePointer(st, p);
  }
}
}  // namespace detail

template <class T>
void FormatValue(State& st, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    WriteNil(st);
  } else if constexpr (detail::HasFormatTo<U>) {
    v.FormatTo(st);
  } else if constexpr (detail::HasError<U>) {
    WriteText(st, v.Error(), TypeName<U>());
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    detail::FormatPointee(st, v.get());
  } else if constexpr (detail::IsOptional<U>::value) {
    if (!v.has_value()) return WriteNil(st);
    detail::FormatPointee(st, &*v);
  } else if constexpr (std::is_pointer_v<U> && !detail::IsTextLike<U>) {
    if constexpr (std::is_function_v<std::remove_pointer_t<U>>) {
      WritePointer(st, reinterpret_cast<const void*>(v));
    } else {
      detail::FormatPointee(st, v);
    }
  } else if constexpr (detail::HasString<U>) {
    WriteText(st, v.String(), TypeName<U>());
  } else if constexpr (detail::HasEnumString<U>) {
    if (st.verb() == 'd') return WriteSigned(st, static_cast<long long>(v), TypeName<U>());
    WriteText(st, EnumString(v), TypeName<U>());
  } else if constexpr (std::is_enum_v<U>) {
    FormatValue(st, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    WriteBool(st, v);
  } else if constexpr (std::is_same_v<U, char>) {
    if (st.verb() == 'v' || st.verb() == 's' || st.verb() == 'c') {
      st.Write(v);
    } else {
      WriteSigned(st, static_cast<unsigned char>(v), "uint8");
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    WriteSigned(st, v, TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    WriteUnsigned(st, v, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    WriteFloat(st, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (detail::IsDuration<U>::value) {
    WriteDuration(st, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsTextLike<U>) {
    WriteText(st, std::string_view(v), "string");
  } else if constexpr (detail::IsBytes<U>) {
    if (st.verb() == 's' || st.verb() == 'q' || st.verb() == 'x' || st.verb() == 'X') {
      WriteBytes(st, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
    } else {
      st.Write('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) st.Write(' ');
        WriteUnsigned(st, static_cast<uint8_t>(v[i]), "uint8");
      }
      st.Write(']');
    }
  } else if constexpr (record::IsRecord<U>) {
    detail::FormatRecord(st, v);
  } else if constexpr (detail::IsMap<U>) {
    using K = typename U::key_type;
    std::vector<std::pair<const K*, const typename U::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) items.emplace_back(&k, &val);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return detail::KeyLess(*a.first, *b.first); });
    st.Write("map[");
    State::Nest nest(st);
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) st.Write(' ');
      first = false;
      FormatValue(st, *k);
      st.Write(':');
      FormatValue(st, *val);
    }
    st.Write(']');
  } else if constexpr (detail::IsList<U> || detail::IsSet<U>) {
    st.Write('[');
    State::Nest nest(st);
    bool first = true;
    for (const auto& e : v) {
      if (!first) st.Write(' ');
      first = false;
      FormatValue(st, e);
    }
    st.Write(']');
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted");
  }
}

namespace detail {
template <class T>
std::string BasicTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) return "uint8";
  else if constexpr (std::is_same_v<T, signed char>) return "int8";
  else if constexpr (std::is_same_v<T, short>) return "int16";
  else if constexpr (std::is_same_v<T, int>) return "int32";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) return "int";
  else if constexpr (std::is_same_v<T, unsigned short>) return "uint16";
  else if constexpr (std::is_same_v<T, unsigned int>) return "uint32";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else return "";
}
}  // namespace detail

template <class T>
std::string TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires { U::kTypeName; }) {
    return std::string(U::kTypeName);
  } else if constexpr (record::IsRecord<U>) {
    return std::string(U::kRecordName);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (detail::IsSharedPtr<U>::value || detail::IsUniquePtr<U>::value) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (detail::IsOptional<U>::value) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (detail::IsDuration<U>::value) {
    return "time.Duration";
  } else if constexpr (detail::IsTextLike<U>) {
    return "string";
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeName<std::remove_pointer_t<U>>();
  } else if constexpr (std::is_arithmetic_v<U>) {
    return detail::BasicTypeName<U>();
  } else if constexpr (detail::IsMap<U>) {
    return "map[" + TypeName<typename U::key_type>() + "]" + TypeName<typename U::mapped_type>();
  } else if constexpr (detail::IsList<U>) {
    return "[]" + TypeName<std::remove_cvref_t<decltype(*std::begin(std::declval<const U&>()))>>();
  } else {
    return Demangle(typeid(U).name());
  }
}

// One argument of Sprintf, erased to a pointer and its printer.
struct Arg {
  const void* ptr;
  void (*print)(State&, const void*);
  std::string (*type)();
  bool is_text;
};

template <class T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U>) {
    // A character array (string literal) is printed as a text.
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>);
    return Arg{static_cast<const void*>(v),
               [](State& st, const void* p) { FormatValue(st, static_cast<const char*>(p)); },
               &TypeName<std::string>, true};
  } else {
    return Arg{static_cast<const void*>(&v),
               [](State& st, const void* p) { FormatValue(st, *static_cast<const U*>(p)); },
               &TypeName<U>, detail::IsTextLike<U>};
  }
}

std::string Vsprintf(std::string_view format, std::span<const Arg> args);
std::string Vsprint(std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Vsprintf(format, {});
  } else {
    const std::array<Arg, sizeof...(A)> erased{MakeArg(args)...};
    return Vsprintf(format, erased);
  }
}

// The operands in their default forms, with a blank between two operands when neither is a
// text.
template <class... A>
std::string Sprint(const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const std::array<Arg, sizeof...(A)> erased{MakeArg(args)...};
    return Vsprint(erased);
  }
}

// "%v" of one value.
template <class T>
std::string ToString(const T& v) {
  std::string out;
  State st(out, Spec{});
  FormatValue(st, v);
  return out;
}

// "%+v" of one value.
template <class T>
std::string ToStringPlus(const T& v) {
  std::string out;
  Spec spec;
  spec.plus = true;
  State st(out, spec);
  FormatValue(st, v);
  return out;
}

}  // namespace library::format
