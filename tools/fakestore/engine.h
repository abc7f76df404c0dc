// A stateful stand-in for the document store, for tests: indexes with mappings and aliases,
// documents, searches, scrolls and the by-query operations, answered over the store's REST
// API with the store's documented reply shapes and errors. No network: Engine::Handle takes one
// request and gives its reply; server.h puts it behind HTTP on 127.0.0.1.
//
// What it serves (paths as the store's reference documents them for 7.10 and later):
//   GET /                                         cluster information
//   HEAD|GET|PUT|DELETE /{index}                  exists, read, create (settings, mappings,
//                                                 aliases; index templates apply), delete
//   GET /{target}/_mapping
//   PUT /_index_template/{name}, PUT /_ingest/pipeline/{id}
//   PUT|POST /{index}/_doc/{id}, POST /{index}/_doc, PUT|POST /{index}/_create/{id}
//   GET|HEAD|DELETE /{index}/_doc/{id}             (_source, _source_includes, _source_excludes)
//   POST /{index}/_update/{id}                    partial document, doc_as_upsert, upsert
//   POST /_mget, /{index}/_mget                   docs or ids
//   POST /_bulk, /{index}/_bulk                   index, create, update (doc), delete
//   GET|POST /{target}/_search, /_search          query, sort, size, from, search_after,
//                                                 _source, collapse, track_total_hits, scroll
//   GET|POST|DELETE /_search/scroll
//   GET|POST /{target}/_count
//   POST /{target}/_delete_by_query
//   POST /{target}/_update_by_query               only scripts of assignments, see below
//   POST /{target}/_refresh, /_refresh
//   GET /_cat/indices[/{pattern}]                 (as with format=json)
// Targets may be index names, aliases, comma-separated lists and "*" patterns.
//
// Query kinds evaluated against the documents: match_all, match_none, bool (must, filter,
// should, must_not, minimum_should_match), term, terms, range (gt, gte, lt, lte, from, to,
// include_lower, include_upper), exists, ids, wildcard (with case_insensitive), prefix,
// regexp (the store's syntax over each whole keyword value or text token), match and
// match_phrase (analysed tokens on text fields, "operator"; the value on others),
// query_string and simple_query_string in their plain form (blank-separated terms, "field:",
// wildcards, AND/OR; other syntax is refused), and script in the small forms the repository
// sends (doc['F'].value, .value.length() and .size() compared with a literal or a parameter,
// joined by && and ||; other scripts are refused). A test may register kinds of its own
// (QueryKinds::Register).
//
// Fields follow their mapping: explicit properties, then the index's dynamic templates
// (match_mapping_type, match, path_match), then the store's dynamic defaults (date
// detection, text with a keyword sub-field, long, float, boolean, objects). Keyword, wildcard,
// ip and flattened values compare exactly; text values compare by lower-case tokens; dates by
// their milliseconds; numbers as numbers. Sorting needs a mapped, sortable field: an unmapped
// one answers "No mapping found for [f] in order to sort on", a text one the store's fielddata
// refusal. Date sort values are milliseconds, as the store gives them.
//
// Aggregations: "terms" (field, size, min_doc_count), with "terms" aggregations inside; other
// kinds are refused with a 400 that says so.
//
// Not emulated: refresh intervals (every write is visible at once; the refresh parameter is
// recorded, not obeyed), relevance scores (every hit scores 1, or none when sorted), shards,
// replicas and versions beyond a counter. Update-by-query scripts are evaluated only when they are
// assignments "ctx._source.<field> = <literal or params.<name>>" joined by ";"; others are refused.
//
// Test control under /_fake/: GET /_fake/requests (what was asked, in order, each with its
// reply status and, for searches, the number of hits returned; DELETE clears
// it), POST /_fake/faults {"method", "path" (a regular expression), "status", "times",
// "error" (optional error object)} answers the next matching requests with that error,
// POST /_fake/reset forgets everything.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::fakestore {

using json = nlohmann::json;

struct Request {
  std::string method;  // upper case
  std::string path;    // decoded, without the query
  std::multimap<std::string, std::string> params;
  std::string body;
  std::string authorization;  // the Authorization header, if any
};

struct Reply {
  int status = 200;
  std::string body;  // empty for HEAD
  std::string content_type = "application/json";
  int hits = -1;  // for searches: the hits returned
};

// A failure of a request, answered as the store answers it. Thrown inside the engine.
class StoreError : public std::runtime_error {
 public:
  StoreError(int status, json error)
      : std::runtime_error(error.dump()), status(status), error(std::move(error)) {}
  int status;
  json error;  // the "error" object
};

// The store's error object for a status: {"root_cause":[{...}],"type","reason", extra...}.
json ErrorObject(const std::string& type, const std::string& reason, const json& extra = {});
// The store's refusal of sorting, aggregating or reading doc values on a text field.
std::string FielddataRefusal(const std::string& field);
// A 400 parsing_exception with the reason.
[[noreturn]] void ParseFail(const std::string& reason);

// One field's mapping.
struct FieldMapping {
  std::string type;                            // "keyword", "text", "date", "long", ...
  int ignore_above = 0;                        // 0: none
  std::map<std::string, FieldMapping> fields;  // sub-fields ("keyword", "ip", ...)
};

struct Doc {
  std::string id;
  json source;
  int64_t version = 1;
  int64_t seq_no = 0;
};

