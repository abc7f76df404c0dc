#include "internal/tolmlog/logdatamap/logdatamap.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "internal/messagetypes/document/document.h"

namespace internal::tolmlog::logdatamap {
namespace {

namespace document = internal::messagetypes::document;
using library::clock::Duration;
using library::clock::Time;

template <class T>
bool Write(std::string& out, const std::any& v) {
  const T* p = std::any_cast<T>(&v);
  if (p == nullptr) return false;
  document::AppendValue(out, *p);
  return true;
}

void AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no infinities or NaN
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  out += buf;
}

void AppendAny(std::string& out, const std::any& v) {
  if (const auto* s = std::any_cast<const char*>(&v)) {
    document::AppendString(out, *s != nullptr ? *s : "");
    return;
  }
  if (const auto* m = std::any_cast<LogDataMap>(&v)) {
    m->AppendJSON(out);
    return;
  }
  if (const auto* d = std::any_cast<double>(&v)) return AppendFloat(out, *d);
  if (const auto* f = std::any_cast<float>(&v)) return AppendFloat(out, *f);
  if (Write<std::string>(out, v) || Write<bool>(out, v) || Write<int>(out, v) ||
      Write<long>(out, v) || Write<long long>(out, v) || Write<unsigned>(out, v) ||
      Write<unsigned long>(out, v) || Write<unsigned long long>(out, v) ||
      Write<Duration>(out, v) || Write<Time>(out, v) || Write<std::vector<std::string>>(out, v) ||
      Write<std::vector<Duration>>(out, v) || Write<std::map<std::string, std::string>>(out, v)) {
    return;
  }
  if (!v.has_value()) {
    out += "null";
    return;
  }
  document::AppendString(out, "unsupported value");
}

std::any MapAny(const std::any& v, const std::function<std::string(const std::string&)>& f) {
  if (const auto* s = std::any_cast<std::string>(&v)) return f(*s);
  if (const auto* s = std::any_cast<const char*>(&v)) return f(*s != nullptr ? *s : "");
  if (const auto* m = std::any_cast<LogDataMap>(&v)) return m->MapTexts(f);
  if (const auto* l = std::any_cast<std::vector<std::string>>(&v)) {
    std::vector<std::string> out;
    out.reserve(l->size());
    for (const auto& s : *l) out.push_back(f(s));
    return out;
  }
  if (const auto* m = std::any_cast<std::map<std::string, std::string>>(&v)) {
    std::map<std::string, std::string> out;
    for (const auto& [k, s] : *m) out.emplace(k, f(s));
    return out;
  }
  return v;
}

}  // namespace

void LogDataMap::AppendDuration(const std::string& key, Time start) {
  const Duration elapsed = library::clock::Default().Now().Sub(start);
  std::vector<Duration> list;
  if (auto it = find(key); it != end()) {
    if (const auto* p = std::any_cast<std::vector<Duration>>(&it->second)) list = *p;
  }
  list.push_back(elapsed);
  insert_or_assign(key, std::move(list));
}

void LogDataMap::AppendJSON(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : *this) {
    if (!first) out.push_back(',');
    first = false;
    document::AppendString(out, k);
    out.push_back(':');
    AppendAny(out, v);
  }
  out.push_back('}');
}

LogDataMap LogDataMap::MapTexts(const std::function<std::string(const std::string&)>& f) const {
  LogDataMap out;
  for (const auto& [k, v] : *this) out.emplace(k, MapAny(v, f));
  return out;
}

}  // namespace internal::tolmlog::logdatamap
