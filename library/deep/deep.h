// Deep comparison of two values of one record type, field by field, down through nested
// records, lists, maps and references. ESEqual answers the differences found and the set of
// changed top-level field names; a field of an embedded record counts under its own name.
//
// The comparison runs in store mode: inside nested values it stops once a difference is known,
// since the set needs only one difference per top-level field. Fields are visited through the
// records' field tables, in declaration order.
//
// A std::vector has no null state, so a null list and an empty one cannot be told apart here;
// a reference that may be absent (shared_ptr, unique_ptr, raw pointer, optional) can.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/format/format.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace library::deep {

// The kind of value at which a difference was found; None for differences of type, of
// presence and of error text.
enum class ValueKind { None, Bool, Int, Uint, Float, Map, Ptr, Slice, String, Struct };

struct Diff {
  std::string Name;  // the path, each step followed by "."; "primitive" at the top
  ValueKind Kind = ValueKind::None;
  std::string Desc;  // the path, ": ", the first value, " != ", the second
  std::string AValue;
  std::string BValue;
};

// One step of the path; Anonymous when it enters an embedded record.
struct FieldName {
  std::string Name;
  bool Anonymous = false;
};

// Settings fixed for the program.
inline constexpr int FloatPrecision = 10;
inline constexpr std::size_t MaxDiff = 100000;
inline constexpr int MaxDepth = 0;  // no depth limit
inline constexpr bool CompareUnexportedFields = false;
inline constexpr bool LogErrors = false;

inline constexpr std::string_view kNilPointer =
    "<nil pointer> (model.PreviousValue might not have been initialized)";
inline constexpr std::string_view kNoKey = "<does not have key>";
inline constexpr std::string_view kNilMap = "<nil map>";
inline constexpr std::string_view kNilSlice = "<nil slice>";
inline constexpr std::string_view kNoValue = "<no value>";

struct ESEqualResult {
  std::vector<Diff> diffs;
  std::set<std::string> changed;  // the changed top-level field names
};

namespace detail {

template <class T>
struct IsAtomic : std::false_type {};
template <class T>
struct IsAtomic<std::atomic<T>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};

using record::IsArray;
using record::IsDuration;
using record::IsList;
using record::IsMap;
using record::IsOptional;
using record::IsRange;
using record::IsSet;
template <class T>
concept IsReference = record::IsSharedPtr<T> || record::IsUniquePtr<T> || IsOptional<T> ||
    (std::is_pointer_v<T> && !std::is_convertible_v<T, std::string_view>);
template <class T>
concept IsText = record::IsText<T> && !std::is_pointer_v<T> && !std::is_array_v<T>;
template <class T>
concept HasErrorText = requires(const T& v) {
  { v.Error() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasEqual = requires(const T& a, const T& b) {
  { a.Equal(b) } -> std::convertible_to<bool>;
};

template <class T>
std::string Render(const T& v);

template <class P>
std::string RenderPointee(const P& p) {
  if (!p) return "<nil>";
  return Render(*p);
}

// A readable form of a value, records with their field names.
template <class T>
std::string Render(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsReference<U>) {
    return RenderPointee(v);
  } else if constexpr (IsAtomic<U>::value) {
    return Render(v.load());
  } else if constexpr (IsTimePoint<U>::value) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
  } else if constexpr (IsText<U> || std::is_arithmetic_v<U> || std::is_enum_v<U> || IsDuration<U> ||
                       record::IsRecord<U> || HasErrorText<U> || requires {
                         { v.String() } -> std::convertible_to<std::string>;
                       }) {
    return format::ToStringPlus(v);
  } else if constexpr (IsMap<U>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      out += Render(k) + ":" + Render(e);
    }
    return out + "]";
  } else if constexpr (IsRange<U>) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += Render(e);
    }
    return out + "]";
  } else {
    return format::TypeName<U>();
  }
}

template <class T>
std::string TypeText() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    return "*" + TypeText<std::remove_pointer_t<U>>();
  } else if constexpr (IsOptional<U>) {
    return "*" + TypeText<typename U::value_type>();
  } else {
    return format::TypeName<U>();
  }
}

// The comparer of one call.
class cmp {
 public:
  bool esmode = true;
  std::vector<Diff> diffs;
  std::set<std::string> esDiffs;
  std::vector<FieldName> nameBuffs;
  std::string floatFormat;

  void saveDiff(ValueKind kind, std::string a, std::string b) {
    std::string name;
    for (const auto& step : nameBuffs) name += step.Name + ".";
    if (name.empty()) name = "primitive";
    for (const auto& step : nameBuffs) {
      if (!step.Anonymous) {
        esDiffs.insert(step.Name);
        break;
      }
    }
    std::string desc = name + ": " + a + " != " + b;
    diffs.push_back(Diff{std::move(name), kind, std::move(desc), std::move(a), std::move(b)});
  }

