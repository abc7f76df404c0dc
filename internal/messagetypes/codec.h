// How C++ types travel in the record encoding.
//
//   C++ type                                      wire type
//   bool                                          bool
//   int8_t .. int64_t, enums (any underlying)     int (narrower targets check the range)
//   uint8_t .. uint64_t                           uint
//   float, double                                 float
//   std::string and types derived from it         string
//   a list of uint8_t (std::vector<uint8_t>)      bytes
//   library::clock::Duration (nanoseconds)        int
//   library::clock::Time (any type with sec,      self-encoded "Time" (its binary layout)
//   nsec, offset, zone)
//   a list of T (std::vector<T>, derived types)   slice of T
//   a map from K to V (std::map,                  map from K to V
//   std::unordered_map, derived named maps)
//   a set of K (std::set, std::unordered_set)     map from K to the empty record
//   a record (RECORD_FIELDS)                      struct, fields in table order
//   std::shared_ptr / std::unique_ptr /           the pointed-to type; an absent value is
//   std::optional<T>                              left out of its record
//
// A record field holding its zero value (0, false, empty text, list or map, zero time, absent
// reference) is left out; nested records are always written, as the reference does. (The
// reference writes an empty map that is not nil; C++ has no nil map, so an empty one is left
// out and arrives as nil.) Records
// may refer to themselves through lists, maps and references. An embedded record (EMBED)
// travels as one field named after its record type. Fields marked kNoEncode are neither
// written nor read.
//
// Decoding matches fields by name, skips the fields the target lacks (of any kind,
// interface values included), leaves the fields the stream lacks as they were, replaces lists
// and references, and adds to maps. A list or map element that is an absent reference cannot
// be written (the reference refuses it too). A stream that nests values deeper than
// kMaxDepth, or whose lists and maps would take more memory than its size allows
// (kDecodeAllowance), is refused.
//
// Lists, maps and sets are the types library/record/containers.h names so. Another type joins
// by specialising Codec<T> with the members of the codecs below.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/messagetypes/wire.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace internal::messagetypes {

template <class T>
struct Codec;

namespace detail {

template <class T>
concept TimeLike = requires(T t) {
  { t.sec } -> std::convertible_to<int64_t>;
  { t.nsec } -> std::convertible_to<int32_t>;
  { t.offset } -> std::convertible_to<int32_t>;
  { t.zone } -> std::convertible_to<std::string>;
}
&&!library::record::IsRecord<T>;

using library::record::IsOptional;
using library::record::IsSharedPtr;
using library::record::IsUniquePtr;

template <class T>
concept Reference = IsOptional<T> || IsSharedPtr<T> || IsUniquePtr<T>;

template <class T>
concept SignedLike = (std::is_integral_v<T> && std::is_signed_v<T>) || std::is_enum_v<T>;
template <class T>
concept UnsignedLike = std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Big-endian helpers of the time layout.
void PutTime(Writer& w, int64_t sec, int32_t nsec, int32_t offset, bool utc);
struct TimeParts {
  int64_t sec = 0;
  int32_t nsec = 0;
  int32_t offset = 0;
  bool utc = false;
};
bool GetTime(DecodeState& d, TimeParts& out);

// Reads the entries of a map of n entries; entry(key_wire, elem_wire) reads one and gives
// false to stop.
template <class F>
void ForEachEntry(DecodeState& d, const WireType* w, F&& entry) {
  uint64_t n = d.Uint();
  const WireType* kw = d.Key(w);
  const WireType* ew = d.Elem(w);
  for (uint64_t i = 0; i < n && !d.Failed(); ++i) {
    if (d.Remaining() == 0) {
      d.Fail("decoding map: length exceeds input size");
      break;
    }
    entry(kw, ew);
  }
}

// The key and element descriptions of a wire map, or false.
inline bool MapParts(DecodeState& d, const WireType* w, const WireType*& key,
                     const WireType*& elem) {
  if (w->kind != WireKind::kMap) return false;
  key = d.Find(w->key);
  elem = d.Find(w->elem);
  return key != nullptr && elem != nullptr;
}

// Local record tables, built once per record type.
template <class T>
const LocalRecord& LocalRecordOf();

}  // namespace detail

