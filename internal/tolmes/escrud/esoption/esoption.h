// The options every store operation takes, the search-after cursor, and the readers of options
// shared by the operations.
//
// Options combine in the order given: a single-valued setting comes from the last option that
// sets it (a non-empty text or list, a non-zero number, a present reference), a flag is on
// when any option sets it, and every option's filter clauses add up. Each operation says
// where it reads otherwise.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/tolmapi/context.h"
#include "internal/tolmes/esmodels/model.h"
#include "internal/tolmes/esrest/esrest.h"
#include "internal/tolmes/esrest/query.h"
#include "library/clock/time.h"
#include "library/errors/errors.h"
#include "library/record/containers.h"
#include "library/record/record.h"

namespace internal::tolmes::escrud::esoption {

using internal::tolmapi::Context;
using library::clock::Duration;
using library::clock::Time;
using library::errors::ErrMsg;

// A value of one of the kinds options carry: none, a flag, an integer, a number, a text, a
// time, or any other JSON value (lists and objects).
class Any {
 public:
  enum class Kind { kNone, kBool, kInt, kDouble, kText, kTime, kJson };

  Any() = default;
  Any(std::nullptr_t) {}  // NOLINT
  Any(bool b) : v_(b) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Any(I i)
      : v_(static_cast<int64_t>(i)) {}         // NOLINT
  Any(double d) : v_(d) {}                     // NOLINT
  Any(std::string s) : v_(std::move(s)) {}     // NOLINT
  Any(const char* s) : v_(std::string(s)) {}   // NOLINT
  Any(Time t) : v_(std::move(t)) {}            // NOLINT
  Any(nlohmann::json j) : v_(std::move(j)) {}  // NOLINT

