#include "app/module/session/dal/workdir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/module/session/dal/testutil.h"

namespace quav::session::dal {
namespace {

using store::Row;
using store::Tx;

class WorkdirTest : public testing::SessionStoreTest {
 protected:
  // Sessions s0, s1, ... in those folders.
  void AddFolders(const std::vector<std::string>& folders) {
    Write([&](Tx& tx) {
      for (size_t i = 0; i < folders.size(); ++i) {
        std::string id = fmt::format("s{}", i);
        AddSession(tx, id);
        tx.Exec("UPDATE session_session SET workdir = ? WHERE id = ?", folders[i], id);
      }
    });
  }
  // Each session's folder and version, in id order.
  std::vector<std::string> Folders() {
    std::vector<std::string> out;
    Read([&](Tx& tx) {
      tx.Query("SELECT workdir, version FROM session_session ORDER BY id", {},
               [&](const Row& r) { out.push_back(fmt::format("{} v{}", r.Text(0), r.Int64(1))); });
    });
    return out;
  }
};

TEST_F(WorkdirTest, MoveWithBackslashes) {
  AddFolders({"C:\\a", "C:\\a\\x\\y", "C:\\ab", "c:\\a", "", "C:\\a/z"});
  Write([&](Tx& tx) { EXPECT_EQ(MoveWorkdirs(tx, "C:\\a", "D:\\b", '\\'), 2); });
  // With '\\' as the separator, "/" is an ordinary character: C:\a/z is not under C:\a.
  EXPECT_EQ(Folders(), (std::vector<std::string>{"D:\\b v2", "D:\\b\\x\\y v2", "C:\\ab v1",
                                                 "c:\\a v1", " v1", "C:\\a/z v1"}));
}

TEST_F(WorkdirTest, MoveWithSlashes) {
  AddFolders({"/w/a", "/w/a/x", "/w/ab", "/W/a"});
  Write([&](Tx& tx) { EXPECT_EQ(MoveWorkdirs(tx, "/w/a", "/v"), 2); });
  EXPECT_EQ(Folders(), (std::vector<std::string>{"/v v2", "/v/x v2", "/w/ab v1", "/W/a v1"}));
}

TEST_F(WorkdirTest, StrayFoldersGoHome) {
  AddFolders(
      {"C:\\w\\p\\x", "C:\\w\\q", "C:\\w\\q\\r", "C:\\w", "C:\\wx\\q", "C:\\w\\\\s", "C:\\h\\r"});
  Write([&](Tx& tx) { EXPECT_EQ(StrayWorkdirs(tx, "C:\\w", {"p"}, "C:\\h", '\\'), 2); });
  EXPECT_EQ(Folders(),
            (std::vector<std::string>{"C:\\w\\p\\x v1", "C:\\h v2", "C:\\h\\r v2", "C:\\w v1",
                                      "C:\\wx\\q v1", "C:\\w\\\\s v1", "C:\\h\\r v1"}));
}

TEST_F(WorkdirTest, StrayFolderAlreadyHomeIsSkipped) {
  // The home lies under the root with a name not kept: its sessions would "move" onto themselves.
  AddFolders({"/w/h", "/w/h/x", "/w/q/x"});
  Write([&](Tx& tx) { EXPECT_EQ(StrayWorkdirs(tx, "/w", {}, "/w/h"), 1); });
  EXPECT_EQ(Folders(), (std::vector<std::string>{"/w/h v1", "/w/h/x v1", "/w/h/x v2"}));
}

}  // namespace
}  // namespace quav::session::dal
