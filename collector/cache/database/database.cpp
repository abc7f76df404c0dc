#include "collector/cache/database/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "collector/log/log.h"
#include "library/fd/fd.h"

namespace collector::cache::database {
namespace errors = library::errors;
namespace log = collector::log;

namespace {

ErrMsg SqliteError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errors::Error(std::string(msg != nullptr ? msg : sqlite3_errstr(rc)));
}

bool IsNotADatabase(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool IsLocked(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::atomic<int> lock_wait_ms{static_cast<int>(kLockWait.count())};

// Creates the file with permission 0600 when it is missing, and narrows the permission of one
// that exists.
ErrMsg PrepareFile(const std::string& path) {
  const library::fd::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return errors::Errorf("open %v: %v", path, std::strerror(errno));
  ::fchmod(fd.get(), 0600);
  return nullptr;
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS buckets (name BLOB PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries (bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT "
    "NULL, PRIMARY KEY (bucket, key)) WITHOUT ROWID;";

// The page size of a new store file.
constexpr int kPageSize = 65536;

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Runs a quick structural check; returns SQLITE_CORRUPT when the file is damaged.
int Check(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  int result = SQLITE_OK;
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (text == nullptr || std::strcmp(text, "ok") != 0) result = SQLITE_CORRUPT;
  } else if (rc != SQLITE_DONE) {
    result = rc;
  }
  sqlite3_finalize(st);
  return result;
}

void Bind(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
// Binds without a copy: v must last until the statement's step is done (every use of the
// statement binds again first).
void BindInPlace(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

std::string_view ColumnView(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_blob(st, i);
  const int n = sqlite3_column_bytes(st, i);
  return p != nullptr ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

std::string Column(sqlite3_stmt* st, int i) { return std::string(ColumnView(st, i)); }

// The schema objects of a database other than SQLite's own, as (type, name, sql) rows in name
// order; rc is SQLITE_OK or the failure.
struct SchemaRows {
  std::vector<std::string> rows;
  int rc = SQLITE_OK;
};
SchemaRows ReadSchema(sqlite3* db) {
  SchemaRows out;
  sqlite3_stmt* st = nullptr;
  out.rc = sqlite3_prepare_v2(db,
                              "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE "
                              "'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                              -1, &st, nullptr);
  if (out.rc != SQLITE_OK) return out;
  while ((out.rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < 3; ++i) row += Column(st, i) + '\n';
    out.rows.push_back(std::move(row));
  }
  if (out.rc == SQLITE_DONE) out.rc = SQLITE_OK;
  sqlite3_finalize(st);
  return out;
}

// Before SQLite's first use: a connection's page cache grows with the pages it reads, instead of
// starting with 20 page slots made (and written) at its open. The caches' connections held 1.5 MB
// of such slots at rest, most of them never filled.
void ConfigureSQLite() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)configured;
}

// The store's own schema rows, as SQLite records them for kSchema.
const std::vector<std::string>& OwnSchema() {
  static const std::vector<std::string> rows = [] {
    ConfigureSQLite();
    sqlite3* mem = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open(":memory:", &mem) == SQLITE_OK && Exec(mem, kSchema) == SQLITE_OK) {
      out = ReadSchema(mem).rows;
    }
    sqlite3_close(mem);
    return out;
  }();
  return rows;
}

// Refuses a database whose tables, views, indexes or triggers are not the store's own (an
// empty database, or one holding only some of the store's tables, passes): the file belongs to
// something else and is not written into. Gives SQLITE_CORRUPT for one.
int CheckSchema(sqlite3* db) {
  SchemaRows found = ReadSchema(db);
  if (found.rc != SQLITE_OK) return found.rc;
  const std::vector<std::string>& own = OwnSchema();
  if (own.empty()) return SQLITE_NOMEM;  // no reference to compare with: the file is left alone
  for (const std::string& row : found.rows) {
    if (std::find(own.begin(), own.end(), row) == own.end()) return SQLITE_CORRUPT;
  }
  return SQLITE_OK;
}

// Whether the database holds no page yet (a file just made).
int PageCount(sqlite3* db, bool& empty) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    empty = sqlite3_column_int64(st, 0) == 0;
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

struct Opened {
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  std::string what;  // for a refusal of the checks here, which SQLite's message does not tell
};

Opened OpenOne(const std::string& path, bool check) {
  ConfigureSQLite();
  Opened o;
  o.rc = sqlite3_open_v2(path.c_str(), &o.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (o.rc != SQLITE_OK) return o;
  // Another process (an inspection tool, a backup) may hold the file's lock: it is waited for a
  // bounded time, so that start-up cannot stop for ever.
  sqlite3_busy_timeout(o.db, lock_wait_ms.load());
  if (check && (o.rc = Check(o.db)) != SQLITE_OK) {
    if (o.rc == SQLITE_CORRUPT) o.what = "database disk image is malformed";
    return o;
  }
  if (check && (o.rc = CheckSchema(o.db)) != SQLITE_OK) {
    if (o.rc == SQLITE_CORRUPT) o.what = "a database of another schema";
    return o;
  }
  // A new file is made without a sync per step: its schema goes into the main file in one
  // transaction with the journal in memory and syncs off, and the switch to WAL then finds a
  // database to mark (switching an empty file writes its first page through a synced rollback
  // journal, and the log's first commit syncs it and the directory). A power loss before the
  // next checkpoint can leave such a file unreadable, and it holds nothing then: the next open
  // moves it aside and starts afresh.
  //
  // A new file gets the largest page. A value is kept in its row only up to about a quarter of
  // a page (these tables are keyed by their primary key), the rest of it goes to overflow pages
  // of its own: with 4 KiB pages, a record of more than 1 KB kept some 500 bytes in its row and
  // took a whole page more (a file record of 2.2 KB took 4.6 KB), and a load made a read for
  // each record. With 64 KiB pages, records up to 16 KB stay in their rows, a larger one wastes
  // little of its last page, and a load reads a page for every few dozen records.
  bool fresh = false;
  if (check && (o.rc = PageCount(o.db, fresh)) != SQLITE_OK) return o;
  if (fresh) {
    const std::string create = std::string("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;") +
                               "PRAGMA page_size=" + std::to_string(kPageSize) + ";" +
                               "BEGIN IMMEDIATE;" + kSchema + "COMMIT;";
    if ((o.rc = Exec(o.db, create.c_str())) != SQLITE_OK) {
      Exec(o.db, "ROLLBACK");
      return o;
    }
  }
  if ((o.rc = Exec(o.db, "PRAGMA journal_mode=WAL")) != SQLITE_OK) return o;
  // WAL with NORMAL sync keeps every committed transaction across a crash of the process.
  if ((o.rc = Exec(o.db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) return o;
  if (check && !fresh) o.rc = Exec(o.db, kSchema);
  return o;
}

std::string MoveAside(const std::string& path) {
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string target = path + ".corrupt-" + std::to_string(stamp);
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = path + ".corrupt-" + std::to_string(stamp) + "-" + std::to_string(n);
  }
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec) return {};
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::rename(path + suffix, target + suffix, ec);
  }
  return target;
}

}  // namespace

void SetLockWait(std::chrono::milliseconds wait) { lock_wait_ms = static_cast<int>(wait.count()); }

OpenResult NewDatabase(const std::string& path) {
  OpenResult out;
  auto db = std::shared_ptr<Database>(new Database(path));
  ErrMsg err = PrepareFile(path);
  if (!err) err = db->OpenConnections();
  if (err && db->damaged_) {
    // The file held no readable database: keep it under another name and start afresh.
    out.corrupt_err = err;
    out.moved_aside = MoveAside(path);
    if (out.moved_aside.empty()) {
      out.err = errors::Wrapf(err, "could not open db, %v", err);
      return out;
    }
    db = std::shared_ptr<Database>(new Database(path));
    err = PrepareFile(path);
    if (!err) err = db->OpenConnections();
  }
  if (err) {
    out.err = errors::Wrapf(err, "could not open db, %v", err);
    return out;
  }
  out.cache = db;
  return out;
}

ErrMsg Database::OpenFailed(sqlite3* db, int rc, const std::string& what) {
  ErrMsg err = what.empty() ? SqliteError(db, rc) : errors::Error(what);
  if (IsLocked(rc)) {
    err = errors::Errorf("%s is locked by another process (waited %v ms): %v", path_,
                         lock_wait_ms.load(), err);
  }
  CloseLocked();
  damaged_ = IsNotADatabase(rc);
  return err;
}

ErrMsg Database::OpenConnections() {
  Opened w = OpenOne(path_, true);
  writer_ = w.db;
  if (w.rc != SQLITE_OK) return OpenFailed(writer_, w.rc, w.what);
  Opened r = OpenOne(path_, false);
  reader_ = r.db;
  if (r.rc != SQLITE_OK) return OpenFailed(reader_, r.rc, r.what);
  struct {
    sqlite3* db;
    sqlite3_stmt** st;
    const char* sql;
  } const statements[] = {
      {writer_, &put_, "INSERT OR REPLACE INTO entries (bucket, key, value) VALUES (?1, ?2, ?3)"},
      {writer_, &delete_, "DELETE FROM entries WHERE bucket = ?1 AND key = ?2"},
      {writer_, &bucket_, "INSERT OR IGNORE INTO buckets (name) VALUES (?1)"},
      {reader_, &load_, "SELECT key, value FROM entries WHERE bucket = ?1"},
      {reader_, &get_, "SELECT value FROM entries WHERE bucket = ?1 AND key = ?2"},
  };
  for (const auto& s : statements) {
    const int rc = sqlite3_prepare_v3(s.db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr);
    if (rc != SQLITE_OK) return OpenFailed(s.db, rc, "");
  }
  return nullptr;
}

Database::~Database() {
  std::scoped_lock lock(write_mu_, read_mu_);
  CloseLocked();
}

void Database::CloseLocked() {
  for (sqlite3_stmt** st : {&put_, &delete_, &bucket_, &load_, &get_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (reader_ != nullptr) sqlite3_close_v2(reader_);
  if (writer_ != nullptr) sqlite3_close_v2(writer_);
  reader_ = writer_ = nullptr;
  closed_ = true;
}

ErrMsg Database::Close(const Context&) {
  std::scoped_lock lock(write_mu_, read_mu_);
  if (closed_) return nullptr;
  int rc = SQLITE_OK;
  for (sqlite3_stmt** st : {&put_, &delete_, &bucket_, &load_, &get_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (reader_ != nullptr) rc = sqlite3_close(reader_);
  reader_ = nullptr;
  ErrMsg err;
  if (writer_ != nullptr) {
    const int wrc = sqlite3_close(writer_);
    if (wrc != SQLITE_OK && rc == SQLITE_OK) rc = wrc;
  }
  writer_ = nullptr;
  closed_ = true;
  if (rc != SQLITE_OK) err = errors::Error(std::string(sqlite3_errstr(rc)));
  return err;
}

ErrMsg Database::ApplyLocked(const std::vector<Write>& writes) {
  size_t i = 0;
  return ApplyLocked([&]() -> const Write* { return i < writes.size() ? &writes[i++] : nullptr; });
}

ErrMsg Database::ApplyLocked(const NextWrite& next) {
  if (closed_) return errors::Error("database not open");
  int rc = Exec(writer_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return SqliteError(writer_, rc);
  std::string last_bucket;
  bool have_bucket = false;
  for (const Write* write; (write = next()) != nullptr;) {
    const Write& w = *write;
    if (!have_bucket || w.bucket != last_bucket) {
      sqlite3_reset(bucket_);
      Bind(bucket_, 1, w.bucket);
      if ((rc = sqlite3_step(bucket_)) != SQLITE_DONE) {
        ErrMsg err = errors::Errorf("failed to create bucket: %s. %v", w.bucket,
                                    std::string(sqlite3_errmsg(writer_)));
        Exec(writer_, "ROLLBACK");
        return err;
      }
      last_bucket = w.bucket;
      have_bucket = true;
    }
    sqlite3_stmt* st = w.kind == Write::Kind::kPut ? put_ : delete_;
    sqlite3_reset(st);
    BindInPlace(st, 1, w.bucket);
    BindInPlace(st, 2, w.key);
    if (w.kind == Write::Kind::kPut) BindInPlace(st, 3, w.value);
    if ((rc = sqlite3_step(st)) != SQLITE_DONE) {
      ErrMsg err = SqliteError(writer_, rc);
      Exec(writer_, "ROLLBACK");
      return err;
    }
  }
  rc = Exec(writer_, "COMMIT");
  if (rc != SQLITE_OK) {
    ErrMsg err = SqliteError(writer_, rc);
    Exec(writer_, "ROLLBACK");
    return err;
  }
  return nullptr;
}

ErrMsg Database::Apply(const Context&, const std::vector<Write>& writes) {
  if (writes.empty()) return nullptr;
  std::lock_guard lock(write_mu_);
  return ApplyLocked(writes);
}

ErrMsg Database::ApplyEach(const Context&, const NextWrite& next) {
  std::lock_guard lock(write_mu_);
  return ApplyLocked(next);
}

ErrMsg Database::Put(const Context& ctx, std::string_view bucket, std::string_view key,
                     std::string_view value) {
  ErrMsg err;
  {
    std::lock_guard lock(write_mu_);
    err = ApplyLocked(
        {Write{Write::Kind::kPut, std::string(bucket), std::string(key), std::string(value)}});
  }
  if (err) log::Errorf(ctx, "error saving data for bucket %s, key: %s. %v", bucket, key, err);
  return err;
}

ErrMsg Database::Delete(const Context& ctx, std::string_view bucket, std::string_view key) {
  ErrMsg err;
  {
    std::lock_guard lock(write_mu_);
    err = ApplyLocked({Write{Write::Kind::kDelete, std::string(bucket), std::string(key), {}}});
  }
  if (err) log::Errorf(ctx, "error deleting data for bucket %s, key: %s. %v", bucket, key, err);
  return err;
}

LoadResult Database::Load(const Context& ctx, std::string_view bucket) {
  LoadResult out;
  out.err = Visit(ctx, bucket, [&](std::string_view key, std::string_view value) {
    out.data.emplace_hint(out.data.end(), key, value);
    return true;
  });
  if (out.err) out.data.clear();
  return out;
}

ErrMsg Database::Visit(const Context&, std::string_view bucket, const VisitFn& fn) {
  std::lock_guard lock(read_mu_);
  if (closed_) {
    return errors::Wrapf(errors::Error("database not open"), "failed to load bucket %s", bucket);
  }
  sqlite3_reset(load_);
  Bind(load_, 1, bucket);
  int rc;
  // One statement is one read transaction: it sees the file as it stood when it began.
  while ((rc = sqlite3_step(load_)) == SQLITE_ROW) {
    if (!fn(ColumnView(load_, 0), ColumnView(load_, 1))) {
      rc = SQLITE_DONE;
      break;
    }
  }
  ErrMsg err;
  if (rc != SQLITE_DONE) {
    err = errors::Wrapf(SqliteError(reader_, rc), "failed to load bucket %s", bucket);
  }
  sqlite3_reset(load_);
  return err;
}

GetResult Database::Get(const Context&, std::string_view bucket, std::string_view key) {
  GetResult out;
  std::lock_guard lock(read_mu_);
  if (closed_) {
    out.err = errors::Wrapf(errors::Error("database not open"),
                            "failed to get data. bucket: %s, key: %s", bucket, key);
    return out;
  }
  sqlite3_reset(get_);
  Bind(get_, 1, bucket);
  Bind(get_, 2, key);
  const int rc = sqlite3_step(get_);
  if (rc == SQLITE_ROW) {
    out.value = Column(get_, 0);
    out.found = true;
  } else if (rc != SQLITE_DONE) {
    out.err = errors::Wrapf(SqliteError(reader_, rc), "failed to get data. bucket: %s, key: %s",
                            bucket, key);
  }
  sqlite3_reset(get_);
  return out;
}

void Database::Sync(const Context&) {
  std::lock_guard lock(write_mu_);
  if (closed_) return;
  // Moves the write-ahead log into the main file and flushes it.
  sqlite3_wal_checkpoint_v2(writer_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

}  // namespace collector::cache::database