  Kind GetKind() const { return static_cast<Kind>(v_.index()); }
  bool IsNone() const { return GetKind() == Kind::kNone; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsDouble() const { return std::get_if<double>(&v_); }
  const std::string* AsText() const { return std::get_if<std::string>(&v_); }
  const Time* AsTime() const { return std::get_if<Time>(&v_); }
  const nlohmann::json* AsJson() const { return std::get_if<nlohmann::json>(&v_); }

  // The default text form: a text as it is, a flag as true or false, numbers in decimal, a
  // time in its full form, JSON as compact JSON, none as "<nil>".
  std::string String() const;
  // The JSON form: times as RFC 3339 text with up to nine fractional digits.
  nlohmann::json ToJSON() const;
  // The type name "%T" shows.
  std::string TypeName() const;

  bool operator==(const Any&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Time, nlohmann::json> v_;
};

// The search-after cursor: the sort value of the last record of a page, "#", and its id.
class SearchAfter {
 public:
  explicit SearchAfter(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }

  struct [[nodiscard]] SortValueAndID {
    Any value;
    std::string id;
    ErrMsg err;
  };
  // The sort value read as the sample's kind, and the id.
  SortValueAndID GetSortValueAndID(const Any& sample) const;

 private:
  std::string text_;
};

// A time becomes its Unix time in nanoseconds; every value is written in its default text
// form.
std::shared_ptr<SearchAfter> NewSearchAfter(const Any& sort_value, const std::string& id);

using Record = std::shared_ptr<esmodels::ModelInterface>;
using FilterFunction =
    std::function<bool(const Context&, const Record&, const std::vector<std::any>&)>;
using EachFunction =
    std::function<void(const Context&, const Record&, const std::vector<std::any>&)>;

struct ESOption {
  bool DebugQuery = false;                            // print the store request as debug lines
  std::string SortField{};                            // "nosort" asks for no sort
  bool SortAccending = false;                         // with SortField
  int64_t Size = 0;                                   // page size; 0 or less: none given
  Duration BatchDuration{0};                          // auto-scroll: shortest time of one page
  std::map<std::string, Any> Term{};                  // every field equals its value
  std::map<std::string, Any> TermOR{};                // at least one field equals its value
  std::map<std::string, Any> TermIfExists{};          // the field equals the value or is missing
  std::map<std::string, std::vector<Any>> Terms{};    // the field equals one of the values
  std::map<std::string, std::vector<Any>> TermsOR{};  // at least one field equals one of its values
  std::map<std::string, std::string> Regex{};         // the field contains the pattern
  std::map<std::string, Any> Exist{};                 // the field exists (true) or not (false)
  std::map<std::string, Any> Empty{};                 // the field is empty (true) or not (false)
  std::map<std::string, Any> Match{};                 // full-text match
  std::map<std::string, std::string> Wildcard{};      // wildcard pattern, case-insensitive
  std::vector<std::string> FetchInclude{};            // fetch only these fields
  std::vector<std::string> FetchExclude{};            // fetch all but these fields
  bool SearchAfterQuery = false;                      // the listing pages by search-after
  std::shared_ptr<esoption::SearchAfter> SearchAfter{};  // continue after this cursor
  Any SearchAfterType{};                                 // a sample of the sort field's kind
  bool ScrollQuery = false;                              // the listing is a scroll
  std::shared_ptr<std::string> ScrollID{};               // the caller's cell: scroll id in and out
  std::string RangeField{};
  Any RangeFrom{};
  Any RangeTo{};
  std::string QueryScript{};                  // a script clause ("painless")
  std::string UpdateField{};                  // update by query: the field to set
  Any UpdateValue{};                          // and its value
  std::map<std::string, Any> UpdateParams{};  // the script's parameters
  std::string UpdateScript{};                 // the whole script
  bool UpdateNoWait = false;                  // do not wait for completion
  std::vector<std::string> UpdateInclude{};   // a put names the fields that changed
  std::string CollapseField{};
  bool SkipUpdatedAt = false;                      // a put keeps UpdatedAt
  bool SkipOrgIDCheck = false;                     // no organisation check and filter
  bool SkipRefresh = false;                        // writes ask for no refresh
  bool SkipSetPreviousValue = false;               // records of a listing keep no previous value
  Duration CacheExpiration{0};                     // above 0: use the query result cache
  bool PutLatestIndex = false;                     // a put goes to the latest index
  bool PutReindex = false;                         // a put rewrites the record whole
  std::shared_ptr<esrest::BoolQuery> BoolQuery{};  // the base query clauses are added to
  esoption::FilterFunction FilterFunction{};       // auto-scroll: keep a record when true
  std::vector<std::any> FilterArgs{};
  esoption::EachFunction EachFunction{};  // auto-scroll: called for every kept record
  std::vector<std::any> EachArgs{};
  bool EachIncludeResults = false;             // records given to EachFunction are returned
  int Workers = 0;                             // above 0: EachFunction on this many tasks
  std::string IndexAlias{};                    // address this index or alias instead
  int64_t RequestPerSecond = 0;                // update or delete by query: throttle
  bool DeleteAll = false;                      // delete by query: allowed without a filter
  std::shared_ptr<esrest::Client> ESClient{};  // use this client
  std::string AggField{};                      // aggregation: the grouping field
  std::string AggSubField{};                   // aggregation: the second grouping field
  bool MapByID = false;                        // a map result is keyed by id
  std::string OrgID{};                         // the organisation to work on
  std::vector<std::string> OrgIDs{};           // several organisations to work on
};

using Options = std::vector<ESOption>;

// The value of the record's field of that name (a field of the record's table, base fields
// included) in the sample's kind: a text, a time, a flag, or an integer from a signed integer
// field. A name with the suffix ".keyword" that names no field reads the field before the
// suffix, whose keyword sub-field the store sorts by. None for other kinds, an unknown name or
// a field of another kind.
template <class R>
Any GetSortFieldValue(const R& rec, const Any& sample, std::string_view field_name) {
  Any out;
  bool found = false;
  auto look = [&](std::string_view name) {
    library::record::ForEachField(rec, [&](const auto& field, const auto& value) {
      if (found || field.name != name) return;
      found = true;
      using F = std::remove_cvref_t<decltype(value)>;
      switch (sample.GetKind()) {
        case Any::Kind::kText:
          if constexpr (std::is_same_v<F, std::string>) out = value;
          break;
        case Any::Kind::kTime:
          if constexpr (std::is_same_v<F, Time>) out = value;
          break;
        case Any::Kind::kBool:
          if constexpr (std::is_same_v<F, bool>) out = value;
          break;
        case Any::Kind::kInt:
          if constexpr (std::is_integral_v<F> && std::is_signed_v<F> && !std::is_same_v<F, bool>) {
            out = static_cast<int64_t>(value);
          }
          break;
        default:
          break;
      }
    });
  };
  look(field_name);
  constexpr std::string_view kKeyword = ".keyword";
  if (!found && field_name.size() > kKeyword.size() && field_name.ends_with(kKeyword)) {
    look(field_name.substr(0, field_name.size() - kKeyword.size()));
  }
  return out;
}

struct [[nodiscard]] AutoScrollOptions {
  Options options;  // for one page
  Any sample;
  std::string sort_field;
  bool include_results = false;
  ErrMsg err;
};
// The options of one page of auto-scrolling: sorted (by "CreatedAt" unless an option names a
// field), by search-after, 10000 a page unless an option gives a size; the caller's list
// unchanged when an option already asks for search-after.
AutoScrollOptions GetAutoScrollOptions(const Options& options);

// The cursor after the page's last record, or none without a record.
template <class R>
std::shared_ptr<SearchAfter> GetNextSearchAfter(const R* last, const Any& sample,
                                                const std::string& sort_field) {
  if (last == nullptr) return nullptr;
  return NewSearchAfter(GetSortFieldValue(*last, sample, sort_field), last->GetID());
}

// The OrgIDs of all options in order; without any, the request's "orgids" set.
std::vector<std::string> GetOrgIDs(const Context& ctx, const Options& options);

// All values as texts sorted by bytes when the first is a text; else the list unchanged.
std::vector<Any> sortStrInterfaceValues(const std::vector<Any>& values);

// Whether writing the value needs the whole record rewritten: a map; a record with such a
// field (directly, or in a record field at any depth).
template <class V>
bool CheckRequireReindex(const V& v);

template <class V>
bool CheckRequireReindex(const V& v) {
  using U = std::remove_cvref_t<V>;
  if constexpr (std::is_same_v<U, Any>) {
    return v.AsJson() != nullptr && v.AsJson()->is_object();
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return v.is_object();
  } else if constexpr (library::record::IsMap<U>) {
    return true;
  } else if constexpr (library::record::IsRecord<U>) {
    bool found = false;
    library::record::ForEachField(v, [&](const auto&, const auto& value) {
      if (!found) found = CheckRequireReindex(value);
    });
    return found;
  } else {
    return false;
  }
}

}  // namespace internal::tolmes::escrud::esoption
