// The calls that combine several operations: the account long poll with the marks last seen,
// names of people in batches, organisation settings across the services that declare them, the
// memory opt-out verdicts, hosted agents paused and resumed, and sessions on other devices.
#include "app/pkg/client/composite.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/ops.h"
#include "app/pkg/client/typed.h"
#include "base/context.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"
#include "server/api/model/device_data.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/project.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/routes/routes.h"
#include "server/pkg/held/held.h"

namespace quav::client {

// Answers client calls by chaining typed requests and deciding which failures end a call, which
// pass it on to the next service or lookup, and which are dropped. Organisation settings are
// listed and written by walking one list of services, picked out here and built once per process.
// The memory verdicts feed one another: a session yields a project, the project an organisation,
// and that organisation's settings the verdict. OpElsewhere relies on SessionElsewhere to place
// the session before it sends anything. Calls that can hold a partial answer store the failure in
// the returned value, so their callers must check it.
std::vector<orgSettingOps> OrgSettingServicesOf(std::span<const routes::Service> list) {
  std::vector<orgSettingOps> out;
  for (const routes::Service& s : list) {
    orgSettingOps ops;
    for (const routes::Op& op : s.Ops) {
      if (op.Name == "ListOrgSettings") ops.list = op;
      if (op.Name == "SetOrgSetting") ops.set = op;
      if (op.Name == "ResetOrgSetting") ops.reset = op;
    }
    // A non-empty Name marks an operation as found. A service with only two of the three is left
    // out, so the loops below can use any member of an entry without checking it.
    if (!ops.list.Name.empty() && !ops.set.Name.empty() && !ops.reset.Name.empty()) {
      out.push_back(ops);
    }
  }
  return out;
}

namespace {

// Searched in this order by the organisation-setting calls; gathered on the first of them.
const std::vector<orgSettingOps>& orgSettingServices() {
  // The static is initialised once, even when several threads make the first call together, and is
  // not changed afterwards, so the returned reference stays valid and needs no lock.
  static const std::vector<orgSettingOps> services = OrgSettingServicesOf(routes::ServerServices);
  return services;
}

// The most ids one ListPeople takes.
constexpr size_t kPeopleBatch = 100;

// The host's answer that the account server's deployment does not run the service asked.
bool notServed(const std::exception& e) {
  // The code alone is not enough: an UNAVAILABLE without this reason key is an ordinary failure
  // and must reach the caller, not be skipped. An exception that is no client Error gives null
  // here and counts as served.
  const Error* err = base::As<Error>(e);
  return err != nullptr && err->Code() == api::Code::UNAVAILABLE && err->Reason() != nullptr &&
         err->Reason()->Key == "link.not_served";
}

bool IsCode(const std::exception& e, api::Code code) {
  const Error* err = base::As<Error>(e);
  return err != nullptr && err->Code() == code;
}

// A typed failure as if the host had answered it: its code, message, field and reason only.
Error refusal(const fail::Error& failure) {
  std::shared_ptr<api::Error> contract = failure.Contract();
  api::Error wire;
  wire.Code = contract->Code;
  wire.Message = contract->Message;
  // Field is assigned only when there is one, so a failure without a field keeps it unset instead
  // of carrying an empty string.
  if (!contract->GetField().empty()) wire.Field = contract->GetField();
  wire.Reason = contract->Reason;
  return Error(wire, 0, "");
}

// Sends the request to the first service that takes the setting. A service that is not served,
// or does not declare a setting of that name, passes the request on; the first of their answers
// is the failure when none takes it.
template <class Req>
api::AccountSettingResult orgSettingWrite(const Client& c, const base::Context& ctx,
                                          const Req& request, routes::Op orgSettingOps::*choice) {
  // Each pass returns, throws or records a failure and goes on. With A not served, B answering
  // NOT_FOUND on "name" and C accepting, the result is C's; had C also passed, A's failure would
  // be thrown. If two services declare the same name, only the earlier one is written.
  std::exception_ptr first;
  for (const orgSettingOps& service : orgSettingServices()) {
    try {
      // choice is a pointer to member that selects the set or the reset operation of the entry,
      // which lets both calls share this loop.
      return Read<api::AccountSettingResult>(c, ctx, request, service.*choice);
    } catch (const std::exception& e) {
      const Error* err = base::As<Error>(e);
      // NOT_FOUND about any other field is a real refusal of the request and ends the search, so
      // the field has to be compared as well as the code.
      bool undeclared =
          err != nullptr && err->Code() == api::Code::NOT_FOUND && err->Field() == "name";
      // The bare throw passes the original exception on unchanged, and no later service is tried
      // after such a failure.
      if (!notServed(e) && !undeclared) throw;
      if (!first) first = std::current_exception();
    }
  }
  // first is null here only when the list of services is empty, because every completed pass has
  // recorded a failure. That case gets its own NOT_FOUND, on the same field a service would name.
  if (first) std::rethrow_exception(first);
  api::Error none;
  none.Code = api::Code::NOT_FOUND;
  none.Field = "name";
  none.Message = "no module of the server declares organization settings";
  throw Error(none, 0, "");
}

api::HostedAgentResult pauseAgent(const Client& c, const base::Context& ctx,
                                  const std::string& name,
                                  std::shared_ptr<api::WriteMeta> write_meta,
                                  const routes::Op& op) {
  // Pausing and resuming send the same request type and differ only in the operation passed in.
  // WriteMeta has to be in place before the command id is checked.
  api::PauseAgentRequest request;
  request.WriteMeta = std::move(write_meta);
  request.Name = name;
  CommandIDOf(request);  // refused before anything is sent without a command id
  // The answer's receipt is optional here and not looked at.
  return Read<api::HostedAgentResult>(c, ctx, request, op);
}

// The project of a session record, empty for none.
const std::string& ProjectOf(const std::shared_ptr<api::Session>& session) {
  // The static gives the empty case something to refer to after the return. Otherwise the
  // reference points into the session, so callers copy the string while the session is still
  // alive.
  static const std::string kNone;
  return session ? session->ProjectID : kNone;
}

}  // namespace

api::WaitAccountResult Client::WaitAccount(const base::Context& ctx,
                                           const api::WaitAccountResult* previous,
                                           int32_t wait_ms) const {
  api::WaitAccountRequest request;
  request.WaitMs = wait_ms;
  // Without a previous answer, or with one that has no marks, Held stays unset. previous is read
  // only during this call and may be null, as on the first poll.
  if (previous != nullptr && !previous->GetMarks().empty()) {
    request.Held = held::Write(previous->GetMarks());
  }
  return Read<api::WaitAccountResult>(*this, ctx, request, ops::records_WaitAccount());
}

std::map<std::string, std::string> Client::Usernames(const base::Context& ctx,
                                                     const std::vector<std::string>& ids) const {
  std::map<std::string, std::string> names;
  // The set holds views into the caller's strings, which outlive it, so no id is copied just to
  // find duplicates. work keeps the order of first appearance, without empty ids.
  std::set<std::string_view> seen;
  std::vector<std::string> work;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    work.push_back(id);
  }
  // With 250 distinct ids the ranges are 0 to 100, 100 to 200 and 200 to 250; std::min keeps the
  // last one inside the vector. With no usable ids nothing is sent.
  for (size_t at = 0; at < work.size(); at += kPeopleBatch) {
    size_t end = std::min(work.size(), at + kPeopleBatch);
    api::ListPeopleRequest request;
    request.Ids.emplace(work.begin() + static_cast<std::ptrdiff_t>(at),
                        work.begin() + static_cast<std::ptrdiff_t>(end));
    api::ListPeopleResult answer;
    try {
      answer = Read<api::ListPeopleResult>(*this, ctx, request, ops::identity_ListPeople());
    } catch (const std::exception&) {
      // A batch that fails leaves its ids without a name; the others still count.
      continue;
    }
    for (const std::shared_ptr<api::Person>& person : answer.GetItems()) {
      // People who are removed or have no username get no entry, just like the ids of a failed
      // batch, so a caller must expect missing keys and cannot tell these cases apart.
      if (person == nullptr || person->GetRemoved() || person->Username.empty()) continue;
      names[person->ID] = person->Username;
    }
  }
  return names;
}

