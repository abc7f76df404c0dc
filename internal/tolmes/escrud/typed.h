// The repository of one record type: the untyped operations of ESCrudImplBase, the decoding
// of sources into records with their previous values, and the typed layer above them (reads,
// lists, maps, puts and auto-scrolled listings).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/tolmes/escrud/escrud.h"
#include "internal/tolmes/esmodels/decode.h"
#include "internal/tolmlog/tolmlog.h"
#include "library/clock/clock.h"
#include "library/deep/deep.h"
#include "library/runtime/pool.h"

namespace internal::tolmes::escrud {

namespace detail {

// "Error deserializing <index type> record from database: <cause>".
ErrMsg Deserializing(const PlainErr& err, const std::string& index_type);

}  // namespace detail

template <class T>
class ESCrudImpl : public ESCrudImplBase, public Crud<T> {
 public:
  // ---- decoding (sources into records, previous values) ----

  // A new record decoded from the source, with its previous value kept (unless the repository
  // rewrites records whole) and its PostUnmarshal hook run (its error is not looked at).
  Result<std::shared_ptr<T>> UnmarshalEntry(const std::string& source) {
    auto doc = nlohmann::json::parse(source, nullptr, false);
    if (doc.is_discarded()) {
      return {nullptr, library::errors::Errorf("invalid JSON document for %v", T::kRecordName)};
    }
    return UnmarshalJSON(doc);
  }
  Result<std::shared_ptr<T>> UnmarshalJSON(const nlohmann::json& source) {
    auto rec = std::make_shared<T>();
    if (auto err = esmodels::Decode(source, *rec)) return {nullptr, err};
    if (auto err = setPreviousSource(source, rec.get())) return {nullptr, err};
    (void)rec->ModelPostUnmarshal();
    return {rec, nullptr};
  }
  Result<Record> Unmarshal(const std::string& source) override {
    auto [rec, err] = UnmarshalEntry(source);
    return {rec, err};
  }
  Result<Record> UnmarshalSource(const nlohmann::json& source) override {
    auto [rec, err] = UnmarshalJSON(source);
    return {rec, err};
  }

  // Keeps a separately decoded copy of the source as the record's previous value.
  [[nodiscard]] PlainErr setPreviousSource(const nlohmann::json& source, T* rec) const {
    if (rec == nullptr) return library::errors::Error("Nil value for model");
    if (PutReindex) return nullptr;
    auto prev = std::make_shared<T>();
    if (auto err = esmodels::Decode(source, *prev)) return err;
    rec->SetPreviousValue(std::move(prev));
    return nullptr;
  }
  // Keeps the record as it is now (as it would be written) as its previous value.
  [[nodiscard]] PlainErr setPreviousValue(T* rec) const {
    if (PutReindex) return nullptr;
    if (rec == nullptr) return library::errors::Error("Nil value for model");
    auto doc = nlohmann::json::parse(rec->MarshalJSON(), nullptr, false);
    if (doc.is_discarded()) return library::errors::Errorf("cannot encode %v", T::kRecordName);
    return setPreviousSource(doc, rec);
  }

  // ---- change detection for partial updates ----

  FieldForUpdate fieldForUpdate(const ModelInterface& rec, const std::string& name) const override {
    FieldForUpdate out;
    if (const T* t = dynamic_cast<const T*>(&rec)) FindField(*t, name, out);
    return out;
  }
  std::vector<std::string> changedFieldNames(const ModelInterface& rec) const override {
    const T* t = dynamic_cast<const T*>(&rec);
    if (t == nullptr) return {};
    auto previous = std::dynamic_pointer_cast<const T>(rec.GetPreviousValue());
    if (!previous) return {};
    // Both as references, so the record's own fields are compared at depth 1.
    const std::shared_ptr<const T> now(std::shared_ptr<const T>{}, t);
    auto [diffs, changed] = library::deep::ESEqual(now, previous);
    (void)diffs;
    return {changed.begin(), changed.end()};
  }

  // ---- reads of one record ----

