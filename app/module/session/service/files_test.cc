/*
 * Runs the files part against real folders, symbolic links and a git repository, with a fake
 * opener standing in for the desktop. The fixture lays out the tree and the session; a test then
 * calls New to build the service, and helpers such as Read, Stat and OpenReq shape the requests
 * sent to it. Refusals are compared by the key of the thrown failure. The text and path functions
 * are tested on their own, without a service.
 */
#include "app/module/session/service/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/dal/session.h"
#include "app/module/session/service/files_part.h"
#include "app/module/session/service/service_testing.h"
#include "app/port/desktop.h"
#include "app/port/testing/desktop.h"
#include "base/error.h"
#include "base/error_testing.h"
#include "base/file.h"
#include "base/path.h"
#include "server/api/fail/fail.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"

namespace quav::session::service {

namespace {

// Runs a shell command line; the test fails when it does.
void Sh(const std::string& line) {
  // ASSERT leaves just this helper; the calling test is marked failed but carries on.
  ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
}

void Put(const std::string& path, std::string_view bytes) {
  // Makes the parent folders first, so tests can name deep paths directly.
  base::MakeDirs(base::DirPath(path));
  base::WriteFileAtomic(path, bytes, 0644);
}

void Link(const std::string& target, const std::string& at) {
  // The target is stored as written: a relative one is read from the link's own folder, and it
  // need not exist.
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// A session whose workdir is the folder sub of a git repository, beside a folder outside it:
//   repo/top.txt, repo/both.txt, repo/sub/{a.txt, both.txt, dir/, up -> ../top.txt,
//   out -> ../../outside/secret.txt}, outside/secret.txt
class FilesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    StartLauncher();
    repo_ = root_ + "/repo";
    work_ = repo_ + "/sub";
    outside_ = root_ + "/outside";
    Put(repo_ + "/top.txt", "top\n");
    // both.txt has a different text in each folder, and the same name in both lets a test see
    // which folder is tried first.
    Put(repo_ + "/both.txt", "repo\n");
    Put(work_ + "/a.txt", "hello\n");
    Put(work_ + "/both.txt", "work\n");
    base::MakeDirs(work_ + "/dir");
    Put(outside_ + "/secret.txt", "secret\n");
    // Read from the sub folder, this leads to repo/top.txt: out of the workdir but still inside
    // the repository top, so it is a valid session file.
    Link("../top.txt", work_ + "/up");
    // Leads out of the repository as well, so it must be refused although the link itself lies in
    // the workdir.
    Link("../../outside/secret.txt", work_ + "/out");
    // Nothing is committed here; that is enough for git to name the top folder, but a test that
    // adds a worktree must commit first.
    Sh("git -C " + repo_ + " init -q");
    AddSession(kSession, model::State::kActive, "echo", work_);
  }
  void New(std::function<void(Options&)> tune = nullptr) {
    Options o = Opts();
    o.Opener = &opener_;
    // Runs last, so a test can override what is set above, the opener included.
    if (tune) tune(o);
    // Replaces the service over the same store, so a test may call New again with other options
    // and keep its session and files.
    svc_ = Service::New(st_.get(), std::move(o));
  }
  api::ReadSessionFileResult Read(const std::string& path, bool text = false) {
    api::ReadSessionFileRequest r;
    r.ID = kSession;
    r.Path = path;
    // Left unset otherwise, which tests the request without a text preview.
    if (text) r.ReadText = true;
    return svc_->files().ReadSessionFile(r);
  }
  std::string ReadKey(const std::string& path) {
    // Meant for reads that fail: the key comes from the thrown failure.
    return KeyOf(base::Thrown([&] { Read(path); }));
  }
  api::StatSessionFilesResult Stat(std::vector<std::string> paths) {
    api::StatSessionFilesRequest r;
    r.ID = kSession;
    r.Paths = std::move(paths);
    return svc_->files().StatSessionFiles(r);
  }
  api::OpenSessionFileRequest OpenReq(const std::string& command, const std::string& path,
                                      std::optional<int32_t> line = std::nullopt) {
    api::OpenSessionFileRequest r;
    // A fresh WriteMeta per request, so equal command ids are equal by value, as when a client
    // repeats a command.
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.Path = path;
    r.Line = line;
    return r;
  }
  // The found path of each asked path, "-" for none.
  std::vector<std::string> Found(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    const api::StatSessionFilesResult r = Stat(paths);
    // Path is read just for entries marked found, since it is unset on the others.
    for (const auto& f : r.GetFiles()) out.push_back(f->Found ? f->GetPath() : "-");
    return out;
  }

