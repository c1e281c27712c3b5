/*
 * Exercises attachment names, storing, reading back and pruning against real files under a
 * temporary root, mostly through the service's files() part. The fixture builds the service in
 * New(), which a test calls itself, because the prune runs at that moment and some tests must lay
 * out folders and rows first. Req and Read shape the calls, while Refusal and Want turn an error
 * and its expectation into the same text so that tables of cases can be compared. The size limit
 * is a field read through the settings, so a test can change it under a running service.
 */
#include "app/module/session/service/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/module/session/dal/attachment.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/service_testing.h"
#include "base/path.h"
#include "base/sha256.h"

namespace quav::session::service {

namespace {

// The PNG signature followed by plain text, 16 bytes in all: enough for the type to be detected
// from the content, and within the fixture's limit of 64.
const std::string kPNG = "\x89PNG\r\n\x1a\n picture";

class AttachmentsTest : public CrudTest {
 protected:
  void SetUp() override {
    CrudTest::SetUp();
    StartLauncher();
  }
  // Starts the service over the same store. Whatever the prune should meet must be on disk and in
  // the store before this call; whatever it should not meet must come after.
  void New(std::function<void(Options&)> tweak = nullptr) {
    Options o = CrudOpts();
    // Captures the fixture and not the value, so an assignment to limit_ is seen by the next
    // attach without a new service.
    settings_.Set("attachment_bytes", [this] { return settings::SettingValue(limit_); });
    o.Settings = &settings_;
    // Applied last, so that a test can override anything set above, such as the data folder.
    if (tweak) tweak(o);
    svc_ = Service::New(st_.get(), std::move(o));
  }
  // Data that is absent and data that is empty are different requests: nullopt leaves the field
  // out, while "" sends zero bytes.
  static api::AttachSessionFileRequest Req(const std::string& command,
                                           std::optional<std::string> data,
                                           std::optional<std::string> path = std::nullopt,
                                           const std::string& id = kSession,
                                           const std::string& name = "shot.png") {
    api::AttachSessionFileRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = id;
    r.Name = name;
    r.Data = std::move(data);
    r.Path = std::move(path);
    return r;
  }
  api::ReadSessionAttachmentResult Read(const std::string& path, const std::string& id = kSession) {
    api::ReadSessionAttachmentRequest r;
    r.ID = id;
    r.Path = path;
    return svc_->files().ReadSessionAttachment(r);
  }
  // The path in the form the service returns and compares, so cases can be built from it by adding
  // a name.
  std::string Folder(const std::string& id = kSession) { return data_ + "/attachments/" + id; }
  // Key, code and field of a refusal, as one text.
  static std::string Refusal(const std::function<void()>& fn) {
    std::exception_ptr e = base::Thrown(fn);
    const auto* f = base::As<fail::Error>(e);
    // An error of another type gives a text that no Want produces, so it shows up as a mismatch
    // together with its message.
    if (f == nullptr) return "<untyped: " + base::TextOf(e) + ">";
    return f->Key() + " " + std::to_string(static_cast<int>(f->Code())) + " " + f->Field();
  }
  // Must keep the layout of Refusal. With an empty key it gives the code and field alone after a
  // space, which serves as an ending to match.
  static std::string Want(const std::string& key, api::Code code, const std::string& field) {
    return key + " " + std::to_string(static_cast<int>(code)) + " " + field;
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file-type bits and leaves the permissions, so the result can be compared
    // with 0600 or 0700.
    return st.st_mode & 07777;
  }
  static bool Exists(const std::string& path) {
    struct stat st {};
    // Looks at the name itself, so a link counts as existing even when its target does not.
    return ::lstat(path.c_str(), &st) == 0;
  }
  static std::vector<std::string> Names(const std::string& folder) { return base::ListDir(folder); }
  // Whether the store still has the row that marks the folder as this owner's; it says nothing of
  // the folder on disk.
  bool Kept(const std::string& id) {
    bool kept = false;
    st_->Read([&](store::Tx& tx) { kept = dal::AttachmentFolderKept(tx, id); });
    return kept;
  }

