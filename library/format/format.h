// Formatting of the system's quoted formats.
//
// Sprintf understands the printf verbs of Go's fmt package, with the meaning they have there:
//   %v   a value in its default text form; %+v adds field names of records
//   %d %b %o %O %x %X %c %q %U   integers      %e %E %f %F %g %G %x %X %b   floating point
//   %s %q %x %X   texts and bytes               %t  a flag     %p  an address
//   %T   the name of the value's type           %%  a percent sign
// with the flags "+", "-", "#", "0", " ", a width and a precision (either may be "*", taken from
// an integer argument). Width and precision count characters (an invalid UTF-8 byte is one),
// and apply to each element of a list, a map or a record. %q escapes what Go's strconv does not
// count as printable; %+q quotes in ASCII; %#q uses back quotes where it can. NaN and the
// infinities print as "NaN", "+Inf" and "-Inf". Mistakes print as Go prints them: "%!d(string=x)",
// "%!v(MISSING)", "%!(EXTRA int=1)", "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)".
//
// Not supported: explicit argument indexes ("%[2]d"), the Go-syntax form "%#v" (printed as %v),
// and complex numbers. A type's name (%T, and in "%!verb(type=value)") is its C++ mapping of
// the Go name (int, uint64, []string, map[string]int, *Record) without a package; a type may
// give its own in a kTypeName member.
//
// Default text forms: a text unchanged; numbers in decimal; a flag as true or false; a list in
// square brackets separated by blanks; a map as "map[" key:value pairs in key order "]"; a record
// as its field values in braces separated by blanks ("&{...}" through a reference); a duration as
// "1h2m3.5s"; an absent reference as "<nil>"; an error as its text. An absent error, like
// nullptr, is Go's nil ("%s" of it is "%!s(<nil>)"); an absent reference of another kind is a
// nil pointer of its type ("%d" of it is "0").
//
// A type joins in by providing one of (in order of preference):
//   void FormatTo(library::format::State&) const     full control
//   std::string Error() const                       printed as an error
//   std::string String() const                      printed through its text
// or, for an enumeration, a free function `std::string EnumString(E)` found by lookup (its text
// under %v %s %q %x %X, its number under the other verbs).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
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

#include "library/record/containers.h"
#include "library/record/record.h"

namespace library::format {

struct Spec {
  char32_t verb = 'v';
  bool plus = false;     // '+' (under %v it is plus_v instead)
  bool sharp = false;    // '#' (under %v it is sharp_v instead)
  bool minus = false;    // '-'
  bool zero = false;     // '0'
  bool space = false;    // ' '
  bool plus_v = false;   // "%+v": records print their field names
  bool sharp_v = false;  // "%#v"
  int width = -1;        // -1: none
  int prec = -1;         // -1: none
};

// The output and the settings in force while one argument is printed.
class State {
 public:
  State(std::string& out, Spec spec) : out_(out), spec_(spec) {}
  std::string& out() { return out_; }
  const Spec& spec() const { return spec_; }
  Spec& spec() { return spec_; }
  char32_t verb() const { return spec_.verb; }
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

// Building blocks used by the templates below (format.cpp). Each pads what it prints to the
// width in force.
using TypeFn = std::string (*)();
void WriteBool(State& st, bool v);
void WriteSigned(State& st, long long v, std::string_view type);
void WriteUnsigned(State& st, unsigned long long v, std::string_view type);
void WriteFloat(State& st, double v, int bits);
void WriteText(State& st, std::string_view s, std::string_view type);
void WriteBytes(State& st, std::span<const uint8_t> b, std::string_view type);
void WriteChar(State& st, char c);  // a C++ char: the character under %v %s %c, else a uint8
void WriteDuration(State& st, std::chrono::nanoseconds d);
// An address (p may be null) of a value of the pointer type that type() names.
void WritePointer(State& st, const void* p, TypeFn type);
// Go's nil (an absent error, nullptr).
void WriteNil(State& st);
// An absent reference to a type that prints through its text.
void WriteNilMethod(State& st, TypeFn type);
// "%!verb(type=value)", the value printed by print under %v.
void WriteBadVerb(State& st, std::string_view type, void (*print)(State&, const void*),
                  const void* arg);
std::string QuoteText(std::string_view s);             // "%q" of a text
std::string DurationText(std::chrono::nanoseconds d);  // "1h2m3.5s"
std::string Demangle(const char* name);

// The verbs under which a value with a text form prints that text.
inline bool IsMethodVerb(char32_t v) {
  return v == 'v' || v == 's' || v == 'x' || v == 'X' || v == 'q';
}

namespace detail {
using record::IsDuration;
using record::IsOptional;
using record::IsSharedPtr;
using record::IsUniquePtr;

template <class T>
concept HasFormatTo = requires(const T& v, State& s) {
  v.FormatTo(s);
};
template <class T>
concept HasError = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasEnumString = std::is_enum_v<T> && requires(T v) {
  { EnumString(v) } -> std::convertible_to<std::string>;
};
using record::IsBytes;
using record::IsMap;
template <class T>
concept IsTextLike = record::IsText<T>;
// Lists, arrays, sets and the other ranges print as their elements in brackets.
template <class T>
concept IsList = record::IsRange<T>;
template <class K>
bool KeyLess(const K& a, const K& b) {
  return a < b;
}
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
    if (st.spec().plus_v) {
      st.Write(field.name);
      st.Write(':');
    }
    FormatValue(st, value);
  });
  st.Write('}');
}

template <class T>
void PrintAsValue(State& st, const void* p) {
  FormatValue(st, *static_cast<const T*>(p));
}