  std::string repo_, work_, outside_;
  // Records each call and, while `refusal` is set, fails instead of opening.
  port::testing::FakeOpener opener_;
};

TEST_F(FilesTest, FoldersAreTheWorkdirAndTheRepositoryTop) {
  New();
  SessionFolder f = svc_->files().folderOf(kSession);
  // The work place adds no third folder here. The workdir comes before the top, which is also the
  // order of the search.
  EXPECT_EQ(f.written, (std::vector<std::string>{work_, repo_}));
  EXPECT_EQ(f.real, (std::vector<std::string>{RealFolder(work_), RealFolder(repo_)}));
  // An unknown session is a failure, not an empty set of folders.
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().folderOf("se_nobody"); })),
            "session.no_session_device");
}

TEST_F(FilesTest, RelativePathsAreTriedInTheFoldersInOrder) {
  // Another worktree of the same repository, where the agent works: tried first.
  Sh("git -C " + repo_ + " -c user.name=t -c user.email=t@t add -A");
  // The identity is given on the command line, so the commit does not depend on the git settings
  // of the machine.
  Sh("git -C " + repo_ + " -c user.name=t -c user.email=t@t commit -qm one");
  const std::string place = root_ + "/place";
  Sh("git -C " + repo_ + " worktree add -q " + place);
  // Overwrites the checked-out copy in the new worktree; the tests below compare paths, so the
  // text serves the reader.
  Put(place + "/both.txt", "place\n");
  // Written after the worktree was made and not committed, so it exists in the repository top
  // alone.
  Put(repo_ + "/late.txt", "only in the top\n");
  // Records the worktree as the agent's work place, which folderOf puts ahead of the workdir.
  st_->Commit([&](store::Tx& tx) { dal::SetWorkPath(tx, kSession, place); });
  New();
  EXPECT_EQ(svc_->files().folderOf(kSession).written,
            (std::vector<std::string>{place, work_, repo_}));
  // both.txt and sub/a.txt are in the worktree, so it wins. A plain a.txt is not at its top level
  // and falls to the workdir; late.txt is found in the last folder.
  EXPECT_EQ(Found({"both.txt", "a.txt", "sub/a.txt", "late.txt"}),
            (std::vector<std::string>{place + "/both.txt", work_ + "/a.txt", place + "/sub/a.txt",
                                      repo_ + "/late.txt"}));
}

