/*
 * Checks the table of recovery states, the mapping from a failure to a state's id, and the CMake
 * script that turns JSON into a table. The first tests build exceptions by hand and pass them to
 * OfError, then read the states through States and Of and their text through Line and LineZh. The
 * fixture tests run the script in a child process over files in a temporary folder and judge it by
 * its exit status, its output and the table it wrote.
 */
#include "app/ui/recovery/recovery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/pkg/client/error.h"
#include "base/build_tree_testing.h"
#include "base/error.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "server/api/model/common.h"

namespace quav::recovery {
namespace {

// An empty field leaves wire.Field untouched, so the rows that pass "" stand for a refusal that
// names no field. The status and the request id are the same for every row, which leaves code,
// field and message as the only things that can change the result.
std::exception_ptr Refusal(api::Code code, std::string field, std::string message) {
  api::Error wire;
  wire.Code = code;
  wire.Message = std::move(message);
  if (!field.empty()) wire.Field = std::move(field);
  return std::make_exception_ptr(client::Error(wire, 422, "req-1"));
}

// The cause is both quoted in the outer message and kept as the cause. It is copied, not moved,
// because the same expression also reads it for the text.
std::exception_ptr Wrapped(std::exception_ptr cause) {
  return std::make_exception_ptr(base::Error("doing it: " + base::TextOf(cause), cause));
}

// Each row pairs a failure with the id OfError must answer, "" standing for a failure that no
// state covers. Many rows are near misses of another: the field "contract" gives versions_apart,
// while "contracts" with the same message gives nothing.
TEST(RecoveryTest, OfErrorRules) {
  using api::Code;
  const auto fp = Code::FAILED_PRECONDITION;
  const auto unavailable = Code::UNAVAILABLE;
  struct Case {
    const char* name;
    std::exception_ptr e;
    std::string_view want;
  };
  // Some messages fit more than one rule and so pin the precedence. "contracts are generation 2;
  // signed out" must give versions_apart, and "signed out: the server no longer accepts this
  // host's sign-in" must give sign_in_refused, so signed_out is the weakest of the three. A rule
  // added for FAILED_PRECONDITION has to keep that order.
  const Case cases[] = {
      {"no failure", nullptr, ""},
      {"contract field, no word of generations", Refusal(fp, "contract", "bad header"),
       "versions_apart"},
      {"generations in the message",
       Refusal(fp, "", "its contracts are generation 3, the server's 4"), "versions_apart"},
      {"generations before signed out", Refusal(fp, "", "contracts are generation 2; signed out"),
       "versions_apart"},
      {"sign-in refused",
       Refusal(fp, "", "the server no longer accepts this host's sign-in (revoked)"),
       "sign_in_refused"},
      {"sign-in refused before signed out",
       Refusal(fp, "", "signed out: the server no longer accepts this host's sign-in"),
       "sign_in_refused"},
      {"signed out", Refusal(fp, "", "this host is signed out; run quav auth login"), "signed_out"},
      {"signed out, case counts", Refusal(fp, "", "this host is Signed Out"), ""},
      {"work made signed out, which a sign-in asks about",
       Refusal(fp, "local_work", "1 session were made signed out: move them or keep them"), ""},
      {"disconnected", Refusal(fp, "", "this device was disconnected from another device"),
       "device_disconnected"},
      {"other precondition", Refusal(fp, "session_id", "the session is archived"), ""},
      {"field compares exactly", Refusal(fp, "contracts", "bad header"), ""},
      {"no copy", Refusal(unavailable, "server", "it did not answer; this host keeps no copy"),
       "server_unreachable_no_copy"},
      {"server unreachable", Refusal(unavailable, "server", "the server did not answer"),
       "server_unreachable"},
      {"no copy needs the server field", Refusal(unavailable, "", "this host keeps no copy"), ""},
      {"server field compares exactly", Refusal(unavailable, "Server", "it did not answer"), ""},
      {"signed out under another code", Refusal(Code::NOT_FOUND, "contract", "signed out"), ""},
      {"code out of the enumeration", Refusal(static_cast<Code>(42), "server", "signed out"), ""},
      {"refusal inside a wrapping failure", Wrapped(Refusal(fp, "", "this host is signed out")),
       "signed_out"},
      {"host did not answer", std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable)),
       "host_unreachable"},
      {"host did not answer, wrapped",
       Wrapped(std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable))),
       "host_unreachable"},
      {"malformed answer", std::make_exception_ptr(client::Malformed("client: bad answer")),
       "host_unreachable"},
      // A refusal in the chain decides, even when it names no state.
      {"refusal below the host's mark",
       std::make_exception_ptr(base::Error(client::ErrDeviceUnavailable, "client: gone",
                                           Refusal(Code::NOT_FOUND, "", "no such session"))),
       ""},
      {"other failure", std::make_exception_ptr(base::Error("store: closed")), ""},
      {"not a base failure", std::make_exception_ptr(std::runtime_error("signed out")), ""},
      {"not an exception", std::make_exception_ptr(42), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OfError(c.e), c.want) << c.name;
    // The null row has no exception to look at, so it is checked through the exception_ptr
    // overload alone.
    if (c.e) {
      // The overload taking a std::exception must agree with the other one on every remaining row,
      // the one that holds the int 42 included.
      EXPECT_EQ(base::WithFailure(c.e, [](const std::exception& x) { return OfError(x); }), c.want)
          << c.name;
    }
  }
}