// Every codec gives:
//   static std::string Name();                          type name in descriptions
//   static TypeId WireId(TypeSender&);                  describes the type (once) and gives its id
//   static bool IsZero(const T&);                       left out of a record
//   static void Put(Writer&, const T&);                 the value
//   static bool Accepts(DecodeState&, const WireType*); the wire type can be read into T
//   static void Get(DecodeState&, const WireType*, T&); reads the value

template <>
struct Codec<bool> {
  static std::string Name() { return "bool"; }
  static TypeId WireId(TypeSender&) { return kBoolId; }
  static bool IsZero(bool v) { return !v; }
  static void Put(Writer& w, bool v) { w.Uint(v ? 1 : 0); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kBoolId; }
  static void Get(DecodeState& d, const WireType*, bool& v) {
    uint64_t u = d.Uint();
    if (u > 1) d.Fail("invalid bool value " + std::to_string(u));
    v = u != 0;
  }
};

template <detail::SignedLike T>
struct Codec<T> {
  using Rep = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
  static std::string Name() { return "int"; }
  static TypeId WireId(TypeSender&) { return kIntId; }
  static bool IsZero(T v) { return static_cast<Rep>(v) == 0; }
  static void Put(Writer& w, T v) { w.Int(static_cast<int64_t>(static_cast<Rep>(v))); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kIntId; }
  static void Get(DecodeState& d, const WireType*, T& v) {
    int64_t i = d.Int();
    if constexpr (std::is_signed_v<Rep>) {
      if (i < std::numeric_limits<Rep>::min() || i > std::numeric_limits<Rep>::max()) {
        d.Fail("value " + std::to_string(i) + " out of range");
        return;
      }
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > std::numeric_limits<Rep>::max()) {
        d.Fail("value " + std::to_string(i) + " out of range");
        return;
      }
    }
    v = static_cast<T>(static_cast<Rep>(i));
  }
};

template <detail::UnsignedLike T>
struct Codec<T> {
  static std::string Name() { return "uint"; }
  static TypeId WireId(TypeSender&) { return kUintId; }
  static bool IsZero(T v) { return v == 0; }
  static void Put(Writer& w, T v) { w.Uint(v); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kUintId; }
  static void Get(DecodeState& d, const WireType*, T& v) {
    uint64_t u = d.Uint();
    if (u > std::numeric_limits<T>::max()) {
      d.Fail("value " + std::to_string(u) + " out of range");
      return;
    }
    v = static_cast<T>(u);
  }
};

template <std::floating_point T>
struct Codec<T> {
  static std::string Name() { return "float64"; }
  static TypeId WireId(TypeSender&) { return kFloatId; }
  static bool IsZero(T v) { return v == 0; }
  static void Put(Writer& w, T v) { w.Float(static_cast<double>(v)); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kFloatId; }
  static void Get(DecodeState& d, const WireType*, T& v) {
    double f = d.Float();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (f == f && (f > std::numeric_limits<T>::max() || f < -std::numeric_limits<T>::max()) &&
          f != std::numeric_limits<double>::infinity() &&
          f != -std::numeric_limits<double>::infinity()) {
        d.Fail("value out of range");
        return;
      }
    }
    v = static_cast<T>(f);
  }
};