api::ListOrgSettingsResult Client::ListOrgSettings(const base::Context& ctx,
                                                   const std::string& org) const {
  api::ListOrgSettingsResult out;
  // Items is optional, and the insert below dereferences it. Filling it first also makes a result
  // without settings an empty list instead of an unset one.
  out.Items.emplace();
  bool answered = false;
  std::exception_ptr last;
  api::ListOrgSettingsRequest request;
  request.Org = org;
  for (const orgSettingOps& service : orgSettingServices()) {
    api::ListOrgSettingsResult answer;
    try {
      answer = Read<api::ListOrgSettingsResult>(*this, ctx, request, service.list);
    } catch (const std::exception& e) {
      // Any failure other than a service not being served ends the call and discards the settings
      // gathered so far, so a returned list does not silently lack a failing service's part.
      if (!notServed(e)) throw;
      last = std::current_exception();
      continue;
    }
    const auto& items = answer.GetItems();
    // Items are appended in service order and not merged, so a name declared by two services
    // appears twice.
    out.Items->insert(out.Items->end(), items.begin(), items.end());
    answered = true;
  }
  // One answering service is enough for success, even if its list is empty. The last failure is
  // thrown only when every service was not served. With no services at all last is null and the
  // empty list is returned, where a write would throw NOT_FOUND.
  if (answered || !last) return out;
  std::rethrow_exception(last);
}

