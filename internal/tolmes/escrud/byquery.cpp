// The operations on every entry a query matches, without reading the entries: update, count
// and delete by query, the terms aggregation, and the release of scroll contexts.
#include <memory>

#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/esclient/esclient.h"
#include "internal/tolmes/escrud/escrud.h"
#include "internal/tolmes/escrud/internal.h"
#include "internal/tolmes/eserrors/eserrors.h"
#include "internal/tolmlog/tolmlog.h"
#include "library/runtime/pool.h"
#include "library/stringconv/stringconv.h"

namespace internal::tolmes::escrud {

namespace errors = library::errors;
using esoption::Any;

namespace {

const std::string kConnection = "Error getting customer elasticsearch connection";
const std::string kMultipleOrgs =
    "multiple orgIDs not permitted. Please switch to the required Org.";
// The script parameter that carries UpdateValue: the value never becomes script code.
const std::string kValueParam = "updateValue";

// The simple clauses of the options for the audit record: "field:value, " for each, with the
// field names and values as the arguments.
struct Description {
  std::string format;
  std::vector<std::string> args;
  void Add(const std::string& field, const std::string& value) {
    format += "%v:%v, ";
    args.push_back(field);
    args.push_back(value);
  }
};
std::string ValuesText(const std::vector<Any>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i].String();
  return out + "]";
}
void Describe(const esoption::ESOption& o, Description& d) {
  for (const auto& [f, v] : o.Term) d.Add(f, v.String());
  for (const auto& [f, v] : o.TermOR) d.Add(f, v.String());
  for (const auto& [f, v] : o.Terms) d.Add(f, ValuesText(v));
  for (const auto& [f, v] : o.TermsOR) {
    if (!v.empty()) d.Add(f, ValuesText(v));
  }
  for (const auto& [f, v] : o.Regex) d.Add(f, v);
  for (const auto& [f, v] : o.Match) d.Add(f, v.String());
  for (const auto& [f, v] : o.Wildcard) d.Add(f, v);
}

bool HasClauses(const esrest::BoolQuery& q) {
  return !q.Must.empty() || !q.Filter.empty() || !q.Should.empty() || !q.MustNot.empty();
}

// The by-query parameters that update and delete share.
struct ByQueryParams {
  bool refresh = true;
  bool wait = true;
  int64_t rps = -1;
  void Read(const esoption::ESOption& o) {
    refresh = refresh && !o.SkipRefresh;
    wait = wait && !o.UpdateNoWait;
    if (o.RequestPerSecond >= 1) rps = o.RequestPerSecond;
  }
  esrest::Params Params() const {
    return {{"refresh", refresh ? "true" : "false"},
            {"wait_for_completion", wait ? "true" : "false"},
            {"requests_per_second", std::to_string(rps)},
            {"conflicts", "proceed"}};
  }
};

// What an UpdateValue becomes in the assignment: a reference to a parameter or to the
// document ("params.next", "ctx._source.Other") stands as it is; any other value is sent as a
// parameter. None for kinds that have no such form (numbers with a fraction, lists, objects).
struct UpdateValue {
  std::string text;                     // the right-hand side of the assignment
  std::optional<nlohmann::json> param;  // the value of kValueParam
};
std::optional<UpdateValue> ReadUpdateValue(const Any& v) {
  if (const std::string* s = v.AsText()) {
    const bool reference =
        (s->starts_with("params.") || s->starts_with("ctx.")) && detail::IsDottedIdentifier(*s);
    if (reference) return UpdateValue{*s, std::nullopt};
    return UpdateValue{"params." + kValueParam, *s};
  }
  if (const int64_t* i = v.AsInt()) return UpdateValue{"params." + kValueParam, *i};
  if (const bool* b = v.AsBool()) return UpdateValue{"params." + kValueParam, *b};
  if (const Time* t = v.AsTime()) {
    return UpdateValue{"params." + kValueParam, t->Format(library::clock::kRFC3339)};
  }
  return std::nullopt;
}

}  // namespace

ESCrudImplBase::ByQueryTarget ESCrudImplBase::byQueryTarget(const Context& ctx,
                                                            const Options& options,
                                                            const OrgIDResult& org) const {
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {nullptr, "", nullptr, errors::Wrap(es.err, kConnection)};
  ByQueryTarget t{es.client, es.target, std::make_shared<esrest::BoolQuery>(), nullptr};
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) t.target = o.IndexAlias;
    if (o.BoolQuery) t.query = o.BoolQuery;
  }
  if (!org.skip) AddOrgFilter(ctx, options, org.org_id, *t.query);
  return t;
}