  // Small, so that 65 bytes are already too many and cases on either side of the limit stay short.
  int64_t limit_ = 64;
};

TEST(AttachmentName, MadeSafe) {
  // 193 letters, which with ".tar.gz" make 200 bytes. Only ".gz" counts as the extension, so 117
  // of the letters are kept.
  const std::string long_stem(200 - 7, 'n');
  // 21 bytes with its dot, over the 16 allowed, so the name is cut at 120 and the extension is
  // lost.
  const std::string long_ext = "." + std::string(20, 'e');
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"my file (1).txt", "my_file__1_.txt"},
      {"r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5.doc", "r_sum___.doc"},  // one '_' per character
      {"bad\xff\xfe.bin", "bad__.bin"},                           // and per invalid byte
      {"\xe2\x82\xac\xe2\x82\xac", "__"},
      {"..\\..\\secret.txt", "secret.txt"},
      {"a/b/c.txt", "c.txt"},
      {"folder/", "attachment"},
      {"...", "attachment"},
      {"", "attachment"},
      {"..hidden..", "hidden"},
      {long_stem + ".tar.gz", std::string(120 - 3, 'n') + ".gz"},
      {std::string(130, 'x') + long_ext, std::string(120, 'x')},
      {std::string(120, 'y'), std::string(120, 'y')},
  };
  for (const Case& c : cases) {
    const std::string got = AttachmentName(c.name);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.name);
    // Checked for each case apart from the expected text, so a new case with a wrong expectation
    // cannot hide a name that is too long.
    EXPECT_LE(got.size(), 120u);
  }
}

TEST_F(AttachmentsTest, RefusedBeforeAnythingIsWritten) {
  New();
  AddSession();
  AddSession("se_archived", model::State::kArchived);
  const std::string file = root_ + "/file.txt";
  // A real file, so that the case giving both path and data is refused for giving both and not for
  // a missing file.
  base::WriteFileAtomic(file, "words");
  struct Case {
    const char* what;
    api::AttachSessionFileRequest req;
    std::string want;
  } cases[] = {
      {"empty data", Req("c1", ""),
       Want("session.attachment_must_contain_1_bytes", api::Code::INVALID_ARGUMENT, "data")},
      {"data over the limit", Req("c1", std::string(65, 'x')),
       Want("session.attachment_must_contain_1_bytes", api::Code::INVALID_ARGUMENT, "data")},
      {"both", Req("c1", "x", file),
       Want("session.provide_exactly_one_path_data", api::Code::INVALID_ARGUMENT, "data")},
      {"neither", Req("c1", std::nullopt),
       Want("session.provide_exactly_one_path_data", api::Code::INVALID_ARGUMENT, "data")},
      {"relative path", Req("c1", std::nullopt, "file.txt"),
       Want("session.path_must_absolute", api::Code::INVALID_ARGUMENT, "path")},
      {"dot id", Req("c1", "x", std::nullopt, "."),
       Want("session.id_must_name_session", api::Code::INVALID_ARGUMENT, "id")},
      {"dot-dot id", Req("c1", "x", std::nullopt, ".."),
       Want("session.id_must_name_session", api::Code::INVALID_ARGUMENT, "id")},
      {"no session", Req("c1", "x", std::nullopt, "se_none"),
       Want("session.no_session_device", api::Code::NOT_FOUND, "id")},
      {"archived", Req("c1", "x", std::nullopt, "se_archived"),
       Want("session.attachments_require_active_session", api::Code::FAILED_PRECONDITION, "id")},
  };
  // The cases with a valid form share the command id c1. Had one refusal left a receipt, a later
  // case would fail with another error.
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal([&] { svc_->files().AttachSessionFile(c.req); }), c.want) << c.what;
  }
  // The key comes from the shared text check, so only the code and the field are compared.
  api::AttachSessionFileRequest blank = Req("c1", "x");
  blank.Name = "  ";
  EXPECT_THAT(Refusal([&] { svc_->files().AttachSessionFile(blank); }),
              ::testing::EndsWith(Want("", api::Code::INVALID_ARGUMENT, "name")));
  // The folders are made only when bytes are about to be written, after the checks have passed, so
  // not even the parent folder may exist.
  EXPECT_FALSE(Exists(data_ + "/attachments"));
  // A refused attach kept no receipt: the command id is free for a good request.
  EXPECT_NO_THROW(svc_->files().AttachSessionFile(Req("c1", "x")));
}

