/*
 * Tests the store's backups and its blobs against real databases in a folder of the fixture. The
 * backup tests cover refused paths, a copy that is opened again as a store, and the cleanup after
 * a failure. The blob tests write and release through small helpers, each in a transaction of its
 * own, and then query the blob tables directly, because reference counts and chunk borders do not
 * show in the content handed back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/internal/store/testutil.h"
#include "base/file.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quav::store {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, BackupRefusals) {
  auto s = OpenStore();
  // This file serves two cases below: as a target already in use, and as a path component that is
  // not a folder.
  base::WriteFileAtomic(root_ + "/taken", "keep");
  struct Case {
    std::string path;
    std::string text;
    const base::Sentinel* kind;
  };
  const Case cases[] = {
      {"relative/b.db", "store: a backup path must be absolute: relative/b.db", nullptr},
      {root_ + "//./taken", "store: the backup path already exists: " + root_ + "/taken",
       &ErrBackupExists},
      {root_ + "/none/b.db", "store: no folder " + root_ + "/none to back up into", nullptr},
      // A status read that fails otherwise than "does not exist" is that failure.
      {root_ + "/taken/b.db", "lstat " + root_ + "/taken/b.db: Not a directory", nullptr},
  };
  // The second path is cleaned before it is looked at, so its message names root_/taken without
  // the "//./".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto e = Failure([&] { s->Backup(c.path); });
    EXPECT_EQ(e.text(), c.text);
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(e, *c.kind));
    }
  }
  EXPECT_EQ(base::ReadFile(root_ + "/taken"), "keep");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "relative"));
  // A dangling link is something at the path too, and is left alone.
  std::filesystem::create_symlink(root_ + "/nowhere", root_ + "/link");
  // Backup looks with lstat, which sees the link itself. Following it would report that nothing
  // exists, and the link would not count as taken.
  EXPECT_TRUE(base::Is(Failure([&] { s->Backup(root_ + "/link"); }), ErrBackupExists));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/nowhere"));
}

TEST_F(StoreTest, BackupIsOwnerOnlyFromTheStartAndReopens) {
  auto s = OpenStore();
  s->Migrate("session", {"CREATE TABLE session_t (v);"});
  s->Commit([](Tx& tx) {
    tx.Exec("INSERT INTO session_t VALUES ('kept')");
    // Only one migration ran, so a reported 47 proves that Backup reads the count from the meta
    // table and does not work it out.
    tx.Exec("UPDATE meta SET value = '47' WHERE key = 'schema:session'");
  });
  // Even with no umask to narrow it, the copy is never readable by others.
  const mode_t old = ::umask(0);
  store::Backup b;
  // The umask belongs to the whole process, so it must be put back on the failing path too, or
  // later tests would create their files under it.
  try {
    // ".." is resolved as text, so the copy lands at root_/b.db and no folder "copies" is needed.
    b = s->Backup(root_ + "/copies/../b.db");
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
  const std::string path = root_ + "/b.db";
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(b.Bytes, static_cast<int64_t>(std::filesystem::file_size(path)));
  // The "schema:" prefix is cut off and the list is sorted as text, which puts "session" before
  // "store".
  EXPECT_EQ(b.Schemas, (std::vector<std::string>{"session:47", "store:4"}));
  // The copy must be complete in its one file, since only that file is moved below.
  for (const char* extra : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path + extra)) << extra;
  }

  // The copy is a store of its own.
  s->Close();
  base::MakeDirs(root_ + "/restored");
  // The copy takes the name quav.db because Open is given only a folder.
  std::filesystem::rename(path, root_ + "/restored/quav.db");
  Options o = Opts();
  o.Dir = root_ + "/restored";
  auto restored = Open(o);
  EXPECT_EQ(restored->Check(), "ok");
  EXPECT_EQ(Count(*restored, "SELECT count(*) FROM session_t WHERE v = 'kept'"), 1);
  EXPECT_EQ(restored->DeviceID(), s->DeviceID());
}

TEST_F(StoreTest, FailedBackupRemovesThePartialFile) {
  auto s = OpenStore();
  // The count 'x' is read only after VACUUM INTO has filled the target, so this failure leaves a
  // written file for Backup to remove.
  s->Commit([](Tx& tx) { tx.Exec("INSERT INTO meta(key, value) VALUES ('schema:bad', 'x')"); });
  auto e = Failure([&] { s->Backup(root_ + "/b.db"); });
  EXPECT_TRUE(e.text().starts_with("store: backup: ")) << e.text();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/b.db"));
}

class BlobTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = OpenStore();
  }
  // max over no rows gives NULL, which becomes -1, so a missing row is told apart from a count of
  // 0.
  int64_t Refs(const std::string& table, const std::string& sha) {
    return Count(
        *s_, fmt::format("SELECT coalesce(max(refs), -1) FROM {} WHERE sha = '{}'", table, sha));
  }
  std::string Put(const std::string& content) {
    std::string sha;
    s_->Commit([&](Tx& tx) { sha = tx.PutBlob(content); });
    return sha;
  }
  std::string Get(const std::string& sha) {
    std::string out;
    s_->Read([&](Tx& tx) { out = tx.GetBlob(sha); });
    return out;
  }
  void Release(const std::string& sha) {
    s_->Commit([&](Tx& tx) { tx.ReleaseBlob(sha); });
  }
  std::unique_ptr<Store> s_;
};

TEST_F(BlobTest, ContentRoundTripsInChunks) {
  struct Case {
    size_t size;
    std::vector<int64_t> parts;
  };
  // The sizes sit around the chunk border: 65536 must not gain an empty second part, 65537 spills
  // one byte, and 150000 is 2 * 65536 + 18928. Empty content still has one part, of length 0.
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {150000, {65536, 65536, 18928}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = base::RandomBytes(c.size);
    const std::string sha = Put(content);
    EXPECT_EQ(sha, base::Sha256Hex(content));
    EXPECT_EQ(Get(sha), content);
    std::vector<int64_t> parts;
    s_->Read([&](Tx& tx) {
      tx.Query(
          "SELECT length(c.bytes), p.idx FROM blob_part p JOIN blob_chunk c ON c.sha = "
          "p.chunk_sha WHERE p.blob_sha = ? ORDER BY p.idx",
          {sha}, [&](const Row& r) { parts.push_back(r.Int64(0)); });
    });
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(Count(*s_, fmt::format("SELECT size FROM blob WHERE sha = '{}'", sha)),
              static_cast<int64_t>(c.size));
  }
}

TEST_F(BlobTest, EqualContentIsStoredOnceAndCounted) {
  const std::string content = base::RandomBytes(100000);
  const std::string sha = Put(content);
  EXPECT_EQ(Put(content), sha);
  EXPECT_EQ(Refs("blob", sha), 2);
  // 100000 bytes make two chunks, 65536 and 34464 long. Both stay at 1 after the second Put,
  // because storing a known blob raises only the blob's own count.
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob_chunk WHERE refs = 1"), 2);
  Release(sha);
  EXPECT_EQ(Refs("blob", sha), 1);
  EXPECT_EQ(Get(sha), content);
  Release(sha);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob"), 0);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob_part"), 0);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob_chunk"), 0);
}

TEST_F(BlobTest, SharedChunksOutliveOneBlob) {
  const std::string a = std::string(65536, 'a');
  const std::string b = std::string(65536, 'b');
  const std::string one = a + a + b;  // names chunk a twice
  const std::string two = a + b + "tail";
  const std::string sha_a = base::Sha256Hex(a), sha_b = base::Sha256Hex(b);
  const std::string first = Put(one), second = Put(two);
  // Chunk counts follow mentions, not blobs: a is named twice by the first blob and once by the
  // second. Releasing the first therefore takes two off a and one off b.
  EXPECT_EQ(Refs("blob_chunk", sha_a), 3);
  EXPECT_EQ(Refs("blob_chunk", sha_b), 2);
  Release(first);
  EXPECT_EQ(Refs("blob_chunk", sha_a), 1);
  EXPECT_EQ(Refs("blob_chunk", sha_b), 1);
  EXPECT_EQ(Get(second), two);
  Release(second);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob_chunk"), 0);
}

TEST_F(BlobTest, UnknownChecksum) {
  const std::string sha = base::Sha256Hex("never stored");
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto* op : {+[](Tx&tx, const std::string&h) { tx.GetBlob(h); },
                   +[](Tx&tx, const std::string&h) { tx.ReleaseBlob(h); }}) {
    auto e = Failure([&] { s_->Commit([&](Tx& tx) { op(tx, sha); }); });
    EXPECT_TRUE(base::Is(e, ErrBlobNotFound));
    EXPECT_EQ(e.text(), "store: blob not found: " + sha);
  }
}

TEST_F(BlobTest, FailedWriteTakesItsBlobsAlong) {
  auto e = Failure([&] {
    s_->Commit([&](Tx& tx) {
      // The blob's rows belong to the transaction that the throw abandons, so they go with it, and
      // the error reaches the caller unchanged.
      tx.PutBlob("gone");
      throw base::Error("changed my mind");
    });
  });
  EXPECT_EQ(e.text(), "changed my mind");
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob"), 0);
  EXPECT_EQ(Count(*s_, "SELECT count(*) FROM blob_chunk"), 0);
}

}  // namespace
}  // namespace quav::store