template <class T>
requires std::derived_from<T, std::string>
struct Codec<T> {
  static std::string Name() { return "string"; }
  static TypeId WireId(TypeSender&) { return kStringId; }
  static bool IsZero(const T& v) { return v.empty(); }
  [[gnu::always_inline]] static void Put(Writer& w, const T& v) { w.Bytes(v); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kStringId; }
  static void Get(DecodeState& d, const WireType*, T& v) {
    std::string_view s = d.Bytes();
    std::string& str = v;
    // Copied over the old text in place (assign would take the general replace path, which
    // checks for overlap first); a text that does not fit is emptied first, so that the room made
    // for the new one copies nothing of it. (The count handed to the operation is the room made,
    // which this library may have grown past the count asked for: the text's own is used.)
    if (s.size() > str.capacity()) str.clear();
    str.resize_and_overwrite(s.size(), [s](char* p, size_t) {
      const size_t n = s.size();
      if (n <= kShortCopy) {
        CopyShort(p, s.data(), n);
      } else {
        std::memcpy(p, s.data(), n);
      }
      return n;
    });
  }
};

template <class Rep, class Period>
struct Codec<std::chrono::duration<Rep, Period>> {
  static_assert(std::is_same_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>,
                "durations travel as nanoseconds");
  using D = std::chrono::nanoseconds;
  static std::string Name() { return "Duration"; }
  static TypeId WireId(TypeSender&) { return kIntId; }
  static bool IsZero(const D& v) { return v.count() == 0; }
  static void Put(Writer& w, const D& v) { w.Int(v.count()); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->id == kIntId; }
  static void Get(DecodeState& d, const WireType*, D& v) { v = D(d.Int()); }
};

// A time value: seconds since 0001-01-01 UTC, nanoseconds, zone offset in seconds and zone
// name. It travels in the reference's binary time layout: the zone offset goes with it (UTC
// apart: offset 0 with no zone name is UTC, and any other zone of offset 0 travels as offset 0),
// the zone name does not; a received time is in UTC, in the host's zone when its offset is the
// host's at that instant, or else in an unnamed zone of that offset (named "+0000" at offset
// 0, as it prints, so that it stays apart from UTC).
template <detail::TimeLike T>
struct Codec<T> {
  static std::string Name() { return "Time"; }
  static TypeId WireId(TypeSender& s) {
    if (TypeId id = s.Lookup(TypeKey<T>())) return id;
    TypeId id = s.Assign(TypeKey<T>());
    s.SendSelfEncoding(id, "Time");
    return id;
  }
  static bool IsUTC(const T& v) { return v.offset == 0 && v.zone.empty(); }
  static bool IsZero(const T& v) {
    return v.sec == 0 && v.nsec == 0 && v.offset == 0 && v.zone.empty();
  }
  static void Put(Writer& w, const T& v) { detail::PutTime(w, v.sec, v.nsec, v.offset, IsUTC(v)); }
  static bool Accepts(DecodeState&, const WireType* w) { return w->kind == WireKind::kGobEncoder; }
  static void Get(DecodeState& d, const WireType*, T& v) {
    detail::TimeParts t;
    if (!detail::GetTime(d, t)) return;
    T out{};
    out.sec = t.sec;
    out.nsec = t.nsec;
    if (!t.utc) {
      out.offset = t.offset;
      if constexpr (requires { out.Local(); }) {
        T local = out.Local();
        if (local.offset == t.offset) out.zone = local.zone;
      }
      if (out.offset == 0 && out.zone.empty()) out.zone = "+0000";
    }
    v = std::move(out);
  }
};