  GetResult<T> GetByID(const Context& ctx, const std::string& id, Options options = {}) override {
    return Typed(this->GetEntryByID(ctx, id, options), options);
  }
  GetResult<T> GetByKey(const Context& ctx, const std::string& key, Options options = {}) override {
    return Typed(this->GetEntryByKey(ctx, key, options), options);
  }
  GetResult<T> GetByQuery(const Context& ctx, Options options = {}) override {
    return Typed(this->GetEntryByQuery(ctx, options), options);
  }

  // ---- lists and maps ----

  Result<List<T>> ListByQuery(const Context& ctx, Options options = {}) override {
    auto [resp, err] = this->ListEntryByQuery(ctx, options);
    if (err) return {{}, err};
    return castSearchResult(resp, options);
  }
  Result<List<T>> ListByIDs(const Context& ctx, const std::vector<std::string>& ids,
                            Options options = {}) override {
    auto [resp, err] = this->ListEntryByIDs(ctx, ids, options);
    if (err) return {{}, err};
    return {castMgetResult(ctx, resp), nullptr};
  }
  Result<Map<T>> MapByQuery(const Context& ctx, Options options = {}) override {
    auto [list, err] = ListByQuery(ctx, options);
    if (err) return {{}, err};
    return convertToMap(ctx, list, options);
  }
  Result<Map<T>> MapByIDs(const Context& ctx, const std::vector<std::string>& ids,
                          Options options = {}) override {
    ESOption by_id;
    by_id.MapByID = true;
    options.push_back(std::move(by_id));
    auto [list, err] = ListByIDs(ctx, ids, options);
    if (err) return {{}, err};
    return convertToMap(ctx, list, options);
  }

  // The records of a search response in order; a hit that does not decode is left out.
  Result<List<T>> castSearchResult(const SearchResult& resp, const Options& options) const {
    List<T> out;
    if (!resp) return {out, nullptr};
    bool skip_previous = false, fetch = false;
    for (const auto& o : options) {
      skip_previous = skip_previous || o.SkipSetPreviousValue;
      fetch = fetch || !o.FetchInclude.empty();
    }
    out.reserve(resp->Hits.size());
    for (const auto& hit : resp->Hits) {
      auto rec = std::make_shared<T>();
      if (esmodels::Decode(hit.Source, *rec)) continue;
      if (!PutReindex && !skip_previous) {
        if (auto err = setPreviousSource(hit.Source, rec.get())) return {out, err};
      }
      if (fetch) rec->SetUsedFetchInclude(true);
      (void)rec->ModelPostUnmarshal();
      out.push_back(std::move(rec));
    }
    return {out, nullptr};
  }

  // The records of a multi-get response in order; documents with an error, missing or not
  // decoding are left out (with a warning for errors and decoding failures).
  List<T> castMgetResult(const Context& ctx,
                         const std::shared_ptr<esrest::MgetResponse>& resp) const {
    List<T> out;
    if (!resp) return out;
    for (const auto& doc : resp->Docs) {
      if (doc.Error) {
        tolmlog::Warnf(ctx, "skipping %v record id:%v - the store reported: %v", IndexType, doc.ID,
                       doc.Error->Reason);
        continue;
      }
      if (doc.Source.is_null()) continue;
      auto rec = std::make_shared<T>();
      if (auto err = esmodels::Decode(doc.Source, *rec)) {
        tolmlog::Warnf(ctx, "Error deserializing %v record from database - err:%v", IndexType, err);
        continue;
      }
      (void)setPreviousSource(doc.Source, rec.get());
      (void)rec->ModelPostUnmarshal();
      out.push_back(std::move(rec));
    }
    return out;
  }

  // The records by key (by id with MapByID). Of two records with one key the one with the
  // greater id is a duplicate: the first duplicate found is deleted from the store, with a
  // warning, and the delete's error comes back with the map. Two records with one key and
  // one id are one document seen twice (say through an alias over two indexes): the later is
  // left out and nothing is deleted.
  Result<Map<T>> convertToMap(const Context& ctx, const List<T>& records, const Options& options) {
    bool by_id = false;
    for (const auto& o : options) by_id = by_id || o.MapByID;
    Map<T> out;
    Map<T> seen;  // the entered records by key, where duplicates are found in both modes
    std::string duplicate;
    for (const auto& rec : records) {
      if (!rec) continue;
      const std::string key = rec->GetKey();
      auto it = seen.find(key);
      if (it != seen.end()) {
        const std::string earlier = it->second->GetID();
        const std::string later = rec->GetID();
        if (earlier == later) continue;
        const bool later_is_duplicate = later > earlier;
        if (duplicate.empty()) duplicate = later_is_duplicate ? later : earlier;
        if (later_is_duplicate) continue;
        out.erase(by_id ? earlier : key);
        it->second = rec;
      } else {
        seen.emplace(key, rec);
      }
      out[by_id ? rec->GetID() : key] = rec;
    }
    if (duplicate.empty()) return {out, nullptr};
    tolmlog::Warnf(ctx, "deleting duplicate %v id:%v", IndexType, duplicate);
    ESOption skip;
    skip.SkipOrgIDCheck = true;
    auto [deleted, err] = this->DeleteByID(ctx, duplicate, {skip});
    (void)deleted;
    return {out, err};
  }