TEST_F(FilesTest, StatFindsFilesInsideAndOnlyThose) {
  New();
  // "../top.txt" joined to the workdir becomes repo/top.txt, held by the top.
  // "../../outside/secret.txt" joins to a file that exists but that no session folder holds. "dir"
  // resolves inside the workdir and fails for not being a regular file.
  EXPECT_EQ(Found({
                "a.txt",                     // the workdir
                "both.txt",                  // the workdir before the top
                "top.txt",                   // the repository's top
                "../top.txt",                // climbs out of the workdir into the top
                "./dir/../a.txt",            // answered cleaned
                "up",                        // a link into another folder: its own path
                work_ + "/a.txt",            // absolute
                "out",                       // a link leading outside
                "../../outside/secret.txt",  // climbs out of every folder
                outside_ + "/secret.txt",    // absolute outside
                "dir",                       // a folder
                "missing.txt",
            }),
            (std::vector<std::string>{work_ + "/a.txt", work_ + "/both.txt", repo_ + "/top.txt",
                                      repo_ + "/top.txt", work_ + "/a.txt", work_ + "/up",
                                      work_ + "/a.txt", "-", "-", "-", "-", "-"}));
  // The missing path comes first to show that it keeps its place and its asked name, so answers
  // can be matched by position.
  api::StatSessionFilesResult r = Stat({"missing.txt", "a.txt"});
  ASSERT_EQ(r.GetFiles().size(), 2u);
  EXPECT_EQ(r.GetFiles()[0]->Asked, "missing.txt");
  EXPECT_FALSE(r.GetFiles()[0]->IsSetPath());
  EXPECT_EQ(r.GetFiles()[1]->Asked, "a.txt");
}

TEST_F(FilesTest, StatRefusesTooManyOrBadPaths) {
  New();
  EXPECT_EQ(KeyOf(base::Thrown([&] { Stat({}); })), "session.name_1_paths_session_preview");
  // One path repeated 201 times: repeats count toward the limit, which is 200 when no setting is
  // given.
  EXPECT_EQ(KeyOf(base::Thrown([&] { Stat(std::vector<std::string>(201, "a.txt")); })),
            "session.name_1_paths_session_preview");
  EXPECT_EQ(Stat(std::vector<std::string>(200, "a.txt")).GetFiles().size(), 200u);
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              // The first path is good, yet the blank second one refuses the whole request.
              Stat({"a.txt", " "});
            })),
            "session.every_path_absolute_path_session");
  New([this](Options& o) {
    // The setting replaces the default, so three paths are now one too many. They need not exist,
    // since the count is checked before any lookup.
    settings_.Set("preview_paths", int64_t{2});
    o.Settings = &settings_;
  });
  EXPECT_EQ(KeyOf(base::Thrown([&] {
              Stat({"a", "b", "c"});
            })),
            "session.name_1_paths_session_preview");
}

TEST_F(FilesTest, ReadSaysWhyAPathIsNoFile) {
  New();
  // The key follows the highest score over the folders. "dir" scores 3 in the workdir and 1 in the
  // top, so it is no file. "out" scores 2 and 1, so it is outside. "../sub" joins to the workdir
  // itself, which has no steps and stays 3. The malformed texts are refused before any folder is
  // looked at.
  struct Case {
    std::string path, key;
  } cases[] = {
      {"dir", "session.not_file_session_s_folder"},
      {"../sub", "session.not_file_session_s_folder"},
      {"missing.txt", "session.file_missing_session_folder"},
      {"nope/deeper.txt", "session.file_missing_session_folder"},
      {"out", "session.path_outside_session_folder"},
      {"../../outside/secret.txt", "session.path_outside_session_folder"},
      {outside_ + "/secret.txt", "session.path_outside_session_folder"},
      {"", "session.name_file_absolute_path_path"},
      {" \t", "session.name_file_absolute_path_path"},
      {"a\x01.txt", "session.name_file_absolute_path_path"},
      {"a\x7f.txt", "session.name_file_absolute_path_path"},
      {"\xff.txt", "session.name_file_absolute_path_path"},
      {std::string(4097, 'a'), "session.name_file_absolute_path_path"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadKey(c.path), c.key) << c.path;
  api::ReadSessionFileRequest r;
  // The path is well formed, so the failure comes from the session lookup.
  r.ID = "se_nobody";
  r.Path = "a.txt";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().ReadSessionFile(r); })),
            "session.no_session_device");
}

