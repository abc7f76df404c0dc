// Structured data attached to a log call: passed as the last argument of a levelled call of
// either log front end, it is never printed and travels only with the shipped log record.
//
//   LogDataMap data{{"device", addr}, {"count", int64_t{3}}};
//   data.AppendDuration("elapsed", start);
//   tolmlog::Infof(ctx, "collected %v", n, data);
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "library/clock/clock.h"

namespace internal::tolmlog::logdatamap {

struct LogDataMap : std::map<std::string, std::any> {
  using std::map<std::string, std::any>::map;

  // Appends the time since start to the list of durations under the key (a key that is missing
  // or holds something else starts a new list).
  void AppendDuration(const std::string& key, library::clock::Time start);

  // The JSON object of the data. Values of these kinds are written as JSON: texts, booleans,
  // integers, floating-point numbers, durations (nanoseconds), times (RFC 3339), lists of texts
  // and durations, maps of texts to texts and nested LogDataMaps; any other value is written
  // as the text "unsupported value".
  void AppendJSON(std::string& out) const;

  // A copy with every text (also inside lists, maps and nested data) passed through f.
  LogDataMap MapTexts(const std::function<std::string(const std::string&)>& f) const;
};

}  // namespace internal::tolmlog::logdatamap