template <library::record::IsList T>
struct Codec<T> {
  using E = typename T::value_type;
  static constexpr bool kBytes = library::record::IsBytes<T>;
  static std::string Name() { return kBytes ? "[]uint8" : "[]" + Codec<E>::Name(); }
  static TypeId WireId(TypeSender& s) {
    if constexpr (kBytes) {
      return kBytesId;
    } else {
      if (TypeId id = s.Lookup(TypeKey<T>())) return id;
      TypeId id = s.Assign(TypeKey<T>());
      TypeId elem = Codec<E>::WireId(s);
      s.SendSlice(id, Name(), elem);
      return id;
    }
  }
  static bool IsZero(const T& v) { return v.empty(); }
  static void Put(Writer& w, const T& v) {
    if constexpr (kBytes) {
      w.Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else {
      w.Uint(v.size());
      for (const auto& e : v) {
        if constexpr (detail::Reference<E>) {
          if (!e) {
            w.Fail("encodeArray: nil element");
            return;
          }
        }
        Codec<E>::Put(w, e);
      }
    }
  }
  static bool Accepts(DecodeState& d, const WireType* w) {
    if constexpr (kBytes) {
      return w->id == kBytesId;
    } else {
      if (w->kind != WireKind::kSlice) return false;
      const WireType* elem = d.Find(w->elem);
      return elem != nullptr && Codec<E>::Accepts(d, elem);
    }
  }
  static void Get(DecodeState& d, const WireType* w, T& v) {
    if constexpr (kBytes) {
      std::string_view s = d.Bytes();
      v.resize(s.size());
      if (!s.empty()) std::memcpy(v.data(), s.data(), s.size());
    } else {
      uint64_t n = d.Uint();
      const WireType* elem = d.Elem(w);
      if (d.Failed()) return;
      if (n > d.Remaining()) {
        d.Fail("slice too big: " + std::to_string(n) + " elements");
        return;
      }
      if (!d.Charge(n * sizeof(E))) return;
      v.clear();
      if constexpr (requires { v.reserve(n); }) v.reserve(n);
      for (uint64_t i = 0; i < n && !d.Failed(); ++i) {
        if (d.Remaining() == 0) {
          d.Fail("decoding array or slice: length exceeds input size");
          break;
        }
        Codec<E>::Get(d, elem, v.emplace_back());
      }
    }
  }
};

// Bookkeeping memory of one map or set entry, beside its key and value.
inline constexpr uint64_t kEntryOverhead = 48;

template <library::record::IsMap T>
struct Codec<T> {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  static std::string Name() { return "map[" + Codec<K>::Name() + "]" + Codec<V>::Name(); }
  static TypeId WireId(TypeSender& s) {
    if (TypeId id = s.Lookup(TypeKey<T>())) return id;
    TypeId id = s.Assign(TypeKey<T>());
    TypeId key = Codec<K>::WireId(s);
    TypeId elem = Codec<V>::WireId(s);
    s.SendMap(id, Name(), key, elem);
    return id;
  }
  static bool IsZero(const T& v) { return v.empty(); }
  static void Put(Writer& w, const T& v) {
    w.Uint(v.size());
    for (const auto& [k, e] : v) {
      if constexpr (detail::Reference<V>) {
        if (!e) {
          w.Fail("encodeReflectValue: nil element");
          return;
        }
      }
      Codec<K>::Put(w, k);
      Codec<V>::Put(w, e);
    }
  }
  static bool Accepts(DecodeState& d, const WireType* w) {
    const WireType *key, *elem;
    return detail::MapParts(d, w, key, elem) && Codec<K>::Accepts(d, key) &&
           Codec<V>::Accepts(d, elem);
  }
  static void Get(DecodeState& d, const WireType* w, T& v) {
    detail::ForEachEntry(d, w, [&](const WireType* kw, const WireType* ew) {
      if (!d.Charge(sizeof(K) + sizeof(V) + kEntryOverhead)) return;
      if constexpr (requires(T & m) { typename T::key_compare; }) {
        // The key is read first and the entry made in place at the end of the map: the entries
        // written by this codec come in key order, so that it goes in after one key comparison.
        // A key the map holds already has its value replaced by the one read, whole; an entry
        // whose value fails to decode is taken out again.
        const size_t before = v.size();
        typename T::iterator at;
        // (try_emplace at a hint compares the key again once it has found its place)
        if constexpr (std::is_same_v<K, std::string>) {
          // A text key is made in its entry straight from the bytes of the message.
          std::string_view k = d.Bytes();
          if (d.Failed()) return;
          at = v.emplace_hint(v.end(), std::piecewise_construct, std::forward_as_tuple(k),
                              std::tuple<>());
        } else {
          K k{};
          Codec<K>::Get(d, kw, k);
          if (d.Failed()) return;
          at = v.emplace_hint(v.end(), std::piecewise_construct,
                              std::forward_as_tuple(std::move(k)), std::tuple<>());
        }
        if (v.size() == before) {
          V e{};
          Codec<V>::Get(d, ew, e);
          if (!d.Failed()) at->second = std::move(e);
        } else {
          Codec<V>::Get(d, ew, at->second);
          if (d.Failed()) v.erase(at);
        }
      } else {
        K k{};
        V e{};
        Codec<K>::Get(d, kw, k);
        Codec<V>::Get(d, ew, e);
        if (!d.Failed()) v.insert_or_assign(v.end(), std::move(k), std::move(e));
      }
    });
  }
};

template <library::record::IsSet T>
struct Codec<T> {
  using K = typename T::key_type;
  struct Empty {};
  static std::string Name() { return "map[" + Codec<K>::Name() + "]struct {}"; }
  static TypeId WireId(TypeSender& s) {
    if (TypeId id = s.Lookup(TypeKey<T>())) return id;
    TypeId id = s.Assign(TypeKey<T>());
    TypeId key = Codec<K>::WireId(s);
    TypeId elem = s.Lookup(TypeKey<Empty>());
    if (elem == 0) {
      elem = s.Assign(TypeKey<Empty>());
      s.SendStruct(elem, "", {});
    }
    s.SendMap(id, Name(), key, elem);
    return id;
  }
  static bool IsZero(const T& v) { return v.empty(); }
  static void Put(Writer& w, const T& v) {
    w.Uint(v.size());
    for (const auto& k : v) {
      Codec<K>::Put(w, k);
      w.Byte(0);  // the empty record
    }
  }
  static bool Accepts(DecodeState& d, const WireType* w) {
    const WireType *key, *elem;
    return detail::MapParts(d, w, key, elem) && Codec<K>::Accepts(d, key) &&
           elem->kind == WireKind::kStruct;
  }
  static void Get(DecodeState& d, const WireType* w, T& v) {
    detail::ForEachEntry(d, w, [&](const WireType* kw, const WireType* ew) {
      if (!d.Charge(sizeof(K) + kEntryOverhead)) return;
      K k{};
      Codec<K>::Get(d, kw, k);
      d.Skip(ew);  // whatever the record holds, a set keeps only the key
      if (!d.Failed()) v.insert(std::move(k));
    });
  }
};

template <detail::Reference T>
struct Codec<T> {
  using E = std::remove_cvref_t<decltype(*std::declval<T&>())>;
  static std::string Name() { return "*" + Codec<E>::Name(); }
  static TypeId WireId(TypeSender& s) { return Codec<E>::WireId(s); }
  static bool IsZero(const T& v) { return !v || Codec<E>::IsZero(*v); }
  static void Put(Writer& w, const T& v) { Codec<E>::Put(w, *v); }
  static bool Accepts(DecodeState& d, const WireType* w) { return Codec<E>::Accepts(d, w); }
  static void Get(DecodeState& d, const WireType* w, T& v) {
    if (!d.Charge(sizeof(E))) return;
    if constexpr (detail::IsOptional<T>) {
      Codec<E>::Get(d, w, v.emplace());
    } else if constexpr (detail::IsSharedPtr<T>) {
      auto fresh = std::make_shared<E>();
      Codec<E>::Get(d, w, *fresh);
      v = std::move(fresh);
    } else {
      auto fresh = std::make_unique<E>();
      Codec<E>::Get(d, w, *fresh);
      v = std::move(fresh);
    }
  }
};

template <library::record::IsRecord T>
struct Codec<T> {
  static std::string Name() { return std::string(T::kRecordName); }
  static TypeId WireId(TypeSender& s) {
    if (TypeId id = s.Lookup(TypeKey<T>())) return id;
    TypeId id = s.Assign(TypeKey<T>());
    std::vector<TypeSender::FieldDesc> fields;
    library::record::ForEachFieldDef<T>([&](const auto& fd) {
      using F = typename std::remove_cvref_t<decltype(fd)>::Type;
      if (fd.Has(library::record::kNoEncode)) return;
      fields.push_back({fd.name, Codec<F>::WireId(s)});
    });
    s.SendStruct(id, T::kRecordName, fields);
    return id;
  }
  static bool IsZero(const T&) { return false; }
  // The fields are walked at compile time: each field's member, flags and number are constants
  // of the code that writes it.
  static void Put(Writer& w, const T& v) {
    PutFields(w, v, std::make_index_sequence<library::record::FieldCount<T>()>());
    w.Byte(0);
  }
  template <size_t... I>
  [[gnu::always_inline]] static void PutFields(Writer& w, const T& v, std::index_sequence<I...>) {
    [[maybe_unused]] int64_t last = -1;  // (a record without fields has none to number)
    (PutField<I>(w, v, last), ...);
  }
  // Which fields are encoded, and the number of field I on the wire: the encoded fields before it.
  static constexpr auto kEncoded = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{
        !std::get<I>(library::record::kFieldTable<T>).Has(library::record::kNoEncode)...};
  }
  (std::make_index_sequence<library::record::FieldCount<T>()>());
  template <size_t I>
  static constexpr int64_t FieldNumber() {
    int64_t n = 0;
    for (size_t j = 0; j < I; ++j) n += kEncoded[j] ? 1 : 0;
    return n;
  }
  template <size_t I>
  [[gnu::always_inline]] static void PutField(Writer& w, const T& v, int64_t& last) {
    if constexpr (kEncoded[I]) {
      constexpr auto& fd = std::get<I>(library::record::kFieldTable<T>);
      using F = typename std::remove_cvref_t<decltype(fd)>::Type;
      constexpr int64_t index = FieldNumber<I>();
      const F& value = v.*(fd.member);
      if (!Codec<F>::IsZero(value)) {
        w.Uint(static_cast<uint64_t>(index - last));
        last = index;
        Codec<F>::Put(w, value);
      }
    }
  }
  static bool Accepts(DecodeState&, const WireType* w) { return w->kind == WireKind::kStruct; }
  static void Get(DecodeState& d, const WireType* w, T& v) {
    const LocalRecord& lr = detail::LocalRecordOf<T>();
    if (const Plan* plan = d.PlanFor(lr, w)) d.DecodeStruct(*plan, &v);
  }
};

