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

#include "app/internal/store/store.h"
#include "app/module/records/dal/list.h"
#include "app/module/records/dal/record.h"
#include "app/module/records/service/devices_part.h"
#include "app/module/records/service/listings_part.h"
#include "app/module/records/service/login_part.h"
#include "app/module/records/service/marks.h"
#include "app/module/records/service/options.h"
#include "app/module/records/service/serving_part.h"
#include "app/module/records/service/sync_part.h"
#include "app/port/server.h"
#include "server/api/fail/catalogue.h"
#include "server/api/model/account.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/session.h"
#include "server/api/routes/server_ops.h"

namespace quav::records::service {

namespace {

// What the tree needs of a body in its record's written form is found without reading it: the
// written form names a member only where it is set and escapes every quote inside a text, so a
// member's quoted name followed by ":" is found only as that member (a device nests no record,
// and none nested in a session has a member "purpose").
//
// Where the member's quoted name begins in a written body; npos when it is absent. Sought by the
// name, rarer than the quotes.
size_t memberAt(std::string_view body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    if (at > 0 && body[at - 1] == '"' && body.substr(at + name.size()).starts_with("\":")) {
      return at - 1;
    }
  }
  return std::string_view::npos;
}

// The text of a member whose value is a plain text (no escapes); none when it is absent or its
// value is of another shape.
std::optional<std::string_view> plainText(std::string_view body, std::string_view name) {
  const size_t at = memberAt(body, name);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + name.size() + 3);
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  const size_t end = rest.find_first_of("\\\"");
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  return rest.substr(0, end);
}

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

void Devices::readers(RouteTables& s) {
  presenceReaders(s);
  treeReaders(s);
}

api::ListTreeResult Devices::ListTree(const api::ListTreeRequest& req) {
  return readTyped(serving_, ops::devices::ListTree, req);
}

