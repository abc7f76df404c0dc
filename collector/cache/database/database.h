// The store layer of the result caches: one SQLite database file per cache, holding one table
// of (bucket, key, value) rows. A bucket exists from its first write. Values are opaque bytes.
//
// Writes go through one connection under a lock, in the order they are made; Apply runs a batch
// of writes in one transaction. Loads use a second connection and see the file as it stood when
// their read transaction began.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tolmapi/context.h"
#include "library/errors/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace collector::cache::database {

using internal::tolmapi::Context;
using library::errors::ErrMsg;

// One write of a batch: a put of a value, or a delete of a key.
struct Write {
  enum class Kind { kPut, kDelete };
  Kind kind = Kind::kPut;
  std::string bucket;
  std::string key;
  std::string value;
};

struct [[nodiscard]] LoadResult {
  std::map<std::string, std::string> data;
  ErrMsg err;
};

struct [[nodiscard]] GetResult {
  std::string value;
  bool found = false;
  ErrMsg err;
};

// The untyped interface over one store file. A failed Put or Delete logs an error line with the
// bucket, the key and the error before returning the error.
class DataCache {
 public:
  virtual ~DataCache() = default;
  [[nodiscard]] virtual ErrMsg Close(const Context& ctx) = 0;
  [[nodiscard]] virtual ErrMsg Delete(const Context& ctx, std::string_view bucket,
                                      std::string_view key) = 0;
  virtual GetResult Get(const Context& ctx, std::string_view bucket, std::string_view key) = 0;
  virtual LoadResult Load(const Context& ctx, std::string_view bucket) = 0;
  // Calls fn with each key and value of the bucket in one read transaction, in key order, until
  // fn returns false. The views last only for the call. A missing bucket calls nothing.
  using VisitFn = std::function<bool(std::string_view key, std::string_view value)>;
  [[nodiscard]] virtual ErrMsg Visit(const Context& ctx, std::string_view bucket,
                                     const VisitFn& fn) = 0;
  [[nodiscard]] virtual ErrMsg Put(const Context& ctx, std::string_view bucket,
                                   std::string_view key, std::string_view value) = 0;
  virtual void Sync(const Context& ctx) = 0;
  // Applies the writes in order in one transaction: all of them or none. Logs nothing: the
  // caller reports a failed batch (it may retry the writes one by one).
  [[nodiscard]] virtual ErrMsg Apply(const Context& ctx, const std::vector<Write>& writes) = 0;
  // As Apply, over the writes that next answers one at a time (null after the last). A write
  // need only last until next is called again, so that a caller can make each one just before
  // it is written, in room it reuses, instead of holding a whole batch of values at once.
  using NextWrite = std::function<const Write*()>;
  [[nodiscard]] virtual ErrMsg ApplyEach(const Context& ctx, const NextWrite& next) {
    std::vector<Write> writes;
    for (const Write* w; (w = next()) != nullptr;) writes.push_back(*w);
    return Apply(ctx, writes);
  }
};

struct [[nodiscard]] OpenResult {
  std::shared_ptr<DataCache> cache;
  ErrMsg err;
  // Set when the file held no readable database and was moved aside to this path before a new
  // one was made.
  std::string moved_aside;
  ErrMsg corrupt_err;
};

// How long a store waits for the lock of its file that another process holds.
inline constexpr std::chrono::milliseconds kLockWait{5000};
// Sets that wait (tests).
void SetLockWait(std::chrono::milliseconds wait);

// Opens or creates the store file with permission 0600. A file that is not a database, one that
// is corrupt or truncated, and a database of another schema (other tables, or the store's tables
// of another shape) are renamed with a ".corrupt-<time>" suffix (kept, never deleted) and a new
// store is made in its place; any other failure (permissions, a missing directory, a lock that
// another process held for longer than the lock wait: the error names the file and says so)
// leaves the file alone and gives the error.
OpenResult NewDatabase(const std::string& path);

class Database : public DataCache {
 public:
  ~Database() override;
  [[nodiscard]] ErrMsg Close(const Context& ctx) override;
  [[nodiscard]] ErrMsg Delete(const Context& ctx, std::string_view bucket,
                              std::string_view key) override;
  GetResult Get(const Context& ctx, std::string_view bucket, std::string_view key) override;
  LoadResult Load(const Context& ctx, std::string_view bucket) override;
  [[nodiscard]] ErrMsg Visit(const Context& ctx, std::string_view bucket,
                             const VisitFn& fn) override;
  [[nodiscard]] ErrMsg Put(const Context& ctx, std::string_view bucket, std::string_view key,
                           std::string_view value) override;
  void Sync(const Context& ctx) override;
  [[nodiscard]] ErrMsg Apply(const Context& ctx, const std::vector<Write>& writes) override;
  [[nodiscard]] ErrMsg ApplyEach(const Context& ctx, const NextWrite& next) override;

  const std::string& path() const { return path_; }

 private:
  friend OpenResult NewDatabase(const std::string& path);
  explicit Database(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] ErrMsg OpenConnections();
  // Closes what is open after a failed open with rc on db (what: the failure's text when it is
  // not SQLite's own), notes whether the file is damaged, and gives the error.
  [[nodiscard]] ErrMsg OpenFailed(sqlite3* db, int rc, const std::string& what);
  [[nodiscard]] ErrMsg ApplyLocked(const NextWrite& next);
  [[nodiscard]] ErrMsg ApplyLocked(const std::vector<Write>& writes);
  void CloseLocked();

  std::string path_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  sqlite3* writer_ = nullptr;
  sqlite3* reader_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* bucket_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  bool closed_ = false;
  bool damaged_ = false;  // the file held no readable database
};

}  // namespace collector::cache::database