Result<int64_t> ESCrudImplBase::CountByQuery(const Context& ctx, Options options) {
  detail::StoreTimer timer(ctx);
  auto org = GetOrgID(ctx, options);
  if (org.err) return {0, org.err};
  auto base = byQueryTarget(ctx, options, org);
  if (base.err) return {0, base.err};
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  for (const auto& o : options) {
    auto built = buildQueryFilter(ctx, *base.query, o);
    if (built.built == Built::kStoppedEmpty) return {0, nullptr};
    if (built.built == Built::kFailed) return {0, built.err};
    debug = debug || o.DebugQuery;
  }
  if (debug) {
    tolmlog::Debugf(ctx, "CountByQuery:\nGET /%v/_count?\n{\n  \"query\":%+v\n}\n\n", base.target,
                    detail::Indented(base.query->Source()));
  }
  auto [count, err] = base.client->Count(base.target, base.query->Source());
  if (err) return {-1, CheckESError(ctx, err, {base.target})};
  return {count, nullptr};
}

Result<int64_t> ESCrudImplBase::UpdateByQuery(const Context& ctx, Options options) {
  detail::StoreTimer timer(ctx);
  auto org = GetOrgID(ctx, options);
  if (org.err) return {0, org.err};
  if (internal::tolmapi::GetOrgIDs(ctx)) return {0, errors::Errorf(kMultipleOrgs)};
  auto base = byQueryTarget(ctx, options, org);
  if (base.err) return {0, base.err};
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  ByQueryParams by;
  Description desc;
  std::map<std::string, Any> params;
  std::string source, field;
  UpdateValue value;
  bool script_given = false;
  bool assignment = false;  // the script in force is the assignment of UpdateField
  for (const auto& o : options) {
    auto built = buildQueryFilter(ctx, *base.query, o);
    if (built.built == Built::kStoppedEmpty) return {0, nullptr};
    if (built.built == Built::kFailed) return {0, built.err};
    Describe(o, desc);
    if (!o.UpdateParams.empty()) params = o.UpdateParams;
    if (!o.UpdateScript.empty()) {
      source = o.UpdateScript;
      script_given = true;
      assignment = false;
    } else if (!o.UpdateField.empty() || !o.UpdateValue.IsNone()) {
      if (!o.UpdateField.empty()) {
        // The field is written into the script text, so only plain field names are taken.
        if (!detail::IsDottedIdentifier(o.UpdateField)) {
          return {-1, errors::UIErrorf("UpdateField %q is not a field name", o.UpdateField)};
        }
        field = o.UpdateField;
      }
      if (auto v = ReadUpdateValue(o.UpdateValue)) value = std::move(*v);
      source = "ctx._source." + field + " = " + value.text;
      assignment = true;
    }
    by.Read(o);
    debug = debug || o.DebugQuery;
  }
  if (!((!field.empty() && !value.text.empty()) || script_given)) {
    return {-1, errors::UIError("missing UpdateField/UpdateValue or UpdateScript option")};
  }
  nlohmann::json script = {{"source", source}, {"lang", "painless"}};
  nlohmann::json script_params = nlohmann::json::object();
  for (const auto& [k, v] : params) script_params[k] = v.ToJSON();
  if (assignment && value.param) {
    if (script_params.contains(kValueParam)) {
      return {-1, errors::UIErrorf("UpdateParams must not hold %v, which carries UpdateValue",
                                   kValueParam)};
    }
    script_params[kValueParam] = *value.param;
  }
  if (!script_params.empty()) script["params"] = std::move(script_params);
  if (debug) {
    tolmlog::Debugf(ctx,
                    "UpdateByQuery:\nPOST /%v/_update_by_query?conflicts=proceed\n{\n  "
                    "\"query\":%+v,\n  \"script\":%+v\n}\n\n",
                    base.target, detail::Indented(base.query->Source()), detail::Indented(script));
  }
  esrest::Params query_params = {{"scroll_size", "2000"}, {"scroll", "10m"}};
  for (auto& p : by.Params()) query_params.push_back(std::move(p));
  auto [resp, err] = base.client->UpdateByQuery(
      base.target, {{"query", base.query->Source()}, {"script", script}}, query_params);
  PlainErr classified = CheckESError(ctx, err, {base.target});
  if (!classified && resp) {
    tolmlog::Auditf(ctx, "update", base.target, resp->Updated, desc.format, desc.args);
    return {resp->Updated, nullptr};
  }
  if (!classified) classified = errors::Errorf("no answer to the update of %v", IndexType);
  return {-1, errors::Wrapf(classified, "%+v", resp)};
}

