/*
 * Drives the attach relay and its input filter against an in-process host and checks what each
 * side received. A test puts a pseudo terminal or a pair of pipes where the console would be,
 * starts Run on its own thread, waits until the host has noted a request, then types, adds output
 * or makes the host refuse. It then waits for the relay to end, which rethrows what Run threw, and
 * compares the host's notes, the written output and the terminal mode. The filter tests need
 * neither host nor thread: they feed chunks of bytes and compare what comes back.
 */
#include "app/ui/cli/attach.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/cli/attach_testing.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/file.h"
#include "base/signal.h"
#include "base/time.h"

namespace quav::cli {
namespace {

using testing::terminalHost;

// Ctrl-] as a terminal sends it (apart, as "a" would read as one more hex digit of it).
const std::string kCtrlBracket = "\x1d";

// A pseudo terminal standing in for this process's console: the relay reads keys from and writes
// output to its far end; the test types at its near end and reads what the relay wrote there.
class console {
 public:
  // The near end is set non-blocking because drain reads until nothing is left; a blocking
  // descriptor would hang the test there once the output was used up.
  console() {
    int m, s;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw base::ErrnoError("openpty", errno);
    near_.Reset(m);
    far_.Reset(s);
    ::fcntl(m, F_SETFL, O_NONBLOCK);
  }
  int far() const { return far_.get(); }
  // The assertion returns from type alone, so a failed write is recorded but the calling test goes
  // on.
  void type(std::string_view keys) { ASSERT_EQ(base::WriteAll(near_.get(), keys), 0); }
  // Waits until the output holds the text; false after 20 s.
  bool saw(std::string_view text) {
    // The deadline is fixed once and each poll gets only the time left, so output that trickles in
    // without the wanted text cannot stretch the wait past 20 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {near_.get(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the time left decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      drain();
    }
    return true;
  }
  // What the relay wrote until now.
  const std::string& out() {
    drain();
    return out_;
  }
  // Terminal settings belong to the pair, so asking through the far end shows what the relay set
  // on that same descriptor.
  struct termios mode() const {
    struct termios t {};
    ::tcgetattr(far_.get(), &t);
    return t;
  }

 private:
  // Collects what is there now and returns as soon as a read gives nothing or fails. Output stays
  // in out_, so a later search still sees earlier text.
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(near_.get(), buf, sizeof buf)) > 0) out_.append(buf, static_cast<size_t>(n));
  }

  base::Fd near_;
  // Held open by the test for the console's whole life, so the mode and the last output can still
  // be read after the relay has ended.
  base::Fd far_;
  std::string out_;
};

// Compares the flags and control characters one by one; a memcmp of the whole struct would also
// compare padding bytes, which have no defined value.
bool SameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Each end can be closed on its own with Reset: closing the write end gives the reader end of
// input, and closing the read end makes further writes fail.
struct pipeEnds {
  pipeEnds() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw base::ErrnoError("pipe", errno);
    read.Reset(p[0]);
    write.Reset(p[1]);
  }
  base::Fd read;
  base::Fd write;
};

// One relay on a thread of its own, as the command line runs it on its main thread.
class relayRun {
 public:
  relayRun(std::shared_ptr<terminalHost> host, int in, int out, base::Context ctx = {}) {
    a_.Client = std::make_shared<client::Client>(client::Client::NewInProcess(host));
    a_.TerminalID = terminalHost::id_;
    a_.Context = ctx;
    a_.SetStdin(in);
    a_.SetStdout(out);
  }
  // The thread uses err_ and done_, which are declared after t_ and so destroyed before it. The
  // join in jthread's own destructor would come too late for them, hence the one here, which
  // covers a test that returns early on a failed assertion.
  ~relayRun() {
    if (t_.joinable()) t_.join();
  }
  Attach& attach() { return a_; }
  void start() {
    t_ = std::jthread([this] {
      try {
        a_.Run();
      } catch (...) {
        // An exception that left the thread function would terminate the program, so it is kept
        // for finish. It is stored before the notification, so whoever sees done_ set finds err_
        // complete.
        err_ = std::current_exception();
      }
      done_.Notify();
    });
  }
  // Waits for Run to return (20 s at most) and rethrows what it threw.
  void finish() {
    ASSERT_TRUE(done_.Wait(base::Context{}.WithTimeout(20 * base::kSecond)))
        << "the relay did not end";
    // Joined before err_ and the Attach fields are looked at, so that the relay's thread no longer
    // touches them.
    t_.join();
    if (err_) std::rethrow_exception(err_);
  }
  bool done() const { return done_.Notified(); }