// The list of ids is compared as a whole after the loop, so adding, removing or moving a state
// fails here until the list is changed too.
TEST(RecoveryTest, StatesInTheFileOrder) {
  std::vector<std::string_view> ids;
  for (const State& s : States()) {
    ids.push_back(s.ID);
    // Compares addresses, not contents: Of must answer the very element that States() holds. The
    // loop variable therefore has to stay a reference, as a copy would have another address. Two
    // states with one id would fail here too, since a lookup can answer only one of them.
    EXPECT_EQ(Of(s.ID), &s);
    for (std::string_view member : {s.SayEn, s.SayZh, s.NextEn, s.NextZh, s.CLI, s.Web}) {
      EXPECT_FALSE(member.empty()) << s.ID;
    }
    // Only the host's state has words of its own for the workbench.
    EXPECT_EQ(s.NextWebEn.empty(), s.ID != "host_unreachable") << s.ID;
    // Both sides are bools, so this fails for a missing text on host_unreachable as well as for an
    // extra one on another state.
    EXPECT_EQ(s.NextWebZh.empty(), s.ID != "host_unreachable") << s.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string_view>{"host_unreachable", "host_restarted", "signed_out",
                                                "sign_in_refused", "server_unreachable",
                                                "server_unreachable_no_copy", "device_disconnected",
                                                "versions_apart"}));
  // Lookup is by the exact id: an empty one, the beginning of a real one and a real one in another
  // case find nothing.
  EXPECT_EQ(Of(""), nullptr);
  EXPECT_EQ(Of("signed"), nullptr);
  EXPECT_EQ(Of("Signed_out"), nullptr);
  ASSERT_NE(Of("host_unreachable"), nullptr);
  EXPECT_EQ(Of("host_unreachable")->NextWebZh, "稍候：会自动重试；若它已停止，在终端运行 quav web");
  EXPECT_EQ(Of("host_restarted")->Web, "address");
}

// A line is what to say, a dash, the next step and, when asked for and present, a colon and the
// command. The Chinese line takes a full-width colon with no space after it, where the English one
// has ": ".
TEST(RecoveryTest, Lines) {
  struct Case {
    std::string_view id;
    std::string en;
    std::string zh;
  };
  const Case cases[] = {
      {"host_unreachable",
       "This device's host is not answering — wait: it is tried again; or start it: quav serve",
       "本设备上的 quav 没有响应 — 稍候：会自动重试；或启动它：quav serve"},
      {"versions_apart",
       "This quav and its account server are different generations — update quav (quav update "
       "apply); if this quav is the newer one, the server's operator updates the server: quav "
       "update apply",
       "本设备的 quav 与账号服务器版本不兼容 — 更新 quav（quav update apply）；若本设备的 quav "
       "更新，则由服务器的运维更新服务器：quav update apply"},
      {"server_unreachable_no_copy",
       "The server cannot be reached, and this host keeps no copy to show meanwhile — wait; or "
       "check the server's address: quav config get account.server",
       "无法连接服务器，本设备也没有保存副本可供查看 — 稍候；或检查服务器地址：quav config get "
       "account.server"},
  };
  for (const Case& c : cases) {
    const State* s = Of(c.id);
    // A missing id ends the whole test, not just this row, because the next lines read through the
    // pointer.
    ASSERT_NE(s, nullptr) << c.id;
    EXPECT_EQ(s->Line(true), c.en);
    EXPECT_EQ(s->LineZh(true), c.zh);
  }
  const State* s = Of("signed_out");
  ASSERT_NE(s, nullptr);
  // The table test requires a command for every state, so its absence here comes from the flag
  // alone.
  EXPECT_EQ(s->Line(false), "This host is signed out — sign in");
  EXPECT_EQ(s->LineZh(false), "本设备未登录 — 登录");
  // No command, no colon, whatever the flag says.
  State bare{.ID = "x",
             .SayEn = "Say",
             .SayZh = "说",
             .NextEn = "next",
             .NextZh = "下一步",
             .NextWebEn = "",
             .NextWebZh = "",
             .CLI = "",
             .Web = ""};
  EXPECT_EQ(bare.Line(true), "Say — next");
  EXPECT_EQ(bare.LineZh(true), "说 — 下一步");
}