TEST_F(FilesTest, NoWorkdirOrARemovedWorktreeHasEverythingOutside) {
  const std::string other = "se_00000000000000000000000000000002";
  // A session without a workdir, beside the fixture's one whose worktree is marked removed.
  AddSession(other, model::State::kActive, "echo", "");
  st_->Commit([&](store::Tx& tx) {
    model::Worktree w;
    w.Dir = work_;
    // Just the presence of the time counts. The folder is still on disk, so the refusals below
    // come from the record and not from missing files.
    w.RemovedAt = 1;
    dal::SetWorktree(tx, kSession, w);
  });
  New();
  for (const std::string& id : {std::string(kSession), other}) {
    EXPECT_TRUE(svc_->files().folderOf(id).written.empty());
    api::StatSessionFilesRequest r;
    r.ID = id;
    // Asked both ways because they take different routes: the relative path has no base to join,
    // while the absolute one is tried and finds no folder holding it.
    r.Paths = std::vector<std::string>{"a.txt", work_ + "/a.txt"};
    const api::StatSessionFilesResult stat = svc_->files().StatSessionFiles(r);
    for (const auto& f : stat.GetFiles()) EXPECT_FALSE(f->Found);
    api::ReadSessionFileRequest read;
    read.ID = id;
    read.Path = work_ + "/a.txt";
    // With no folders at all, the score stays 0 and even an existing file is reported as outside.
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().ReadSessionFile(read); })),
              "session.path_outside_session_folder");
  }
}

TEST_F(FilesTest, ReadAnswersTheFileAndItsPreview) {
  // 14 bytes against a limit of 10: the first ten are "one\ntwo\nth", and the partial last line is
  // dropped.
  Put(work_ + "/long.txt", "one\ntwo\nthree\n");
  // The length is given because a plain literal would end at its zero byte.
  Put(work_ + "/zero.bin", std::string("ab\0cd", 5));
  New([this](Options& o) {
    settings_.Set("preview_bytes", int64_t{10});
    o.Settings = &settings_;
  });
  api::ReadSessionFileResult r = Read("./up", true);  // through a link into the top
  ASSERT_TRUE(r.File);
  // The answer carries the link's own path, while size and text are those of the target.
  EXPECT_EQ(r.File->Path, work_ + "/up");
  EXPECT_EQ(r.File->Size, 4);
  EXPECT_EQ(r.File->MediaType, "text/plain; charset=utf-8");
  EXPECT_EQ(r.File->GetText(), "top\n");
  EXPECT_FALSE(r.File->Cut);
  EXPECT_EQ(r.File->PreviewBytes, 10);
  EXPECT_EQ(r.File->ModifiedAt.size(), 24u);  // 2026-01-02T03:04:05.678Z

  r = Read("long.txt", true);
  EXPECT_EQ(r.File->GetText(), "one\ntwo\n");
  EXPECT_EQ(r.File->Cut, true);
  // Without the text asked for, neither Text nor a cut is given, and Size is still that of the
  // whole file.
  r = Read("long.txt");
  EXPECT_FALSE(r.File->Text);
  EXPECT_EQ(r.File->Size, 14);

  // Five bytes fit the limit, so it is the zero byte alone that withholds the text; the read
  // itself succeeds.
  r = Read("zero.bin", true);
  EXPECT_FALSE(r.File->Text);
  EXPECT_FALSE(r.File->Cut);
  EXPECT_EQ(r.File->MediaType, "application/octet-stream");
}