 private:
  Attach a_;
  std::jthread t_;
  std::exception_ptr err_;
  base::Signal done_;
};

// Returns the message of what fn threw, or an empty string when it threw nothing; the settings
// cases use the empty string for an accepted value.
std::string What(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(AttachSettings, RangesAreCheckedBeforeAnythingIsRelayed) {
  struct Case {
    std::string wait, backlog, refusal;
  };
  // The refused values lie just outside a limit or do not parse; 4095 is one below the least
  // backlog and 16777217 one above the greatest. The last two cases are the limits themselves,
  // which are accepted.
  const Case cases[] = {
      {"0s", "65536", R"(host.attach_escape_wait must be between 1ms and 1s, got "0s")"},
      {"2s", "65536", R"(host.attach_escape_wait must be between 1ms and 1s, got "2s")"},
      {"soon", "65536", R"(host.attach_escape_wait must be between 1ms and 1s, got "soon")"},
      {"100ms", "4095",
       R"(host.attach_input_backlog must be between 4096 and 16777216 bytes, got "4095")"},
      {"100ms", "16777217",
       R"(host.attach_input_backlog must be between 4096 and 16777216 bytes, got "16777217")"},
      {"100ms", "64k",
       R"(host.attach_input_backlog must be between 4096 and 16777216 bytes, got "64k")"},
      {"1ms", "4096", ""},
      {"1s", "16777216", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait + " " + c.backlog);
    auto host = std::make_shared<terminalHost>();
    host->Settings(c.wait, c.backlog);
    pipeEnds in, out;
    in.write.Reset();  // the input ends at once, so an accepted relay leaves
    relayRun r(host, in.read.get(), out.write.get());
    r.start();
    EXPECT_EQ(What([&] { r.finish(); }), c.refusal);
    // Both settings are asked for in this order in every case, even where the escape wait alone is
    // refused.
    EXPECT_EQ(host->settingsRead(),
              (std::vector<std::string>{"host.attach_escape_wait", "host.attach_input_backlog"}));
    if (!c.refusal.empty()) {
      EXPECT_TRUE(host->reads().empty());
      EXPECT_TRUE(host->inputs().empty());
    }
  }
}

TEST(Attach, RelaysBothWaysUntilCtrlBracketTwice) {
  auto host = std::make_shared<terminalHost>();
  host->Output("hello ");
  host->GeometryNext(7);
  console con;
  const struct termios before = con.mode();
  relayRun r(host, con.far(), con.far());
  // Set before start, since from then on the relay's thread uses the Attach.
  r.attach().Size = [] { return attachSize{100, 30, true}; };
  r.start();

  // The first output read marks the point where the size has been sent and the console is raw, so
  // both can be checked without a race.
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return !h.reads().empty(); }));
  EXPECT_EQ(host->resizes(), (std::vector<std::pair<int, int>>{{100, 30}}));
  // Raw: keys come one at a time, unechoed, Ctrl-C as a byte and Enter as CR.
  struct termios raw = con.mode();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);

  ASSERT_TRUE(con.saw("hello ")) << con.out();
  host->Output("world");
  ASSERT_TRUE(con.saw("hello world")) << con.out();

  con.type("ls\r");
  // Compares the joined input, as the keys may reach the host in one request or in several.
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.typed() == "ls\r"; }));
  con.type("\x03");
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.typed() == "ls\r\x03"; }));
  // One Ctrl-] and another key: both go through, in order.
  con.type("\x1d");
  con.type("a");
  ASSERT_TRUE(host->Until(
      [](const terminalHost& h) { return h.typed() == "ls\r\x03" + kCtrlBracket + "a"; }));
  // The Ctrl-] before the "a" no longer counts: a single further Ctrl-] would be a first one
  // again.
  EXPECT_FALSE(r.done());

  con.type("\x1d\x1d");
  r.finish();
  EXPECT_FALSE(r.attach().Ended);
  EXPECT_EQ(host->typed(), "ls\r\x03" + kCtrlBracket + "a");
  EXPECT_TRUE(host->closes().empty());
  EXPECT_TRUE(SameMode(con.mode(), before));
  std::string out = con.out();
  // ESC, "[", "?", "9001" and "l" make 8 bytes, and they must be the very last thing written.
  EXPECT_EQ(out.substr(out.size() - 8), "\33[?9001l");
  EXPECT_EQ(out.find("ls"), std::string::npos) << "typed keys were echoed";

  // Each read asks from where the one before ended, and hands the host's geometry mark back.
  std::vector<terminalHost::read> reads = host->reads();
  // "hello " is 6 bytes, so the second read starts at 6; "world" adds 5, so the third starts at 11
  // and finds nothing more, which leaves From at 11. The mark 7 arrives with the first answer, so
  // the first read carries none and the second hands it back.
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0].from, 0);
  EXPECT_EQ(reads[0].max, 65536);
  EXPECT_EQ(reads[0].waitMs, 1000);
  EXPECT_FALSE(reads[0].geometryAfter);
  EXPECT_EQ(reads[1].from, 6);
  EXPECT_EQ(reads[1].geometryAfter, 7);
  EXPECT_EQ(reads[2].from, 11);
  EXPECT_EQ(r.attach().From, 11);
}