TEST_F(AttachmentsTest, BytesStoredOncePerCommandAndReadBack) {
  New();
  AddSession();
  api::AttachSessionFileResult first = svc_->files().AttachSessionFile(Req("c1", kPNG));
  // The command id is hashed into the name, so two commands that send the same file name cannot
  // overwrite each other.
  const std::string want = Folder() + "/" + base::Sha256Hex("c1") + "-shot.png";
  EXPECT_EQ(first.Path, want);
  ASSERT_TRUE(first.Receipt);
  EXPECT_EQ(first.Receipt->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(base::ReadFile(want), kPNG);
  // Only the owner may read the file or enter either folder above it.
  EXPECT_EQ(Mode(want), 0600u);
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(data_ + "/attachments"), 0700u);
  EXPECT_TRUE(Kept(kSession));

  // The same command and bytes: the receipt says replayed and keeps the first time of recording,
  // which shows that the stored result was returned.
  api::AttachSessionFileResult again = svc_->files().AttachSessionFile(Req("c1", kPNG));
  EXPECT_EQ(again.Path, first.Path);
  ASSERT_TRUE(again.Receipt);
  EXPECT_EQ(again.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  EXPECT_EQ(again.Receipt->RecordedAt, first.Receipt->RecordedAt);
  // The same command with other bytes is refused instead of being answered with the first result.
  std::exception_ptr reused =
      base::Thrown([&] { svc_->files().AttachSessionFile(Req("c1", "other")); });
  ASSERT_TRUE(base::As<fail::Error>(reused)) << base::TextOf(reused);
  EXPECT_EQ(base::As<fail::Error>(reused)->Code(), api::Code::COMMAND_REUSED);

  api::AttachSessionFileResult second = svc_->files().AttachSessionFile(Req("c2", "hello"));
  // Both requests use the name shot.png, so the differing paths come from the command ids alone.
  EXPECT_NE(second.Path, first.Path);
  EXPECT_EQ(Names(Folder()).size(), 2u);  // no temporary file left behind

  api::ReadSessionAttachmentResult png = Read(first.Path);
  EXPECT_EQ(png.Name, base::Sha256Hex("c1") + "-shot.png");
  EXPECT_EQ(png.Data, kPNG);
  EXPECT_EQ(png.MediaType, "image/png");
  // The doubled slash and the "." are cleaned away before the path is compared, so another
  // spelling of the same path is accepted.
  EXPECT_EQ(Read(data_ + "/./attachments//" + kSession + "/" + base::BasePath(second.Path)).Data,
            "hello");
}

TEST_F(AttachmentsTest, FilesOfThisDeviceReferredToWhereTheyLie) {
  New();
  AddSession();
  const std::string dir = root_ + "/files";
  base::MakeDirs(dir);
  base::WriteFileAtomic(dir + "/notes.txt", "some notes");
  base::WriteFileAtomic(dir + "/empty", "");
  // One byte over the limit of 64.
  base::WriteFileAtomic(dir + "/big", std::string(65, 'b'));
  ASSERT_EQ(::symlink((dir + "/notes.txt").c_str(), (dir + "/to-notes").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/to-dir").c_str()), 0);
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);

  // The path comes back cleaned, without the "./".
  EXPECT_EQ(svc_->files().AttachSessionFile(Req("c1", std::nullopt, dir + "/./notes.txt")).Path,
            dir + "/notes.txt");
  // A link to a regular file is accepted, and the result names the link and not its target.
  EXPECT_EQ(svc_->files().AttachSessionFile(Req("c2", std::nullopt, dir + "//to-notes")).Path,
            dir + "/to-notes");
  // One refusal covers everything that is not a readable regular file, a missing one included; a
  // wrong size has its own, about the path and not the data.
  const std::string unreadable =
      Want("session.path_must_name_readable_regular", api::Code::INVALID_ARGUMENT, "path");
  const std::string sized =
      Want("session.attachment_must_contain_1_bytes_2", api::Code::INVALID_ARGUMENT, "path");
  const struct {
    std::string path, want;
  } refused[] = {
      {dir, unreadable},           {dir + "/to-dir", unreadable},
      {dir + "/pipe", unreadable}, {dir + "/missing", unreadable},
      {dir + "/empty", sized},     {dir + "/big", sized},
  };
  // Starts at 10 so that each case has a command id of its own, apart from c1 and c2, which
  // already hold receipts.
  int n = 10;
  for (const auto& c : refused) {
    EXPECT_EQ(
        Refusal([&] {
          svc_->files().AttachSessionFile(Req("c" + std::to_string(n++), std::nullopt, c.path));
        }),
        c.want)
        << c.path;
  }
  EXPECT_FALSE(Exists(data_ + "/attachments"));  // nothing copied
}

TEST_F(AttachmentsTest, ReadBackOnlyOfTheSessionsOwnStoredFiles) {
  New();
  AddSession();
  AddSession("se_other");
  const std::string path = svc_->files().AttachSessionFile(Req("c1", "mine")).Path;
  const std::string other =
      svc_->files().AttachSessionFile(Req("c2", "theirs", std::nullopt, "se_other")).Path;
  // Stands for an upload cut short: it lies in the right folder, but its prefix marks it as not
  // stored.
  base::WriteFileAtomic(Folder() + "/upload_0123", "half");
  base::WriteFileAtomic(root_ + "/outside", "secret");
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (Folder() + "/linked").c_str()), 0);
  base::MakeDirs(Folder() + "/sub");
  base::WriteFileAtomic(Folder() + "/sub/deeper", "deeper");

  std::string upper = path;
  // 13 is the length of "/attachments/". The changed case is refused because paths are compared as
  // text, even where the file system would treat both as one folder.
  upper.replace(upper.find("/attachments/"), 13, "/Attachments/");
  const std::string not_stored =
      Want("session.path_must_one_session_s", api::Code::INVALID_ARGUMENT, "path");
  const std::string gone = Want("session.attachment_gone", api::Code::NOT_FOUND, "path");
  // Most cases point at something that exists, so the refusal must come from the rule and not from
  // a failed lookup. Only a plain name directly in the session's folder gets as far as being
  // reported gone.
  const struct {
    std::string path, id, want;
  } cases[] = {
      {other, kSession, not_stored},
      {upper, kSession, not_stored},
      {Folder() + "/upload_0123", kSession, not_stored},
      {Folder() + "/linked", kSession, not_stored},
      {Folder() + "/sub", kSession, not_stored},
      {Folder() + "/sub/deeper", kSession, not_stored},
      {Folder() + "/x/../../se_other/" + base::BasePath(other), kSession, not_stored},
      {"attachments/" + std::string(kSession) + "/x", kSession, not_stored},
      {Folder() + "/missing", kSession, gone},
      {Folder("se_none") + "/x", "se_none",
       Want("session.no_session_device", api::Code::NOT_FOUND, "id")},
      {path, "..", Want("session.id_must_name_session", api::Code::INVALID_ARGUMENT, "id")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal([&] { Read(c.path, c.id); }), c.want) << c.path;
  }
  // A session that never stored anything has no folder.
  AddSession("se_bare");
  // The missing folder is reported like a missing file, and reading does not create it.
  EXPECT_EQ(Refusal([&] { Read(Folder("se_bare") + "/x", "se_bare"); }), gone);

  // A stored file replaced by a link to one outside is not read through it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/outside").c_str(), path.c_str()), 0);
  // The path still passes the text comparison, so it is the look at the entry itself that refuses
  // the link.
  EXPECT_EQ(Refusal([&] { Read(path); }), not_stored);
}

