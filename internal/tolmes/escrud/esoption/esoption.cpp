#include "internal/tolmes/escrud/esoption/esoption.h"

#include <algorithm>

#include "internal/tolmapi/tolmapi.h"
#include "library/format/format.h"
#include "library/stringconv/integer.h"

namespace internal::tolmes::escrud::esoption {

namespace errors = library::errors;

std::string Any::String() const {
  switch (GetKind()) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kBool:
      return *AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(*AsInt());
    case Kind::kDouble:
      return library::format::ToString(*AsDouble());
    case Kind::kText:
      return *AsText();
    case Kind::kTime:
      return AsTime()->String();
    case Kind::kJson:
      return AsJson()->dump();
  }
  return {};
}

nlohmann::json Any::ToJSON() const {
  switch (GetKind()) {
    case Kind::kNone:
      return nullptr;
    case Kind::kBool:
      return *AsBool();
    case Kind::kInt:
      return *AsInt();
    case Kind::kDouble:
      return *AsDouble();
    case Kind::kText:
      return *AsText();
    case Kind::kTime:
      return AsTime()->Format(library::clock::kRFC3339Nano);
    case Kind::kJson:
      return *AsJson();
  }
  return nullptr;
}

std::string Any::TypeName() const {
  switch (GetKind()) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kDouble:
      return "float64";
    case Kind::kText:
      return "string";
    case Kind::kTime:
      return "time.Time";
    case Kind::kJson:
      return AsJson()->is_array() ? "[]interface {}" : "map[string]interface {}";
  }
  return {};
}

std::shared_ptr<SearchAfter> NewSearchAfter(const Any& sort_value, const std::string& id) {
  std::string value =
      sort_value.AsTime() ? std::to_string(sort_value.AsTime()->UnixNano()) : sort_value.String();
  return std::make_shared<SearchAfter>(value + "#" + id);
}

SearchAfter::SortValueAndID SearchAfter::GetSortValueAndID(const Any& sample) const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t hash = text_.find('#', start);
    parts.push_back(
        text_.substr(start, hash == std::string::npos ? std::string::npos : hash - start));
    if (hash == std::string::npos) break;
    start = hash + 1;
  }
  if (parts.size() != 2) return {Any(), "", errors::Errorf("Invalid SearchAfter value:%v", text_)};
  const std::string& value = parts[0];
  const std::string& id = parts[1];
  switch (sample.GetKind()) {
    case Any::Kind::kText:
      return {Any(value), id, nullptr};
    case Any::Kind::kTime: {
      auto [ns, err] = library::stringconv::ParseInt64(value, 10);
      if (err) return {Any(), id, err};
      int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
      if (nsec < 0) {
        nsec += 1000000000;
        --sec;
      }
      return {Any(Time::FromUnix(sec, nsec).Local()), id, nullptr};
    }
    case Any::Kind::kBool: {
      static const std::vector<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
      static const std::vector<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(kTrue.begin(), kTrue.end(), value) != kTrue.end())
        return {Any(true), id, nullptr};
      if (std::find(kFalse.begin(), kFalse.end(), value) != kFalse.end()) {
        return {Any(false), id, nullptr};
      }
      return {Any(), id, library::stringconv::SyntaxError(value)};
    }
    case Any::Kind::kInt: {
      auto [n, err] = library::stringconv::ParseInt64(value, 0);
      if (err) return {Any(), id, err};
      return {Any(n), id, nullptr};
    }
    default:
      return {Any(), id,
              errors::Errorf("Unsupported SearchAfter value type:%v", sample.TypeName())};
  }
}

AutoScrollOptions GetAutoScrollOptions(const Options& options) {
  AutoScrollOptions out;
  bool search_after = false, sized = false;
  for (const auto& o : options) {
    if (!o.SortField.empty()) out.sort_field = o.SortField;
    if (!o.SearchAfterType.IsNone()) out.sample = o.SearchAfterType;
    search_after = search_after || o.SearchAfterQuery;
    sized = sized || o.Size > 0;
    out.include_results = out.include_results || o.EachIncludeResults;
  }
  if (out.sort_field.empty()) out.sort_field = "CreatedAt";
  if (out.sample.IsNone()) {
    const std::string& f = out.sort_field;
    if (f == "ID" || f == "Key" || f == "OrgID") {
      out.sample = Any(std::string());
    } else if (f == "StartAt" || f == "CreatedAt" || f == "UpdatedAt") {
      out.sample = Any(Time{});
    } else if (f.size() >= 8 && f.ends_with(".keyword")) {
      out.sample = Any(std::string());
    } else {
      out.err = errors::Errorf("Missing SearchAfterType for AutoScroll");
      return out;
    }
  }
  out.options = options;
  if (!search_after) {
    ESOption page;
    page.SortField = out.sort_field;
    page.SearchAfterQuery = true;
    page.SearchAfterType = out.sample;
    if (!sized) page.Size = 10000;
    out.options.push_back(std::move(page));
  }
  return out;
}

std::vector<std::string> GetOrgIDs(const Context& ctx, const Options& options) {
  std::vector<std::string> ids;
  for (const auto& o : options) ids.insert(ids.end(), o.OrgIDs.begin(), o.OrgIDs.end());
  if (!ids.empty()) return ids;
  if (auto set = internal::tolmapi::GetOrgIDs(ctx)) ids.assign(set->begin(), set->end());
  return ids;
}

std::vector<Any> sortStrInterfaceValues(const std::vector<Any>& values) {
  if (values.empty() || values[0].AsText() == nullptr) return values;
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const auto& v : values) texts.push_back(v.String());
  std::sort(texts.begin(), texts.end());
  return std::vector<Any>(texts.begin(), texts.end());
}

}  // namespace internal::tolmes::escrud::esoption
