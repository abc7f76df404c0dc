// Reads of one entry by query, key and id, reads by ids, deletes by key and id.
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/esclient/esclient.h"
#include "internal/tolmes/escrud/escrud.h"
#include "internal/tolmes/escrud/internal.h"
#include "internal/tolmes/escrud/typed.h"
#include "internal/tolmes/eserrors/eserrors.h"
#include "internal/tolmlog/tolmlog.h"

namespace internal::tolmes::escrud {

namespace errors = library::errors;

namespace detail {

ErrMsg Deserializing(const PlainErr& err, const std::string& index_type) {
  return errors::Wrapf(err, "Error deserializing %v record from database", index_type);
}

}  // namespace detail

namespace {

const std::string kEntryConnection = "Error getting customer elasticsearch connection";

// The error body of an answer, as the operations report it.
PlainErr BodyError(const esrest::SearchResponse& resp, const std::string& index_type) {
  if (!resp.Error) return nullptr;
  return errors::Errorf("Error getting %s - %s", index_type, resp.Error->Reason);
}

esrest::Params FetchParams(const std::vector<std::string>& includes,
                           const std::vector<std::string>& excludes) {
  esrest::Params p;
  auto join = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& f : list) s += (s.empty() ? "" : ",") + f;
    return s;
  };
  if (!includes.empty()) {
    std::vector<std::string> all = includes;
    all.insert(all.end(), defaultIncludes().begin(), defaultIncludes().end());
    p.emplace_back("_source_includes", join(all));
  }
  if (!excludes.empty()) p.emplace_back("_source_excludes", join(excludes));
  return p;
}

}  // namespace

PlainErr ESCrudImplBase::CheckEntryOrg(const Context& ctx, const nlohmann::json& source,
                                       const std::string& id) {
  auto [rec, err] = UnmarshalSource(source);
  if (err) return detail::Deserializing(err, IndexType);
  return CheckRecordOrg(ctx, *rec, "get", id);
}

PlainErr ESCrudImplBase::CacheEntry(const nlohmann::json& source, const Context& ctx,
                                    Duration expiration, const std::string& query,
                                    const std::vector<std::string>& includes,
                                    const std::vector<std::string>& excludes) {
  auto [rec, err] = UnmarshalSource(source);
  if (err) return detail::Deserializing(err, IndexType);
  SetCacheEntry(ctx, IndexType, rec->GetID(), rec->GetKey(), expiration, query, includes, excludes,
                source.dump());
  return nullptr;
}

EntryResult ESCrudImplBase::GetEntryByQuery(const Context& ctx, Options options) {
  detail::StoreTimer timer(ctx);
  auto org = GetOrgID(ctx, options);
  if (org.err) return {"", false, org.err};
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {"", false, errors::Wrap(es.err, kEntryConnection)};
  std::string target = es.target;
  auto query = std::make_shared<esrest::BoolQuery>();
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  std::string sort = SortField;
  bool ascending = SortAccending;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) target = o.IndexAlias;
    if (o.BoolQuery) query = o.BoolQuery;
    debug = debug || o.DebugQuery;
    if (!o.SortField.empty()) {
      sort = o.SortField == "nosort" ? "" : o.SortField;
      ascending = o.SortAccending;
    }
  }
  if (!org.skip) AddOrgFilter(ctx, options, org.org_id, *query);
  for (const auto& o : options) {
    auto built = buildQueryFilter(ctx, *query, o, false);
    if (built.built == Built::kStoppedEmpty) return {"", false, nullptr};
    if (built.built == Built::kFailed) return {"", false, built.err};
  }
  const Fetch fetch = ReadFetch(options);
  // The cache key is the filter before the ranges are added.
  std::string cache_query;
  Duration cache_life{0};
  for (const auto& o : options) {
    if (o.CacheExpiration.count() <= 0) continue;
    cache_query = query->Source().dump(2);
    cache_life = o.CacheExpiration;
    if (auto hit = GetCacheEntry(ctx, IndexType, cache_query, fetch.includes, fetch.excludes)) {
      internal::tolmapi::IncElasticCacheCount(ctx);
      return {*hit, true, nullptr};
    }
  }
  for (const auto& o : options) {
    auto built = buildRange(*query, o);
    if (built.built == Built::kFailed) return {"", false, built.err};
  }
  if (debug) {
    tolmlog::Debugf(ctx, "GetEntryByQuery:\nGET /%v/_search?\n{\n  \"query\":%+v\n}\n\n", target,
                    detail::Indented(query->Source()));
  }
  nlohmann::json body = {{"query", query->Source()}, {"size", 1}};
  if (fetch.wanted) body["_source"] = fetch.Source();
  if (!sort.empty()) body["sort"] = {{{sort, {{"order", ascending ? "asc" : "desc"}}}}};
  auto [resp, err] = es.client->Search(target, body, {{"allow_partial_search_results", "false"}});
  if (err) return {"", false, CheckESError(ctx, err, {target})};
  if (auto body_err = BodyError(*resp, IndexType)) return {"", false, body_err};
  if (resp->Hits.empty()) return {"", false, nullptr};
  const auto& source = resp->Hits[0].Source;
  if (!cache_query.empty()) {
    if (auto cerr =
            CacheEntry(source, ctx, cache_life, cache_query, fetch.includes, fetch.excludes)) {
      return {"", false, cerr};
    }
  }
  return {source.dump(), true, nullptr};
}

