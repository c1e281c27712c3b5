// The calls that map onto no one operation of the route table: the account settings kept by
// four services, the upload of this device's data, its sessions' status and the records it
// uploaded. Each is a JSON exchange of its own path.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/caller/server/client.h"
#include "app/caller/server/internal.h"
#include "app/internal/httpclient/url.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/time.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"

namespace quav::server {
namespace {

using internal::kAnswerLimit;

// R appears only in the return type, so each caller has to name it; the call says which answer it
// expects.
template <class R>
R Read(std::string_view body) {
  return api::FromJSON<R>(body);
}

// A write's answer must carry the receipt of that very command, and the setting written.
void CheckWrite(const api::AccountSettingResult& got, std::string_view command_id,
                std::string_view name) {
  // Borrowed from the answer, which keeps ownership; null when the answer has no receipt.
  const api::Receipt* r = got.Receipt.get();
  // The null tests come before the fields they protect. REPLAYED counts as much as APPLIED, so a
  // retry under the same command id succeeds. For a write sent as "c1", a receipt for "c2" is
  // refused even if its outcome is APPLIED.
  const bool receipted =
      r != nullptr && r->CommandID == command_id &&
      (r->Outcome == api::WriteOutcome::APPLIED || r->Outcome == api::WriteOutcome::REPLAYED) &&
      got.Setting != nullptr && got.Setting->Name == name;
  if (!receipted) {
    // The request did get an answer, so the write may have taken effect. Hence the advice to keep
    // the command id: a repeat can then come back as REPLAYED.
    throw port::ServerError("UNAVAILABLE", "",
                            "account setting write returned no valid command receipt; retry with "
                            "the same command id after upgrading the server");
  }
  // Reached only with a receipt that is not null. The parsed time is dropped, as only its form
  // matters here; the caller still gets the text in the result.
  if (!base::ParseRFC3339(r->RecordedAt)) {
    throw port::ServerError("UNAVAILABLE", "",
                            "account setting write returned no valid recorded time; retry with "
                            "the same command id after upgrading the server");
  }
}

// Puts a ready JSON text into the output without quoting it. Emptiness is the only thing tested
// here, so the caller must hand in one complete value.
void WriteRaw(base::json::Writer& w, std::string_view json) {
  // A record that is no value would spoil the whole batch.
  if (json.empty()) {
    // Keeps the place filled: an empty message gives {"session":"s1","message":null}, where
    // writing nothing would leave a key without a value.
    w.Null();
  } else {
    w.Raw(json);
  }
}

// Only the device is escaped. The rest is appended as it stands, so it must begin with "/" and
// have its own variable parts escaped already: "dev_1" and "/data" give
// /sessions/v1/devices/dev_1/data.
std::string DevicePath(std::string_view device, std::string_view rest) {
  return fmt::format("/sessions/v1/devices/{}{}", internal::EscapeSegment(device), rest);
}

}  // namespace

// Asks the services one after another and joins their lists in that order. All or nothing: a
// failure from one of them, NotServed included, leaves the method and drops what was gathered,
// unlike in SettingPath.
std::vector<std::shared_ptr<api::SettingField>> Client::ListAccountSettings(
    const base::Context& ctx, std::string_view server, std::string_view token) {
  std::vector<std::shared_ptr<api::SettingField>> out;
  for (const std::string& path : internal::Ops().SettingsPaths) {
    auto list = Read<api::ListAccountSettingsResult>(
        Exchange(ctx, "GET", server, path, token, std::nullopt, kAnswerLimit));
    // An answer without items counts as an empty list. value_or copies the vector here, so the
    // moves below empty that copy and not the decoded answer.
    for (auto& item : list.Items.value_or(std::vector<std::shared_ptr<api::SettingField>>{})) {
      // Null entries are dropped, so callers may dereference each element.
      if (item) out.push_back(std::move(item));
    }
  }
  return out;
}

// Finds the service that keeps a setting by reading the lists in order and stopping at the first
// that has the name. A write therefore costs at least one GET first, and one per service when the
// name is in the last list.
std::string Client::SettingPath(const base::Context& ctx, std::string_view server,
                                std::string_view token, std::string_view name) {
  std::exception_ptr not_served;
  bool listed = false;
  for (const std::string& path : internal::Ops().SettingsPaths) {
    std::string body;
    // Only the exchange is inside the try, and only NotServed is caught; other failures end the
    // search, since a service that failed might be the one that keeps the name.
    try {
      body = Exchange(ctx, "GET", server, path, token, std::nullopt, kAnswerLimit);
    } catch (const port::NotServed&) {
      // This service keeps no settings list here; another may.
      not_served = std::current_exception();
      continue;
    }
    auto list = Read<api::ListAccountSettingsResult>(body);
    // Set before the items are looked at: a service that answers {} does serve a list, just an
    // empty one.
    listed = true;
    if (!list.Items) continue;
    for (const auto& item : *list.Items) {
      if (item && item->Name == name) return path + "/" + internal::EscapeSegment(name);
    }
  }
  // NotServed is reported only if no service gave a list. With answers 404, 404, 404, 404 the last
  // one is rethrown; with 404 and one list that lacks the name, the result is NOT_FOUND.
  if (!listed && not_served) std::rethrow_exception(not_served);
  throw port::ServerError("NOT_FOUND", "name", fmt::format("no account setting {}", name));
}

std::shared_ptr<api::AccountSettingResult> Client::SetAccountSetting(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::SetAccountSettingRequest& req) {
  // Throws before the PUT is sent if no service lists the name.
  const std::string path = SettingPath(ctx, server, token, req.Name);
  auto got = std::make_shared<api::AccountSettingResult>(Read<api::AccountSettingResult>(
      Exchange(ctx, "PUT", server, path, token, api::ToJSON(req), kAnswerLimit)));
  // Without write_meta the expected command id is empty, so a receipt that names a command is then
  // refused.
  CheckWrite(*got, req.WriteMeta ? req.WriteMeta->CommandID : "", req.Name);
  return got;
}

std::shared_ptr<api::AccountSettingResult> Client::ResetAccountSetting(
    const base::Context& ctx, std::string_view server, std::string_view token,
    const api::ResetAccountSettingRequest& req) {
  const std::string path = SettingPath(ctx, server, token, req.Name);
  // The DELETE is sent without a body, so the command id and the revision travel in the query: "c
  // 9" becomes command_id=c+9.
  httpclient::Query query{{"command_id", req.CommandID}};
  if (req.Revision) query.emplace_back("revision", *req.Revision);
  auto got = std::make_shared<api::AccountSettingResult>(Read<api::AccountSettingResult>(
      Exchange(ctx, "DELETE", server, path + "?" + httpclient::EncodeQuery(query), token,
               std::nullopt, kAnswerLimit)));
  // The same check as for a set, so a reset's answer must also carry the setting, not just the
  // receipt.
  CheckWrite(*got, req.CommandID, req.Name);
  return got;
}

// Builds the body by hand so that records already in JSON go in unparsed. Sessions, messages and
// removed are written even when empty; turns, requests and events appear only when they hold
// something.
port::Uploaded Client::UploadDeviceData(const base::Context& ctx, std::string_view server,
                                        std::string_view token, std::string_view device_id,
                                        const port::DeviceBatch& batch) {
  std::string body;
  // The writer appends to body through a reference, so body is complete only after the last
  // EndObject and must not be sent earlier.
  base::json::Writer w(body);
  w.BeginObject();
  w.Key("sessions");
  w.BeginArray();
  for (const std::string& s : batch.Sessions) WriteRaw(w, s);
  w.EndArray();
  w.Key("messages");
  w.BeginArray();
  for (const port::DeviceMessage& m : batch.Messages) {
    w.BeginObject();
    w.Key("session");
    w.String(m.Session);
    w.Key("message");
    WriteRaw(w, m.Message);
    w.EndObject();
  }
  w.EndArray();
  w.Key("removed");
  w.BeginArray();
  for (const port::RemovedRecord& r : batch.Removed) {
    w.BeginObject();
    w.Key("kind");
    w.String(r.Kind);
    w.Key("id");
    w.String(r.ID);
    w.EndObject();
  }
  w.EndArray();
  if (!batch.Turns.empty()) {
    w.Key("turns");
    w.BeginArray();
    for (const port::DeviceTurn& t : batch.Turns) {
      w.BeginObject();
      w.Key("session");
      w.String(t.Session);
      w.Key("turn");
      WriteRaw(w, t.Turn);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!batch.Requests.empty()) {
    w.Key("requests");
    w.BeginArray();
    for (const port::DeviceRequest& r : batch.Requests) {
      w.BeginObject();
      w.Key("session");
      w.String(r.Session);
      w.Key("request");
      WriteRaw(w, r.Request);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!batch.Events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (const std::string& e : batch.Events) WriteRaw(w, e);
    w.EndArray();
  }
  w.EndObject();

  auto got = Read<api::UploadDeviceDataResult>(
      Exchange(ctx, "POST", server, DevicePath(device_id, "/data"), token, body, kAnswerLimit));
  port::Uploaded out{.Stored = got.Stored, .Removed = got.Removed, .Acks = {}};
  if (got.Acks) {
    for (const auto& a : *got.Acks) {
      // A null acknowledgement is skipped, so Acks can be shorter than the answer's list.
      if (!a) continue;
      out.Acks.push_back(port::SessionAck{.Session = a->Session,
                                          .Messages = a->Messages,
                                          .Turns = a->Turns,
                                          .Requests = a->Requests});
    }
  }
  return out;
}

base::Duration Client::ReportStatus(
    const base::Context& ctx, std::string_view server, std::string_view token,
    std::string_view device_id,
    const std::vector<std::shared_ptr<api::SessionStatusNow>>& statuses) {
  api::ReportStatusRequest req;
  // The device id goes out twice: in the body here and in the path below.
  req.ID = std::string(device_id);
  req.Sessions = statuses;
  auto got =
      Read<api::ReportStatusResult>(Exchange(ctx, "POST", server, DevicePath(device_id, "/status"),
                                             token, api::ToJSON(req), kAnswerLimit));
  // How long the server keeps the report: keep_ms 1500 gives 1.5 seconds, and an answer without it
  // gives zero.
  return got.KeepMs ? *got.KeepMs * base::kMillisecond : base::Duration{0};
}

// Walks the answer with a reader instead of decoding it into a model, so that each record comes
// back as the text the server sent; a number written 1.50 stays 1.50.
port::DeviceRecordList Client::DeviceRecords(const base::Context& ctx, std::string_view server,
                                             std::string_view token, std::string_view device_id,
                                             std::string_view kind, std::string_view key) {
  std::string path;
  // The key's meaning depends on the kind: for sessions it is an optional project filter, for
  // messages the session they belong to.
  if (kind == "session") {
    path = DevicePath(device_id, "/sessions");
    if (!key.empty()) path += "?" + httpclient::EncodeQuery({{"project", std::string(key)}});
  } else if (kind == "message") {
    path = DevicePath(device_id, "/sessions/" + internal::EscapeSegment(key) + "/messages");
  } else {
    // Thrown before the exchange, so an unknown kind sends no request.
    throw base::Error(fmt::format("server: no device records of kind {}", base::Quote(kind)));
  }
  const std::string body = Exchange(ctx, "GET", server, path, token, std::nullopt, kAnswerLimit);

  port::DeviceRecordList out;
  base::json::Reader r(body);
  if (r.Next() != base::json::Token::kBeginObject) {
    throw base::Error("server: the device records answer is not an object");
  }
  // Each pass takes a member name and then exactly one value. A branch that left its value unread
  // would have it taken for the next name.
  while (r.Next() == base::json::Token::kString) {
    const std::string member = r.Str();
    // Peek leaves the token in place, so an items member that is not an array falls through to
    // SkipValue whole.
    if (member == "items" && r.Peek() == base::json::Token::kBeginArray) {
      r.Next();
      while (true) {
        // Taken before the reader moves on, so the slice can begin with the separators before the
        // value. In [ {"id":"s1"} ,[2]] the second slice is " ,[2]", trimmed below to "[2]".
        const size_t at = r.Offset();
        if (r.Peek() == base::json::Token::kEndArray) {
          r.Next();
          break;
        }
        r.SkipValue();
        std::string_view item = std::string_view(body).substr(at, r.Offset() - at);
        // No JSON value starts with one of these characters, so the trim stops at the value. If
        // nothing else is found the search gives npos, and min turns that into the whole length,
        // as remove_prefix must not go past the end.
        item.remove_prefix(std::min(item.size(), item.find_first_not_of(" \t\r\n,")));
        // Copies the bytes, because item only views body, which ends with this call.
        out.Records.emplace_back(item);
      }
    } else if (member == "uploaded_at" && r.Peek() == base::json::Token::kString) {
      r.Next();
      // A time that does not read is the zero time, not a failure.
      out.LastUploadAt = base::ParseRFC3339(r.Str()).value_or(base::Time{});
    } else {
      r.SkipValue();
    }
  }
  return out;
}

}  // namespace quav::server