TEST_F(AttachmentsTest, AnAttachmentsFolderThatIsALinkRefusesAllAndIsNotPruned) {
  New();
  AddSession();
  const std::string outside = root_ + "/elsewhere";
  // The target holds the folders that would be looked for, so following the link would succeed and
  // the test would notice it.
  base::MakeDirs(outside + "/" + kSession);
  base::MakeDirs(outside + "/se_gone");
  base::WriteFileAtomic(outside + "/" + kSession + "/f", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (data_ + "/attachments").c_str()), 0);
  // With this row and no such session, the prune would remove the folder if it followed the link.
  st_->Commit([&](store::Tx& tx) { dal::KeepAttachmentFolder(tx, "se_gone"); });

  const std::string linked = Want("session.attachment_directories_must_not_symbolic",
                                  api::Code::FAILED_PRECONDITION, "data_dir");
  EXPECT_EQ(Refusal([&] { svc_->files().AttachSessionFile(Req("c1", "x")); }), linked);
  EXPECT_EQ(Refusal([&] { Read(Folder() + "/f"); }), linked);
  // Called directly, because the prune at start ran in New() before the link was made.
  EXPECT_EQ(Refusal([&] { svc_->files().pruneAttachments(); }), linked);
  EXPECT_TRUE(Exists(outside + "/se_gone"));
  EXPECT_EQ(Names(outside + "/" + kSession), std::vector<std::string>{"f"});

  // The session's own folder a link: the same.
  ASSERT_EQ(::unlink((data_ + "/attachments").c_str()), 0);
  base::MakeDirs(data_ + "/attachments");
  ASSERT_EQ(::symlink((outside + "/" + kSession).c_str(), Folder().c_str()), 0);
  EXPECT_EQ(Refusal([&] { svc_->files().AttachSessionFile(Req("c2", "x")); }), linked);
  EXPECT_EQ(Refusal([&] { Read(Folder() + "/f"); }), linked);
  // Still one file: neither attach wrote through the link.
  EXPECT_EQ(Names(outside + "/" + kSession), std::vector<std::string>{"f"});
}