EntryResult ESCrudImplBase::GetEntryByKey(const Context& ctx, const std::string& key,
                                          Options options) {
  detail::StoreTimer timer(ctx);
  const Fetch fetch = ReadFetch(options);
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  Duration cache_life{0};
  for (const auto& o : options) {
    debug = debug || o.DebugQuery;
    if (o.CacheExpiration.count() > 0) {
      cache_life = o.CacheExpiration;
      if (auto hit = GetCacheEntry(ctx, IndexType, key, fetch.includes, fetch.excludes)) {
        internal::tolmapi::IncElasticCacheCount(ctx);
        return {*hit, true, nullptr};
      }
    }
    if (!o.Term.empty())
      return {"", false, errors::Errorf("Term query not supported in GetEntryByKey")};
    if (!o.TermOR.empty()) {
      return {"", false, errors::Errorf("TermOR query not supported in GetEntryByKey")};
    }
    if (!o.Terms.empty()) {
      return {"", false, errors::Errorf("Terms query not supported in GetEntryByKey")};
    }
    if (!o.TermsOR.empty()) {
      return {"", false, errors::Errorf("TermsOR query not supported in GetEntryByKey")};
    }
  }
  auto org = GetOrgID(ctx, options);
  if (org.err) return {"", false, org.err};
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {"", false, errors::Wrap(es.err, kEntryConnection)};
  std::string target = es.target;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) target = o.IndexAlias;
  }
  esrest::BoolQuery query;
  query.Filter.push_back({{"term", {{"Key", key}}}});
  if (!org.skip) AddOrgFilter(ctx, options, org.org_id, query);
  if (debug) {
    tolmlog::Debugf(ctx, "GetEntryByKey:\nGET /%v/_search?\n{\n  \"query\":%+v\n}\n\n", target,
                    detail::Indented(query.Source()));
  }
  nlohmann::json body = {
      {"query", query.Source()},
      {"sort", {{{"_index", {{"order", "desc"}}}}, {{"UpdatedAt", {{"order", "desc"}}}}}}};
  if (fetch.wanted) body["_source"] = fetch.Source();
  auto [resp, err] = es.client->Search(target, body, {{"allow_partial_search_results", "false"}});
  if (err) {
    PlainErr classified = CheckESError(ctx, err, {target});
    if (errors::Is(classified, eserrors::NotFoundByID())) return {"", false, nullptr};
    return {"", false, classified};
  }
  if (auto body_err = BodyError(*resp, IndexType)) return {"", false, body_err};
  if (resp->Hits.size() > 1 && !org.skip && esoption::GetOrgIDs(ctx, options).empty()) {
    tolmlog::Warnf(ctx, "Multiple entries (%v) found for the same key - index:%v key:%v",
                   resp->Hits.size(), IndexType, key);
  }
  if (resp->Hits.empty()) return {"", false, nullptr};
  const auto& source = resp->Hits[0].Source;
  if (cache_life.count() > 0) {
    if (auto cerr = CacheEntry(source, ctx, cache_life, "", fetch.includes, fetch.excludes)) {
      return {source.dump(), false, cerr};
    }
  }
  return {source.dump(), true, nullptr};
}