PlainErr ESCrudImplBase::DeleteByQuery(const Context& ctx, Options options) {
  detail::StoreTimer timer(ctx);
  auto org = GetOrgID(ctx, options);
  if (org.err) return org.err;
  if (internal::tolmapi::GetOrgIDs(ctx)) return errors::Errorf(kMultipleOrgs);
  // Whether the caller's query or the options hold a clause besides the organisation filter.
  bool filtered = false;
  for (const auto& o : options) {
    if (o.BoolQuery) filtered = HasClauses(*o.BoolQuery);
  }
  auto base = byQueryTarget(ctx, options, org);
  if (base.err) return base.err;
  const size_t org_clauses = base.query->Filter.size();
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  bool all = false;
  ByQueryParams by;
  Description desc;
  for (const auto& o : options) {
    auto built = buildQueryFilter(ctx, *base.query, o);
    if (built.built == Built::kStoppedEmpty) return nullptr;
    if (built.built == Built::kFailed) return built.err;
    Describe(o, desc);
    by.Read(o);
    debug = debug || o.DebugQuery;
    all = all || o.DeleteAll;
  }
  filtered = filtered || base.query->Filter.size() > org_clauses;
  // Without a filter the delete would empty the index (or the organisation's part of it).
  if (!filtered && !all) {
    return errors::UIErrorf(
        "DeleteByQuery without a filter would delete every %v entry; set DeleteAll to mean it",
        IndexType);
  }
  if (debug) {
    tolmlog::Debugf(ctx, "DeleteByQuery:\nPOST /%v/_delete_by_query?\n{\n  \"query\":%+v\n}\n\n",
                    base.target, detail::Indented(base.query->Source()));
  }
  auto [resp, err] =
      base.client->DeleteByQuery(base.target, {{"query", base.query->Source()}}, by.Params());
  if (err) return CheckESError(ctx, err, {base.target});
  if (!resp) return nullptr;
  DeleteCacheIndex(ctx, IndexType);
  tolmlog::Auditf(ctx, "delete", base.target, resp->Deleted, desc.format, desc.args);
  return nullptr;
}