struct Index {
  std::string name;
  std::string uuid;
  json settings = json::object();
  json dynamic_templates = json::array();
  std::map<std::string, FieldMapping> fields;  // by full path ("a.b")
  std::set<std::string> aliases;
  std::map<std::string, Doc> docs;
  int64_t next_seq = 0;
};

// A value of a document field as the field's mapping reads it.
struct FieldValue {
  enum Kind { kString, kNumber, kBool } kind = kString;
  std::string s;
  double n = 0;
  bool b = false;
};

class Engine;

// What a query clause is evaluated against: one document of one index.
struct Target {
  const Index* index;
  const Doc* doc;
};

// The query kinds: each evaluates one clause (the object under the kind's name) against a
// document, and may call back into Matches for inner queries.
class QueryKinds {
 public:
  using Eval = std::function<bool(const Engine&, const json& clause, const Target&)>;
  // Registers a kind. An evaluated kind filters; a shape-checked one is checked by `eval`
  // (which throws a StoreError on a bad shape) and then matches every document.
  void Register(const std::string& name, Eval eval, bool shape_only = false);
  // The kinds, each with whether it is only shape-checked.
  std::map<std::string, bool> Kinds() const;

 private:
  friend class Engine;
  struct Kind {
    Eval eval;
    bool shape_only;
  };
  std::map<std::string, Kind> kinds_;
};

class Engine {
 public:
  // With user and password set, every request must carry them (basic authentication).
  explicit Engine(std::string user = "", std::string password = "");

  Reply Handle(const Request& req);

  QueryKinds& queries() { return queries_; }

  // Whether the query matches the document (throws StoreError on a malformed query).
  bool Matches(const json& query, const Target& t) const;
  // The values of a field of a document, read through the field's mapping; empty when the
  // document has none or the field is not searchable.
  std::vector<FieldValue> Values(const Target& t, const std::string& field) const;
  // The mapping of a field, or null when the index has none for it.
  const FieldMapping* Mapping(const Index& index, const std::string& field) const;
  // A query value read as the field's mapping reads document values.
  static FieldValue Coerce(const FieldMapping* m, const json& v);

 private:
  struct Fault {
    std::string method;
    std::string path;
    int status;
    int times;
    json error;
  };
  struct Scroll {
    std::vector<json> hits;  // the remaining hits, in order
    size_t size = 10;
    int64_t total = 0;
    std::chrono::steady_clock::time_point expires;
  };
  struct Template {
    std::vector<std::string> patterns;
    int priority = 0;
    json body;  // "template": settings, mappings, aliases
  };

  Reply Route(const Request& req);
  void Authorize(const Request& req) const;

  // Index administration.
  Reply IndexHead(const std::string& target);
  Reply IndexGet(const std::string& target);
  Reply IndexPut(const std::string& name, const json& body);
  Reply IndexDelete(const std::string& target);
  Reply MappingGet(const std::string& target);
  void ApplyMappings(Index& idx, const json& mappings);
  void MapDocument(Index& idx, const json& source, const std::string& prefix);
  std::optional<FieldMapping> DynamicMapping(const Index& idx, const std::string& path,
                                             const std::string& leaf, const json& value) const;

  // Documents.
  Index& IndexForWrite(const std::string& name);
  const Index& IndexForRead(const std::string& target) const;
  json WriteDoc(Index& idx, const std::string& id, json source, bool create_only,
                const std::string& pipeline);
  Reply DocGet(const Request& req, const std::string& target, const std::string& id);
  Reply DocPut(const Request& req, const std::string& index, std::string id, bool create_only);
  Reply DocDelete(const std::string& target, const std::string& id);
  Reply DocUpdate(const std::string& target, const std::string& id, const json& body);
  json UpdateOne(Index& idx, const std::string& id, const json& body, bool fetch_source);
  Reply Mget(const Request& req, const std::string& default_index, const json& body);
  Reply Bulk(const Request& req, const std::string& default_index);

  // Searches.
  std::vector<Index*> Resolve(const std::string& target, bool allow_missing = false);
  std::vector<const Index*> ResolveConst(const std::string& target) const;
  Reply Search(const Request& req, const std::string& target, const json& body);
  Reply ScrollNext(const Request& req, const json& body);
  Reply ScrollClear(const Request& req, const json& body);
  Reply Count(const std::string& target, const json& body);
  Reply DeleteByQuery(const Request& req, const std::string& target, const json& body);
  Reply UpdateByQuery(const Request& req, const std::string& target, const json& body);
  std::vector<Target> Select(const std::vector<Index*>& indexes, const json& query) const;
  // The "aggregations" of a search: what the "aggs" ask of the matched documents.
  json Aggregate(const std::vector<const Index*>& indexes, const std::vector<Target>& matched,
                 const json& aggs) const;
  // At most `limit` hits are written out.
  std::vector<json> SortedHits(const std::vector<Index*>& indexes, const json& body,
                               const std::vector<Target>& matched, size_t limit) const;

  // Test control.
  Reply Control(const Request& req);
  std::optional<Reply> Injected(const Request& req);

  std::string user_, password_;
  QueryKinds queries_;
  mutable std::recursive_mutex mu_;
  std::map<std::string, Index> indexes_;
  std::map<std::string, Template> templates_;
  std::set<std::string> pipelines_;
  std::map<std::string, Scroll> scrolls_;
  std::vector<json> requests_;
  std::vector<Fault> faults_;
  int64_t next_id_ = 0;
};

}  // namespace tools::fakestore
