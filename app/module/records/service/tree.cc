// The device tree: the account's devices with their sessions, from the copy of the devices and
// session feeds, live statuses added from the server's own tree; the devices and marks the
// secretary's hosting asks after; and the tree's changes for the long poll.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/internal/servercall/servercall.h"
#include "app/module/records/service/service.h"
#include "app/port/server.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

constexpr char kListOf[] =
    "SELECT key, body FROM records_record WHERE server = ? AND source = ? AND kind = ? ORDER BY "
    "parent, sort DESC, key DESC";

// A body as the record it should be; none when it does not read.
template <class R>
std::shared_ptr<R> decoded(std::string_view body) {
  try {
    return std::make_shared<R>(api::FromJSON<R>(body));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

api::ListTreeResult Service::ListTree(const api::ListTreeRequest& req) {
  std::shared_ptr<api::ListTreeResult> got = readHere(serving_, ops::devices::ListTree, req);
  if (got == nullptr) throw fail::RecordsWrongRequestType();
  return std::move(*got);
}

api::ListTreeResult Service::treeCopy(std::string_view server) {
  api::ListTreeResult out;
  out.Devices.emplace();
  st_.Read([&](store::Tx& tx) {
    out.Devices->clear();
    std::map<std::string, api::TreeDevice*, std::less<>> by_key;
    tx.Query(kListOf, {server, "devices", "device"}, [&](const store::Row& r) {
      auto device = decoded<api::Device>(r.View(1));
      if (device == nullptr) return;
      auto td = std::make_shared<api::TreeDevice>();
      td->Device = std::move(device);
      td->Sessions.emplace();
      by_key[r.Text(0)] = td.get();
      out.Devices->push_back(std::move(td));
    });
    tx.Query(kListOf, {server, "session", "session"}, [&](const store::Row& r) {
      const std::string_view key = r.View(0);
      auto it = by_key.find(key.substr(0, key.find('/')));
      if (it == by_key.end()) return;
      auto session = decoded<api::Session>(r.View(1));
      // The secretary's own and other sessions with a purpose are no one's work to show.
      if (session == nullptr || !session->GetPurpose().empty()) return;
      it->second->Sessions->push_back(std::move(session));
    });
  });
  std::stable_sort(out.Devices->begin(), out.Devices->end(),
                   [](const auto& a, const auto& b) { return a->Device->Name < b->Device->Name; });
  return out;
}

void Service::treeReaders(RouteTables& s) {
  CopyRead tree;
  tree.also = {"session"};
  tree.query = readOf<api::ListTreeRequest, api::ListTreeResult>(
      [this](const port::Login& login, const api::ListTreeRequest&,
             bool stale) -> std::optional<api::ListTreeResult> {
        // A copy the devices feed never delivered to (no position stored, or none readable) is
        // no tree of the account's.
        if (stale && !listings_.syncedAt(login.Server, "devices")) return std::nullopt;
        return treeCopy(login.Server);
      });
  tree.complete = completed<api::ListTreeResult>([this](api::ListTreeResult& t, bool live) {
    if (!live) return;
    port::Login login;
    try {
      login = signedIn();
    } catch (const std::exception&) {
      return;
    }
    // The live statuses are the server's alone; without them the tree still stands.
    api::ListTreeResult theirs;
    try {
      const base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
      theirs = servercall::Do(ctx, *opt_.Server, login.Server, login.Token, ops::devices::ListTree,
                              api::ListTreeRequest{});
    } catch (const std::exception&) {
      return;
    }
    std::map<std::string, std::vector<std::shared_ptr<api::SessionStatusNow>>, std::less<>> of;
    for (const auto& d : theirs.GetDevices()) {
      if (!d || !d->Device || !d->Statuses || d->Statuses->empty()) continue;
      of[d->Device->ID] = *d->Statuses;
    }
    for (auto& d : t.GetDevices()) {
      if (!d || !d->Device) continue;
      auto it = of.find(d->Device->ID);
      if (it == of.end()) {
        d->Statuses.reset();
      } else {
        d->Statuses = it->second;
      }
    }
  });
  s.copyReads["devices.ListTree"] = std::move(tree);
}

std::optional<std::map<std::string, api::Device>> Service::AccountDevices() {
  port::Login login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!sync_.sourceLive(login.Server, login.Token, "devices")) return std::nullopt;
  std::map<std::string, api::Device> out;
  try {
    st_.Read([&](store::Tx& tx) {
      out.clear();
      tx.Query(kListOf, {login.Server, "devices", "device"}, [&](const store::Row& r) {
        if (auto d = decoded<api::Device>(r.View(1))) out.insert_or_assign(r.Text(0), *d);
      });
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

Service::DeviceMarksNow Service::DeviceMarks() {
  port::Login login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    return {};
  }
  const LoginFollow::SecretaryMarks m = login_.secretaryMarks();
  return {m.presence, m.devices, sync_.sourceLive(login.Server, login.Token, "devices")};
}

api::TreeChanges Service::treeChanges(int64_t since, int64_t upto) {
  api::TreeChanges out;
  out.Sessions.emplace();
  out.Removed.emplace();
  out.Since = since;
  std::optional<port::Login> login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
  }
  Marks::Since moved = marks_.since("tree", since, upto);
  const bool device_moved = std::any_of(moved.keys.begin(), moved.keys.end(), [](const auto& k) {
    return k.find('/') == std::string::npos;
  });
  if (!login || moved.all || device_moved) {
    out.Whole = true;
    return out;
  }
  st_.Read([&](store::Tx& tx) {
    out.Sessions->clear();
    out.Removed->clear();
    for (const std::string& key : moved.keys) {
      std::shared_ptr<api::Session> session;
      tx.Query(
          "SELECT body FROM records_record WHERE server = ? AND source = 'session' AND kind = "
          "'session' AND key = ?",
          {login->Server, key},
          [&](const store::Row& r) { session = decoded<api::Session>(r.View(0)); });
      if (session) {
        out.Sessions->push_back(std::move(session));
      } else {
        out.Removed->push_back(key);
      }
    }
  });
  return out;
}

}  // namespace quav::records::service