  bool Full() const { return diffs.size() >= MaxDiff; }

  // Whether a loop over an aggregate at this depth goes on after an element that reported r.
  bool GoOn(bool r, int depth, bool anonymous) const {
    if (Full()) return false;
    return !r || depth < 2 || anonymous || !esmode;
  }

  // One element of an aggregate under a path step.
  template <class A, class B>
  bool Step(std::string name, bool anon, const A& a, const B& b, int depth) {
    nameBuffs.push_back(FieldName{std::move(name), anon});
    const bool r = equals(a, b, depth, anon);
    nameBuffs.pop_back();
    return r;
  }

  template <class A, class B>
  bool equals(const A& a, const B& b, int depth, bool anonymous);

 private:
  template <class T>
  bool Value(const T& a, const T& b, int depth, bool anonymous);
  template <class T>
  bool Record(const T& a, const T& b, int depth, bool anonymous);
  template <class T>
  bool Map(const T& a, const T& b, int depth, bool anonymous);
  template <class T>
  bool List(const T& a, const T& b, int depth, bool anonymous, const char* step);
};

template <class A, class B>
bool cmp::equals(const A& a, const B& b, int depth, bool anonymous) {
  if (MaxDepth > 0 && depth > MaxDepth) return false;
  using UA = std::remove_cvref_t<A>;
  using UB = std::remove_cvref_t<B>;
  if constexpr (!std::is_same_v<UA, UB>) {
    saveDiff(ValueKind::None, TypeText<UA>(), TypeText<UB>());
    return true;
  } else {
    return Value(a, b, depth, anonymous);
  }
}

template <class T>
bool cmp::Value(const T& a, const T& b, int depth, bool anonymous) {
  if constexpr (IsReference<T>) {
    using Target = std::remove_cvref_t<decltype(*a)>;
    const bool na = !a, nb = !b;
    if constexpr (HasErrorText<Target>) {
      if (!na && !nb) {
        std::string ta = a->Error(), tb = b->Error();
        if (ta != tb) {
          saveDiff(ValueKind::None, std::move(ta), std::move(tb));
          return true;
        }
      }
    }
    // A reference that leads to nothing is a missing value one level down.
    if (na && nb) return false;
    if (na || nb) {
      if (MaxDepth > 0 && depth + 1 > MaxDepth) return false;
      if (na) saveDiff(ValueKind::None, std::string(kNilPointer), TypeText<Target>());
      if (nb) saveDiff(ValueKind::None, TypeText<Target>(), std::string(kNilPointer));
      return true;
    }
    if (&*a == &*b) return false;
    return equals(*a, *b, depth + 1, false);
  } else if constexpr (IsAtomic<T>::value) {
    const auto x = a.load(), y = b.load();
    return Value(x, y, depth, anonymous);
  } else {
    if constexpr (HasErrorText<T>) {
      std::string ta = a.Error(), tb = b.Error();
      if (ta != tb) {
        saveDiff(ValueKind::None, std::move(ta), std::move(tb));
        return true;
      }
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (a == b) return false;
      saveDiff(ValueKind::Bool, a ? "true" : "false", b ? "true" : "false");
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      using I = std::underlying_type_t<T>;
      return Value(static_cast<I>(a), static_cast<I>(b), depth, anonymous);
    } else if constexpr (std::is_integral_v<T>) {
      if (a == b) return false;
      if constexpr (std::is_signed_v<T>) {
        saveDiff(ValueKind::Int, std::to_string(static_cast<int64_t>(a)),
                 std::to_string(static_cast<int64_t>(b)));
      } else {
        saveDiff(ValueKind::Uint, std::to_string(static_cast<uint64_t>(a)),
                 std::to_string(static_cast<uint64_t>(b)));
      }
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      const std::string fa = format::Sprintf(floatFormat, static_cast<double>(a));
      const std::string fb = format::Sprintf(floatFormat, static_cast<double>(b));
      if (fa == fb) return false;
      saveDiff(ValueKind::Float, Render(a), Render(b));
      return true;
    } else if constexpr (IsDuration<T>) {
      return Value(static_cast<int64_t>(a.count()), static_cast<int64_t>(b.count()), depth,
                   anonymous);
    } else if constexpr (IsTimePoint<T>::value) {
      if (a == b) return false;
      saveDiff(ValueKind::Struct, Render(a), Render(b));
      return true;
    } else if constexpr (IsText<T>) {
      const std::string_view sa = a, sb = b;
      if (sa == sb) return false;
      saveDiff(ValueKind::String, std::string(sa), std::string(sb));
      return true;
    } else if constexpr (IsArray<T>) {
      return List(a, b, depth, anonymous, "array[");
    } else if constexpr (IsList<T>) {
      if (&a == &b) return false;
      return List(a, b, depth, anonymous, "slice[");
    } else if constexpr (IsMap<T> || IsSet<T>) {
      if (&a == &b) return false;
      return Map(a, b, depth, anonymous);
    } else if constexpr (record::IsRecord<T>) {
      if constexpr (HasEqual<T>) {
        if (a.Equal(b)) return false;
        saveDiff(ValueKind::Struct, Render(a), Render(b));
        return true;
      } else {
        return Record(a, b, depth, anonymous);
      }
    } else if constexpr (HasEqual<T>) {
      if (a.Equal(b)) return false;
      saveDiff(ValueKind::Struct, Render(a), Render(b));
      return true;
    } else {
      // Kinds that are not compared (functions, locks, channels).
      return false;
    }
  }
}

