// Field-by-field comparison of decoded values with the expected ones, naming the first
// difference by its path.
#pragma once

#include <string>
#include <type_traits>

#include "internal/messagetypes/codec.h"
#include "library/record/containers.h"
#include "library/record/record.h"
#include "tools/recordref/shapes.h"

namespace tools::recordref {

namespace mt = internal::messagetypes;

template <class T>
std::string Show(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string>) {
    return "\"" + std::string(v) + "\"";
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.String() + " (" + std::to_string(v.sec) + "s " + std::to_string(v.nsec) + "ns)";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return library::clock::DurationString(v);
  } else if constexpr (requires { std::string(v.String()); }) {
    return "\"" + std::string(v.String()) + "\"";
  } else {
    return "(value)";
  }
}

template <class T>
std::string Diff(const T& got, const T& want, const std::string& path = "") {
  if constexpr (library::record::IsRecord<T>) {
    std::string d;
    library::record::ForEachField(got, [&](const auto& fd, const auto& g) {
      if (!d.empty()) return;
      d = Diff(g, fd.Get(want), path + "." + std::string(fd.name));
    });
    return d;
  } else if constexpr (mt::detail::Reference<T>) {
    if (!got || !want) {
      if (static_cast<bool>(got) != static_cast<bool>(want)) {
        return path + ": " + (got ? "present" : "absent") + ", want " +
               (want ? "present" : "absent");
      }
      return "";
    }
    return Diff(*got, *want, path);
  } else if constexpr (library::record::IsList<T>) {
    if (got.size() != want.size()) {
      return path + ": length " + std::to_string(got.size()) + ", want " +
             std::to_string(want.size());
    }
    for (size_t i = 0; i < got.size(); ++i) {
      if (auto d = Diff(got[i], want[i], path + "[" + std::to_string(i) + "]"); !d.empty()) {
        return d;
      }
    }
    return "";
  } else if constexpr (library::record::IsMap<T>) {
    if (got.size() != want.size()) {
      return path + ": " + std::to_string(got.size()) + " entries, want " +
             std::to_string(want.size());
    }
    for (const auto& [k, w] : want) {
      auto it = got.find(k);
      if (it == got.end()) return path + ": missing key " + Show(k);
      if (auto d = Diff(it->second, w, path + "[" + Show(k) + "]"); !d.empty()) return d;
    }
    return "";
  } else {
    if (got == want) return "";
    return path + ": " + Show(got) + ", want " + Show(want);
  }
}

}  // namespace tools::recordref