TEST(Utf8Text, CutsAtLinesAndWholeCharacters) {
  // The four-byte character with limit 3 has no answer because dropping must leave at least one
  // byte. The 0xff case keeps "a\xffz\n\n": dropping one to three bytes never gets past the bad
  // byte, so a broken file is not mistaken for a cut character.
  struct Case {
    std::string bytes;
    size_t limit;
    bool is_text, cut;
    std::string text;
  } cases[] = {
      {"abc\ndef\n", 8, true, false, "abc\ndef\n"},     // exactly the limit: whole
      {"abc\ndef\nghi", 9, true, true, "abc\ndef\n"},   // cut after the last line feed
      {"abcdef", 4, true, true, "abcd"},                // one long line: its first bytes
      {"ab\xc3\xa9z", 3, true, true, "ab"},             // an incomplete character dropped
      {"a\xe2\x82\xac", 3, true, true, "a"},            // two bytes of three dropped
      {"\xf0\x9f\x98\x80", 3, false, true, ""},         // nothing of it is a character
      {"a\nb\xc3\xa9", 4, true, true, "a\n"},           // both: the line wins
      {"ab\xc3", 5, false, false, ""},                  // invalid and not cut
      {"a\xffz\n\nmore", 5, false, true, ""},           // invalid before the cut
      {std::string("a\0b", 3), 10, false, false, ""},   // a zero byte
      {std::string("abc\0", 4), 3, true, true, "abc"},  // a zero byte past the limit
      {"", 4, true, false, ""},
  };
  for (const Case& c : cases) {
    Utf8Cut t = Utf8Text(c.bytes, c.limit);
    EXPECT_EQ(t.is_text, c.is_text) << c.bytes;
    // Bytes that are not text come back with `cut` false even when they exceeded the limit, so the
    // table's cut counts for text alone.
    EXPECT_EQ(t.cut, c.is_text && c.cut) << c.bytes;
    EXPECT_EQ(t.text, c.text) << c.bytes;
  }
}

TEST(FilePath, AcceptsOnlyTextThatCanNameAFile) {
  EXPECT_TRUE(FilePath("a.txt"));
  // Blanks around a name are allowed and kept; trimming serves just to tell an all-blank text.
  EXPECT_TRUE(FilePath(" a b "));
  EXPECT_TRUE(FilePath("caf\xc3\xa9/\xe2\x82\xac"));
  // Exactly the longest length allowed; the loop below has one byte more.
  EXPECT_TRUE(FilePath(std::string(4096, 'a')));
  // The third text is the ideographic space, blank under Unicode trimming though none of its bytes
  // is an ASCII space. The last has an explicit length so that its zero byte is part of it.
  for (const std::string& bad :
       {std::string(), std::string(" \n"), std::string("\xe3\x80\x80"), std::string(4097, 'a'),
        std::string("a\nb"), std::string("\x7f"), std::string("\xc3"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(FilePath(bad)) << bad;
  }
}

TEST(SameForm, WritesTheTopInTheWorkdirsForm) {
  base::TempDir tmp;
  const std::string real = tmp.path() + "/real";
  base::MakeDirs(real + "/a/b");
  Link(real, tmp.path() + "/alias");
  const std::string alias = tmp.path() + "/alias";
  // The workdir lies two elements below the top, so two steps up from alias/a/b give alias, which
  // resolves to the same folder.
  EXPECT_EQ(SameForm(RealFolder(real), alias + "/a/b"), alias);
  // Workdir and top are the same folder, so there are no steps to climb and the workdir's form is
  // taken at once.
  EXPECT_EQ(SameForm(RealFolder(real), alias), alias);
  // RealFolder(real) may differ from `real` when the temporary folder itself lies behind a link;
  // the answer follows the workdir's form.
  EXPECT_EQ(SameForm(RealFolder(real), real + "/a"), real);
  EXPECT_EQ(SameForm(RealFolder(real) + "/a/b", alias), RealFolder(real) + "/a/b");  // not below
  // An empty side gives nothing to compare, and the top comes back unchanged.
  EXPECT_EQ(SameForm("", alias), "");
  EXPECT_EQ(SameForm(real, ""), real);
}

TEST(Within, ContainmentByElements) {
  EXPECT_TRUE(Within("/a/b", "/a/b"));
  EXPECT_TRUE(Within("/a/b/c", "/a/b"));
  EXPECT_TRUE(Within("/x", "/"));
  // "..c" is an ordinary name; a bare test for a leading ".." would take it for a step up.
  EXPECT_TRUE(Within("/a/b/..c", "/a/b"));
  // A plain prefix test would accept this one; the match must end at an element.
  EXPECT_FALSE(Within("/a/bc", "/a/b"));
  EXPECT_FALSE(Within("/a", "/a/b"));
  EXPECT_FALSE(Within("/A/b", "/a/b"));
  EXPECT_FALSE(Within("b/c", "/a/b"));
  // An empty folder holds nothing, so an unset folder cannot let every path in.
  EXPECT_FALSE(Within("/a", ""));
}

TEST_F(FilesTest, BytesAreTheFoundFileOpenAtItsStart) {
  New();
  // Joined to the workdir and cleaned, this is the workdir's own a.txt, and Path reports the
  // cleaned form.
  SessionFileBytes f = svc_->files().OpenSessionFileBytes(kSession, "../sub/./a.txt");
  EXPECT_EQ(f.Path, work_ + "/a.txt");
  EXPECT_EQ(f.Size, 6);
  EXPECT_EQ(f.MediaType, "text/plain; charset=utf-8");
  char buf[16] = {};
  // A plain read, which starts at the descriptor's position: getting all six bytes shows that
  // detecting the media type did not move it.
  ASSERT_EQ(::read(f.File.get(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "hello\n");
  // The path is good, so the id is what is refused.
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFileBytes("bad id!", "a.txt"); })),
            "common.must_1_128_characters_letters");
}