namespace detail {

// Asks for the memory that writing v reads beyond v itself: the bytes of its texts (the first
// 512 of a long one, after which the processor's own prefetching has caught up), the first
// element of its lists and the first entry of its maps, what its references point to, through
// its nested records. Asked for all at once before the value is written field by field, the
// misses of a record that is not in the caches overlap instead of coming one after another.
template <class T>
[[gnu::always_inline]] inline void Prefetch(const T& v);

template <class T, size_t... I>
[[gnu::always_inline]] inline void PrefetchFields(const T& v, std::index_sequence<I...>) {
  (Prefetch(v.*(std::get<I>(library::record::kFieldTable<T>).member)), ...);
}

template <class T>
[[gnu::always_inline]] inline void Prefetch(const T& v) {
  if constexpr (std::derived_from<T, std::string>) {
    const char* p = v.data();
    __builtin_prefetch(p);
    if (v.size() > 64) [[unlikely]] {
      const char* end = p + std::min<size_t>(v.size(), 512);
      for (p += 64; p < end; p += 64) __builtin_prefetch(p);
    }
  } else if constexpr (library::record::IsRecord<T>) {
    PrefetchFields(v, std::make_index_sequence<library::record::FieldCount<T>()>());
  } else if constexpr (library::record::IsList<T> || library::record::IsMap<T> ||
                       library::record::IsSet<T>) {
    if (!v.empty()) __builtin_prefetch(std::addressof(*v.begin()));
  } else if constexpr (Reference<T>) {
    if (v) __builtin_prefetch(std::addressof(*v));
  }
}

// The lines of the record itself (up to 4 KiB of them), then what it reads beyond them.
template <class T>
[[gnu::always_inline]] inline void PrefetchRecord(const T& v) {
  const char* r = reinterpret_cast<const char*>(std::addressof(v));
  for (size_t k = 0; k < std::min<size_t>(sizeof(T), 4096); k += 64) __builtin_prefetch(r + k);
  Prefetch(v);
}

template <class T, size_t I>
void GetField(DecodeState& d, const WireType* w, void* obj) {
  constexpr auto& fd = std::get<I>(library::record::kFieldTable<T>);
  using F = typename std::remove_cvref_t<decltype(fd)>::Type;
  Codec<F>::Get(d, w, static_cast<T*>(obj)->*(fd.member));
}

template <class T, size_t I>
bool AcceptsField(DecodeState& d, const WireType* w) {
  using F =
      typename std::remove_cvref_t<decltype(std::get<I>(library::record::kFieldTable<T>))>::Type;
  return Codec<F>::Accepts(d, w);
}

template <class T, size_t... I>
LocalRecord MakeLocalRecord(std::index_sequence<I...>) {
  LocalRecord lr;
  lr.name = T::kRecordName;
  auto add = [&](const auto& fd, FieldAccepts accepts, FieldGetter get) {
    if (fd.Has(library::record::kNoEncode)) return;
    lr.by_name.emplace(fd.name, static_cast<int>(lr.fields.size()));
    lr.fields.push_back({fd.name, accepts, get});
  };
  (add(std::get<I>(library::record::kFieldTable<T>), &AcceptsField<T, I>, &GetField<T, I>), ...);
  return lr;
}

template <class T>
const LocalRecord& LocalRecordOf() {
  static const LocalRecord lr =
      MakeLocalRecord<T>(std::make_index_sequence<library::record::FieldCount<T>()>());
  return lr;
}

// Reads one value of a stream that begins with type id into v.
template <class T>
void DecodeTop(DecodeState& d, TypeId id, T& v) {
  if constexpr (Reference<T>) {
    using E = typename Codec<T>::E;
    E fresh{};
    DecodeTop(d, id, fresh);
    if (d.Failed()) return;
    if constexpr (IsOptional<T>) {
      v = std::move(fresh);
    } else if constexpr (IsSharedPtr<T>) {
      v = std::make_shared<E>(std::move(fresh));
    } else {
      v = std::make_unique<E>(std::move(fresh));
    }
  } else {
    const WireType* w = d.Find(id);
    if (w == nullptr) {
      d.Fail("unknown type id " + std::to_string(id) + " or corrupted data");
      return;
    }
    if constexpr (library::record::IsRecord<T>) {
      const LocalRecord& lr = LocalRecordOf<T>();
      const Plan* plan = d.PlanFor(lr, w);
      if (plan == nullptr) return;
      if (plan->matched == 0 && !lr.fields.empty() && !w->fields.empty()) {
        d.Fail("type mismatch: no fields matched compiling decoder for " + std::string(lr.name));
        return;
      }
      d.DecodeStruct(*plan, &v);
    } else {
      if (!Codec<T>::Accepts(d, w)) {
        d.Fail("wrong type received for local value " + Codec<T>::Name());
        return;
      }
      if (d.Uint() != 0) {
        if (!d.Failed()) d.Fail("corrupted data: non-zero delta for singleton");
        return;
      }
      Codec<T>::Get(d, w, v);
    }
  }
}

// Decodes the next value of the stream into v; false on a failure, whose kind and text d keeps.
template <class T>
[[nodiscard]] bool DecodeNext(DecodeState& d, T& v) {
  d.ClearError();
  TypeId id = d.BeginValue();
  if (!d.Failed()) DecodeTop(d, id, v);
  d.EndValue();
  return !d.Failed();
}

}  // namespace detail

}  // namespace internal::messagetypes
