// The copy hooks: how the serving path and other modules tell the copy engine that a write
// passed or an answer came back, ask how far a feed's copy is, and the two request hooks of the
// route table.
#include <fmt/format.h>

#include "app/internal/contract/contract.h"
#include "app/internal/store/store.h"
#include "app/module/records/service/chats.h"
#include "app/module/records/service/hooks_part.h"
#include "app/module/records/service/ops.h"
#include "base/clock.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"

namespace quav::records::service {

namespace {

// For " d1 " b is 1 and the last kept index is 2, so the length is 2. Blank input returns early,
// so the second search always finds a character. The result is a view into s.
std::string_view trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

}  // namespace

base::TimeSource& CopyHooks::clock() { return opt_.Now ? *opt_.Now : base::RealTime(); }

// Names the routes whose answer is handled together with its request: a revoke needs the device id
// asked for, and the session copy callback is handed the request.
bool learnsFromRequest(std::string_view key) {
  return key == "devices.RevokeDevice" || key.starts_with("sessions.GetSessionCopy") ||
         key.starts_with("sessions.ListSessionCopy");
}

CopyHooks::CopyHooks(store::Store& st, const Options& opt, Copy& copy, Listings& listings,
                     Syncer& sync, LoginFollow& login, HeldAnswers& held, Marks& marks,
                     OpsWake& ops)
    : st_(st),
      opt_(opt),
      copy_(copy),
      listings_(listings),
      sync_(sync),
      login_(login),
      held_(held),
      marks_(marks),
      ops_(ops) {}

bool CopyHooks::CopyLive(std::string_view server, std::string_view token, std::string_view source) {
  return sync_.sourceLive(server, token, source);
}

int64_t CopyHooks::CopyCursor(std::string_view server, std::string_view source) {
  // A failed read looks the same to the caller as a feed with no cursor yet: both give 0.
  try {
    return copy_.cursor(server, source);
  } catch (const std::exception&) {
    return 0;
  }
}

// Held means that a sync time exists, however old; whether the feed is live now is CopyLive's
// question.
bool CopyHooks::CopyHeld(std::string_view server, std::string_view source) {
  return listings_.syncedAt(server, source).has_value();
}

void CopyHooks::CopyWake() {
  held_.orgs().drop();
  sync_.nudgeSync();
  ops_.moved();
}

// The service and the name are tested separately, so one write can trigger both sets of drops.
// Every write is counted, whatever its service.
void CopyHooks::Wrote(const routes::Op& op) {
  sync_.countWrite();
  if (op.Service == "chat") {
    held_.unread().drop();
    held_.orgs().drop();
  } else if (op.Service == "identity") {
    CopyWake();
  }
  if (op.Name == "SwitchVoiceOff" || op.Name == "SetAccountSetting" ||
      op.Name == "ResetAccountSetting") {
    // Dropped before the mark moves; a reader woken first could be given the old held answer
    // again.
    held_.account().drop();
    marks_.move(Whole("settings"));
  }
}

std::string CopyHooks::Answered(const routes::Op& op, const void* request, std::string body) {
  // The empty deleter makes this a borrowed pointer: the request stays the caller's and must
  // outlive the call.
  Rec req{op.request_type, std::shared_ptr<void>(const_cast<void*>(request), [](void*) {})};
  if (request == nullptr) req = Rec{};
  return answeredAt(req, std::move(body), asked(req), op);
}

std::string CopyHooks::answeredAt(const Rec& request, std::string body, int64_t asked,
                                  const routes::Op& op) {
  const std::string key = routeKey(op);
  // Runs outside the try below, so what the callback throws reaches the caller. The body has been
  // moved into it and could not be returned as a fallback.
  if (sessionCopyAnswered &&
      (key.starts_with("sessions.GetSessionCopy") || key.starts_with("sessions.ListSessionCopy"))) {
    return sessionCopyAnswered(key, request, std::move(body), asked);
  }
  // What the copy learns from the session ops and from the session copies comes with their
  // views: until then those answers pass as the server gave them.
  try {
    if (key == "sessions.SendSessionOp") {
      // Without a callback the answer is not even parsed. With one, the op is handed on and the
      // body still goes back unchanged.
      if (opAnswered) {
        const port::Login login = login_.signedIn();
        auto got = api::FromJSON<api::SessionOpResult>(body);
        opAnswered(login.Server, login.Token, got.Op);
      }
      return body;
    }
    if (key == "chat.GetChat" || key == "chat.ListChats") {
      const std::string person = login_.signedIn().AccountID;
      if (key == "chat.GetChat") {
        auto got = api::FromJSON<api::GetChatResult>(body);
        // Written again only when markSelf reports a change; otherwise the server's own bytes are
        // returned.
        if (markSelf(got.Chat.get(), person)) return api::ToJSON(got);
        return body;
      }
      auto got = api::FromJSON<api::ListChatsResult>(body);
      bool marked = false;
      // markSelf stands left of || so that it runs for every chat. The other way round, the first
      // marked chat would stop the rest from being marked.
      for (const auto& c : got.GetItems()) marked = markSelf(c.get(), person) || marked;
      return marked ? api::ToJSON(got) : body;
    }
    if (key == "chat.JoinChatTopic" || key == "chat.LeaveChatTopic" ||
        key == "chat.RetitleChatTopic") {
      const port::Login login = login_.signedIn();
      auto got = api::FromJSON<api::ChatTopicResult>(body);
      // The topic in the answer goes into the listings at once, stamped with this host's clock; an
      // answer without a topic changes nothing.
      if (got.Topic != nullptr) {
        topicThrough(listings_, login.Server, *got.Topic, base::UnixMilli(clock().Now()));
      }
      return body;
    }
    if (key == "chat.SendChatMessage") {
      auto got = api::FromJSON<api::ChatWriteResult>(body);
      // A message without recipients leaves the list empty. The answer is written again in either
      // case, because NotLive is added here and not by the server.
      std::vector<std::string> to;
      if (got.Message != nullptr && got.Message->To) to = *got.Message->To;
      got.NotLive = login_.notLive(to);
      return api::ToJSON(got);
    }
    if (key == "devices.RevokeDevice") {
      const auto* req = request.as<api::RevokeDeviceRequest>();
      // Only a revoke of this very device tells the link; revoking another one passes through
      // untouched.
      if (req != nullptr && opt_.Link != nullptr && req->ID == st_.DeviceID()) {
        opt_.Link->RevokedHere();
      }
      return body;
    }
  } catch (const std::exception&) {
    // What does not read, or does not write again, goes on as the server gave it.
  }
  // Reached by unlisted routes and after a caught failure. Nothing inside the try moves from body,
  // so it is still complete here.
  return body;
}

std::shared_ptr<void> CopyHooks::NotThisHost(const api::model::RecordDesc& type,
                                             const void* request) {
  // The type is recognised by the address of its one description object, which makes the cast
  // below valid. Other types and a null request are left alone.
  if (&type != &api::ControlDeviceRequest::kDescription || request == nullptr) return nullptr;
  const auto& req = *static_cast<const api::ControlDeviceRequest*>(request);
  // Trimmed first, so that " d1 " is still recognised as device d1.
  if (trimmed(req.ID) == st_.DeviceID()) throw fail::RecordsHostSignOutHereInstead();
  return nullptr;
}

std::shared_ptr<void> CopyHooks::OpID(const api::model::RecordDesc& type, const void* request) {
  if (&type != &api::SendSessionOpRequest::kDescription || request == nullptr) return nullptr;
  const auto& req = *static_cast<const api::SendSessionOpRequest*>(request);
  // An id chosen by the caller is kept; an absent and an empty one are both filled in.
  if (req.ID && !req.ID->empty()) return nullptr;
  const std::string cmd = hostcontract::CommandID(req.WriteMeta.get());
  const port::Login login = login_.signedIn();
  // The request is const and belongs to the caller, so the id is set on a copy, which is returned
  // in its place.
  auto out = std::make_shared<api::SendSessionOpRequest>(req);
  out->ID = opIDFor(login.AccountID, cmd);
  return out;
}

}  // namespace quav::records::service