TEST(Attach, AnEndedShellEndsTheRelay) {
  auto host = std::make_shared<terminalHost>();
  console con;
  const struct termios before = con.mode();
  relayRun r(host, con.far(), con.far());
  r.start();
  // Waits for the long poll to be under way, so that the output and the end arrive while the relay
  // is running.
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return !h.reads().empty(); }));
  host->Output("bye\r\n");
  host->End();
  r.finish();
  EXPECT_TRUE(r.attach().Ended);
  // Holds whichever way the two calls fall: one answer may carry the 5 bytes and the end together,
  // or the first carries the bytes and a further read from 5 returns no data, only the end.
  EXPECT_EQ(r.attach().From, 5);
  EXPECT_NE(con.out().find("bye\r\n"), std::string::npos) << con.out();
  EXPECT_TRUE(SameMode(con.mode(), before));
  // The relay leaves the closing to its caller.
  EXPECT_TRUE(host->closes().empty());
}

TEST(Attach, AnInterruptedRunLeavesQuietly) {
  auto host = std::make_shared<terminalHost>();
  console con;
  const struct termios before = con.mode();
  std::stop_source stop;
  relayRun r(host, con.far(), con.far(), base::Context(stop.get_token()));
  r.start();
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return !h.reads().empty(); }));
  stop.request_stop();
  // Would rethrow a failure, so returning normally is the check that a cancellation is not
  // reported as one.
  r.finish();
  EXPECT_FALSE(r.attach().Ended);
  EXPECT_TRUE(SameMode(con.mode(), before));
}