// The generator as the build runs it, over files in a temporary folder.
class GenStatesTest : public ::testing::Test {
 protected:
  // The exit status and the output of the generator over that file; the table when it wrote one.
  std::pair<int, std::string> Generate(const std::string& json, std::string* table = nullptr) {
    base::WriteFileAtomic(dir_.path() + "/states.json", json);
    // The -D settings stand before -P because cmake passes a script only the ones given ahead of
    // it. 2>&1 follows the redirection to the file, so standard error lands there too; that is
    // where cmake writes its errors, and the tests search them.
    std::string cmd = std::string(QUAV_CMAKE) + " -DIN=" + dir_.path() +
                      "/states.json -DOUT=" + dir_.path() + "/states.inc -P " +
                      base::testing::SourceDir() + "/app/ui/recovery/gen_states.cmake >" +
                      dir_.path() + "/output 2>&1";
    int status = std::system(cmd.c_str());
    // Read only on request, as a run that refuses its input may leave no table behind.
    if (table != nullptr) *table = base::ReadFile(dir_.path() + "/states.inc");
    // std::system answers a wait status, not the exit code, so the code has to be taken out of it.
    // A shell that did not exit normally reads as -1, which callers see as a failure.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, base::ReadFile(dir_.path() + "/output")};
  }

  // gtest builds a new fixture for each test, so tests do not see each other's files. Calls of
  // Generate within one test share the folder, and each overwrites the input and the output of the
  // one before.
  base::TempDir dir_{"quav-gen-states"};
};

// States are counted from zero in the messages: in [{"id": "a"}, "b"] the string is state 1. A
// repeated id is reported at its second place.
TEST_F(GenStatesTest, RefusesFilesThatDoNotDecode) {
  struct Case {
    const char* json;
    const char* fault;
  };
  const Case cases[] = {
      {R"([{"id": "a",)", "recovery: states.json: failed parsing json"},
      {R"({"id": "a"})", "recovery: states.json: the file holds OBJECT, not an array"},
      {"[]", "recovery: states.json: no states"},
      {R"([{"id": "a"}, "b"])", "recovery: states.json: state 1 is STRING, not an object"},
      {R"([{"say_en": "x"}])", "recovery: states.json: state 0 has no id"},
      {R"([{"id": "a", "say_en": 3}])", "recovery: states.json: state 0: say_en is NUMBER"},
      {R"([{"id": "a"}, {"id": "a"}])", "recovery: states.json: state 1: a is there twice"},
      {R"([{"id": "A b"}])", "recovery: states.json: state 0: the id must be lower-case"},
  };
  for (const Case& c : cases) {
    auto [status, output] = Generate(c.json);
    EXPECT_NE(status, 0) << c.json;
    // Looks for the fault anywhere in the output, since cmake puts text of its own around a
    // script's message.
    EXPECT_NE(output.find(c.fault), std::string::npos) << c.json << "\n" << output;
  }
}

// short_en holds a number, which is refused for say_en, so an exit status of 0 shows that unknown
// members are not checked for their type. A null cli is accepted as well.
TEST_F(GenStatesTest, IgnoresMembersStateLacks) {
  std::string table;
  auto [status, output] =
      Generate(R"([{"id": "a", "short_en": 1, "cli": null, "say_en": "\"\\ é"}])", &table);
  ASSERT_EQ(status, 0) << output;
  // The id, then say_en's bytes; every other field empty.
  EXPECT_NE(table.find(R"("\x61",)"), std::string::npos) << table;
  // The JSON value decodes to a quote, a backslash, a space and é, which is the two bytes c3 a9 in
  // UTF-8. Written as escapes, the quote and the backslash cannot end or alter the literal they
  // stand in.
  EXPECT_NE(table.find(R"("\x22\x5c\x20\xc3\xa9",)"), std::string::npos) << table;
  EXPECT_EQ(table.find("short"), std::string::npos) << table;
}

}  // namespace
}  // namespace quav::recovery