  // ---- auto-scrolling ----

  Result<List<T>> ListByQueryAutoScroll(const Context& ctx, Options options = {}) override {
    bool debug = false;
    for (const auto& o : options) debug = debug || o.DebugQuery;
    auto [total, err] = this->CountByQuery(ctx, options);
    if (err) return {{}, err};
    if (debug)
      tolmlog::Debugf(ctx, "ListByQueryAutoScroll - indexType:%v totalCnt:%v", IndexType, total);
    // The workers of EachFunction serve every page; the listing ends when their calls have.
    int workers = 0;
    bool each = false;
    for (const auto& o : options) {
      if (o.Workers > 0) workers = o.Workers;
      each = each || static_cast<bool>(o.EachFunction);
    }
    std::unique_ptr<library::runtime::Pool> pool;
    if (workers > 0 && each) pool = std::make_unique<library::runtime::Pool>(workers, 1);
    List<T> records;
    auto page = autoscrollQuery(ctx, records, options, pool.get());
    if (page.err) return {std::move(page.records), page.err};
    records = std::move(page.records);
    if (page.cursor) {
      ESOption next;
      next.SearchAfter = page.cursor;
      options.push_back(std::move(next));
      while (static_cast<int64_t>(records.size()) < total && options.back().SearchAfter) {
        page = autoscrollQuery(ctx, records, options, pool.get());
        if (page.err) return {std::move(page.records), page.err};
        records = std::move(page.records);
        options.back().SearchAfter = page.cursor;
        if (debug) {
          tolmlog::Debugf(ctx, "ListByQueryAutoScroll Next - indexType:%v totalCnt:%v results:%v",
                          IndexType, total, records.size());
        }
      }
    }
    if (pool) pool->Close();
    return {std::move(records), nullptr};
  }
  Result<Map<T>> MapByQueryAutoScroll(const Context& ctx, Options options = {}) override {
    auto [list, err] = ListByQueryAutoScroll(ctx, options);
    if (err) return {{}, err};
    return convertToMap(ctx, list, options);
  }
  PlainErr EachByQueryAutoScroll(const Context& ctx, Options options = {}) override {
    return ListByQueryAutoScroll(ctx, std::move(options)).err;
  }