template <class T>
void FormatPointee(State& st, const T* p) {
  using U = std::remove_cv_t<T>;
  constexpr TypeFn type = &TypeName<const U*>;
  if constexpr (HasError<U>) {
    // An error reference stands for Go's error value: absent, it is nil.
    if (p == nullptr) return WriteNil(st);
    if (st.verb() == 'p') return WritePointer(st, p, type);
    FormatValue(st, *p);
  } else if constexpr (HasFormatTo<U> || HasString<U>) {
    if (st.verb() == 'p') return WritePointer(st, p, type);
    if (p == nullptr) return WriteNilMethod(st, type);
    FormatValue(st, *p);
  } else if constexpr (record::IsRecord<U> || IsList<U> || IsMap<U>) {
    if (p == nullptr || st.verb() == 'p' || st.depth() > 0) return WritePointer(st, p, type);
    st.Write('&');
    FormatValue(st, *p);
  } else {
    WritePointer(st, p, type);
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
  } else if constexpr (detail::IsSharedPtr<U> || detail::IsUniquePtr<U>) {
    detail::FormatPointee(st, v.get());
  } else if constexpr (detail::IsOptional<U>) {
    detail::FormatPointee(st, v.has_value() ? &*v : nullptr);
  } else if constexpr (std::is_pointer_v<U> && !detail::IsTextLike<U>) {
    if constexpr (std::is_function_v<std::remove_pointer_t<U>>) {
      WritePointer(st, reinterpret_cast<const void*>(v), &TypeName<U>);
    } else {
      detail::FormatPointee(st, v);
    }
  } else if constexpr (detail::HasString<U>) {
    WriteText(st, v.String(), TypeName<U>());
  } else if constexpr (detail::HasEnumString<U>) {
    if (!IsMethodVerb(st.verb())) return WriteSigned(st, static_cast<long long>(v), TypeName<U>());
    WriteText(st, EnumString(v), TypeName<U>());
  } else if constexpr (std::is_enum_v<U>) {
    FormatValue(st, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    WriteBool(st, v);
  } else if constexpr (std::is_same_v<U, char>) {
    WriteChar(st, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    WriteSigned(st, v, TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    WriteUnsigned(st, v, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    WriteFloat(st, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64);
  } else if constexpr (detail::IsDuration<U>) {
    WriteDuration(st, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsTextLike<U>) {
    WriteText(st, std::string_view(v), "string");
  } else if constexpr (detail::IsBytes<U>) {
    if (st.verb() == 'p') return WritePointer(st, v.data(), &TypeName<U>);
    WriteBytes(st, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()),
               "[]uint8");
  } else if constexpr (record::IsRecord<U>) {
    if (st.verb() == 'p') return WriteBadVerb(st, TypeName<U>(), &detail::PrintAsValue<U>, &v);
    detail::FormatRecord(st, v);
  } else if constexpr (detail::IsMap<U>) {
    if (st.verb() == 'p') return WritePointer(st, &v, &TypeName<U>);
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
  } else if constexpr (detail::IsList<U>) {
    if (st.verb() == 'p') return WritePointer(st, &v, &TypeName<U>);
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
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>)
    return "uint8";
  else if constexpr (std::is_same_v<T, signed char>)
    return "int8";
  else if constexpr (std::is_same_v<T, short>)
    return "int16";
  else if constexpr (std::is_same_v<T, int>)
    return "int32";
  else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>)
    return "int";
  else if constexpr (std::is_same_v<T, unsigned short>)
    return "uint16";
  else if constexpr (std::is_same_v<T, unsigned int>)
    return "uint32";
  else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
    return "uint64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else
    return "";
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
  } else if constexpr (detail::IsSharedPtr<U> || detail::IsUniquePtr<U>) {
    return "*" + TypeName<typename U::element_type>();
  } else if constexpr (detail::IsOptional<U>) {
    return "*" + TypeName<typename U::value_type>();
  } else if constexpr (detail::IsDuration<U>) {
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
  // Its value when it is an integer (a "*" width or precision); null for other types.
  bool (*to_int)(const void*, long long*) = nullptr;
  // Whether it is Go's nil (nullptr, an absent error); null when it never is.
  bool (*is_nil)(const void*) = nullptr;
};

namespace detail {
template <class U>
bool ArgToInt(const void* p, long long* out) {
  const U& v = *static_cast<const U*>(p);
  if constexpr (std::is_enum_v<U>) {
    return ArgToInt<std::underlying_type_t<U>>(
        &reinterpret_cast<const std::underlying_type_t<U>&>(v), out);
  } else if constexpr (std::is_unsigned_v<U>) {
    if (static_cast<unsigned long long>(v) > static_cast<unsigned long long>(LLONG_MAX))
      return false;
    *out = static_cast<long long>(v);
    return true;
  } else {
    *out = static_cast<long long>(v);
    return true;
  }
}
template <class U>
bool ArgIsNil(const void* p) {
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return true;
  } else {
    return *static_cast<const U*>(p) == nullptr;
  }
}
}  // namespace detail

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
    Arg a{static_cast<const void*>(&v),
          [](State& st, const void* p) { FormatValue(st, *static_cast<const U*>(p)); },
          &TypeName<U>, detail::IsTextLike<U>};
    if constexpr ((std::is_integral_v<U> && !std::is_same_v<U, bool>) ||
                  (std::is_enum_v<U> && !detail::HasEnumString<U>)) {
      a.to_int = &detail::ArgToInt<U>;
    }
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
      a.is_nil = &detail::ArgIsNil<U>;
    } else if constexpr (detail::IsSharedPtr<U> || detail::IsUniquePtr<U>) {
      if constexpr (detail::HasError<typename U::element_type>) a.is_nil = &detail::ArgIsNil<U>;
    }
    return a;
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
  spec.plus_v = true;
  State st(out, spec);
  FormatValue(st, v);
  return out;
}

}  // namespace library::format
