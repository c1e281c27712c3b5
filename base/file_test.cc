/*
 * Runs the file helpers against real kernel objects: files under a temporary folder, pipes, device
 * nodes, threads and child processes. The tests on paths share a fixture that gives a test its own
 * folder and a known umask, and puts both back afterwards; descriptor and pipe tests work without
 * it. Failures are caught as exceptions and compared by errno and by full text, since the text is
 * part of what the helpers promise. After writes that fail or compete, the folder is listed again,
 * so a temporary file left behind shows up as an extra name. The last groups start several
 * processes or threads on one path to check that one creator wins and that folder makers tolerate
 * each other.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fork_testing.h"
#include "base/path.h"

namespace quav::base {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for every test, so the folder and the saved umask are
// never carried from one test to the next.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quav-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::umask(old_umask_);
    // remove_all deletes symbolic links themselves and does not follow them, so links to /dev/zero
    // or to a missing target do no harm here.
    fs::remove_all(dir_);
  }

  // Joins without normalising, so spellings such as "a/./b/d/" reach the function under test
  // unchanged.
  std::string At(const std::string& name) const { return dir_ + "/" + name; }

  // The names in a folder, to see that no temporary file stayed behind.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." but gives no order, hence the sort; expected lists must
    // be written in byte order.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Follows links and keeps the permission bits together with setuid, setgid and sticky, dropping
  // the file type. An EXPECT is used because ASSERT cannot return from a function that has a
  // result.
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Runs f, which must throw ErrnoError, and answers it.
  template <class F>
  static ErrnoError Failure(F f) {
    // Only ErrnoError is caught. An exception of an unrelated type leaves this helper and fails
    // the test through GoogleTest.
    try {
      f();
    } catch (const ErrnoError& e) {
      return e;
    }
    // Reached only when f returned normally. The failure is recorded without stopping the test,
    // and the errno of 0 returned below will not match the error the caller expects.
    ADD_FAILURE() << "no failure";
    return ErrnoError("none", 0);
  }

  std::string dir_;
  // umask can only be read by setting it, so this one call puts 022 in force and keeps the
  // previous value for TearDown. The umask belongs to the whole process, so a test may change it
  // freely only because it is restored.
  mode_t old_umask_ = ::umask(022);
};

// F_GETFD fails on a number that is not open. The kernel hands out the lowest free number again,
// so the answer about a closed descriptor holds only until something else is opened.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(FdTest, ClosesExactlyOnceWhereverTheDescriptorWent) {
  const int raw = OpenNull();
  {
    Fd a(raw);
    // The move goes through Release, which sets a to -1; from here b is the sole owner of raw.
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): what a move leaves behind
    Fd c(OpenNull());
    const int replaced = c.get();
    // Move assignment releases b first and then resets c, which closes c's old descriptor before
    // it takes raw.
    c = std::move(b);  // the descriptor c held is closed, raw is not
    EXPECT_FALSE(IsOpen(replaced));
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Three destructors ran at the end of the block, but only c still held a number, so raw was
  // closed once.
  EXPECT_FALSE(IsOpen(raw));

  const int kept = OpenNull();
  {
    Fd a(kept);
    EXPECT_EQ(a.Release(), kept);
    EXPECT_FALSE(a.valid());
  }
  // Release gave up ownership, so the destructor had nothing to close and the test must close the
  // number itself.
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);

  Fd d(OpenNull());
  const int number = d.get();
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(d.valid());
  EXPECT_FALSE(IsOpen(number));
  EXPECT_EQ(d.Close(), 0) << "nothing held, nothing to close";
  Fd bogus(1 << 20);  // no process has that many descriptors open
  // Close lets go of the number before it calls close, so the object is empty even though the call
  // failed, and its destructor will not try the same number again.
  EXPECT_EQ(bogus.Close(), EBADF);
  EXPECT_FALSE(bogus.valid());
}

// A pipe whose ends close with the object.
struct TestPipe {
  // Either end can be closed early through its own Fd, which is how the tests below produce an end
  // of input.
  Fd read, write;
  // The flags apply to both ends: with O_NONBLOCK neither a full nor an empty pipe makes the
  // caller wait.
  explicit TestPipe(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | flags), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

TEST(WriteAllTest, NonBlockingStopsWhenFullAndTellsWhatWentThrough) {
  TestPipe p(O_NONBLOCK);
  const int capacity = ::fcntl(p.write.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Twice the capacity guarantees that the pipe fills before the data runs out. With a capacity of
  // 65536 the data is 131072 bytes, of which the first half fits.
  std::string data(static_cast<size_t>(capacity) * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  // An arbitrary starting value, so that the check below proves WriteAll stored a count and did
  // not leave the variable alone.
  size_t written = 12345;
  // The loop continues after the short write and stops at the next call, which finds the pipe
  // full. EAGAIN is returned to the caller and not retried, unlike EINTR.
  EXPECT_EQ(WriteAll(p.write.get(), data, &written), EAGAIN);
  EXPECT_EQ(written, static_cast<size_t>(capacity));

  // A bounded read takes exactly its bound and leaves the rest.
  std::string out = "kept:";
  // The bound counts only bytes read by this call: the five already in out do not use up any of
  // the ten.
  EXPECT_EQ(ReadAll(p.read.get(), out, 10), 0);
  EXPECT_EQ(out, "kept:" + data.substr(0, 10));
  // Without a bound a non-blocking read drains what is there and answers why it stopped.
  std::string rest;
  // The bytes read before EAGAIN stay in rest, so an error answer here does not mean that nothing
  // arrived.
  EXPECT_EQ(ReadAll(p.read.get(), rest), EAGAIN);
  EXPECT_EQ(rest, data.substr(10, written - 10));
  // At the end of input it answers 0.
  p.write.Close();
  // With the write end closed and the pipe drained, read returns 0 and ReadAll ends without
  // touching what rest already holds.
  EXPECT_EQ(ReadAll(p.read.get(), rest), 0);
  EXPECT_EQ(rest.size(), written - 10);
}

TEST(WriteAllTest, WholeDataThroughABlockingPipe) {
  TestPipe p;
  std::string data(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block, so a lost,
  // repeated or swapped block would change the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  int write_err = -1;
  size_t written = 0;
  // The data is meant to outgrow the pipe, so writing and reading must overlap; on one thread the
  // write would wait for a reader that never starts.
  std::thread writer([&] {
    write_err = WriteAll(p.write.get(), data, &written);
    // The reader stops only at the end of input, which comes once the write end is closed. Without
    // this line ReadAll would wait for ever and the join would not be reached.
    p.write.Close();
  });
  std::string out;
  int read_err = ReadAll(p.read.get(), out);
  // write_err and written are plain variables set by the other thread, so they may be read only
  // after the join.
  writer.join();
  EXPECT_EQ(write_err, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(read_err, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of content.
  EXPECT_TRUE(out == data) << out.size() << " bytes read of " << data.size();
}

TEST(WriteAllTest, BadDescriptor) {
  size_t written = 1;
  EXPECT_EQ(WriteAll(-1, "x", &written), EBADF);
  // The count is stored on failure too, so the 1 set above becomes 0.
  EXPECT_EQ(written, 0u);
  // With no data the loop is not entered, so even an invalid descriptor gives 0.
  EXPECT_EQ(WriteAll(-1, ""), 0) << "nothing to write, nothing tried";
  std::string out = "x";
  EXPECT_EQ(ReadAll(-1, out), EBADF);
  // ReadAll enlarges the string before each read and cuts it back afterwards, so a failed read
  // leaves the earlier content as it was.
  EXPECT_EQ(out, "x");
}

TEST_F(FileTest, ReadFile) {
  // The length is given because the literal has a zero byte inside, at which a plain C string
  // would end. It also checks that content is handled as bytes and not as text.
  std::string data("a\0b\n", 4);
  // Together 204804 bytes: ReadAll asks for 65536 at a time, so this takes at least four reads
  // with data and a last one that finds the end.
  data += std::string(200 * 1024, 'x');  // more than one read's buffer
  WriteFileAtomic(At("f"), data);
  EXPECT_EQ(ReadFile(At("f")), data);
  WriteFileAtomic(At("empty"), "");
  EXPECT_EQ(ReadFile(At("empty")), "");
}

// A read into room reserved for the whole file stays in that room, whatever its size; one with
// little room of its own still reads everything.
TEST_F(FileTest, ReadAllKeepsToTheRoomReserved) {
  // The sizes lie on both sides of the 65536 bytes asked for per read: 70 KiB needs a second read
  // and 300 KiB at least five.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{28}, size_t{5000}, size_t{70 * 1024}, size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    WriteFileAtomic(At("f"), data);
    Fd fd(::open(At("f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::string out = "head:";
    out.reserve(out.size() + size);
    const char* room = out.data();
    const size_t capacity = out.capacity();
    ASSERT_EQ(ReadAll(fd.get(), out), 0);
    EXPECT_EQ(out, "head:" + data);
    EXPECT_EQ(out.data(), room) << "the string was moved";
    EXPECT_EQ(out.capacity(), capacity);
    // A second descriptor is opened because the first now stands at the end of the file.
    Fd again(::open(At("f").c_str(), O_RDONLY | O_CLOEXEC));
    std::string unreserved;
    ASSERT_EQ(ReadAll(again.get(), unreserved), 0);
    EXPECT_EQ(unreserved, data);
  }
}

TEST_F(FileTest, ReadFileFailures) {
  ErrnoError missing = Failure([&] { ReadFile(At("nope")); });
  EXPECT_EQ(missing.err(), ENOENT);
  EXPECT_EQ(missing.text(), "read " + At("nope") + ": No such file or directory");
  // A folder can be opened for reading; it is the read that fails, and so the errno is EISDIR.
  ErrnoError folder = Failure([&] { ReadFile(dir_); });
  EXPECT_EQ(folder.err(), EISDIR);
  EXPECT_EQ(folder.text(), "read " + dir_ + ": Is a directory");
}

TEST_F(FileTest, BoundedReadFile) {
  WriteFileAtomic(At("ten"), "0123456789");
  WriteFileAtomic(At("empty"), "");
  struct Case {
    const char* name;
    size_t limit;
    bool fits;
  };
  // The bounded read asks for limit + 1 bytes and refuses when it gets more than limit. With ten
  // bytes, limit 10 asks for 11, gets 10 and passes, while limit 9 asks for 10, gets them all and
  // fails. SIZE_MAX is used as it is, since adding one would wrap to 0.
  const Case cases[] = {
      {"ten", 10, true}, {"ten", 11, true}, {"ten", SIZE_MAX, true},
      {"ten", 9, false}, {"ten", 0, false}, {"empty", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " up to " << c.limit);
    const std::string path = At(c.name);
    if (c.fits) {
      EXPECT_EQ(ReadFile(path, c.limit), ReadFile(path));
      continue;
    }
    try {
      ReadFile(path, c.limit);
      ADD_FAILURE() << "read past the bound";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrFileTooLarge));
      EXPECT_EQ(e.text(), "read " + path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  ErrnoError missing = Failure([&] { ReadFile(At("nope"), 10); });
  EXPECT_EQ(missing.err(), ENOENT);
  EXPECT_EQ(missing.text(), "read " + At("nope") + ": No such file or directory");
}

TEST_F(FileTest, BoundedReadTrustsTheBytesNotTheSize) {
  // /proc files claim a size of 0 and have content all the same.
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  // The claimed size only decides how much room is reserved; the loop reads on until the end, so a
  // claim of 0 loses nothing.
  EXPECT_NE(ReadFile("/proc/self/status", 1 << 20).find("Pid:"), std::string::npos);
  // Answers true only for the size error. A read that succeeds, or an Error of another kind, gives
  // false.
  auto too_large = [](const std::string& path, size_t limit) {
    try {
      ReadFile(path, limit);
    } catch (const Error& e) {
      return Is(e, ErrFileTooLarge);
    }
    return false;
  };
  EXPECT_TRUE(too_large("/proc/self/status", 10));

  // A pipe with more in it than the bound, and a writer still there: the read stops one byte
  // past the bound instead of waiting for an end that never comes.
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  // On Linux a pipe opened for both reading and writing does not wait for a partner. Holding it
  // open also gives ReadFile a writer, so its blocking open returns, and keeps the unread bytes
  // from being dropped with the last descriptor.
  Fd both(::open(At("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(both.valid());
  ASSERT_EQ(WriteAll(both.get(), std::string(100, 'x')), 0);
  EXPECT_TRUE(too_large(At("fifo"), 10));
  std::string left;
  EXPECT_EQ(ReadAll(both.get(), left), EAGAIN);
  // Of the 100 bytes the bounded read took 11, its limit of 10 and one more, which leaves 89.
  EXPECT_EQ(left.size(), 89u);
}

// What a hostile folder may put where a file is expected: the read ends at once, without
// reading a byte of anything but a regular file.
TEST_F(FileTest, RegularFileReadRefusesPipesDevicesAndFolders) {
  WriteFileAtomic(At("plain"), "0123456789");
  fs::create_symlink(At("plain"), At("to-plain"));
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  fs::create_symlink(At("fifo"), At("to-fifo"));
  // /dev/zero never reaches an end, so only a check of the file type, made before reading, avoids
  // consuming the whole limit.
  fs::create_symlink("/dev/zero", At("to-zero"));
  fs::create_directory(At("folder"));
  fs::create_symlink(At("nowhere"), At("dangling"));

  // A file and a link to one are read whole.
  EXPECT_EQ(ReadRegularFile(At("plain"), 10), "0123456789");
  EXPECT_EQ(ReadRegularFile(At("to-plain"), 10), "0123456789");

  // A pipe with nobody writing would block a plain open for ever.
  for (const char* name : {"fifo", "to-fifo", "to-zero", "folder"}) {
    SCOPED_TRACE(name);
    // The type is taken with fstat from the descriptor already opened, so the file that is checked
    // is the one that would be read, and links to a pipe or device are judged by what they lead
    // to.
    const std::string path = At(name);
    try {
      ReadRegularFile(path, 1 << 20);
      ADD_FAILURE() << "read something that is not a regular file";
    } catch (const Error& e) {
      EXPECT_TRUE(Is(e, ErrNotRegular)) << e.text();
      EXPECT_EQ(e.text(), "read " + path + ": not a regular file");
    }
  }
  // One with a writer and bytes in it is left as it was.
  Fd both(::open(At("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(both.valid());
  ASSERT_EQ(WriteAll(both.get(), "waiting"), 0);
  EXPECT_THROW(ReadRegularFile(At("fifo"), 1 << 20), Error);
  std::string left;
  // EAGAIN shows that the pipe is empty after these seven bytes, and that the refused read had
  // taken none of them.
  EXPECT_EQ(ReadAll(both.get(), left), EAGAIN);
  EXPECT_EQ(left, "waiting");

  // Its other failures are those of the bounded read.
  try {
    ReadRegularFile(At("plain"), 9);
    ADD_FAILURE() << "read past the bound";
  } catch (const Error& e) {
    EXPECT_TRUE(Is(e, ErrFileTooLarge)) << e.text();
    EXPECT_EQ(e.text(), "read " + At("plain") + ": larger than 9 bytes");
  }
  for (const char* name : {"nope", "dangling"}) {
    // A dangling link gives the same ENOENT as a missing name, because the open follows it.
    ErrnoError missing = Failure([&] { ReadRegularFile(At(name), 10); });
    EXPECT_EQ(missing.err(), ENOENT) << name;
    EXPECT_EQ(missing.text(), "read " + At(name) + ": No such file or directory");
  }
}

TEST_F(FileTest, WriteKeepsExactlyTheModeWhateverTheUmask) {
  ::umask(0);
  WriteFileAtomic(At("secret"), "s");
  EXPECT_EQ(ModeOf(At("secret")), 0600);
  ::umask(0777);
  WriteFileAtomic(At("shared"), "s", 0644);
  // Under a umask of 0777 the temporary file is created with no permissions at all. Writing still
  // works through the descriptor already open, and fchmod then sets 0644 in full.
  EXPECT_EQ(ModeOf(At("shared")), 0644);
  // Replacing a file gives it the new mode, not the old one's.
  ::umask(0);
  WriteFileAtomic(At("shared"), "t");
  // The rename puts a different file at the path, so nothing of the old file's mode carries over.
  EXPECT_EQ(ModeOf(At("shared")), 0600);
}

TEST_F(FileTest, WriteReplacesTheContentAndLeavesNoTemporary) {
  WriteFileAtomic(At("doc.json"), "a much longer first version\n");
  WriteFileAtomic(At("doc.json"), "short\n");
  // The second text is the shorter one, so any of the first version's tail still present would
  // show.
  EXPECT_EQ(ReadFile(At("doc.json")), "short\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"doc.json"});
}

TEST_F(FileTest, WriteFailuresLeaveNoTemporary) {
  // The parent folder is missing: nothing could be created at all.
  ErrnoError no_dir = Failure([&] { WriteFileAtomic(At("missing/f"), "x"); });
  EXPECT_EQ(no_dir.err(), ENOENT);
  EXPECT_EQ(no_dir.text(), "write " + At("missing/f") + ": No such file or directory");

  // The target is a folder: the temporary is written, then the rename fails.
  fs::create_directory(At("folder"));
  ErrnoError folder = Failure([&] { WriteFileAtomic(At("folder"), "x"); });
  // A rename cannot put a file over a folder. By then the temporary file is complete, so this is
  // the case in which it has to be removed.
  EXPECT_EQ(folder.err(), EISDIR);
  EXPECT_EQ(folder.text(), "write " + At("folder") + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(At("folder")));

  // A file in place of the parent folder.
  WriteFileAtomic(At("plain"), "old");
  ErrnoError not_dir = Failure([&] { WriteFileAtomic(At("plain/f"), "x"); });
  EXPECT_EQ(not_dir.err(), ENOTDIR);
  EXPECT_EQ(ReadFile(At("plain")), "old");

  // Checked once after all three failures: a temporary file is made beside its target, so a
  // leftover from the folder case would appear in this list.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"folder", "plain"}));
  EXPECT_TRUE(Names(At("folder")).empty());
}

TEST_F(FileTest, WriteRefusedInAReadOnlyFolderKeepsTheOldFile) {
  // Root bypasses the permission bits, so the refusal this test waits for would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(At("ro"));
  WriteFileAtomic(At("ro/f"), "old");
  ::chmod(At("ro").c_str(), 0500);
  // The file itself is writable, but the replacement needs a new name in the folder, and that is
  // what is denied. The permissions are put back before the checks so that cleanup can delete the
  // folder.
  ErrnoError denied = Failure([&] { WriteFileAtomic(At("ro/f"), "new"); });
  ::chmod(At("ro").c_str(), 0700);
  EXPECT_EQ(denied.err(), EACCES);
  EXPECT_EQ(ReadFile(At("ro/f")), "old");
  EXPECT_EQ(Names(At("ro")), std::vector<std::string>{"f"});
}

TEST_F(FileTest, WriteThroughAChosenTemporaryReplacesWhatAnEarlierWriteLeft) {
  struct Case {
    const char* name;
    // Puts something at the temporary path before the write, standing in for what an interrupted
    // write may have left.
    std::function<void(const std::string& temp)> leave;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) {}},
      {"a file open to all",
       [](const std::string& t) {
         WriteFileAtomic(t, "stale leftover bytes, longer than the new", 0666);
       }},
      // A link at the name is removed, never written through.
      {"a link", [this](const std::string& t) { fs::create_symlink(At("victim"), t); }},
  };
  WriteFileAtomic(At("victim"), "victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At("mark.json");
    AtomicWrite how;
    how.temp = path + ".tmp";
    c.leave(how.temp);
    ::umask(0);
    // When the name is taken, the exclusive open answers EEXIST, for a link too. WriteFileAtomic
    // then unlinks the name and creates its own file, so neither the old bytes nor the old 0666
    // mode survive.
    WriteFileAtomic(path, "new", how);
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ReadFile(At("victim")), "victim");
    EXPECT_EQ(Names(dir_), (std::vector<std::string>{"mark.json", "victim"}));
  }
}

TEST_F(FileTest, AChosenTemporaryThatCannotBeMadeNamesItself) {
  WriteFileAtomic(At("mark.json"), "old");
  struct Case {
    const char* name;
    std::string temp;
    int err;
  };
  // The folder is given a child so that the check at the end can show its content was left alone.
  fs::create_directories(At("full/x"));
  const Case cases[] = {
      {"a missing folder", At("none/mark.json.tmp"), ENOENT},
      // A folder in its place is no leftover file to remove.
      {"a folder there", At("full"), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AtomicWrite how;
    how.temp = c.temp;
    ErrnoError e = Failure([&] { WriteFileAtomic(At("mark.json"), "new", how); });
    EXPECT_EQ(e.err(), c.err);
    // A chosen temporary path is known to the caller, so failures to make it name that path and
    // not the target. For the folder the errno is that of the failed unlink, EISDIR, and no longer
    // EEXIST.
    EXPECT_EQ(e.text(), ErrnoError("write " + c.temp, c.err).text());
    EXPECT_EQ(ReadFile(At("mark.json")), "old");
  }
  EXPECT_TRUE(fs::exists(At("full/x")));
}

TEST_F(FileTest, WriteKeepsTheTemporaryOnFailureOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool keep;
    bool own_rename;  // a rename of the caller's that fails, else a plain one over a folder
  };
  const Case cases[] = {
      {"plain rename, removed", false, false},
      {"plain rename, kept", true, false},
      {"own rename, removed", false, true},
      {"own rename, kept", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps a temporary file that one case leaves on purpose out of the
    // next one's way.
    const std::string dir = At("case" + std::to_string(n++));
    fs::create_directory(dir);
    const std::string path = dir + "/token";
    AtomicWrite how;
    how.temp = path + ".tmp";
    how.keep_temp = c.keep;
    int renames = 0;
    if (c.own_rename) {
      how.rename = [&](const std::string& from, const std::string& to) {
        ++renames;
        EXPECT_EQ(from, how.temp);
        EXPECT_EQ(to, path);
        throw ErrnoError("rename " + from + " " + to, EBUSY);
      };
    } else {
      // A folder at the target makes the built-in rename fail after the temporary file has been
      // written in full.
      fs::create_directory(path);
    }
    ErrnoError e = Failure([&] { WriteFileAtomic(path, "secret", how); });
    if (c.own_rename) {
      // The caller's failure comes through as it was thrown.
      EXPECT_EQ(renames, 1);
      EXPECT_EQ(e.err(), EBUSY);
      // An exception from the caller's rename is passed on without the "write" prefix that the
      // built-in rename's failure gets.
      EXPECT_EQ(e.text(), ErrnoError("rename " + how.temp + " " + path, EBUSY).text());
    } else {
      EXPECT_EQ(e.err(), EISDIR);
      EXPECT_EQ(e.text(), ErrnoError("write " + path, EISDIR).text());
    }
    if (c.keep) {
      EXPECT_EQ(ReadFile(how.temp), "secret");
    } else {
      // symlink_status does not follow links, so any entry at the name would count as existing,
      // even a dangling link.
      EXPECT_FALSE(fs::exists(fs::symlink_status(how.temp)));
    }
  }
}

TEST_F(FileTest, WriteThroughTheCallersRenameLandsTheFile) {
  AtomicWrite how;
  how.mode = 0640;
  how.sync_dir = false;
  std::vector<std::string> moved;
  // No temp is chosen here, so the callback is where the generated name can be seen. The callback
  // must do the move itself, since WriteFileAtomic makes no rename of its own when one is given.
  how.rename = [&](const std::string& from, const std::string& to) {
    moved.push_back(from);
    Rename(from, to);
  };
  WriteFileAtomic(At("record"), "kept", how);
  EXPECT_EQ(ReadFile(At("record")), "kept");
  EXPECT_EQ(ModeOf(At("record")), 0640);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(DirPath(moved[0]), dir_);  // a fresh name beside the path
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"record"});
}

TEST_F(FileTest, CopyFileStreamsTheBytesAndSetsExactlyTheMode) {
  // This is 196625 bytes, three full 64 KiB buffers and 17 more, so the last block must be written
  // at its real length.
  const std::string big(3 * 64 * 1024 + 17, 'q');
  WriteFileAtomic(At("from"), big);
  WriteFileAtomic(At("to"), std::string(5 * 64 * 1024, 'o'));  // truncated, not overlaid
  ::umask(077);
  CopyFile(At("from"), At("to"), 0755);
  EXPECT_EQ(ReadFile(At("to")), big);
  // The mode passed to open is ignored for a file that exists, so the change from 0600 to 0755
  // comes from fchmod.
  EXPECT_EQ(ModeOf(At("to")), 0755);
  CopyFile(At("from"), At("fresh"), 0640);
  // Under the umask of 077 open alone would have created this file as 0600; the fchmod after the
  // copy restores the group's read bit.
  EXPECT_EQ(ModeOf(At("fresh")), 0640);

  // A link is refused at either end, and a missing source names itself.
  fs::create_symlink(At("from"), At("link"));
  ErrnoError from_link = Failure([&] { CopyFile(At("link"), At("x"), 0600); });
  EXPECT_EQ(from_link.err(), ELOOP);
  EXPECT_EQ(from_link.text(), ErrnoError("open " + At("link"), ELOOP).text());
  // The link leads to the source of the first copy. Had it been followed, that file would have
  // been truncated, which the comparison with big below rules out.
  ErrnoError to_link = Failure([&] { CopyFile(At("fresh"), At("link"), 0600); });
  EXPECT_EQ(to_link.text(), ErrnoError("open " + At("link"), ELOOP).text());
  EXPECT_EQ(ReadFile(At("from")), big);
  ErrnoError missing = Failure([&] { CopyFile(At("none"), At("x"), 0600); });
  EXPECT_EQ(missing.text(), ErrnoError("open " + At("none"), ENOENT).text());
  // The source is opened before the destination, so a copy whose source is refused or missing
  // creates nothing.
  EXPECT_FALSE(fs::exists(At("x")));
}

// CopyAll streams from where the source stands to its end, and says which side failed by the
// names it is given.
TEST_F(FileTest, CopyAllStreamsFromWhereTheSourceStands) {
  const std::string big(2 * 64 * 1024 + 5, 'q');
  WriteFileAtomic(At("from"), "skip" + big);
  Fd in(::open(At("from").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  // Moves past "skip", so a copy that began at the start of the file would have four extra bytes.
  ASSERT_EQ(::lseek(in.get(), 4, SEEK_SET), 4);
  Fd out(::open(At("to").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  CopyAll(in.get(), "the source", out.get(), "the copy");
  EXPECT_EQ(out.Close(), 0);
  EXPECT_EQ(ReadFile(At("to")), big);

  // A descriptor open only for reading cannot be written, nor one open only for writing read.
  Fd reader(::open(At("from").c_str(), O_RDONLY | O_CLOEXEC));
  Fd writer(::open(At("to").c_str(), O_WRONLY | O_CLOEXEC));
  ErrnoError unwritten =
      Failure([&] { CopyAll(reader.get(), "the source", reader.get(), "the copy"); });
  EXPECT_EQ(unwritten.text(), ErrnoError("write the copy", EBADF).text());
  ErrnoError unread =
      Failure([&] { CopyAll(writer.get(), "the source", writer.get(), "the copy"); });
  EXPECT_EQ(unread.text(), ErrnoError("read the source", EBADF).text());
}

TEST_F(FileTest, LinksAreMadeAndReadWhateverTheTargetsLength) {
  // ReadLink starts with 256 bytes and accepts an answer only if it is shorter than the buffer. So
  // 255 passes at once, 256 fills it and is asked again with 512, and 3000 takes four doublings to
  // 4096.
  for (size_t len : {1, 255, 256, 257, 3000}) {
    SCOPED_TRACE(len);
    const std::string target(len, 't');
    const std::string link = At("l" + std::to_string(len));
    // The target is stored as text without being looked up, so these names need not exist.
    MakeSymlink(target, link);
    EXPECT_EQ(ReadLink(link), target);
  }
  ErrnoError taken = Failure([&] { MakeSymlink("x", At("l1")); });
  EXPECT_EQ(taken.text(), ErrnoError("symlink " + At("l1"), EEXIST).text());
  WriteFileAtomic(At("file"), "x");
  ErrnoError no_link = Failure([&] { ReadLink(At("file")); });
  EXPECT_EQ(no_link.text(), ErrnoError("readlink " + At("file"), EINVAL).text());
}

TEST_F(FileTest, RenameNamesBothPathsInItsFailure) {
  WriteFileAtomic(At("a"), "a");
  Rename(At("a"), At("b"));
  EXPECT_EQ(ReadFile(At("b")), "a");
  ErrnoError e = Failure([&] { Rename(At("a"), At("b")); });
  EXPECT_EQ(e.text(), ErrnoError("rename " + At("a") + " " + At("b"), ENOENT).text());
}

TEST_F(FileTest, WhatIsAtAPath) {
  fs::create_directory(At("dir"));
  WriteFileAtomic(At("file"), "x");
  fs::create_symlink(At("dir"), At("to_dir"));
  fs::create_symlink(At("nowhere"), At("dangling"));
  struct Case {
    const char* name;
    // The expected errno of each call, with 0 for success; they differ only for the dangling link,
    // which exists itself while its target does not.
    int lstat, stat;
    bool dir;
  };
  const Case cases[] = {
      {"dir", 0, 0, true},
      {"file", 0, 0, false},
      {"to_dir", 0, 0, true},
      {"dangling", 0, ENOENT, false},
      {"missing", ENOENT, ENOENT, false},
      {"file/below", ENOTDIR, ENOTDIR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LstatErrno(At(c.name)), c.lstat);
    EXPECT_EQ(StatErrno(At(c.name)), c.stat);
    EXPECT_EQ(IsDir(At(c.name)), c.dir);
  }
  // The temporary folder may itself be reached through a link, so expected paths are built from
  // its resolved form.
  const std::string real = RealPath(dir_).value();
  // The link is resolved before ".." is applied: to_dir leads to dir, whose parent is the test
  // folder.
  EXPECT_EQ(RealPath(At("to_dir/../file")), real + "/file");
  EXPECT_EQ(RealPath(At("dangling")), std::nullopt);
}

TEST_F(FileTest, MakeDirMakesOneFolderOrSaysWhy) {
  ::umask(022);
  MakeDir(At("d"), 0777);
  // MakeDir leaves the mode to the umask, 0777 without 022 being 0755, unlike the file writers,
  // which set it exactly.
  EXPECT_EQ(ModeOf(At("d")), 0755);
  fs::create_symlink(At("nowhere"), At("dangling"));
  for (const char* name : {"d", "dangling"}) {
    ErrnoError taken = Failure([&] { MakeDir(At(name), 0700); });
    EXPECT_EQ(taken.text(), ErrnoError("mkdir " + At(name), EEXIST).text()) << name;
  }
  // mkdir does not follow a link at the last element, so the link's target was not created.
  EXPECT_FALSE(fs::exists(At("nowhere")));
  ErrnoError no_parent = Failure([&] { MakeDir(At("a/b"), 0700); });
  EXPECT_EQ(no_parent.err(), ENOENT);
}

TEST_F(FileTest, CreateMakesANewFileWithExactlyTheMode) {
  ::umask(0777);
  CreateFileExclusive(At("secret"), "s");
  EXPECT_EQ(ModeOf(At("secret")), 0600);
  ::umask(0);
  std::string big(300 * 1024, 'b');
  CreateFileExclusive(At("shared"), big, 0644);
  EXPECT_EQ(ModeOf(At("shared")), 0644);
  EXPECT_EQ(ReadFile(At("shared")), big);
  EXPECT_EQ(ReadFile(At("secret")), "s");
  // The finished file had two names for a moment when a hard link was used; the list shows that
  // the temporary one is gone.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"secret", "shared"}));
}

TEST_F(FileTest, CreateRefusesATakenPathAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setup;
    int err;
  };
  const Case cases[] = {
      {"a file", [](const std::string& p) { WriteFileAtomic(p, "old"); }, EEXIST},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, EEXIST},
      // A link to nowhere is taken too: its target is never made.
      {"a dangling link",
       [](const std::string& p) { fs::create_symlink(DirPath(p) + "/nowhere", p); }, EEXIST},
      {"no parent folder", [](const std::string&) {}, ENOENT},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = At("case" + std::to_string(n++));
    fs::create_directory(dir);
    // The ENOENT case needs a parent that does not exist; the others use a name directly in the
    // folder, which setup has occupied.
    const std::string path = c.err == ENOENT ? dir + "/missing/f" : dir + "/f";
    c.setup(path);
    const std::vector<std::string> before = Names(dir);
    ErrnoError e = Failure([&] { CreateFileExclusive(path, "new"); });
    EXPECT_EQ(e.err(), c.err);
    EXPECT_EQ(e.text(), ErrnoError("create " + path, c.err).text());
    // Equal listings show both that the temporary file was removed and that the dangling link's
    // target was not made.
    EXPECT_EQ(Names(dir), before);
    // True only for the case that began with a file, whose content must be the old one.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), "old");
    }
  }
}

TEST_F(FileTest, CreateRefusedInAReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  fs::create_directory(At("ro"));
  ::chmod(At("ro").c_str(), 0500);
  ErrnoError denied = Failure([&] { CreateFileExclusive(At("ro/f"), "x"); });
  ::chmod(At("ro").c_str(), 0700);
  EXPECT_EQ(denied.err(), EACCES);
  EXPECT_TRUE(Names(At("ro")).empty());
}

// The statuses come in the children's order, and a failure thrown in a child ends that child
// alone (with 1) instead of running on in a copy of the test program.
TEST(ForkAtOnceTest, StatusesInOrderAndAThrowEndsItsChild) {
  const std::vector<int> statuses = ForkAtOnce(4, [](int i) {
    // Child 2 throws and should give 1, while the others return 10, 11 and 13. Distinct values
    // make a wrong order visible.
    if (i == 2) throw Error("boom");
    return 10 + i;
  });
  std::vector<int> codes;
  for (int status : statuses) codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(codes, (std::vector<int>{10, 11, 1, 13}));
}

// Processes creating one file at once: exactly one succeeds, the others are told the path is
// taken, and the file holds the winner's bytes whole.
TEST_F(FileTest, OfProcessesCreatingOneFileExactlyOneWins) {
  constexpr int kChildren = 6;
  // Differs from 0 for success and from 1 for any other failure, so the parent can tell a lost
  // race from a real error.
  constexpr int kTaken = 3;
  // Each child writes a letter of its own, so a mixture of two writers or a partial file would
  // differ from every expected content.
  auto content = [](int i) { return std::string(512 * 1024, static_cast<char>('a' + i)); };
  for (int round = 0; round < 5; ++round) {
    const std::string path = At("f" + std::to_string(round));
    // A child has its own copy of memory, so it reports through its exit status and the checks are
    // made in the parent.
    const std::vector<int> statuses = ForkAtOnce(kChildren, [&](int i) {
      try {
        CreateFileExclusive(path, content(i));
      } catch (const ErrnoError& e) {
        return e.err() == EEXIST ? kTaken : 1;
      }
      return 0;
    });
    std::vector<int> winners;
    for (int i = 0; i < kChildren; ++i) {
      const int status = statuses[i];
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kTaken) << i;
      if (WEXITSTATUS(status) == 0) winners.push_back(i);
    }
    // No winner would mean that every child was refused, and two that one had replaced another's
    // file.
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    EXPECT_TRUE(ReadFile(path) == content(winners[0])) << "round " << round;
  }
  std::vector<std::string> want;
  // The names f0 to f4 are already in sorted order. Any other entry would be a temporary file left
  // by a winner or a loser.
  for (int round = 0; round < 5; ++round) want.push_back("f" + std::to_string(round));
  EXPECT_EQ(Names(dir_), want);
}

TEST_F(FileTest, MakeDirs) {
  ::umask(022);
  MakeDirs(At("a/b/c"));
  EXPECT_TRUE(fs::is_directory(At("a/b/c")));
  // The mode is passed down the recursion, so parents made on the way get it as well as the last
  // folder.
  EXPECT_EQ(ModeOf(At("a")), 0700);
  EXPECT_EQ(ModeOf(At("a/b/c")), 0700);
  // Existing folders are fine, however they are spelled.
  MakeDirs(At("a/b/c"));
  MakeDirs(At("a/b/"));
  // The trailing slash is skipped to find the parent, "a/./b", which exists, so only d is made.
  MakeDirs(At("a/./b/d/"));
  EXPECT_TRUE(fs::is_directory(At("a/b/d")));
  MakeDirs(At("m"), 0755);
  EXPECT_EQ(ModeOf(At("m")), 0755);
}

// Writers making the same new folder at once each find it made, by themselves or another.
TEST_F(FileTest, MakeDirsRacingForOneFolderAllSucceed) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 100; ++round) {
    // A new path each round with three missing levels, so threads can collide on the parents as
    // well as on the last folder.
    const std::string path = At("r" + std::to_string(round) + "/x/y");
    std::atomic<int> ready = 0;
    std::atomic<int> failed = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Each thread counts itself in and then waits for the rest, which makes it likelier that
        // they meet inside mkdir.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();  // start together
        try {
          // A thread that loses gets an error from mkdir, sees that a folder is there now and
          // returns normally.
          MakeDirs(path);
        } catch (const ErrnoError&) {
          ++failed;
        }
      });
    }
    // Destroying a jthread joins it, so after this line no thread still uses the counters or the
    // path and failed is final.
    threads.clear();
    ASSERT_EQ(failed, 0) << "round " << round;
    EXPECT_TRUE(fs::is_directory(path));
  }
}

TEST_F(FileTest, MakeDirsWithAFileInTheWay) {
  WriteFileAtomic(At("f"), "x");
  ErrnoError at_end = Failure([&] { MakeDirs(At("f")); });
  // The errno comes from MakeDirs' own look at the path; mkdir would have answered EEXIST.
  EXPECT_EQ(at_end.err(), ENOTDIR);
  EXPECT_EQ(at_end.text(), "mkdir " + At("f") + ": Not a directory");
  ErrnoError in_middle = Failure([&] { MakeDirs(At("f/g/h")); });
  EXPECT_EQ(in_middle.err(), ENOTDIR);
  // The recursion goes from f/g/h to f/g to f, finds a file there and throws, so the message names
  // the element in the way and not the path asked for.
  EXPECT_EQ(in_middle.text(), "mkdir " + At("f") + ": Not a directory");
  EXPECT_EQ(ReadFile(At("f")), "x");
}

TEST_F(FileTest, SyncDirIgnoresFailures) {
  WriteFileAtomic(At("f"), "x");
  // A folder, a missing one and a file: none of them fails the caller.
  EXPECT_NO_THROW(SyncDir(dir_));
  EXPECT_NO_THROW(SyncDir(At("missing")));
  // Opening with O_DIRECTORY refuses a plain file, and SyncDir then returns without flushing
  // anything.
  EXPECT_NO_THROW(SyncDir(At("f")));
}

}  // namespace
}  // namespace quav::base