api::ListTreeResult Devices::treeCopy(std::string_view server, api::model::StoredTexts* texts) {
  api::ListTreeResult out;
  out.Devices.emplace();
  std::vector<std::string> names;  // of out.Devices, in their order
  const int64_t written = formMarkOf<api::Session>();
  const int64_t device_written = formMarkOf<api::Device>();
  st_.Read([&](store::Tx& tx) {
    out.Devices->clear();
    names.clear();
    std::map<std::string, api::TreeDevice*, std::less<>> by_key;
    std::string last_key("\x00", 1);  // no device's key
    api::TreeDevice* last = nullptr;
    // A record stored in its written form is shown as its stored text, what the tree needs of it
    // found in the text (plainText); any other is read here.
    dal::Devices(tx, server, [&](const dal::TreeRow& r) {
      std::shared_ptr<api::Device> device;
      const std::string_view body = r.body;
      std::optional<std::string_view> name;
      if (texts != nullptr && r.form == device_written) {
        // A written device without a name has the empty one.
        name = memberAt(body, "name") == std::string_view::npos ? std::string_view()
                                                                : plainText(body, "name");
      }
      if (name) {
        device = texts->Hold<api::Device>(body);
        names.emplace_back(*name);
      } else {
        device = decoded<api::Device>(body);
        if (device == nullptr) return;
        names.push_back(device->Name);
      }
      // Made beside the held texts, in their blocks, when there are any.
      auto td =
          texts != nullptr ? texts->Make<api::TreeDevice>() : std::make_shared<api::TreeDevice>();
      td->Device = std::move(device);
      td->Sessions.emplace();
      by_key[std::string(r.key)] = td.get();
      out.Devices->push_back(std::move(td));
    });
    dal::Sessions(tx, server, [&](const dal::TreeRow& r) {
      // The sessions come by device (their parent begins with its key): the last one's device
      // is looked up once.
      const std::string_view key = r.key;
      const std::string_view of = key.substr(0, key.find('/'));
      if (of != last_key) {
        auto it = by_key.find(of);
        last_key.assign(of);
        last = it == by_key.end() ? nullptr : it->second;
      }
      if (last == nullptr) return;
      std::shared_ptr<api::Session> session;
      const std::string_view body = r.body;
      if (texts != nullptr && r.form == written &&
          memberAt(body, "purpose") == std::string_view::npos) {
        session = texts->Hold<api::Session>(body);
      } else {
        // The secretary's own and other sessions with a purpose are no one's work to show.
        session = decoded<api::Session>(body);
        if (session == nullptr || !session->GetPurpose().empty()) return;
      }
      last->Sessions->push_back(std::move(session));
    });
  });
  // By name in byte order, devices of one name in the query's.
  std::vector<size_t> order(out.Devices->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<std::shared_ptr<api::TreeDevice>> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(std::move((*out.Devices)[i]));
  *out.Devices = std::move(sorted);
  return out;
}

void Devices::treeReaders(RouteTables& s) {
  CopyRead tree;
  tree.also = {"session"};
  tree.query = readStoredOf<api::ListTreeRequest, api::ListTreeResult>(
      [this](const port::Login& login, const api::ListTreeRequest&, bool stale,
             api::model::StoredTexts& texts) -> std::optional<api::ListTreeResult> {
        // A copy the devices feed never delivered to (no position stored, or none readable) is
        // no tree of the account's.
        if (stale && !listings_.syncedAt(login.Server, "devices")) return std::nullopt;
        return treeCopy(login.Server, &texts);
      });
  tree.complete = [this](const Rec& res, bool live) {
    api::ListTreeResult* t = res.as<api::ListTreeResult>();
    if (t == nullptr || !live || opt_.Server == nullptr) return;
    port::Login login;
    try {
      login = signedIn();
    } catch (const std::exception&) {
      return;
    }
    // The live statuses are the server's alone; without them the tree still stands.
    std::shared_ptr<api::ListTreeResult> theirs;
    try {
      const base::Context ctx = base::Context().WithTimeout(opt_.Timeout);
      theirs = opt_.Server->ListTree(ctx, login.Server, login.Token, api::ListTreeRequest{});
    } catch (const std::exception&) {
      return;
    }
    std::map<std::string, std::vector<std::shared_ptr<api::SessionStatusNow>>, std::less<>> of;
    for (const auto& d : theirs->GetDevices()) {
      if (!d || !d->Device || !d->Statuses || d->Statuses->empty()) continue;
      of[d->Device->ID] = *d->Statuses;
    }
    if (of.empty()) return;  // the copy's devices carry none
    for (auto& d : t->GetDevices()) {
      if (!d || !d->Device) continue;
      // A device that stands for its stored text holds no id until it is written.
      std::string_view text;
      std::string id = d->Device->ID;
      if (res.texts && res.texts->Find(api::Device::kDescription, d->Device.get(), &text)) {
        auto read = decoded<api::Device>(text);
        if (read) id = read->ID;
      }
      auto it = of.find(id);
      if (it == of.end()) {
        d->Statuses.reset();
      } else {
        d->Statuses = it->second;
      }
    }
  };
  s.copyReads["devices.ListTree"] = std::move(tree);
}

std::pair<std::map<std::string, std::shared_ptr<api::Device>>, bool> Devices::AccountDevices() {
  port::Login login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    return {{}, false};
  }
  if (!sync_.sourceLive(login.Server, login.Token, "devices")) return {{}, false};
  std::map<std::string, std::shared_ptr<api::Device>> out;
  try {
    st_.Read([&](store::Tx& tx) {
      out.clear();
      dal::Devices(tx, login.Server, [&](const dal::TreeRow& r) {
        if (auto d = decoded<api::Device>(r.body)) {
          out.insert_or_assign(std::string(r.key), std::make_shared<api::Device>(std::move(*d)));
        }
      });
    });
  } catch (const std::exception&) {
    return {{}, false};
  }
  return {std::move(out), true};
}

DeviceMarksNow Devices::DeviceMarks() {
  port::Login login;
  try {
    login = signedIn();
  } catch (const std::exception&) {
    return {};
  }
  const LoginFollow::SecretaryMarks m = login_.secretaryMarks();
  return {m.presence, m.devices, sync_.sourceLive(login.Server, login.Token, "devices")};
}

api::TreeChanges Devices::treeChanges(int64_t since, int64_t upto) {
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
      if (std::optional<std::string> body = dal::SessionBody(tx, login->Server, key)) {
        session = decoded<api::Session>(*body);
      }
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
