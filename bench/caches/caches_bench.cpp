// The result caches, each figure beside a bare SQLite loop doing the same work in the same run,
// the two sides interleaved and repeated, each printed as its median with the range of the
// rounds:
//   - start-up: the six caches opened in a new directory (a first start) and opened again over
//     the files that made (a restart); goal: a first start at most 1.5 times a restart;
//   - queued updates of the command cache, one job run's changed map per send, until the
//     writer has applied them all, against the same records encoded and written in
//     transactions of the writer's batch size; goal: at least 0.9 times the bare loop's speed;
//   - the load of one device's 100,000 cached results, against one statement decoding each
//     value into a map;
//   - the previous records of one device, as an unchanged run of a file job loads them: 50,000
//     file results (the records the job makes of bench/filejob's tree: path, owner and group
//     "domain\name", joined access list, checksums, content) loaded as the fields the comparison
//     reads (PreviousFile), against one statement decoding each value alone into that map.
// Everything is made under one scratch directory that is removed at the end.
//
//   bench_caches [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "collector/cache/datacache.h"
#include "collector/log/log.h"

namespace {

namespace fs = std::filesystem;
namespace cache = collector::cache;
namespace mt = internal::messagetypes;
using collector::data::CommandData;
using collector::data::FileData;

constexpr int kUpdates = 20000;
constexpr int kPerMap = 50;  // results of one job run
constexpr int kLoadEntries = 100000;
constexpr int kPreviousFiles = 50000;

class Null : public collector::log::Writer {
 public:
  void Write(std::string_view) override {}
};

bench::ScratchDir* scratch = nullptr;
int dir_count = 0;

// A new directory under the scratch directory.
fs::path FreshDir(const char* name) {
  fs::path dir = fs::path(scratch->path()) / (std::string(name) + std::to_string(++dir_count));
  fs::create_directories(dir);
  return dir;
}

CommandData Record(int i) {
  CommandData r;
  auto& g = r.G();
  g.Address = "10.0.0.1";
  g.ServiceName = "svc";
  g.ServiceOwner = "owner";
  g.Resource = "show running-config section " + std::to_string(i);
  g.ChangeType = "new";
  g.Content = std::string(300, 'x') + std::to_string(i);
  return r;
}

void Quiet() {
  auto null = std::make_shared<Null>();
  collector::log::InitLoggers(null, null, null, null);
}

// Seconds to open the six caches in dir (their writers started), as the agent's start-up does.
double TimeStartUp(const fs::path& dir) {
  const internal::tolmapi::Context ctx;
  const auto t0 = bench::Clock::now();
  auto caches = std::make_unique<cache::Caches>(dir.string());
  caches->Initialize(ctx);
  const double s = bench::Seconds(t0);
  if (caches->SaveCache(ctx)) std::fprintf(stderr, "save failed\n");
  return s;
}

// Queued updates: one job run's changed map per send, until the writer has applied them all.
// The maps are made first, untimed: a job run has its changed map in hand when it queues it, as
// the bare loop has its records.
double TimeQueuedUpdates(const std::vector<CommandData>& records) {
  const internal::tolmapi::Context ctx;
  auto dir = FreshDir("q");
  auto caches = std::make_unique<cache::Caches>(dir.string());
  caches->Initialize(ctx);
  std::vector<collector::data::CmdDataMap> maps;
  for (int i = 0; i < kUpdates; i += kPerMap) {
    collector::data::CmdDataMap& changed = maps.emplace_back();
    for (int j = i; j < i + kPerMap; ++j) {
      const auto& g = records[j].G();
      changed[collector::cache::cachekey::GetCmdCacheKey(g.ServiceName, g.ServiceOwner,
                                                         g.Resource)] = records[j];
    }
  }
  const auto t0 = bench::Clock::now();
  for (auto& changed : maps) {
    if (caches->CmdCacheUpdateChan().Send(std::move(changed)) != library::chans::Status::kOk) {
      std::fprintf(stderr, "queue closed\n");
      std::exit(1);
    }
  }
  if (caches->SaveCache(ctx)) {  // waits until every queued update is applied
    std::fprintf(stderr, "save failed\n");
    std::exit(1);
  }
  const double s = bench::Seconds(t0);
  caches.reset();
  fs::remove_all(dir);
  return s;
}

sqlite3* BareOpen(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE IF NOT EXISTS entries (bucket BLOB NOT NULL, key BLOB NOT NULL, "
               "value BLOB NOT NULL, PRIMARY KEY (bucket, key)) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  return db;
}

// The same records encoded and written in transactions of the writer's batch size, then
// checkpointed as saving does.
double TimeBareUpdates(const std::vector<CommandData>& records) {
  auto dir = FreshDir("b");
  sqlite3* db = BareOpen(dir / "bare.bin");
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO entries (bucket, key, value) VALUES (?1, ?2, ?3)",
                     -1, &put, nullptr);
  const auto t0 = bench::Clock::now();
  for (int i = 0; i < kUpdates; i += static_cast<int>(cache::kMaxBatch)) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int j = i; j < std::min(kUpdates, i + static_cast<int>(cache::kMaxBatch)); ++j) {
      mt::Encoder enc;
      if (enc.Encode(records[j])) std::exit(1);
      const mt::StreamBytes value = enc.Take();
      const auto& g = records[j].G();
      const std::string key = g.ServiceName + "#" + g.ServiceOwner + "#" + g.Resource;
      sqlite3_reset(put);
      sqlite3_bind_blob(put, 1, g.Address.data(), static_cast<int>(g.Address.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(put, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(put, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      sqlite3_step(put);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  const double s = bench::Seconds(t0);
  sqlite3_finalize(put);
  sqlite3_close(db);
  fs::remove_all(dir);
  return s;
}

// One store file holding one device's 100,000 results.
fs::path MakeLoadFixture() {
  auto d = FreshDir("load");
  const internal::tolmapi::Context ctx;
  cache::Caches caches(d.string());
  caches.Initialize(ctx);
  for (int i = 0; i < kLoadEntries; i += kPerMap) {
    collector::data::CmdDataMap changed;
    for (int j = i; j < i + kPerMap; ++j) {
      auto r = Record(j);
      changed[collector::cache::cachekey::GetCmdCacheKey("svc", "owner", r.G().Resource)] = r;
    }
    (void)caches.CmdCacheUpdateChan().Send(std::move(changed));  // open until saved below
  }
  if (auto err = caches.SaveCache(ctx))
    std::fprintf(stderr, "save failed: %s\n", err->Error().c_str());
  return d;
}

double TimeLoad(cache::Caches& caches) {
  const internal::tolmapi::Context ctx;
  const auto t0 = bench::Clock::now();
  auto m = caches.GetOrAllocateCmdCache(ctx, "10.0.0.1", "");
  const double s = bench::Seconds(t0);
  if (m.size() != kLoadEntries) {
    std::fprintf(stderr, "load: wrong count %zu\n", m.size());
    std::exit(1);
  }
  return s;
}

// The same bucket read with one statement and each value decoded into a map.
double TimeBareLoad(sqlite3_stmt* load) {
  const auto t0 = bench::Clock::now();
  collector::data::CmdDataMap m;
  sqlite3_reset(load);
  sqlite3_bind_blob(load, 1, "10.0.0.1", 8, SQLITE_STATIC);
  while (sqlite3_step(load) == SQLITE_ROW) {
    std::string key(static_cast<const char*>(sqlite3_column_blob(load, 0)),
                    sqlite3_column_bytes(load, 0));
    std::string value(static_cast<const char*>(sqlite3_column_blob(load, 1)),
                      sqlite3_column_bytes(load, 1));
    CommandData r;
    if (mt::DecodeByte(value, r)) std::exit(1);
    m.insert_or_assign(collector::cache::cachekey::StringToCmdCacheKey(key), std::move(r));
  }
  const double s = bench::Seconds(t0);
  if (m.size() != kLoadEntries) std::exit(1);
  return s;
}

// The record the host's file job makes of file i of bench/filejob's tree, as the file cache
// stores it after a first run.
FileData FileRecord(int i) {
  FileData r;
  auto& g = r.G();
  g.Address = "10.0.0.2";
  g.ServiceName = "svc";
  g.ServiceOwner = "owner";
  g.ServiceVersion = 1;
  g.Resource = "/tmp/filejob-bench-tree.Ab3dE9/d" + std::to_string(i / 100) + "/f" +
               std::to_string(i) + ".conf";
  g.MergeID = "0a:1b:2c:3d:4e:5f";
  g.ChangeType = "new";
  g.ValidationType = "file";
  const auto mtime = library::clock::Time::FromUnix(1765000000 + i, 123456789).Local();
  g.Timestamp = mtime;
  g.ModifiedAt = mtime;
  g.Filetype = "text";
  g.Permission = "-rw-r--r--";
  g.Owner = "agenthost\\root";
  g.Group = "agenthost\\root";
  g.Security = "agenthost\\root:(R,W),agenthost\\root:(R),Everyone:(R)";
  const std::string content = "# settings " + std::to_string(i) +
                              "\nport=" + std::to_string(1000 + i) + "\nhost=host" +
                              std::to_string(i % 17) + ".example\nopts=a,b,c\n";
  g.Size = static_cast<int64_t>(content.size());
  char hex[33];
  std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", i * 2654435761u, i ^ 0x5bd1e995u, i * 40503u,
                ~static_cast<unsigned>(i));
  g.Checksum = hex;
  g.Content = content;
  r.I().ChecksumMasked = hex;
  r.I().ThreadID = "bench";
  return r;
}

// One store file holding one device's kPreviousFiles file results, written as a job run's
// changed map is.
fs::path MakePreviousFixture() {
  auto d = FreshDir("previous");
  const internal::tolmapi::Context ctx;
  cache::Caches caches(d.string());
  caches.Initialize(ctx);
  collector::data::FileDataMap changed;
  for (int i = 0; i < kPreviousFiles; ++i) {
    FileData r = FileRecord(i);
    auto key = collector::cache::cachekey::GetFileCacheKey("svc", "owner", r.G().Resource);
    changed.emplace(std::move(key), std::move(r));
  }
  (void)caches.FilesCacheUpdateChan().Send(std::move(changed));  // open until saved below
  if (auto err = caches.SaveCache(ctx))
    std::fprintf(stderr, "save failed: %s\n", err->Error().c_str());
  return d;
}

double TimePreviousLoad(cache::Caches& caches) {
  const internal::tolmapi::Context ctx;
  const auto t0 = bench::Clock::now();
  auto m = caches.GetPreviousFiles(ctx, "10.0.0.2", "");
  const double s = bench::Seconds(t0);
  if (m.size() != kPreviousFiles) {
    std::fprintf(stderr, "previous: wrong count %zu\n", m.size());
    std::exit(1);
  }
  return s;
}

// The same bucket read with one statement, each value decoded alone (a decoder of its own)
// straight from its row into the map.
double TimeBarePreviousLoad(sqlite3_stmt* load) {
  const auto t0 = bench::Clock::now();
  collector::data::PreviousFileMap m;
  sqlite3_reset(load);
  sqlite3_bind_blob(load, 1, "10.0.0.2", 8, SQLITE_STATIC);
  while (sqlite3_step(load) == SQLITE_ROW) {
    const std::string_view key(static_cast<const char*>(sqlite3_column_blob(load, 0)),
                               static_cast<size_t>(sqlite3_column_bytes(load, 0)));
    const std::string_view value(static_cast<const char*>(sqlite3_column_blob(load, 1)),
                                 static_cast<size_t>(sqlite3_column_bytes(load, 1)));
    auto at = m.try_emplace(m.end(), collector::cache::cachekey::StringToFileCacheKey(key));
    if (mt::DecodeByte(value, at->second)) std::exit(1);
  }
  const double s = bench::Seconds(t0);
  if (m.size() != kPreviousFiles) std::exit(1);
  return s;
}

void PrintPair(const char* what, const char* a_name, const bench::Samples& a, const char* b_name,
               const bench::Samples& b) {
  std::printf("%s\n  %-22s %s ms\n  %-22s %s ms\n", what, a_name, a.Text(1e3).c_str(), b_name,
              b.Text(1e3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 7;
  bench::ScratchDir dir("cachebench");
  scratch = &dir;
  Quiet();
  std::printf("result caches, %d interleaved rounds: median [range]\n\n", rounds);

  {
    // Each round: the six caches made in a new directory, then opened again over those files.
    bench::Samples first, restart;
    for (int r = 0; r < rounds; ++r) {
      const fs::path d = FreshDir("start");
      first.Add(TimeStartUp(d));
      restart.Add(TimeStartUp(d));
      fs::remove_all(d);
    }
    PrintPair("start-up of the six caches", "first (new directory)", first, "restart", restart);
    auto r = bench::Ratios(first, restart);
    std::printf("  first / restart: %s (goal: at most 1.5)\n\n", r.Text(1).c_str());
  }

  {
    std::vector<CommandData> records;
    for (int i = 0; i < kUpdates; ++i) records.push_back(Record(i));
    auto s = bench::Interleave(rounds, {[&] { return TimeQueuedUpdates(records); },
                                        [&] { return TimeBareUpdates(records); }});
    char what[96];
    std::snprintf(what, sizeof what, "%d command results written (maps of %d)", kUpdates, kPerMap);
    PrintPair(what, "queued updates", s[0], "bare SQLite loop", s[1]);
    auto r = bench::Ratios(s[1], s[0]);
    std::printf("  speed, queued / bare: %s (goal: at least 0.9)\n\n", r.Text(1).c_str());
  }

  {
    const fs::path fixture = MakeLoadFixture();
    const internal::tolmapi::Context ctx;
    cache::Caches caches(fixture.string());
    caches.Initialize(ctx);
    sqlite3* db = nullptr;
    sqlite3_open_v2((fixture / "cmdcache.bin").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* load = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM entries WHERE bucket = ?1", -1, &load, nullptr);
    auto s = bench::Interleave(
        rounds, {[&] { return TimeLoad(caches); }, [&] { return TimeBareLoad(load); }});
    sqlite3_finalize(load);
    sqlite3_close(db);
    (void)caches.SaveCache(ctx);
    char what[64];
    std::snprintf(what, sizeof what, "load of %d cached results", kLoadEntries);
    PrintPair(what, "cache load", s[0], "bare SQLite read", s[1]);
    auto r = bench::Ratios(s[1], s[0]);
    std::printf("  speed, cache / bare: %s\n\n", r.Text(1).c_str());
  }

  {
    const fs::path fixture = MakePreviousFixture();
    const internal::tolmapi::Context ctx;
    cache::Caches caches(fixture.string());
    caches.Initialize(ctx);
    // The whole records read once, as the cache writer's check after a run reads them: the
    // process has then seen the stored types.
    if (caches.GetOrAllocateFilesCache(ctx, "10.0.0.2", "").size() != kPreviousFiles) {
      std::fprintf(stderr, "previous: the fixture is not whole\n");
      return 1;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2((fixture / "filescache.bin").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* load = nullptr;
    sqlite3_prepare_v2(db, "SELECT key, value FROM entries WHERE bucket = ?1", -1, &load, nullptr);
    auto s = bench::Interleave(rounds, {[&] { return TimePreviousLoad(caches); },
                                        [&] { return TimeBarePreviousLoad(load); }});
    sqlite3_finalize(load);
    sqlite3_close(db);
    (void)caches.SaveCache(ctx);
    char what[96];
    std::snprintf(what, sizeof what, "previous records of one device: %d file results",
                  kPreviousFiles);
    PrintPair(what, "cache load", s[0], "bare, value by value", s[1]);
    auto r = bench::Ratios(s[1], s[0]);
    std::printf("  speed, cache / bare: %s\n", r.Text(1).c_str());
  }
  return 0;
}
