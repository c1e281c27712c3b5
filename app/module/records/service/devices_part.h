// The devices view: the organisations, their members' presence and the account's secretary, as
// held answers of the login (presence.cc, over the login part's held reads); the device tree, the
// account's devices with their sessions from the copy of the devices and session feeds, live
// statuses added from the server's own tree; the devices and marks the secretary's hosting asks
// after; and the tree's changes for the long poll (tree.cc).
//
// Locks: none of its own; reads are store reads, held answers the held sets' (held.h), and the
// live statuses a server call made with no lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/module/records/service/core.h"

namespace quav::records::service {

// The secretary's marks and whether the devices feed is live; all zero signed out.
struct DeviceMarksNow {
  uint64_t presence = 0;
  uint64_t devices = 0;
  bool live = false;  // the devices feed is live for the login
};

class Devices : private View {
 public:
  explicit Devices(const Core& core) : View(core) {}

  // The readers of the account's secretary and of the tree, entered in the tables.
  void readers(RouteTables& s);

  api::AccountListOrgsResult ListOrgs();
  api::ListPresenceResult ListPresence(const api::ListPresenceRequest& req);
  // The account's devices and their sessions, from the copy when it may answer (live statuses
  // added from the server while it is live), else the server's.
  api::ListTreeResult ListTree(const api::ListTreeRequest& req);
  // The tree as the copy of the server holds it, without statuses; a store failure is thrown.
  // With texts, the sessions stored in their written form stand for their stored texts there.
  api::ListTreeResult treeCopy(std::string_view server, api::model::StoredTexts* texts = nullptr);
  // The account's devices by id while the devices feed is live for the login, and whether the
  // list is known: not while nobody is signed in, the feed is not live or the copy cannot be read
  // (then none).
  std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> AccountDevices();
  DeviceMarksNow DeviceMarks();
  // The tree's sessions that moved after the tree mark since up to upto; whole when the marks
  // cannot tell, a device moved, or nobody is signed in. A store failure is thrown.
  api::TreeChanges treeChanges(int64_t since, int64_t upto);

 private:
  void presenceReaders(RouteTables& s);  // presence.cc
  void treeReaders(RouteTables& s);      // tree.cc
};

}  // namespace quav::records::service