template <class T>
bool cmp::Record(const T& a, const T& b, int depth, bool anonymous) {
  bool last = false;
  record::ForEachField(a, [&](const auto& field, const auto& av) {
    const std::string_view name = field.name;
    if (!CompareUnexportedFields && !name.empty() && name[0] >= 'a' && name[0] <= 'z') {
      return true;
    }
    const bool anon = field.Has(record::kEmbedded);
    last = Step(std::string(name), anon, av, field.Get(b), depth + 1);
    return GoOn(last, depth, anonymous);
  });
  return last;
}

template <class T>
bool cmp::List(const T& a, const T& b, int depth, bool anonymous, const char* step) {
  bool last = false;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = step + std::to_string(i) + "]";
    if (i < a.size() && i < b.size()) {
      last = Step(std::move(name), false, a[i], b[i], depth + 1);
    } else {
      nameBuffs.push_back(FieldName{std::move(name), false});
      if (i < a.size()) {
        saveDiff(ValueKind::Slice, Render(a[i]), std::string(kNoValue));
      } else {
        saveDiff(ValueKind::Slice, std::string(kNoValue), Render(b[i]));
      }
      nameBuffs.pop_back();
      last = true;
    }
    if (!GoOn(last, depth, anonymous)) break;
  }
  return last;
}

template <class T>
bool cmp::Map(const T& a, const T& b, int depth, bool anonymous) {
  auto entry = [](const auto& it) -> const auto& {
    if constexpr (IsMap<T>) {
      return it->second;
    } else {
      return *it;
    }
  };
  auto key_text = [](const auto& key) {
    if constexpr (IsText<std::remove_cvref_t<decltype(key)>>) {
      return std::string(std::string_view(key));
    } else {
      return Render(key);
    }
  };
  bool last = false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    const auto& key = [&]() -> const auto& {
      if constexpr (IsMap<T>) {
        return it->first;
      } else {
        return *it;
      }
    }
    ();
    std::string name = "map[" + key_text(key) + "]";
    auto other = b.find(key);
    if (other != b.end()) {
      last = Step(std::move(name), false, entry(it), entry(other), depth + 1);
    } else {
      nameBuffs.push_back(FieldName{std::move(name), false});
      saveDiff(ValueKind::Map, Render(entry(it)), std::string(kNoKey));
      nameBuffs.pop_back();
      last = true;
    }
    if (!GoOn(last, depth, anonymous)) return last;
  }
  for (auto it = b.begin(); it != b.end(); ++it) {
    const auto& key = [&]() -> const auto& {
      if constexpr (IsMap<T>) {
        return it->first;
      } else {
        return *it;
      }
    }
    ();
    if (a.find(key) != a.end()) continue;
    nameBuffs.push_back(FieldName{"map[" + key_text(key) + "]", false});
    saveDiff(ValueKind::Map, std::string(kNoKey), Render(entry(it)));
    nameBuffs.pop_back();
    last = true;
    if (!GoOn(last, depth, anonymous)) return last;
  }
  return last;
}

}  // namespace detail

// Compares a and b; nullptr stands for an empty reference without a type.
template <class A, class B>
ESEqualResult ESEqual(const A& a, const B& b) {
  detail::cmp c;
  c.esmode = true;
  c.floatFormat = format::Sprintf("%%.%df", FloatPrecision);
  constexpr bool na = std::is_same_v<std::remove_cvref_t<A>, std::nullptr_t>;
  constexpr bool nb = std::is_same_v<std::remove_cvref_t<B>, std::nullptr_t>;
  if constexpr (na && nb) {
    return {};
  } else if constexpr (na) {
    c.saveDiff(ValueKind::Ptr, std::string(kNilPointer), detail::Render(b));
  } else if constexpr (nb) {
    c.saveDiff(ValueKind::Ptr, detail::Render(a), std::string(kNilPointer));
  } else {
    c.equals(a, b, 0, false);
  }
  return {std::move(c.diffs), std::move(c.esDiffs)};
}

}  // namespace library::deep