TEST(Attach, AHostFailureEndsTheRelay) {
  struct Case {
    std::string name;
    std::function<void(terminalHost&, console&)> fail;
    api::Code code;
  };
  // RefuseOutput wakes the read that is already waiting, so it needs no key. RefuseInput shows
  // only at the next input request, so that case types one, after the refusal is in place.
  const Case cases[] = {
      {"output", [](terminalHost& h, console&) { h.RefuseOutput(2); }, api::Code::NOT_FOUND},
      {"input",
       [](terminalHost& h, console& c) {
         h.RefuseInput(8);
         c.type("x");
       },
       api::Code::FAILED_PRECONDITION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<terminalHost>();
    console con;
    const struct termios before = con.mode();
    relayRun r(host, con.far(), con.far());
    r.start();
    ASSERT_TRUE(host->Until([](const terminalHost& h) { return !h.reads().empty(); }));
    c.fail(*host, con);
    try {
      r.finish();
      ADD_FAILURE() << "the relay outlived the failure";
    } catch (const client::Error& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    EXPECT_TRUE(SameMode(con.mode(), before));
  }
}

TEST(Attach, PipedInputIsForwardedAndItsEndLeaves) {
  auto host = std::make_shared<terminalHost>();
  pipeEnds in, out;
  ASSERT_EQ(base::WriteAll(in.write.get(), "echo hi\n"), 0);
  // Closed before the relay starts: the pipe still hands out the bytes written and only then
  // reports its end, so the input must be delivered before the relay leaves.
  in.write.Reset();
  relayRun r(host, in.read.get(), out.write.get());
  r.start();
  r.finish();
  EXPECT_FALSE(r.attach().Ended);
  EXPECT_EQ(host->typed(), "echo hi\n");
  // Nothing of a console's is written where there is no console.
  out.write.Reset();
  std::string written;
  // Reads to the end of the pipe, which comes only because the write end was closed first.
  ASSERT_EQ(base::ReadAll(out.read.get(), written), 0);
  EXPECT_EQ(written, "");
}

TEST(Attach, OutputNobodyTakesDoesNotHoldTheRelay) {
  // Output piped into a reader that went away: a failure, not the end of the program.
  {
    auto host = std::make_shared<terminalHost>();
    host->Output("lost");
    pipeEnds in, out;
    // The input's write end stays open, so the failed write is the only thing that can end this
    // relay.
    out.read.Reset();
    relayRun r(host, in.read.get(), out.write.get());
    r.start();
    try {
      r.finish();
      ADD_FAILURE() << "the relay outlived its output";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find("write output"), std::string::npos) << e.what();
    }
  }
  // Output piped into a reader that stopped reading: the person can still leave.
  {
    auto host = std::make_shared<terminalHost>();
    host->Output(std::string(70000, 'o'));  // more than the pipe holds
    pipeEnds in, out;
    relayRun r(host, in.read.get(), out.write.get());
    r.start();
    // A read takes at most 65536 bytes, so the second one asks for the remaining 4464; by then the
    // relay has taken in output while nobody empties the pipe.
    ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.reads().size() >= 2; }));
    in.write.Reset();
    r.finish();
  }
}

TEST(Attach, AnEscapeWaitsForTheRestOfItsSequence) {
  auto host = std::make_shared<terminalHost>();
  pipeEnds in, out;
  // The escape wait runs on this clock, so the test decides when it passes and does not depend on
  // the machine's speed.
  base::FakeTime clock(base::RealTime().Now());
  relayRun r(host, in.read.get(), out.write.get(), base::Context{}.On(clock));
  r.start();

  // A lone ESC goes out once the wait has passed with nothing more typed.
  ASSERT_EQ(base::WriteAll(in.write.get(), "\x1b"), 0);
  // The relay must be in its escape wait before the clock moves, or the advance would not count
  // towards it. The 100 ms match the host's default setting.
  clock.AwaitSleepers(1);
  EXPECT_TRUE(host->inputs().empty());
  clock.Advance(100 * base::kMillisecond);
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.typed() == "\x1b"; }));

  // An ESC whose sequence follows within the wait goes out with it, as one request.
  ASSERT_EQ(base::WriteAll(in.write.get(), "\x1b"), 0);
  // The clock is not advanced this time, so the rest of the sequence falls within the wait however
  // long the test takes.
  clock.AwaitSleepers(1);
  ASSERT_EQ(base::WriteAll(in.write.get(), "[A"), 0);
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.inputs().size() == 2; }));
  EXPECT_EQ(host->inputs()[1], "\x1b[A");

  in.write.Reset();
  r.finish();
}

TEST(Attach, ABacklogOverItsLimitEndsTheRelay) {
  auto host = std::make_shared<terminalHost>();
  host->Settings("100ms", "4096");
  host->HoldInput();
  pipeEnds in, out;
  relayRun r(host, in.read.get(), out.write.get());
  r.start();
  ASSERT_EQ(base::WriteAll(in.write.get(), "a"), 0);
  // Once the first request is held, later input can only pile up in the relay; 8192 bytes pass the
  // 4096 limit.
  ASSERT_TRUE(host->Until([](const terminalHost& h) { return h.inputsHeld() == 1; }));
  // The host takes nothing more while it holds the first request.
  ASSERT_EQ(base::WriteAll(in.write.get(), std::string(8192, 'b')), 0);
  // The test never releases the held request, so finish returns only if the relay gives that
  // request up as it leaves.
  EXPECT_EQ(What([&] { r.finish(); }),
            "attach input backlog exceeds 4096 bytes; leaving without forwarding the remaining "
            "input");
}