TEST_F(AttachmentsTest, NoAbsoluteDataFolder) {
  // The service still starts, since the prune returns early when the data folder is not absolute.
  New([](Options& o) { o.DataDir = "data"; });
  AddSession();
  const std::string want =
      Want("session.host_has_no_absolute_data", api::Code::FAILED_PRECONDITION, "data_dir");
  EXPECT_EQ(Refusal([&] { svc_->files().AttachSessionFile(Req("c1", "x")); }), want);
  // The path is absolute, so the refusal comes from the data folder, which is checked before the
  // path.
  EXPECT_EQ(Refusal([&] { Read("/data/attachments/" + std::string(kSession) + "/x"); }), want);
  EXPECT_NO_THROW(svc_->files().pruneAttachments());
}

TEST_F(AttachmentsTest, TheLimitFollowsTheSettingWithinItsRange) {
  New();
  AddSession();
  const struct {
    int64_t setting;
    // The largest size accepted under the setting. 0, -1 and 16777217 are out of range and give
    // the default of 10485760, while 16777216 is the last value honoured as it stands.
    size_t fits;
  } cases[] = {{64, 64}, {0, 10485760}, {-1, 10485760}, {16777217, 10485760}, {16777216, 16777216}};
  int n = 0;
  for (const auto& c : cases) {
    limit_ = c.setting;
    SCOPED_TRACE(c.setting);
    // Each size is tried at the limit and one byte above it, under command ids of their own, so
    // that no receipt answers for a later case.
    EXPECT_NO_THROW(
        svc_->files().AttachSessionFile(Req("fit" + std::to_string(n), std::string(c.fits, 'a'))));
    EXPECT_EQ(Refusal([&] {
                svc_->files().AttachSessionFile(
                    Req("over" + std::to_string(n), std::string(c.fits + 1, 'a')));
              }),
              Want("session.attachment_must_contain_1_bytes", api::Code::INVALID_ARGUMENT, "data"));
    ++n;
  }
}