  struct Page {
    List<T> records;  // the records gathered so far, this page's included
    std::shared_ptr<esoption::SearchAfter> cursor;
    PlainErr err;
  };
  // Reads one page after the records gathered so far.
  Page autoscrollQuery(const Context& ctx, List<T> records, const Options& options,
                       library::runtime::Pool* pool) {
    auto scroll = esoption::GetAutoScrollOptions(options);
    if (scroll.err) return {{}, nullptr, scroll.err};
    esoption::EachFunction each;
    esoption::FilterFunction filter;
    std::vector<std::any> each_args, filter_args;
    library::clock::Duration batch{0};
    for (const auto& o : scroll.options) {
      if (o.EachFunction) each = o.EachFunction;
      if (!o.EachArgs.empty()) each_args = o.EachArgs;
      if (o.FilterFunction) filter = o.FilterFunction;
      if (!o.FilterArgs.empty()) filter_args = o.FilterArgs;
      if (o.BatchDuration.count() > 0) batch = o.BatchDuration;
    }
    auto& clock = library::clock::Default();
    const auto start = clock.Steady();
    auto [resp, err] = this->ListEntryByQuery(ctx, scroll.options);
    if (err) return {std::move(records), nullptr, err};
    auto [page, cast_err] = castSearchResult(resp, scroll.options);
    if (cast_err) return {std::move(records), nullptr, cast_err};
    for (const auto& rec : page) {
      if (filter && !filter(ctx, rec, filter_args)) continue;
      if (each) {
        if (pool != nullptr) {
          // Waits while every worker is busy; the pool is open for the whole listing.
          const auto queued =
              pool->Submit([each, ctx, rec, each_args] { each(ctx, rec, each_args); });
          if (queued != library::chans::Status::kOk) each(ctx, rec, each_args);
        } else {
          each(ctx, rec, each_args);
        }
      }
      if (!each || scroll.include_results) records.push_back(rec);
    }
    Page out{std::move(records), nullptr, nullptr};
    if (!page.empty()) {
      const T* last = page.back().get();
      auto value = esoption::GetSortFieldValue(*last, scroll.sample, scroll.sort_field);
      if (value.IsNone()) {
        // A cursor without the sort value would page wrongly; stop with a clear error instead.
        out.err =
            library::errors::Errorf("SearchAfter: the sort field %v of %v cannot be read as %v",
                                    scroll.sort_field, IndexType, scroll.sample.TypeName());
        return out;
      }
      out.cursor = esoption::NewSearchAfter(value, last->GetID());
    }
    if (batch.count() > 0) {
      const auto left = batch - (clock.Steady() - start);
      if (left.count() > 0) clock.SleepFor(left, ctx.StopToken());
    }
    return out;
  }

  // ---- puts ----

  Result<bool> PutByID(const Context& ctx, const std::shared_ptr<T>& record,
                       Options options = {}) override {
    return Put(ctx, record, options, false);
  }
  Result<bool> PutByKey(const Context& ctx, const std::shared_ptr<T>& record,
                        Options options = {}) override {
    return Put(ctx, record, options, true);
  }
  PlainErr PutBulkByID(const Context& ctx, const List<T>& records, Options options = {}) override {
    std::vector<Record> all;
    all.reserve(records.size());
    for (const auto& r : records) {
      if (!r) continue;
      if (auto err = r->ModelPreMarshal()) return err;
      all.push_back(r);
    }
    return this->PutBulkEntryByID(ctx, all, options);
  }

 private:
  // The field of that name: the record's own fields first, then those of embedded records.
  template <class R>
  static bool FindField(const R& rec, const std::string& name, FieldForUpdate& out) {
    bool found = false;
    library::record::ForEachField(rec, [&](const auto& field, const auto& value) -> bool {
      if (field.Has(library::record::kEmbedded) || field.name != name) return true;
      found = true;
      out.found = true;
      out.name = std::string(field.JsonName());
      out.reindex = esoption::CheckRequireReindex(value);
      std::string text;
      internal::messagetypes::document::AppendValue(text, value);
      out.value = nlohmann::json::parse(text, nullptr, false);
      return false;
    });
    if (found) return true;
    library::record::ForEachField(rec, [&](const auto& field, const auto& value) -> bool {
      using F = std::remove_cvref_t<decltype(value)>;
      if constexpr (library::record::IsRecord<F>) {
        if (field.Has(library::record::kEmbedded)) found = FindField(value, name, out);
      }
      return !found;
    });
    return found;
  }

  GetResult<T> Typed(EntryResult entry, const Options& options) {
    if (entry.err || !entry.found) return {nullptr, entry.found, entry.err};
    auto [rec, err] = UnmarshalEntry(entry.source);
    if (!err) {
      for (const auto& o : options) {
        if (!o.FetchInclude.empty()) {
          rec->SetUsedFetchInclude(true);
          break;
        }
      }
    }
    return {rec, true, err};
  }

  Result<bool> Put(const Context& ctx, const std::shared_ptr<T>& record, const Options& options,
                   bool by_key) {
    if (!record) return {false, library::errors::Error("Nil value for model")};
    if (auto err = record->ModelPreMarshal()) return {false, err};
    auto [created, err] = by_key ? this->PutEntryByKey(ctx, record, options)
                                 : this->PutEntryByID(ctx, record, options);
    if (err) return {created, err};
    return {created, setPreviousValue(record.get())};
  }
};

}  // namespace internal::tolmes::escrud
