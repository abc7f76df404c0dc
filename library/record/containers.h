// Which C++ types are texts, maps, sets and lists. The record encoding, the formatter, deep
// comparison, the JSON document form and its reader, the JSON values and the store's options
// all take their answer from here, so that a type is the same kind of value to each of them
// (how each one writes that kind stays its own).
//
//   IsText   converts to std::string_view: std::string, named texts, character literals
//   IsMap    has key_type and mapped_type, iterates and finds by key: std::map,
//            std::unordered_map, the named maps derived from them, a row of named values
//   IsSet    has key_type and no mapped_type, iterates and finds by key: std::set,
//            std::unordered_set and the types derived from them
//   IsList   a sequence of value_type that is indexed and grows at its end: std::vector,
//            std::deque and the types derived from them
//   IsArray  std::array: a sequence of fixed length
//   IsBytes  a contiguous list of uint8_t or std::byte, which travels as bytes
//   IsRange  any iterable value that is neither a text nor a map: every list, array and set,
//            and the other ranges (std::span, std::list, a built-in array), taken as its
//            elements in order
//
// And the kinds that stand for another value or carry a count of time, which each of them
// unwraps or writes in its own way:
//
//   IsOptional   std::optional
//   IsSharedPtr  std::shared_ptr and the handles derived from one (the error handle)
//   IsUniquePtr  std::unique_ptr, whatever its deleter
//   IsDuration   std::chrono::duration, whatever its count and period
//
// None of them is a record, and no type is of two of IsText, IsMap, IsSet, IsList, IsArray.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "library/record/record.h"

namespace library::record {

template <class T>
concept IsText = std::is_convertible_v<const T&, std::string_view>;

namespace detail {
template <class T>
concept IsContainer = !IsText<T> && !IsRecord<T> && requires(const T& c) {
  c.begin();
  c.end();
  c.size();
};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStdSharedPtr : std::false_type {};
template <class T>
struct IsStdSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
concept DerivedSharedPtr = requires {
  typename T::element_type;
  requires std::is_base_of_v<std::shared_ptr<typename T::element_type>, T>;
};
template <class T>
struct IsStdUniquePtr : std::false_type {};
template <class T, class D>
struct IsStdUniquePtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsStdDuration : std::false_type {};
template <class R, class P>
struct IsStdDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <class T>
concept IsMap = detail::IsContainer<T> && requires(const T& m, const typename T::key_type& k) {
  typename T::mapped_type;
  m.find(k);
};

template <class T>
concept IsSet =
    detail::IsContainer<T> && !IsMap<T> && requires(const T& s, const typename T::key_type& k) {
  s.find(k);
};

template <class T>
concept IsArray = detail::IsStdArray<std::remove_cv_t<T>>::value;

template <class T>
concept IsList = detail::IsContainer<T> && !IsMap<T> && !IsSet<T> && !IsArray<T> &&
                 requires(T & v, const T& c, std::size_t i) {
  typename T::value_type;
  c[i];
  v.clear();
  v.emplace_back();
};

template <class T>
concept IsBytes = IsList<T> && requires(const T& c) {
  c.data();
} &&(std::is_same_v<typename T::value_type, uint8_t> ||
     std::is_same_v<typename T::value_type, std::byte>);

template <class T>
concept IsRange = !IsText<T> && !IsRecord<T> && !IsMap<T> && requires(const T& r) {
  std::begin(r);
  std::end(r);
};

template <class T>
concept IsOptional = detail::IsStdOptional<T>::value;
template <class T>
concept IsSharedPtr = detail::IsStdSharedPtr<T>::value || detail::DerivedSharedPtr<T>;
template <class T>
concept IsUniquePtr = detail::IsStdUniquePtr<T>::value;
template <class T>
concept IsDuration = detail::IsStdDuration<T>::value;

}  // namespace library::record