EntryResult ESCrudImplBase::GetEntryByID(const Context& ctx, const std::string& id,
                                         Options options) {
  detail::StoreTimer timer(ctx);
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {"", false, errors::Wrap(es.err, kEntryConnection)};
  std::string target = es.target;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) target = o.IndexAlias;
  }
  EntryResult r;
  if (target == es.index_name) {
    r = getEntryByIDUsingID(ctx, id, *es.client, target, options);
  } else if (target == es.alias) {
    r = getEntryByIDUsingTermQuery(ctx, id, *es.client, target, options);
  } else {
    return {"", false,
            errors::Errorf("invalid ES client index - indexAlias:%v indexName:%v alias:%v", target,
                           es.index_name, es.alias)};
  }
  if (errors::Is(r.err, eserrors::NotFoundByID())) return {"", false, nullptr};
  if (r.err) return {"", false, r.err};
  return {std::move(r.source), true, nullptr};
}

EntryResult ESCrudImplBase::getEntryByIDUsingID(const Context& ctx, const std::string& id,
                                                esrest::Client& client, const std::string& target,
                                                const Options& options) {
  return getEntryByIDWay(ctx, id, client, target, options, false);
}

EntryResult ESCrudImplBase::getEntryByIDUsingTermQuery(const Context& ctx, const std::string& id,
                                                       esrest::Client& client,
                                                       const std::string& target,
                                                       const Options& options) {
  return getEntryByIDWay(ctx, id, client, target, options, true);
}

// The two ways of reading by id: a get on the index, or a term search on the alias.
EntryResult ESCrudImplBase::getEntryByIDWay(const Context& ctx, const std::string& id,
                                            esrest::Client& client, const std::string& target,
                                            const Options& options, bool by_term) {
  auto org = GetOrgID(ctx, options);
  if (org.err) return {"", false, org.err};
  const Fetch fetch = ReadFetch(options);
  Duration cache_life{0};
  for (const auto& o : options) {
    if (o.CacheExpiration.count() <= 0) continue;
    cache_life = o.CacheExpiration;
    if (auto hit = GetCacheEntry(ctx, IndexType, id, fetch.includes, fetch.excludes)) {
      internal::tolmapi::IncElasticCacheCount(ctx);
      return {*hit, true, nullptr};
    }
  }
  nlohmann::json source;
  if (!by_term) {
    auto [resp, err] = client.Get(target, id, FetchParams(fetch.includes, fetch.excludes));
    if (err || !resp || !resp->Found) {
      PlainErr classified = err ? CheckESError(ctx, err, {target, id}) : eserrors::NotFoundByID();
      if (errors::Is(classified, eserrors::NotFoundByID())) {
        tolmlog::Debugf(ctx, "Not found by ID:%v in index:%v", id, target);
      }
      return {"", false, classified};
    }
    source = std::move(resp->Source);
  } else {
    esrest::BoolQuery query;
    if (!org.skip) AddOrgFilter(ctx, options, org.org_id, query);
    query.Filter.push_back({{"term", {{"ID", id}}}});
    nlohmann::json body = {{"query", query.Source()}};
    if (fetch.wanted) body["_source"] = fetch.Source();
    auto [resp, err] = client.Search(target, body, {{"allow_partial_search_results", "false"}});
    if (err) {
      if (esrest::AsResponseError(err)) return {"", false, CheckESError(ctx, err, {target, id})};
      return {"", false, errors::Wrapf(err, "Error getting %v", IndexType)};
    }
    if (auto body_err = BodyError(*resp, IndexType)) return {"", false, body_err};
    if (resp->Hits.empty()) return {"", false, eserrors::NotFoundByID()};
    source = std::move(resp->Hits[0].Source);
    if (!org.skip && source.is_null()) return {"", false, eserrors::NotFoundByID()};
  }
  if (!org.skip && ClientType == "customer") {
    if (auto oerr = CheckEntryOrg(ctx, source, id)) return {"", false, oerr};
  }
  if (cache_life.count() > 0) {
    if (auto cerr = CacheEntry(source, ctx, cache_life, "", fetch.includes, fetch.excludes)) {
      return {"", false, cerr};
    }
  }
  return {source.dump(), true, nullptr};
}