Result<std::map<std::string, AggEntryType>> ESCrudImplBase::AggregateByQuery(const Context& ctx,
                                                                             Options options) {
  detail::StoreTimer timer(ctx);
  std::map<std::string, AggEntryType> groups;
  auto org = GetOrgID(ctx, options);
  if (org.err) return {groups, org.err};
  auto base = byQueryTarget(ctx, options, org);
  if (base.err) return {groups, base.err};
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  int64_t size = Size;
  std::string agg_field, sub_field;
  for (const auto& o : options) {
    auto built = buildQueryFilter(ctx, *base.query, o);
    if (built.built == Built::kStoppedEmpty) return {groups, nullptr};
    if (built.built == Built::kFailed) return {groups, built.err};
    debug = debug || o.DebugQuery;
    if (o.Size >= 1) size = o.Size;
    if (!o.AggField.empty()) {
      agg_field = o.AggField;
      sub_field = o.AggSubField;
    }
  }
  if (size <= 0) size = 2000;
  if (size > 10000) size = 10000;
  const char* kName = "aggName";
  auto terms = [size](const std::string& field) {
    return nlohmann::json{{"terms", {{"field", field}, {"size", size}, {"min_doc_count", 1}}}};
  };
  nlohmann::json agg = terms(agg_field);
  if (!sub_field.empty()) agg["aggs"] = {{kName, terms(sub_field)}};
  if (debug) {
    std::string agg_text = agg.dump(2);
    std::string indented;
    for (char c : agg_text) {
      indented.push_back(c);
      if (c == '\n') indented += "    ";
    }
    tolmlog::Debugf(ctx,
                    " AggregateByQuery:\nPOST /%v/_search?\n{\n  \"size\": 0,\n  \"query\":%+v,\n "
                    " \"aggs\": {\n    \"%v\": %+v\n  }\n}\n\n",
                    base.target, detail::Indented(base.query->Source()), kName, indented);
  }
  nlohmann::json body = {
      {"query", base.query->Source()}, {"_source", false}, {"size", 0}, {"aggs", {{kName, agg}}}};
  auto [resp, err] = base.client->Search(base.target, body);
  if (err) {
    if (esrest::AsResponseError(err)) return {{}, CheckESError(ctx, err, {base.target})};
    return {{}, errors::Wrapf(err, "Error getting %v", IndexType)};
  }
  if (!resp) return {groups, nullptr};
  if (resp->Error) {
    return {groups, errors::Errorf("Error getting %s - %s", IndexType, resp->Error->Reason)};
  }
  auto buckets_of = [kName](const nlohmann::json& holder) -> const nlohmann::json* {
    if (!holder.is_object()) return nullptr;
    auto it = holder.find(kName);
    if (it == holder.end() || !it->is_object()) return nullptr;
    auto b = it->find("buckets");
    return b != it->end() && b->is_array() ? &*b : nullptr;
  };
  auto type_name = [](const nlohmann::json& key) {
    if (key.is_number()) return std::string("float64");
    if (key.is_boolean()) return std::string("bool");
    if (key.is_null()) return std::string("<nil>");
    return Any(key).TypeName();
  };
  auto count_of = [](const nlohmann::json& bucket) {
    auto it = bucket.find("doc_count");
    return it != bucket.end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
  };
  const nlohmann::json* buckets = buckets_of(resp->Aggregations);
  if (buckets == nullptr) return {groups, nullptr};
  for (const auto& bucket : *buckets) {
    const nlohmann::json key = bucket.value("key", nlohmann::json());
    if (!key.is_string()) {
      return {groups, errors::Errorf("Invalid aggregation key type:%v", type_name(key))};
    }
    const std::string k = key.get<std::string>();
    if (k.empty()) continue;
    AggEntryType entry{k, count_of(bucket), {}};
    if (const nlohmann::json* sub = buckets_of(bucket)) {
      for (const auto& sb : *sub) {
        const nlohmann::json skey = sb.value("key", nlohmann::json());
        if (!skey.is_string()) {
          return {groups, errors::Errorf("Invalid sub aggregation key type:%v", type_name(skey))};
        }
        const std::string sk = skey.get<std::string>();
        if (!sk.empty()) entry.SubAgg[sk] = SubAggEntryType{sk, count_of(sb)};
      }
    }
    groups[k] = std::move(entry);
  }
  return {groups, nullptr};
}

namespace {

// The tasks that release scroll contexts: started on demand, at most two at once. At exit the
// releases not yet begun are dropped (the store lets unused scrolls expire by themselves).
struct ClearScrolls {
  library::runtime::Pool pool{2, 256};
  ~ClearScrolls() { pool.Stop(); }
};
ClearScrolls& ClearScrollTasks() {
  static ClearScrolls tasks;
  return tasks;
}

void doClearScrollID(const Context& ctx, const std::string& client_type,
                     const std::string& index_type, const std::string& scroll_id) {
  const std::string id(library::stringconv::TrimSpace(scroll_id));
  if (id.empty()) return;
  esoption::ESOption skip;
  skip.SkipOrgIDCheck = true;
  auto es = esclient::GetESClient(ctx, client_type, index_type, {skip});
  if (es.err) return;
  PlainErr err = es.client->ClearScroll({id});
  if (!err) return;
  if (auto answer = esrest::AsResponseError(err); answer && answer->Status == 404) return;
  tolmlog::Warnf(ctx, "Unable to clear scroll for alias: %s, type: %s, because [%v]", es.target,
                 index_type, err);
}

}  // namespace

PlainErr ESCrudImplBase::ClearScrollID(const Context& ctx, const std::string& scroll_id) {
  // The task owns copies of what it needs: the repository may be gone when it runs.
  auto task = [ctx, client_type = ClientType, index_type = IndexType, scroll_id] {
    doClearScrollID(ctx, client_type, index_type, scroll_id);
  };
  if (ClearScrollTasks().pool.TrySubmit(std::move(task)) != library::chans::Status::kOk) {
    tolmlog::Warnf(ctx, "Unable to clear scroll for type: %s, because [too many scrolls waiting]",
                   IndexType);
  }
  return nullptr;
}

}  // namespace internal::tolmes::escrud