TEST(AttachForwarder, CtrlBracketTwiceLeaves) {
  // Console key events: virtual key, scan code, character, down, control state, repeat.
  const std::string ctrl_down = "\x1b[17;29;0;1;8;1_";
  const std::string ctrl_up = "\x1b[17;29;0;0;0;1_";
  const std::string bracket_down = "\x1b[221;27;29;1;8;1_";
  const std::string bracket_up = "\x1b[221;27;29;0;8;1_";
  const std::string bracket_twice = "\x1b[221;27;29;1;8;2_";
  // Carries the same key and character as bracket_down but a different control state, 2 in place
  // of 8, so it does not count as Ctrl-].
  const std::string bracket_alt = "\x1b[221;27;29;1;2;1_";
  const std::string seven_fields = "\x1b[221;27;29;1;8;1;1_";
  // Two bytes of ESC "[" and 94 digits make 96. At that length the filter stops waiting for an end
  // and passes the bytes on; one byte less still waits.
  const std::string long_scan = "\x1b[" + std::string(94, '1');  // reaches index 96 without "_"

  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string forward;
    bool leave;
    bool pending;
  };
  // In the case with releases, the first ctrl_down goes out at once as nothing is held yet. The
  // press after it is held, and the releases and the next ctrl_down join it. The second press then
  // leaves, dropping all that was held and the "z", so ctrl_down alone is forwarded.
  const Case cases[] = {
      {"byte then another key", {kCtrlBracket, "a"}, kCtrlBracket + "a", false, false},
      {"bytes twice", {"ab" + kCtrlBracket + kCtrlBracket + "cd"}, "ab", true, false},
      {"twice across reads", {"\x1d", "\x1d"}, "", true, false},
      {"key events with releases and modifiers between",
       {ctrl_down + bracket_down + bracket_up + ctrl_up, ctrl_down + bracket_down + "z"},
       ctrl_down,
       true,
       false},
      {"a repeat count of two", {"q" + bracket_twice + "z"}, "q", true, false},
      {"with Alt held", {bracket_alt, bracket_alt}, bracket_alt + bracket_alt, false, false},
      {"seven fields is no key event",
       {seven_fields + seven_fields},
       seven_fields + seven_fields,
       false,
       false},
      {"a held one goes with the next key", {bracket_down, "x"}, bracket_down + "x", false, false},
      {"a lone ESC waits", {"\x1b"}, "", false, true},
      {"ESC then its sequence", {"\x1b", "[A"}, "\x1b[A", false, false},
      {"ESC with another byte", {"\x1bx"}, "\x1bx", false, false},
      {"a scan that reaches 96 bytes", {long_scan}, long_scan, false, false},
      {"a scan below 96 bytes waits", {long_scan.substr(0, 95)}, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attachForwarder f;
    std::string forward;
    bool leave = false;
    for (const std::string& chunk : c.chunks) {
      // Nothing may be fed after a leave, so a case that leaves must do so on its last chunk.
      ASSERT_FALSE(leave) << "fed after leaving";
      attachForwarder::fed got = f.feed(chunk);
      // Joined over all chunks, so a case states which bytes go out in total, not which feed
      // released them.
      forward += got.forward;
      leave = got.leave;
    }
    EXPECT_EQ(forward, c.forward);
    EXPECT_EQ(leave, c.leave);
    EXPECT_EQ(f.pending(), c.pending);
  }
}

TEST(AttachForwarder, FlushGivesUpPendingBytesWithWhatIsHeld) {
  attachForwarder f;
  EXPECT_EQ(f.feed("\x1d\x1b").forward, "");
  // The pending ESC takes the held Ctrl-] with it, in the order typed.
  EXPECT_EQ(f.flush(), "\x1d\x1b");
  // A held Ctrl-] with nothing pending stays held for the next key.
  EXPECT_EQ(f.feed("\x1d").forward, "");
  EXPECT_EQ(f.flush(), "");
  // A second press leaves, which shows that the empty flush before it kept the first one.
  EXPECT_TRUE(f.feed("\x1d").leave);
}

}  // namespace
}  // namespace quav::cli