Result<std::shared_ptr<esrest::MgetResponse>> ESCrudImplBase::ListEntryByIDs(
    const Context& ctx, const std::vector<std::string>& ids, Options options) {
  detail::StoreTimer timer(ctx);
  if (ids.empty()) return {nullptr, nullptr};
  auto org = GetOrgID(ctx, options);
  if (org.err) return {nullptr, org.err};
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {nullptr, errors::Wrap(es.err, kEntryConnection)};
  std::string target = es.target;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) target = o.IndexAlias;
  }
  const Fetch fetch = ReadFetch(options);
  nlohmann::json docs = nlohmann::json::array();
  for (const auto& id : ids) {
    nlohmann::json d = {{"_index", target}, {"_id", id}};
    if (fetch.wanted) d["_source"] = fetch.Source();
    docs.push_back(std::move(d));
  }
  auto [resp, err] = es.client->Mget({{"docs", docs}});
  if (err || !resp) {
    std::vector<std::string> texts = {target};
    texts.insert(texts.end(), ids.begin(), ids.end());
    return {nullptr, err ? CheckESError(ctx, err, texts) : errors::Errorf("no answer to mget")};
  }
  if (!org.skip && ClientType == "customer") {
    for (const auto& d : resp->Docs) {
      if (d.Source.is_null() || d.Source.empty()) continue;
      if (auto oerr = CheckEntryOrg(ctx, d.Source, d.ID)) return {nullptr, oerr};
    }
  }
  return {resp, nullptr};
}

Result<bool> ESCrudImplBase::deleteBy(const Context& ctx, const std::string& field,
                                      const std::string& value, const Options& options) {
  detail::StoreTimer timer(ctx);
  const bool by_id = field == "ID";
  const Fetch fetch = ReadFetch(options);
  bool refresh = true;
  bool debug = internal::tolmapi::GetDebugQuery(ctx);
  for (const auto& o : options) {
    refresh = refresh && !o.SkipRefresh;
    debug = debug || o.DebugQuery;
  }
  auto org = GetOrgID(ctx, options);
  if (org.err) return {false, org.err};
  if (internal::tolmapi::GetOrgIDs(ctx)) {
    return {false,
            errors::Errorf("multiple orgIDs not permitted. Please switch to the required Org.")};
  }
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {false, errors::Wrap(es.err, kEntryConnection)};
  std::string target = es.target;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) target = o.IndexAlias;
  }
  esrest::BoolQuery query;
  query.Filter.push_back({{"term", {{field, value}}}});
  if (!org.skip) AddOrgFilter(ctx, options, org.org_id, query);
  if (by_id && debug) {
    tolmlog::Debugf(
        ctx,
        "DeleteByQuery:\nPOST /%v/_delete_by_query?conflicts=proceed\n{\n  \"query\":%+v\n}\n\n",
        target, detail::Indented(query.Source()));
  }
  auto [resp, err] =
      es.client->DeleteByQuery(target, {{"query", query.Source()}},
                               {{"refresh", refresh ? "true" : "false"}, {"conflicts", "proceed"}});
  const char* not_found =
      by_id ? "Not found by ID:%v in index:%v" : "Not found by Key:%v in index:%v";
  if (err || !resp) {
    PlainErr classified = err ? CheckESError(ctx, err,
                                             by_id ? std::vector<std::string>{target, value}
                                                   : std::vector<std::string>{target})
                              : eserrors::NotFoundByID();
    if (errors::Is(classified, eserrors::NotFoundByID())) {
      tolmlog::Debugf(ctx, not_found, value, target);
      return {false, nullptr};
    }
    return {false, classified};
  }
  if (resp->Deleted <= 0) {
    tolmlog::Debugf(ctx, not_found, value, target);
    return {false, nullptr};
  }
  DeleteCacheEntry(ctx, IndexType, value, fetch.includes, fetch.excludes);
  if (by_id) {
    tolmlog::Auditf(ctx, "delete", target, resp->Deleted, value);
  } else {
    tolmlog::Auditf(ctx, "delete", target, resp->Deleted, "Key:%v", value);
  }
  return {true, nullptr};
}

Result<bool> ESCrudImplBase::DeleteByID(const Context& ctx, const std::string& id,
                                        Options options) {
  return deleteBy(ctx, "ID", id, options);
}

Result<bool> ESCrudImplBase::DeleteByKey(const Context& ctx, const std::string& key,
                                         Options options) {
  return deleteBy(ctx, "Key", key, options);
}

}  // namespace internal::tolmes::escrud