// Whatever is swapped in between the check and the open, the open refuses it rather than follow
// a link out of the session's folder.
TEST_F(FilesTest, ALinkSwappedInAfterTheCheckIsNeverFollowed) {
  Put(work_ + "/deep/inner.txt", "inner\n");
  // Has the same name as the file inside, so an open that followed the swapped folder would
  // succeed and return the wrong bytes instead of failing.
  Put(outside_ + "/inner.txt", "secret\n");
  New();
  struct Case {
    std::string path;
    std::function<void()> swap;
  } cases[] = {
      {"deep/inner.txt",
       [&] {
         // Here a folder on the way becomes a link, while the last element still names a regular
         // file.
         ASSERT_EQ(::rename((work_ + "/deep").c_str(), (work_ + "/deep.old").c_str()), 0);
         Link(outside_, work_ + "/deep");
       }},
      {"a.txt",
       [&] {
         // Here the last element itself becomes a link.
         ASSERT_EQ(::unlink((work_ + "/a.txt").c_str()), 0);
         Link(outside_ + "/secret.txt", work_ + "/a.txt");
       }},
      {"up",  // the link's target, inside the top, swapped for a link outside
       [&] {
         // "up" was resolved to repo/top.txt when found, and that is the name opened, so the swap
         // is made there and not at "up".
         ASSERT_EQ(::unlink((repo_ + "/top.txt").c_str()), 0);
         Link(outside_ + "/secret.txt", repo_ + "/top.txt");
       }},
  };
  for (const Case& c : cases) {
    int swapped = 0;
    svc_->files().onFound([&](const std::string&) {
      // Counted so that the test cannot pass with the swap never made.
      ++swapped;
      c.swap();
    });
    // Each swap surfaces as a missing file: the confined open fails, and FileGone turns that
    // failure into this answer.
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFileBytes(kSession, c.path); })),
              "session.file_missing_session_folder")
        << c.path;
    EXPECT_EQ(swapped, 1) << c.path;
  }
}

