#include "collector/cache/database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/testsupport/killed.h"
#include "tools/testsupport/tempdir.h"

namespace collector::cache::database {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<DataCache> Open() {
    auto r = NewDatabase(path_);
    EXPECT_EQ(r.err, nullptr) << (r.err ? r.err->Error() : "");
    return r.cache;
  }

  Context ctx_;
  tools::testsupport::TempDir tmp_{"dbtest"};
  fs::path dir_ = tmp_.path();
  std::string path_ = (dir_ / "cmdcache.bin").string();
};

TEST_F(DatabaseTest, PutLoadDeleteAcrossReopen) {
  auto db = Open();
  ASSERT_TRUE(db);
  // Long keys and binary values are kept whole.
  const std::string long_key(70000, 'k');
  const std::string binary("a\0b\xff", 4);
  ASSERT_EQ(db->Put(ctx_, "b1", "k1", "v1"), nullptr);
  ASSERT_EQ(db->Put(ctx_, "b1", long_key, binary), nullptr);
  ASSERT_EQ(db->Put(ctx_, "b1", long_key + "x", "other"), nullptr);
  ASSERT_EQ(db->Put(ctx_, "b2", "k1", "elsewhere"), nullptr);
  ASSERT_EQ(db->Put(ctx_, "b1", "k1", "v1-new"), nullptr);
  ASSERT_EQ(db->Delete(ctx_, "b1", "absent"), nullptr);
  ASSERT_EQ(db->Delete(ctx_, "never-written", "k"), nullptr);
  db->Sync(ctx_);
  ASSERT_EQ(db->Close(ctx_), nullptr);

  db = Open();
  auto loaded = db->Load(ctx_, "b1");
  ASSERT_EQ(loaded.err, nullptr);
  EXPECT_EQ(loaded.data.size(), 3u);
  EXPECT_EQ(loaded.data["k1"], "v1-new");
  EXPECT_EQ(loaded.data[long_key], binary);
  EXPECT_EQ(loaded.data[long_key + "x"], "other");
  EXPECT_TRUE(db->Load(ctx_, "missing").data.empty());
  auto got = db->Get(ctx_, "b2", "k1");
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.value, "elsewhere");
  EXPECT_FALSE(db->Get(ctx_, "b2", "nope").found);

  ASSERT_EQ(db->Delete(ctx_, "b1", "k1"), nullptr);
  EXPECT_EQ(db->Load(ctx_, "b1").data.count("k1"), 0u);
  EXPECT_EQ(db->Close(ctx_), nullptr);
  EXPECT_NE(db->Put(ctx_, "b1", "k", "v"), nullptr);  // closed
}