TEST_F(AttachmentsTest, StartRemovesOnlyTheFoldersOfThisOwnersGoneSessions) {
  // Everything is laid out before New(), as the prune must find it at start.
  AddSession("se_live");
  const std::string att = data_ + "/attachments";
  for (const char* id : {"se_live", "se_gone", "se_stranger"}) {
    // A nested folder with a file, so that the removal has to go down the whole tree.
    base::MakeDirs(att + "/" + id + "/inner");
    base::WriteFileAtomic(att + "/" + id + "/inner/f", "x");
  }
  base::WriteFileAtomic(att + "/se_file", "a plain file");
  const std::string outside = root_ + "/outside";
  base::MakeDirs(outside);
  base::WriteFileAtomic(outside + "/keep", "x");
  ASSERT_EQ(::symlink(outside.c_str(), (att + "/se_link").c_str()), 0);
  st_->Commit([&](store::Tx& tx) {
    // se_file and se_link have rows but no session, so only their not being folders spares them.
    // se_stranger has no row, and that alone spares it.
    for (const char* id : {"se_live", "se_gone", "se_file", "se_link"}) {
      dal::KeepAttachmentFolder(tx, id);
    }
  });

  New();  // the prune runs as the service starts
  EXPECT_TRUE(Exists(att + "/se_live/inner/f"));
  EXPECT_FALSE(Exists(att + "/se_gone"));
  // The row goes together with the folder, so the next start has nothing left to do for it.
  EXPECT_FALSE(Kept("se_gone"));
  EXPECT_TRUE(Exists(att + "/se_stranger/inner/f"));  // another owner's, or one not placed
  EXPECT_TRUE(Exists(att + "/se_file"));
  EXPECT_TRUE(Exists(att + "/se_link"));
  // The link was recorded as this owner's, yet what it points to is untouched.
  EXPECT_TRUE(Exists(outside + "/keep"));
  EXPECT_TRUE(Kept("se_live"));
}

TEST_F(AttachmentsTest, DeletingASessionForgetsItsFolder) {
  New();
  AddSession();
  const std::string path = svc_->files().AttachSessionFile(Req("c1", "x")).Path;
  api::DeleteSessionRequest del;
  del.CommandID = "d1";
  del.ID = kSession;
  // Goes through the archiving part, which must remove both the folder and its row without waiting
  // for a prune.
  svc_->archiving().Delete(del);
  EXPECT_FALSE(Exists(Folder()));
  EXPECT_FALSE(Kept(kSession));
}

TEST_F(AttachmentsTest, StoredForOtherCallersAsForAnAttach) {
  New();
  AddSession();
  const std::string path = svc_->files().storeAttachment(kSession, "op-1", "a b.txt", "bytes");
  // The same naming as for an attach: the hash of the command id, a dash, and the safe name with
  // its space as an underscore.
  EXPECT_EQ(path, Folder() + "/" + base::Sha256Hex("op-1") + "-a_b.txt");
  EXPECT_EQ(Read(path).MediaType, "text/plain; charset=utf-8");
  EXPECT_TRUE(Kept(kSession));
  // The same command again replaces the file whole.
  svc_->files().storeAttachment(kSession, "op-1", "a b.txt", "other");
  EXPECT_EQ(base::ReadFile(path), "other");
  // The second write was renamed onto the first, so there is neither a second file nor a temporary
  // one.
  EXPECT_EQ(Names(Folder()).size(), 1u);
}

}  // namespace
}  // namespace quav::session::service
