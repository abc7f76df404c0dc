// Puts by id (partial updates of the changed fields or whole entries), by key and in bulk,
// and the key check.
#include "internal/tolmapi/tolmapi.h"
#include "internal/tolmes/esclient/esclient.h"
#include "internal/tolmes/escrud/escrud.h"
#include "internal/tolmes/escrud/internal.h"
#include "internal/tolmes/eserrors/eserrors.h"
#include "internal/tolmlog/tolmlog.h"

namespace internal::tolmes::escrud {

namespace errors = library::errors;

namespace {

const std::string kPutConnection = "Error getting customer elasticsearch connection";
const std::string kPutMultipleOrgs =
    "multiple orgIDs not permitted. Please switch to the required Org.";

struct PutOptions {
  bool refresh = true;
  bool explicit_fields = false;
  std::vector<std::string> include;
  bool reindex = false;
  bool latest = false;
  bool skip_updated_at = false;
  bool debug = false;
};
PutOptions ReadPutOptions(const Context& ctx, const Options& options, bool repo_reindex) {
  PutOptions p;
  p.reindex = repo_reindex;
  p.debug = internal::tolmapi::GetDebugQuery(ctx);
  for (const auto& o : options) {
    p.refresh = p.refresh && !o.SkipRefresh;
    if (!o.UpdateInclude.empty()) {
      p.explicit_fields = true;
      p.include = o.UpdateInclude;
    }
    p.reindex = p.reindex || o.PutReindex;
    p.latest = p.latest || o.PutLatestIndex;
    p.skip_updated_at = p.skip_updated_at || o.SkipUpdatedAt;
    p.debug = p.debug || o.DebugQuery;
  }
  return p;
}

PlainErr NeedUserAndTrace(const Context& ctx) {
  if (internal::tolmapi::GetUsername(ctx).empty()) return errors::Errorf("missing username");
  if (internal::tolmapi::GetTraceID(ctx).empty()) return errors::Errorf("missing traceID");
  return nullptr;
}

}  // namespace

const std::vector<std::string>& defaultChanges() {
  static const std::vector<std::string> names = {"ID",        "Key",       "OrgID",    "TraceID",
                                                 "IndexName", "UpdatedBy", "UpdatedAt"};
  return names;
}

PlainErr ESCrudImplBase::CheckRecordOrg(const Context& ctx, const ModelInterface& rec,
                                        std::string_view action, const std::string& id) {
  const auto* customer = dynamic_cast<const esmodels::CustomerModelInterface*>(&rec);
  if (customer == nullptr) return errors::Errorf("%v records carry no organisation id", IndexType);
  const std::string org = customer->GetOrgID();
  if (internal::tolmapi::CheckOrgIDs(ctx, org)) return nullptr;
  (void)tolmlog::ESSecurity(ctx, action, IndexType, org, id);
  return errors::UIError("permission denied");
}

// A customer record is written only into the request's organisations: the record as it will
// be stored, and the stored state it was read from (its previous value), when it has one.
PlainErr ESCrudImplBase::CheckPutOrg(const Context& ctx, const ModelInterface& rec) {
  if (auto err = CheckRecordOrg(ctx, rec, "put", rec.GetID())) return err;
  if (auto previous = rec.GetPreviousValue())
    return CheckRecordOrg(ctx, *previous, "put", rec.GetID());
  return nullptr;
}

Result<bool> ESCrudImplBase::PutEntryByID(const Context& ctx, const Record& record,
                                          Options options) {
  detail::StoreTimer timer(ctx);
  if (!record) return {false, errors::Error("Nil value for model")};
  const PutOptions p = ReadPutOptions(ctx, options, PutReindex);
  const Time updated_at = record->GetUpdatedAt();
  auto org = GetOrgID(ctx, options);
  if (org.err) return {false, org.err};
  const bool is_new = record->GetID().empty();
  if (is_new && internal::tolmapi::GetOrgIDs(ctx)) return {false, errors::Errorf(kPutMultipleOrgs)};
  if (!org.skip && ClientType == "customer") {
    if (auto err = CheckPutOrg(ctx, *record)) return {false, err};
  }
  if (record->GetUsedFetchInclude() && !p.explicit_fields) {
    return {false, tolmlog::Errorf(ctx,
                                   "Put entry that used FetchInclude without UpdateInclude. Use "
                                   "UpdateByQuery for UpdateScript, UpdateField options - m:%v",
                                   record->MarshalJSON())};
  }
  if (auto err = NeedUserAndTrace(ctx)) return {false, err};
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return {false, errors::Wrap(es.err, kPutConnection)};
  std::string index = es.index_name;
  // An entry of an older index is written back there, or with PutLatestIndex moved into the
  // current one: written there whole first, and only then its old copy deleted, so that a
  // failed write leaves the entry where it was.
  std::string move_from;
  if (!record->GetIndexName().empty() && record->GetIndexName() != index) {
    if (p.latest) {
      move_from = record->GetIndexName();
    } else {
      index = record->GetIndexName();
    }
  }
  const std::string user = internal::tolmapi::GetUsername(ctx);
  const std::string trace = internal::tolmapi::GetTraceID(ctx);
  if (auto err = record->BeforePut(user, trace, index, {p.reindex, p.explicit_fields})) {
    const bool ignored = !p.include.empty() && errors::Is(err, esmodels::ErrValidate());
    if (!ignored) return {false, errors::Wrap(err, "unable to PutEntryByID")};
  }
  // SkipUpdatedAt keeps the update time the entry came with, past the hook's stamp.
  if (p.skip_updated_at) record->SetUpdatedAt(updated_at);
  const bool has_previous = record->GetPreviousValue() != nullptr;
  if (!is_new && !p.reindex && !has_previous && !p.explicit_fields) {
    tolmlog::Warnf(ctx, "PreviousValue not initialized for index:%v m:%+v", index,
                   record->MarshalJSON());
  }

  // A partial update of the changed fields, unless a field needs the whole entry rewritten.
  bool partial = !is_new && !p.reindex && (p.explicit_fields || has_previous) && move_from.empty();
  ChangedFields changed;
  if (partial) {
    std::vector<std::string> names;
    if (!p.include.empty()) {
      names = p.include;
      names.insert(names.end(), defaultChanges().begin(), defaultChanges().end());
    } else {
      names = changedFieldNames(*record);
    }
    for (const auto& name : names) {
      FieldForUpdate f = fieldForUpdate(*record, name);
      if (!f.found) continue;  // a name without a field, such as OrgID of a shared record
      if (f.reindex) {
        if (p.debug) tolmlog::Debugf(ctx, "requires reindex due to field:%v", name);
        partial = false;
        break;
      }
      changed[f.name] = std::move(f.value);
    }
  }

  const std::string id = record->GetID();
  esrest::Params params = {{"refresh", p.refresh ? "true" : "false"}};
  bool created = false;
  const char* action = "put-index";
  if (partial) {
    if (p.debug) {
      tolmlog::Debugf(ctx, "update for index:%v id:%v changedFields:%+v", index, id,
                      nlohmann::json(changed).dump());
    }
    if (changed.empty()) {
      tolmlog::Warnf(ctx, "skipping PUT - no changed fields for index:%v id:%v", index, id);
      return {false, nullptr};
    }
    params.emplace_back("retry_on_conflict", "50");
    auto [resp, err] =
        es.client->Update(index, id, {{"doc", nlohmann::json(changed)}, {"_source", true}}, params);
    if (err) {
      tolmlog::Warnf(ctx, "failed to update for index:%v id:%v err:%v", index, id, err);
      return {false, CheckESError(ctx, err, {index, id})};
    }
    if (p.debug && resp) {
      tolmlog::Debugf(ctx, "entry updated for index:%v id:%v new version:%v", index, id,
                      resp->Version);
    }
    action = "put-update";
  } else {
    if (p.debug) tolmlog::Debugf(ctx, "requires reindex");
    if (!Pipeline.empty()) params.emplace_back("pipeline", Pipeline);
    auto [resp, err] = es.client->Index(index, id, record->MarshalJSON(), params);
    if (err) {
      // The entry still lives in its old index, and a put again moves it again.
      if (!move_from.empty()) record->SetIndexName(move_from);
      return {false, CheckESError(ctx, err, {index, id})};
    }
    created = resp && resp->Result == "created";
  }
  PlainErr moved;
  if (!move_from.empty()) {
    // The old copy by its own index and id: a copy already in the current index stays.
    auto [gone, err] = es.client->Delete(move_from, id, {params.front()});
    (void)gone;
    auto re = esrest::AsResponseError(err);
    if (err && !(re && re->Status == 404)) {
      moved = errors::Wrapf(CheckESError(ctx, err, {move_from, id}),
                            "entry %v written to %v, its old copy in %v not removed", id, index,
                            move_from);
    }
  }
  DeleteCacheEntry(ctx, IndexType, id, {}, {});
  tolmlog::Auditf(ctx, action, index, 1, id);
  return {created, moved};
}

Result<bool> ESCrudImplBase::PutEntryByKey(const Context& ctx, const Record& record,
                                           Options options) {
  detail::StoreTimer timer(ctx);
  if (!record) return {false, errors::Error("Nil value for model")};
  if (auto err = NeedUserAndTrace(ctx)) return {false, err};
  const PutOptions p = ReadPutOptions(ctx, options, PutReindex);
  const bool had_id = !record->GetID().empty();
  const std::string user = internal::tolmapi::GetUsername(ctx);
  if (auto err = record->BeforePut(user, internal::tolmapi::GetTraceID(ctx), record->GetIndexName(),
                                   {true, p.explicit_fields})) {
    return {false, errors::Wrap(err, "unable to PutEntryByID")};
  }
  auto stored = GetEntryByKey(ctx, record->GetKey(), options);
  if (stored.err) {
    return {false,
            errors::Wrapf(stored.err, "Error getting %v by key while putting key", IndexType)};
  }
  if (stored.found) {
    auto [existing, err] = Unmarshal(stored.source);
    if (err) return {false, detail::Deserializing(err, IndexType)};
    if (had_id && record->GetID() != existing->GetID()) {
      return {false, errors::Warnf("Existing entry already exists for key:%v", record->GetKey())};
    }
    record->SetID(existing->GetID());
    record->SetCreatedAt(existing->GetCreatedAt());
    record->SetCreatedBy(existing->GetCreatedBy());
    record->SetIndexName(existing->GetIndexName());
    if (p.skip_updated_at) record->SetUpdatedAt(existing->GetUpdatedAt());
    if (auto ierr = record->Init(user))
      return {false, errors::Wrap(ierr, "unable to PutEntryByID")};
  } else if (!had_id) {
    record->SetID("");  // the hook may have made one; the put by id treats the entry as new
  }
  return PutEntryByID(ctx, record, options);
}

PlainErr ESCrudImplBase::PutBulkEntryByID(const Context& ctx, const std::vector<Record>& records,
                                          Options options) {
  detail::StoreTimer timer(ctx);
  if (records.empty()) return nullptr;
  const PutOptions p = ReadPutOptions(ctx, options, PutReindex);
  auto org = GetOrgID(ctx, options);
  if (org.err) return org.err;
  if (!org.skip && org.org_id.find(',', 1) != std::string::npos)
    return errors::Errorf(kPutMultipleOrgs);
  if (auto err = NeedUserAndTrace(ctx)) return err;
  auto es = esclient::GetESClient(ctx, ClientType, IndexType, options);
  if (es.err) return errors::Wrap(es.err, kPutConnection);
  std::string index = es.index_name;
  for (const auto& o : options) {
    if (!o.IndexAlias.empty()) index = o.IndexAlias;
  }
  if (!org.skip && ClientType == "customer") {
    for (const Record& r : records) {
      if (!r) continue;
      if (auto err = CheckPutOrg(ctx, *r)) return err;
    }
  }
  const std::string user = internal::tolmapi::GetUsername(ctx);
  const std::string trace = internal::tolmapi::GetTraceID(ctx);
  esrest::Params params = {{"refresh", p.refresh ? "true" : "false"}};
  constexpr size_t kChunk = 10000;
  int64_t total = 0;
  // Entries the store refused one by one: the other entries are written all the same, and the
  // put reports them at the end.
  int64_t refused = 0;
  std::shared_ptr<esrest::ErrorDetails> first_refusal;
  for (size_t start = 0; start < records.size(); start += kChunk) {
    const size_t end = std::min(records.size(), start + kChunk);
    std::string body;
    for (size_t i = start; i < end; ++i) {
      const Record& r = records[i];
      if (!r) continue;
      if (auto err = r->BeforePut(user, trace, index, {true, p.explicit_fields})) {
        return errors::Wrap(err, "unable to PutEntryByID");
      }
      nlohmann::json meta = {{"_index", index}, {"_id", r->GetID()}};
      if (!Pipeline.empty()) meta["pipeline"] = Pipeline;
      body += nlohmann::json{{"index", meta}}.dump();
      body += '\n';
      body += r->MarshalJSON();
      body += '\n';
    }
    if (body.empty()) continue;
    auto [resp, err] = es.client->Bulk(body, params);
    if (err) return CheckESError(ctx, err, {index});
    if (!resp) continue;
    total += static_cast<int64_t>(resp->Items.size());
    for (const auto& item : resp->Items) {
      if (item.Status < 300 && !item.Error) continue;
      ++refused;
      if (!first_refusal) first_refusal = item.Error;
    }
  }
  tolmlog::Auditf(ctx, "put-index", index, total, "");
  if (refused > 0) {
    return errors::Errorf("%v of %v entries not written to %v - first error: %v", refused,
                          records.size(), index,
                          first_refusal ? first_refusal->Reason : std::string("unknown"));
  }
  return nullptr;
}

Result<bool> ESCrudImplBase::CheckByKeyIgnoreCase(const Context& ctx, const std::string& id,
                                                  const std::string& key, Options options) {
  detail::StoreTimer timer(ctx);
  ESOption like;
  like.Wildcard = {{"Key", key}};
  ESOption nosort;
  nosort.SortField = "nosort";
  options.push_back(std::move(like));
  options.push_back(std::move(nosort));
  auto entry = GetEntryByQuery(ctx, options);
  if (entry.err || !entry.found) return {false, entry.err};
  auto [rec, err] = Unmarshal(entry.source);
  if (err) return {false, detail::Deserializing(err, IndexType)};
  return {!(!id.empty() && id == rec->GetID()), nullptr};
}

}  // namespace internal::tolmes::escrud