TEST_F(DatabaseTest, FileIsOwnerOnly) {
  auto db = Open();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(DatabaseTest, ApplyKeepsOrderAndIsAllOrNothing) {
  auto db = Open();
  std::vector<Write> batch = {
      {Write::Kind::kPut, "jobs", "j1", "first"},
      {Write::Kind::kDelete, "jobs", "j1", ""},
      {Write::Kind::kPut, "jobs", "j2", "a"},
      {Write::Kind::kPut, "jobs", "j2", "b"},
  };
  ASSERT_EQ(db->Apply(ctx_, batch), nullptr);
  auto loaded = db->Load(ctx_, "jobs").data;
  EXPECT_EQ(loaded.count("j1"), 0u);
  EXPECT_EQ(loaded["j2"], "b");
}

TEST_F(DatabaseTest, DamagedFilesAreMovedAsideAndKept) {
  struct Case {
    std::string name;
    std::string content;
  };
  // A valid database whose header was overwritten, and a file that never was a database.
  std::string good;
  {
    auto db = Open();
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(db->Put(ctx_, "b", "key" + std::to_string(i), std::string(500, 'v')), nullptr);
    db->Sync(ctx_);
    ASSERT_EQ(db->Close(ctx_), nullptr);
    std::ifstream in(path_, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(path_);
  }
  std::string broken = good;
  for (size_t i = 100; i < 4096 && i < broken.size(); ++i) broken[i] = '\x5a';
  const std::vector<Case> cases = {
      {"not a database", "this is a text file, not a store\n"},
      {"damaged header", broken},
      {"truncated", good.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    auto r = NewDatabase(path_);
    ASSERT_EQ(r.err, nullptr) << c.name << ": " << r.err->Error();
    ASSERT_NE(r.corrupt_err, nullptr) << c.name;
    ASSERT_FALSE(r.moved_aside.empty()) << c.name;
    std::ifstream kept(r.moved_aside, std::ios::binary);
    std::string kept_content((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(kept_content, c.content) << c.name;
    EXPECT_EQ(r.cache->Put(ctx_, "b", "k", "v"), nullptr) << c.name;
    EXPECT_EQ(r.cache->Load(ctx_, "b").data.size(), 1u) << c.name;
    EXPECT_EQ(r.cache->Close(ctx_), nullptr) << c.name;
    fs::remove(path_);
    fs::remove(r.moved_aside);
  }
}

// Another program's SQLite database in the place of a store: its file is kept aside untouched
// and a new store is made, as for a damaged file.
TEST_F(DatabaseTest, ADatabaseOfAnotherSchemaIsKeptAside) {
  const char* const schemas[] = {
      "CREATE TABLE settings (name TEXT, value TEXT); INSERT INTO settings VALUES ('a', 'b');",
      "CREATE TABLE entries (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO entries VALUES (1, "
      "'x');",
      // the store's column names, but rows without a key: every statement would prepare
      "CREATE TABLE entries (bucket BLOB, key BLOB, value BLOB); INSERT INTO entries VALUES (1, 2, "
      "3);",
      "CREATE TABLE buckets (name BLOB PRIMARY KEY) WITHOUT ROWID; CREATE TABLE entries (bucket "
      "BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY (bucket, key)) WITHOUT "
      "ROWID; CREATE VIEW everything AS SELECT * FROM entries;",
  };
  for (const char* schema : schemas) {
    SCOPED_TRACE(schema);
    {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, schema, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    }
    std::ifstream in(path_, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), {});

    auto r = NewDatabase(path_);
    ASSERT_EQ(r.err, nullptr) << r.err->Error();
    ASSERT_NE(r.corrupt_err, nullptr);
    EXPECT_NE(r.corrupt_err->Error().find("a database of another schema"), std::string::npos)
        << r.corrupt_err->Error();
    std::ifstream kept(r.moved_aside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), before);
    ASSERT_EQ(r.cache->Put(ctx_, "b", "k", "v"), nullptr);
    EXPECT_EQ(r.cache->Load(ctx_, "b").data.at("k"), "v");
    ASSERT_EQ(r.cache->Close(ctx_), nullptr);
    // The new store opens as the store's own afterwards.
    auto again = NewDatabase(path_);
    ASSERT_EQ(again.err, nullptr);
    EXPECT_EQ(again.corrupt_err, nullptr);
    (void)again.cache->Close(ctx_);
    fs::remove(path_);
    fs::remove(r.moved_aside);
  }
}

// A store file whose lock another process holds is waited for a bounded time, then refused with
// an error that names the file; the file is left as it is and opens once the lock is gone.
TEST_F(DatabaseTest, AFileLockedByAnotherProgramIsRefusedAfterTheLockWait) {
  SetLockWait(std::chrono::milliseconds(200));
  struct Case {
    const char* name;
    bool store_first;  // a store in write-ahead mode (else a new, empty database file)
    const char* lock;
  };
  const Case cases[] = {
      {"exclusive transaction, rollback journal", false, "BEGIN EXCLUSIVE"},
      {"exclusive locking mode, write-ahead log", true,
       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM entries;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store_first) {
      auto db = Open();
      ASSERT_EQ(db->Put(ctx_, "b", "k", "v"), nullptr);
      ASSERT_EQ(db->Close(ctx_), nullptr);
    }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, c.lock, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder);

    auto r = NewDatabase(path_);
    ASSERT_NE(r.err, nullptr);
    EXPECT_EQ(r.cache, nullptr);
    EXPECT_TRUE(r.moved_aside.empty());
    const std::string text = r.err->Error();
    EXPECT_NE(text.find(path_ + " is locked by another process"), std::string::npos) << text;

    sqlite3_close(holder);  // the lock goes with the connection
    auto after = NewDatabase(path_);
    ASSERT_EQ(after.err, nullptr) << after.err->Error();
    EXPECT_EQ(after.corrupt_err, nullptr);
    if (c.store_first) {
      EXPECT_EQ(after.cache->Load(ctx_, "b").data.at("k"), "v");
    }
    (void)after.cache->Close(ctx_);
    fs::remove(path_);
  }
  SetLockWait(kLockWait);
}

TEST_F(DatabaseTest, UnopenableFileIsLeftAlone) {
  const std::string path = (dir_ / "no-such-dir" / "x.bin").string();
  auto r = NewDatabase(path);
  ASSERT_NE(r.err, nullptr);
  EXPECT_TRUE(r.err->Error().starts_with("could not open db, ")) << r.err->Error();
  EXPECT_TRUE(r.moved_aside.empty());
}

TEST_F(DatabaseTest, CommittedWritesSurviveKill) {
  // A child writes batches and reports each one committed; it is killed mid-stream.
  const int committed = tools::testsupport::KilledMidStream(
      [&](const auto& report) {
        auto r = NewDatabase(path_);
        if (r.err) return;
        const Context ctx;
        for (int batch = 0;; ++batch) {
          std::vector<Write> writes;
          for (int i = 0; i < 50; ++i) {
            writes.push_back({Write::Kind::kPut, "b", "k" + std::to_string(batch * 50 + i),
                              std::string(200, static_cast<char>('a' + batch % 26))});
          }
          if (r.cache->Apply(ctx, writes) || !report(batch)) return;
        }
      },
      40);
  ASSERT_GE(committed, 40);

  auto r = NewDatabase(path_);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.corrupt_err, nullptr);
  auto loaded = r.cache->Load(ctx_, "b");
  ASSERT_EQ(loaded.err, nullptr);
  // Everything reported as committed is there, and batches are whole.
  ASSERT_GE(loaded.data.size(), static_cast<size_t>((committed + 1) * 50));
  EXPECT_EQ(loaded.data.size() % 50, 0u);
}

}  // namespace
}  // namespace collector::cache::database