api::AccountSettingResult Client::SetOrgSetting(const base::Context& ctx, const std::string& org,
                                                const std::string& name,
                                                const std::string& value) const {
  api::SetOrgSettingRequest request;
  request.Org = org;
  request.Name = name;
  request.Value = value;
  return orgSettingWrite(*this, ctx, request, &orgSettingOps::set);
}

api::AccountSettingResult Client::ResetOrgSetting(const base::Context& ctx, const std::string& org,
                                                  const std::string& name) const {
  api::ResetOrgSettingRequest request;
  request.Org = org;
  request.Name = name;
  return orgSettingWrite(*this, ctx, request, &orgSettingOps::reset);
}

bool Client::OrgKeptOutOfMemory(const base::Context& ctx, const std::string& org) const {
  api::ListOrgSettingsRequest request;
  request.Org = org;
  api::ListOrgSettingsResult answer;
  try {
    // This asks the memory service directly instead of walking the gathered services, since only
    // its setting matters here.
    answer = Read<api::ListOrgSettingsResult>(*this, ctx, request, ops::memory_ListOrgSettings());
  } catch (const std::exception& e) {
    // A deployment without the memory service counts as not opted out; any other failure is
    // thrown, so false is never a guess after an error.
    if (notServed(e)) return false;
    throw;
  }
  for (const std::shared_ptr<api::SettingField>& item : answer.GetItems()) {
    // The first item with this name decides, and only the exact text "true" opts out.
    if (item != nullptr && item->Name == "memory.off") return item->Value == "true";
  }
  return false;
}