TEST_F(FilesTest, OpenStartsTheProgramWithItsWords) {
  std::vector<std::string> words{"ed", "+{line}", "{path}:{line}", "{{path}}", "{line", "x"};
  New([&](Options& o) {
    // Given as a function over `words`, which must outlive the service's reads of the setting.
    settings_.Set("open_command", [&] { return settings::SettingValue(words); });
    o.Settings = &settings_;
  });
  api::OpenSessionFileResult r = svc_->files().OpenSessionFile(OpenReq("o1", "a.txt", 12));
  EXPECT_EQ(r.Path, work_ + "/a.txt");
  ASSERT_TRUE(r.Receipt);
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::APPLIED);
  svc_->files().OpenSessionFile(OpenReq("o2", "../top.txt"));
  ASSERT_EQ(opener_.calls.size(), 2u);
  // "{{path}}" keeps its outer braces around the path, and the unclosed "{line" is copied as it
  // stands. Each word stays one word, whatever the path contains.
  EXPECT_EQ(opener_.calls[0].command,
            (std::vector<std::string>{"ed", "+12", work_ + "/a.txt:12", "{" + work_ + "/a.txt}",
                                      "{line", "x"}));
  EXPECT_EQ(opener_.calls[0].target, work_ + "/a.txt");
  // The program is started in the file's own folder, which for the second call is the repository
  // top rather than the workdir.
  EXPECT_EQ(opener_.calls[0].folder, work_);
  EXPECT_EQ(opener_.calls[1].command[1], "+1");  // no line: line 1
  EXPECT_EQ(opener_.calls[1].folder, repo_);

  // The same command again replays without opening anything.
  r = svc_->files().OpenSessionFile(OpenReq("o1", "a.txt", 12));
  EXPECT_EQ(r.Receipt->Outcome, api::WriteOutcome::REPLAYED);
  // Still two calls: the answer came from the stored receipt.
  EXPECT_EQ(opener_.calls.size(), 2u);
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o1", "a.txt", 13)); })),
            "common.command_id_was_already_used");
}

TEST_F(FilesTest, OpenWithoutACommandHandsThePathToTheSystemsOpener) {
  New([this](Options& o) {
    // Set to an empty list explicitly, so no word reaches the opener.
    settings_.Set("open_command", std::vector<std::string>{});
    o.Settings = &settings_;
  });
  svc_->files().OpenSessionFile(OpenReq("o1", "up"));
  ASSERT_EQ(opener_.calls.size(), 1u);
  EXPECT_TRUE(opener_.calls[0].command.empty());
  // The link's own path is handed over, not the file it resolves to.
  EXPECT_EQ(opener_.calls[0].target, work_ + "/up");
}

TEST_F(FilesTest, OpenRefusals) {
  New();
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o1", "a.txt", 0)); })),
            "session.line_1_more");
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o1", "")); })),
            "session.name_file_absolute_path_path");
  // A read tells these three apart, while opening gives one key for them. The id "o1" can be used
  // again for each because a refused command leaves no receipt.
  for (const char* path : {"missing.txt", "dir", "out"}) {
    EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o1", path)); })),
              "session.not_file_session_s_folder")
        << path;
  }
  api::OpenSessionFileRequest no_meta = OpenReq("o1", "a.txt");
  // The command id is looked at before anything else, so a good path does not help.
  no_meta.WriteMeta = nullptr;
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(no_meta); })),
            "common.write_meta_command_id_required");

  // A failed open stores no receipt: the same command runs again once the program starts.
  opener_.refusal = "no such program";
  std::exception_ptr e =
      base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o2", "a.txt")); });
  EXPECT_EQ(KeyOf(e), "session.program_open_could_not_started");
  // The opener's own message must reach the caller inside the failure's text.
  EXPECT_NE(base::TextOf(e).find("no such program"), std::string::npos) << base::TextOf(e);
  opener_.refusal.clear();
  // APPLIED rather than REPLAYED shows that the program was started now and not answered from the
  // failed try.
  EXPECT_EQ(svc_->files().OpenSessionFile(OpenReq("o2", "a.txt")).Receipt->Outcome,
            api::WriteOutcome::APPLIED);

  // A host without an opener is refused before the path is looked up.
  New([](Options& o) { o.Opener = nullptr; });
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->files().OpenSessionFile(OpenReq("o3", "a.txt")); })),
            "session.host_opens_no_program");
}

}  // namespace
}  // namespace quav::session::service
