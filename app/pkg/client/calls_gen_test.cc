// The calls' generator as the build runs it, over the real route table and records with one row
// of the real table of calls changed: a faulty row stops it with the row's line and the fault.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/build_tree_testing.h"
#include "base/shell_testing.h"
#include "base/temp_dir.h"

namespace quav::client {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Outcome Generate(const std::string& dir, const std::string& calls) {
  const std::string src = base::testing::SourceDir();
  std::string cmd = std::string(QUAV_PYTHON) + " " + src + "/tools/gen_client.py " + calls + " " +
                    src + "/server/api/routes/routes.tsv " + dir + "/gen --source-root " + src +
                    " --groups host=agent,host,intake,link,records,secretary,session,terminal "
                    "people=automation,chat,devices,identity,intercom work=flow,memory "
                    "projects=project,sessions,webhooks --idl";
  for (const auto& e : fs::directory_iterator(src + "/server/api/idl")) {
    if (e.path().extension() == ".thrift") cmd += " " + e.path().string();
  }
  cmd += " 2>&1";
  Outcome run;
  std::tie(run.output, run.status) = base::testing::RunShell(cmd);
  return run;
}

TEST(GenClientTest, AFaultyRowStopsItWithItsLine) {
  struct Case {
    const char* row;   // the start of the row replaced
    const char* with;  // the whole row in its place
    const char* says;  // after "<file>:<line>: "
  };
  const Case cases[] = {
      {"session\tGetSession\t", "session\tGetSession\tGetSesion\tread\tkey:id\t-\t-",
       "the route table has no session.GetSesion"},
      {"sessions\tGetSessionMeta\t", "session\tGetSessionMeta\t-\tread\tkey:id\t-\t-",
       "the rows of service 'session' are not together"},
      {"session\tGetSession\t", "session\tGetSession\t-\tasread\tkey:id\t-\t-",
       "session.GetSession is a read: the kind asread does not fit it"},
      {"session\tMarkSessionSeen\t", "session\tMarkSessionSeen\t-\twrite\tkey:id\t-\t-",
       "MarkSessionSeenRequest has no write_meta for the kind write"},
      {"session\tMarkSessionSeen\t", "session\tMarkSessionSeen\t-\tasread\tkey:opened\t-\t-",
       "the key MarkSessionSeenRequest.opened is not a text"},
      {"agent\tGetHostedAgent\t", "agent\tGetHostedAgent\t-\tread\tkey:nam\t-\t-",
       "GetHostedAgentRequest has no field 'nam'"},
      {"chat\tGetChat\t", "chat\tGetChat\t-\tcustom\t-\tGetChatRequest\tNoSuchResult",
       "record NoSuchResult is not declared in the model"},
      {"chat\tListChats\t", "chat\tListInbox\t-\tread\tempty\t-\t-", "method ListInbox twice"},
      {"chat\tListChats\t", "chat\tListChats\t-\tbind\t-\t-\t-",
       "a row of kind bind names no method"},
      {"chat\tListChats\t", "chat\tListChats\t-\tread\tempty\t-", "6 columns, want 7"},
  };
  const std::string real = base::testing::SourceDir() + "/app/pkg/client/calls.tsv";
  const std::vector<std::string> lines = Lines(real);
  base::TempDir dir("gen-client");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.with);
    const std::string path = dir.path() + "/calls.tsv";
    std::ofstream out(path, std::ios::trunc);
    size_t at = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      bool hit = at == 0 && lines[i].rfind(k.row, 0) == 0;
      if (hit) at = i + 1;
      out << (hit ? k.with : lines[i]) << "\n";
    }
    out.close();
    ASSERT_NE(at, 0u) << "no row begins with " << k.row;
    Outcome run = Generate(dir.path(), path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(path + ":" + std::to_string(at) + ": " + k.says), std::string::npos)
        << run.output;
  }
  // The real table passes.
  Outcome run = Generate(dir.path(), real);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::exists(dir.path() + "/gen/calls_projects.cc"));
}

}  // namespace
}  // namespace quav::client