KeptOut Client::ProjectKeptOutOfMemory(const base::Context& ctx,
                                       const std::string& project_id) const {
  KeptOut out;
  api::GetProjectRequest request;
  request.ID = project_id;
  api::GetProjectResult answer;
  try {
    answer = Read<api::GetProjectResult>(*this, ctx, request, ops::project_GetProject());
  } catch (...) {
    out.failure = std::current_exception();
    return out;
  }
  // org is stored before the settings are read, so it survives when that read fails. A project
  // without an organisation ends with kept_out false and no failure.
  if (answer.Project != nullptr) out.org = answer.Project->GetOrg();
  if (out.org.empty()) return out;
  try {
    // If the call throws, the assignment does not happen and kept_out keeps its default of false.
    out.kept_out = OrgKeptOutOfMemory(ctx, out.org);
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

KeptOut Client::SessionKeptOutOfMemory(const base::Context& ctx,
                                       const std::string& session_id) const {
  std::string project;
  // here separates a session that was read but has no project from one that could not be read.
  // Only the second asks for the copy.
  bool here = false;
  try {
    api::GetSessionRequest request;
    request.ID = session_id;
    auto answer = Read<api::GetSessionResult>(*this, ctx, request, ops::session_GetSession());
    if (answer.Summary != nullptr) project = ProjectOf(answer.Summary->Session);
    here = true;
  } catch (...) {
    // Whatever the failure, a session on another device is known by its copy.
  }
  if (!here) {
    api::GetSessionCopyRequest request;
    request.Session = session_id;
    try {
      // The answer is a temporary that lives until the end of this statement, so the project id
      // must be copied into the string here and not kept as a reference.
      project = ProjectOf(
          Read<api::GetSessionCopyResult>(*this, ctx, request, ops::sessions_GetSessionCopy())
              .Session);
    } catch (...) {
      // Only the failure of the copy lookup is reported; that of the first read has already been
      // dropped.
      KeptOut out;
      out.failure = std::current_exception();
      return out;
    }
  }
  if (project.empty()) return KeptOut{};
  return ProjectKeptOutOfMemory(ctx, project);
}

api::HostedAgentResult Client::PauseAgent(const base::Context& ctx, const std::string& name,
                                          std::shared_ptr<api::WriteMeta> write_meta) const {
  return pauseAgent(*this, ctx, name, std::move(write_meta), ops::agent_PauseAgent());
}

api::HostedAgentResult Client::ResumeAgent(const base::Context& ctx, const std::string& name,
                                           std::shared_ptr<api::WriteMeta> write_meta) const {
  return pauseAgent(*this, ctx, name, std::move(write_meta), ops::agent_ResumeAgent());
}

FoundElsewhere Client::SessionElsewhere(const base::Context& ctx,
                                        const std::string& session_id) const {
  FoundElsewhere out;
  std::string here;
  try {
    auto status = Read<api::GetAccountStatusResult>(*this, ctx, api::GetAccountStatusRequest{},
                                                    ops::link_GetAccountStatus());
    // Signed out, there is no other device to ask about.
    if (status.Status == nullptr || !status.Status->SignedIn) return out;
    here = status.Status->DeviceID;
  } catch (...) {
    // A failed status read is reported as nothing learned, with failure left null, so callers
    // cannot tell it from being signed out.
    return out;
  }

  std::string device;
  try {
    api::GetSessionCopyRequest request;
    request.Session = session_id;
    auto copy =
        Read<api::GetSessionCopyResult>(*this, ctx, request, ops::sessions_GetSessionCopy());
    // The title is stored as soon as it is known, so later returns still carry it, including those
    // with a failure.
    if (copy.Session != nullptr) out.where.Title = copy.Session->Title;
    device = copy.Device;
  } catch (const std::exception& e) {
    // NOT_FOUND only means there is no copy, and the metadata lookup below gets its turn. Other
    // failures stop here.
    if (!IsCode(e, api::Code::NOT_FOUND)) {
      out.failure = std::current_exception();
      return out;
    }
  }

  // This also runs when a copy was found but names no device.
  if (device.empty()) {
    try {
      api::GetSessionMetaRequest request;
      request.ID = session_id;
      auto meta =
          Read<api::GetSessionMetaResult>(*this, ctx, request, ops::sessions_GetSessionMeta());
      if (meta.Meta != nullptr) device = meta.Meta->Device;
    } catch (const std::exception& e) {
      // When neither lookup knows the session, the answer is simply not elsewhere, without a
      // failure.
      if (!IsCode(e, api::Code::NOT_FOUND)) out.failure = std::current_exception();
      return out;
    }
  }
  // Here, or nowhere that is known.
  if (device.empty() || device == here) return out;

  api::ListDevicesResult devices;
  try {
    devices = Read<api::ListDevicesResult>(*this, ctx, api::ListDevicesRequest{},
                                           ops::devices_ListDevices());
  } catch (...) {
    out.failure = std::current_exception();
    return out;
  }
  for (const std::shared_ptr<api::Device>& d : devices.GetItems()) {
    // Devices are matched by ID, but the answer carries the device's name, so where.Device cannot
    // be compared with an ID.
    if (d == nullptr || d->ID != device) continue;
    out.where.Device = d->Name;
    out.where.Online = d->Online;
    out.elsewhere = true;
    return out;
  }
  // The session names a device that the account's list does not have. That is returned as a
  // failure, with elsewhere false and any title kept.
  out.failure = std::make_exception_ptr(refusal(fail::SessionOnDeviceNotYours()));
  return out;
}

SentElsewhere Client::OpElsewhere(const base::Context& ctx, const std::string& session_id,
                                  api::SessionOpKind kind,
                                  std::shared_ptr<api::WriteMeta> write_meta) const {
  SentElsewhere out;
  // Other kinds are refused before any request is made.
  if (kind != api::SessionOpKind::ARCHIVE && kind != api::SessionOpKind::UNARCHIVE &&
      kind != api::SessionOpKind::SHUTDOWN) {
    out.failure = std::make_exception_ptr(base::Error(
        fmt::format("client: {} is not sent to another device this way", api::String(kind))));
    return out;
  }
  FoundElsewhere found = SessionElsewhere(ctx, session_id);
  // where is copied before the check, so a title learned along the way comes back even when
  // nothing is sent.
  out.where = found.where;
  if (found.failure || !found.elsewhere) {
    // failure may be null here: sent false with no failure means the session is not known to run
    // on another device.
    out.failure = found.failure;
    return out;
  }
  api::SendSessionOpRequest request;
  request.WriteMeta = std::move(write_meta);
  request.Kind = kind;
  request.SessionID = session_id;
  // Set before the write, because a write that throws may still have arrived. Callers can thus
  // tell a failed send from one that was never tried.
  out.sent = true;
  try {
    out.result = std::make_shared<api::SessionOpResult>(
        Write<api::SessionOpResult>(*this, ctx, request, ops::sessions_SendSessionOp()));
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

}  // namespace quav::client
