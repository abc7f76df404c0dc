// Reading a stored JSON document back into a record through its field table: the reverse of
// the document form (internal/messagetypes/document). Members are matched by the fields' JSON
// names; members the record does not declare are ignored; a null member leaves its field as it
// was; fields never written to JSON are never read. A member of the wrong kind is an error that
// names the field.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/messagetypes/document/document.h"
#include "library/clock/time.h"
#include "library/encryption/base64.h"
#include "library/errors/errors.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace internal::tolmes::esmodels {

namespace detail {

using library::record::IsBytes;
using library::record::IsDuration;
using library::record::IsList;
using library::record::IsOptional;
using library::record::IsSharedPtr;

// Maps and sets keyed by text: a JSON object's member names are their keys.
template <class T>
concept IsStringMap =
    library::record::IsMap<T> && std::is_same_v<typename T::key_type, std::string>;
template <class T>
concept IsStringSet =
    library::record::IsSet<T> && std::is_same_v<typename T::key_type, std::string>;

std::string KindName(const nlohmann::json& j);
library::errors::ErrMsg Mismatch(const nlohmann::json& j, std::string_view path,
                                 std::string_view want);

template <class T>
library::errors::ErrMsg DecodeValue(const nlohmann::json& j, T& out, const std::string& path);

template <class R>
library::errors::ErrMsg DecodeFields(const nlohmann::json& obj, R& rec, const std::string& path) {
  library::errors::ErrMsg err;
  library::record::ForEachField(rec, [&](const auto& field, auto& value) -> bool {
    if (field.Has(library::record::kNoJson)) return true;
    using F = std::remove_cvref_t<decltype(value)>;
    if constexpr (library::record::IsRecord<F>) {
      if (field.Has(library::record::kEmbedded)) {
        err = DecodeFields(obj, value, path);
        return !err;
      }
    }
    auto it = obj.find(field.JsonName());
    if (it == obj.end() || it->is_null()) return true;
    err = DecodeValue(
        *it, value,
        path.empty() ? std::string(field.JsonName()) : path + "." + std::string(field.JsonName()));
    return !err;
  });
  return err;
}

template <class T>
library::errors::ErrMsg DecodeValue(const nlohmann::json& j, T& out, const std::string& path) {
  using U = std::remove_cvref_t<T>;
  if (j.is_null()) return nullptr;
  if constexpr (std::is_same_v<U, nlohmann::json>) {
    out = j;
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!j.is_string()) return Mismatch(j, path, "text");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<U, bool>) {
    if (!j.is_boolean()) return Mismatch(j, path, "flag");
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<U>) {
    if (!j.is_number_integer()) return Mismatch(j, path, "integer");
    if constexpr (std::is_unsigned_v<U>) {
      if (!j.is_number_unsigned()) return Mismatch(j, path, "unsigned integer");
      const uint64_t v = j.get<uint64_t>();
      if (v > std::numeric_limits<U>::max()) return Mismatch(j, path, "smaller integer");
      out = static_cast<U>(v);
    } else {
      if (j.is_number_unsigned() &&
          j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Mismatch(j, path, "smaller integer");
      }
      const int64_t v = j.get<int64_t>();
      if (v < std::numeric_limits<U>::min() || v > std::numeric_limits<U>::max()) {
        return Mismatch(j, path, "smaller integer");
      }
      out = static_cast<U>(v);
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    if (!j.is_number()) return Mismatch(j, path, "number");
    out = j.get<U>();
  } else if constexpr (std::is_enum_v<U>) {
    std::underlying_type_t<U> n{};
    if (auto err = DecodeValue(j, n, path)) return err;
    out = static_cast<U>(n);
  } else if constexpr (std::is_same_v<U, library::clock::Time>) {
    if (!j.is_string()) return Mismatch(j, path, "time");
    auto t = library::clock::ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return library::errors::Errorf("cannot decode %v: %v", path, t.error());
    out = *t;
  } else if constexpr (IsDuration<U>) {
    int64_t ns = 0;
    if (auto err = DecodeValue(j, ns, path)) return err;
    out = std::chrono::duration_cast<U>(std::chrono::nanoseconds(ns));
  } else if constexpr (IsBytes<U>) {
    if (!j.is_string()) return Mismatch(j, path, "base64 text");
    auto r = library::encryption::Base64Decode(j.get_ref<const std::string&>());
    if (r.err) return library::errors::Errorf("cannot decode %v: %v", path, r.err->Error());
    out.resize(r.bytes.size());
    if (!r.bytes.empty()) std::memcpy(out.data(), r.bytes.data(), r.bytes.size());
  } else if constexpr (IsList<U>) {
    if (!j.is_array()) return Mismatch(j, path, "list");
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (auto err = DecodeValue(j[i], out[i], path + "[" + std::to_string(i) + "]")) return err;
    }
  } else if constexpr (IsStringMap<U>) {
    if (!j.is_object()) return Mismatch(j, path, "object");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (auto err = DecodeValue(*it, out[it.key()], path + "." + it.key())) return err;
    }
  } else if constexpr (IsStringSet<U>) {
    if (!j.is_object()) return Mismatch(j, path, "object");
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) out.insert(it.key());
  } else if constexpr (IsSharedPtr<U>) {
    auto p = std::make_shared<typename U::element_type>();
    if (auto err = DecodeValue(j, *p, path)) return err;
    out = std::move(p);
  } else if constexpr (IsOptional<U>) {
    typename U::value_type v{};
    if (auto err = DecodeValue(j, v, path)) return err;
    out = std::move(v);
  } else if constexpr (library::record::IsRecord<U>) {
    if (!j.is_object()) return Mismatch(j, path, "object");
    return DecodeFields(j, out, path);
  } else {
    static_assert(sizeof(U) == 0, "no JSON decoding for this type");
  }
  return nullptr;
}

}  // namespace detail

// Reads a JSON object into the record.
template <library::record::IsRecord R>
[[nodiscard]] library::errors::ErrMsg Decode(const nlohmann::json& doc, R& rec) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return detail::Mismatch(doc, std::string(R::kRecordName), "object");
  return detail::DecodeFields(doc, rec, "");
}

// Reads a JSON text into the record.
template <library::record::IsRecord R>
[[nodiscard]] library::errors::ErrMsg DecodeText(std::string_view text, R& rec) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return library::errors::Errorf("invalid JSON document for %v", R::kRecordName);
  }
  return Decode(doc, rec);
}

}  // namespace internal::tolmes::esmodels
