/*
 * Keeps operations that cannot be undone from running on an agent's word alone. toolOps ties each
 * tool to the route operations it may use, and heldTools picks the tools with an operation whose
 * Danger is set. A connection from holding has a client that passes its requests through Hold,
 * which finds the operation by method and target, lets an ordinary one go, and for a dangerous one
 * files an approval request and throws heldForApproval, whose said gives the agent its answer.
 * refuseApproval covers the other end, so that a session cannot answer such a request itself.
 * Names and targets are resolved against the same two service lists.
 */
#include "app/ui/mcp/danger.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "server/api/model/common.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::mcp {
namespace {

using OpTable = std::map<std::string, std::vector<std::string>, std::less<>>;

// The operation's name as the table writes it: its service, one blank, its name.
std::string NameOf(const routes::Op& op) {
  // Must give exactly the form used in toolOps, such as "project DeleteSubject". With another
  // separator each lookup in heldTools would miss, and since misses are passed over there, it
  // would return an empty set without any error.
  return std::string(op.Service) + " " + std::string(op.Name);
}

// Every operation of the route table by name, the host's services first.
const std::map<std::string, const routes::Op*, std::less<>>& OpsByName() {
  // Built on the first call, which C++ makes safe when several threads arrive at once, and never
  // destroyed, so the reference handed out stays good until the process ends.
  static const auto* const ops = [] {
    auto* m = new std::map<std::string, const routes::Op*, std::less<>>;
    for (auto list : {routes::HostServices, routes::ServerServices}) {
      for (const routes::Service& s : list) {
        // The map keeps the address of each Op and not a copy, so the route lists must outlive it.
        // emplace does not replace an existing key: if a host service and a server service had an
        // operation of the same name, the host's would stay, because its list is walked first.
        for (const routes::Op& op : s.Ops) m->emplace(NameOf(op), &op);
      }
    }
    return m;
  }();
  return *ops;
}

// The hook of a held tool's client: a request to an operation that cannot be undone becomes an
// approval request of the calling session, and the call's failure says so.
class Hold {
 public:
  // Takes the connection as it was before the hook was put on. Its client files the approval
  // request and its session is the one the request is filed under.
  Hold(conn plain, std::string tool) : plain_(std::move(plain)), tool_(std::move(tool)) {}

  // Returning lets the request go on; throwing stops it. The checks run from the most lenient to
  // the filing itself: no danger, never for agents, no session, and only then is the person asked.
  void operator()(const base::Context& ctx, std::string_view method, std::string_view target,
                  const std::optional<std::string_view>& body) const {
    const routes::Op* op = operationAt(method, target);
    // The ordinary way out, for an operation with an empty Danger and for a target that matches
    // nothing in the route table. The null check must come first, as the next test reads the
    // operation.
    if (op == nullptr || op->Danger.empty()) return;
    // Stands before the session check and the filing, so an operation of this kind never turns
    // into a card the person could approve. It is only reached when Danger is set, so AgentsNever
    // on an operation with an empty Danger has no effect here.
    if (op->AgentsNever) {
      throw base::Error(
          fmt::format("{} {} is never done by an agent: only the person does it, on their own page",
                      std::string_view(op->Service), std::string_view(op->Name)));
    }
    // The request is filed under the session's id, and the answer comes back as a message of that
    // session, so without one there is nowhere to file it. Throwing here also keeps the operation
    // from being sent.
    if (plain_.session.empty()) {
      throw base::Error(fmt::format(
          "{} {} cannot be undone, so it waits for the person's approval, which is asked from "
          "a session; this call has none",
          std::string_view(op->Service), std::string_view(op->Name)));
    }
    api::RequestApprovalRequest req;
    req.WriteMeta = std::make_shared<api::WriteMeta>();
    // A new id for the filing alone. The command id of the held operation is a different one and
    // stays inside the path or body copied below: in the tests the delete carries "c-9", and that
    // is found in what was filed.
    req.WriteMeta->CommandID = commandID("approval");
    req.ID = plain_.session;
    req.Tool = tool_;
    // Method, path and body are kept as they would have gone out, for example DELETE with the
    // Subject's path, so the approval is about that exact request. They are copied into strings
    // because the hook only receives views.
    req.Method = std::string(method);
    req.Path = std::string(target);
    // A request without a body leaves the field unset, which keeps it apart from one whose body is
    // an empty string.
    if (body) req.Body = std::string(*body);
    // Goes through the client without the hook; the held client would bring this call back into
    // operator(). If the filing throws, that error leaves the hook in place of heldForApproval,
    // and the operation is still not sent.
    api::RequestApprovalResult filed = plain_.Client->RequestApproval(ctx, req);
    // Thrown although the filing succeeded, because a normal return would send the operation at
    // once. The type tells this apart from the plain base::Error refusals above.
    throw heldForApproval(filed.Request);
  }

 private:
  conn plain_;
  std::string tool_;
};

}  // namespace

// Maps a tool's name to every operation it may use, which can be more than a single call makes:
// link_subject_chat and unlink_subject_chat share one function in core.cc, and both list both
// operations. An entry has to follow its tool's code, since heldTools judges by this table alone.
// A misspelled operation is not reported there, only skipped. The order of entries has no effect,
// as the map sorts them.
const OpTable& toolOps() {
  static const OpTable* const table = new OpTable{
      {"add_subject_members", {"project AddSubjectParticipants"}},
      {"agents", {"agent ListHostedAgents"}},
      {"archive",
       {"session GetSession", "sessions GetSessionCopy", "devices ListDevices",
        "identity ListPeople", "link GetAccountStatus", "memory ListOrgSettings",
        "session ArchiveSession", "sessions GetSessionMeta", "sessions SendSessionOp"}},
      {"archive_automation",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation ArchiveAutomation", "automation GetAutomation",
        "flow GetFlow"}},
      {"archive_flow",
       {"flow ArchiveFlow", "flow GetFlow", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"automation_runs",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation GetAutomation", "automation ListAutomationRuns",
        "flow GetFlow"}},
      {"automations",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation GetAutomation", "automation ListAutomations",
        "flow GetFlow"}},
      {"cancel_flow_run",
       {"flow CancelFlowRun", "flow GetFlowRun", "memory ListOrgSettings", "project GetProject",
        "project GetSubject", "session GetSession", "sessions GetSessionMeta"}},
      {"chat",
       {"session GetSession", "sessions GetSessionCopy", "chat GetChat", "chat ListChatTopics",
        "chat ListChats", "identity ListPeople", "project GetSubject"}},
      {"chat_mark", {"chat MarkReplyRequest", "identity ListPeople"}},
      {"chat_members",
       {"session GetSession", "sessions GetSessionCopy", "chat ListChats", "devices ListPresence",
        "identity GetOrg", "identity ListMyOrgs", "identity ListOrgMembers", "identity ListPeople",
        "project GetSubject", "secretary GetSecretary"}},
      {"chat_reply", {"chat StartChat", "identity ListPeople", "secretary Reply"}},
      {"chat_send",
       {"session GetSession", "sessions GetSessionCopy", "chat GetChat", "intercom PostToChat"}},
      {"chat_submit", {"chat SubmitChatCard", "identity ListPeople"}},
      {"chat_topic",
       {"session GetSession", "sessions GetSessionCopy", "chat GetChatTopic", "chat ListChats",
        "identity ListPeople", "project GetSubject"}},
      {"chat_topic_join", {"chat JoinChatTopic", "identity ListPeople"}},
      {"chat_topic_leave", {"chat LeaveChatTopic", "identity ListPeople"}},
      {"chat_topic_retitle", {"chat RetitleChatTopic", "identity ListPeople"}},
      {"chat_update_card",
       {"session GetSession", "sessions GetSessionCopy", "chat GetChat", "chat UpdateChatCard",
        "identity ListPeople", "intercom UpdatePostedCard"}},
      {"chats",
       {"session GetSession", "sessions GetSessionCopy", "chat ListChats", "identity ListPeople",
        "project GetSubject"}},
      {"check_flow",
       {"flow CheckFlow", "flow GetFlow", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"context",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "identity GetOrg", "identity ListPeople"}},
      {"create_automation",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation CreateAutomation", "automation GetAutomation",
        "flow GetFlow", "flow ListFlows"}},
      {"create_memory",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory CreateMemory"}},
      {"create_skill",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "project CreateSkill", "project GetSkill"}},
      {"create_subject", {"project CreateSubject"}},
      {"decide_memory_review",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory DecideMemoryReview",
        "memory ListMemoryReviews"}},
      {"delete_project", {"project DeleteProject"}},
      {"delete_skill",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "project DeleteSkill", "project GetSkill"}},
      {"delete_subject", {"project DeleteSubject"}},
      {"draft_flow",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "flow CreateFlow", "flow GetFlow"}},
      {"draft_handover", {"identity ListPeople", "secretary DraftHandover"}},
      {"draft_reply", {"identity ListPeople", "secretary DraftReply"}},
      {"edit_automation",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation GetAutomation", "automation UpdateAutomation",
        "flow GetFlow", "flow ListFlows"}},
      {"edit_flow",
       {"flow GetFlow", "flow UpdateFlow", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"edit_memory",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory CorrectMemory"}},
      {"edit_skill",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "project GetSkill", "project UpdateSkill"}},
      {"edit_subject", {"project UpdateSubject"}},
      {"flow_run",
       {"flow GetFlow", "flow GetFlowRun", "memory ListOrgSettings", "project GetProject",
        "project GetSubject", "session GetSession", "sessions GetSessionMeta"}},
      {"flow_runs",
       {"flow GetFlow", "flow ListFlowRuns", "flow ListSubjectFlowRuns", "identity GetOrg",
        "memory ListOrgSettings", "project GetProject", "project GetSubject", "session GetSession",
        "sessions GetSessionMeta"}},
      {"flows",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "flow ListFlows"}},
      {"follow", {"identity ListPeople", "secretary Follow"}},
      {"forget_device_memory", {"intake ForgetDeviceMemory"}},
      {"forget_memory",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory ForgetMemory",
        "memory RestoreMemory"}},
      {"hand_back", {"identity ListPeople", "secretary TakeBack"}},
      {"hand_back_message",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople",
        "secretary HandBackMessage"}},
      {"harnesses", {"identity ListPeople", "session ListHarnesses"}},
      {"inbox",
       {"session GetSession", "sessions GetSessionCopy", "chat ListInbox", "identity ListPeople",
        "memory ListOrgSettings"}},
      {"judge_candidate", {"identity ListPeople", "secretary JudgeCandidate"}},
      {"link_subject_chat", {"project LinkSubjectGroup", "project UnlinkSubjectGroup"}},
      {"list_memories",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory ListMemories"}},
      {"list_sessions",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "identity ListPeople", "memory ListOrgSettings",
        "session ListMessages", "session ListSessions", "sessions ListSessionMeta"}},
      {"mark", {"chat MarkInbox"}},
      {"memory_injections",
       {"session GetSession", "sessions GetSessionCopy", "memory ListMemoryInjections"}},
      {"memory_reviews",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory ListMemoryReviews"}},
      {"message_session",
       {"session GetSession", "sessions GetSessionCopy", "intercom MessageSession"}},
      {"note_device_memory", {"intake NoteDeviceMemory"}},
      {"note_memory", {"session GetSession", "sessions GetSessionCopy", "memory ProposeMemory"}},
      {"pause_automation",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation GetAutomation", "automation PauseAutomation",
        "flow GetFlow"}},
      {"pause_flow_run",
       {"flow GetFlowRun", "flow PauseFlowRun", "memory ListOrgSettings", "project GetProject",
        "project GetSubject", "session GetSession", "sessions GetSessionMeta"}},
      {"projects", {"identity ListPeople", "project ListProjects"}},
      {"promote_memory",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory PromoteMemory"}},
      {"publish_flow",
       {"flow GetFlow", "flow PublishFlow", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"read",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory ListOrgSettings", "session ListMessages",
        "sessions ListSessionCopyMessages"}},
      {"read_automation",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "automation GetAutomation", "flow GetFlow"}},
      {"read_flow",
       {"flow ExportFlow", "flow GetFlow", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"read_memory",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople", "memory GetMemory",
        "memory ListMemoryVersions"}},
      {"read_session",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory ListOrgSettings", "session ListMessages",
        "sessions ListSessionCopyMessages"}},
      {"read_skill",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "project GetSkill"}},
      {"recall_device_memory", {"intake RecallDeviceMemories"}},
      {"recall_memory", {"session GetSession", "sessions GetSessionCopy", "memory RecallMemories"}},
      {"remove_subject_member", {"project RemoveSubjectParticipant"}},
      {"report", {"session GetSession", "sessions GetSessionCopy", "flow SubmitFlowOutput"}},
      {"requests",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople",
        "memory ListOrgSettings", "session ListRequests"}},
      {"respond",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople",
        "memory ListOrgSettings", "session ListRequests", "session RespondRequest"}},
      {"restore_memory",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "memory GetMemory", "memory ForgetMemory",
        "memory RestoreMemory"}},
      {"retry_flow_run",
       {"flow GetFlowRun", "flow RetryFlowRun", "memory ListOrgSettings", "project GetProject",
        "project GetSubject", "session GetSession", "sessions GetSessionMeta"}},
      {"run_flow",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "flow GetFlow", "flow StartFlowRun"}},
      {"schedule_flow",
       {"flow GetFlow", "flow SetFlowSchedule", "project GetProject", "project GetSubject",
        "session GetSession", "sessions GetSessionMeta"}},
      {"send",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople",
        "intercom MessageSession", "secretary Follow"}},
      {"sessions",
       {"devices ListTree", "link GetAccountStatus", "memory ListOrgSettings", "project GetProject",
        "project GetSubject", "project ListSubjects", "session GetSession",
        "session ListSessions"}},
      {"set_work_status",
       {"session GetSession", "sessions GetSessionCopy", "sessions GetSessionMeta",
        "sessions UpdateSessionMeta"}},
      {"shutdown",
       {"session GetSession", "sessions GetSessionCopy", "devices ListDevices",
        "identity ListPeople", "link GetAccountStatus", "memory ListOrgSettings",
        "session ShutdownSession", "sessions GetSessionMeta", "sessions SendSessionOp"}},
      {"skills",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "project ListSkills"}},
      {"start_chat",
       {"session GetSession", "sessions GetSessionCopy", "chat StartChat", "session ListMessages"}},
      {"start_session", {"identity ListPeople", "secretary Dispatch"}},
      {"subject_sessions",
       {"session GetSession", "sessions GetSessionCopy", "identity ListPeople",
        "sessions ListSubjectSessions"}},
      {"subjects", {"link GetAccountStatus", "project ListSubjects"}},
      {"take_on", {"identity ListPeople", "secretary HandToSecretary"}},
      {"unarchive",
       {"session GetSession", "sessions GetSessionCopy", "devices ListDevices",
        "identity ListPeople", "link GetAccountStatus", "memory ListOrgSettings",
        "session UnarchiveSession", "sessions GetSessionMeta", "sessions SendSessionOp"}},
      {"unlink_subject_chat", {"project LinkSubjectGroup", "project UnlinkSubjectGroup"}},
      {"wait",
       {"project GetProject", "project GetSubject", "session GetSession", "sessions GetSessionCopy",
        "sessions GetSessionMeta", "records WaitAccount", "session ListMessages",
        "session WaitSessions", "sessions ListSessionCopyMessages"}},
      {"waiting", {"identity ListPeople", "memory ListOrgSettings", "session ListWaiting"}},
  };
  return *table;
}

// A tool counts as held as soon as one of its operations has a Danger, however many others it
// lists: delete_skill has seven, forget_device_memory a single one, and the tests expect both. The
// result is a set, so it is sorted and holds a name once even if several operations qualify. It
// only names the tools; wrapping their connection is the work of holding.
std::set<std::string, std::less<>> heldTools(const std::vector<Tool>& tools) {
  std::set<std::string, std::less<>> held;
  const auto& ops = OpsByName();
  for (const Tool& t : tools) {
    auto entry = toolOps().find(t.Name);
    // A tool missing from toolOps gives no operations to judge by, so it is left out of the result
    // and no error is raised.
    if (entry == toolOps().end()) continue;
    for (const std::string& name : entry->second) {
      auto op = ops.find(name);
      // The end check guards the dereference for a name that the route table does not have. The
      // loop does not stop at the first hit; a second insert of the same name changes nothing.
      if (op != ops.end() && !op->second->Danger.empty()) held.insert(t.Name);
    }
  }
  return held;
}

// Finds the operation a request is addressed to, or null when there is none, so callers must check
// before reading it. DELETE with /project/v1/subjects/sj_1, for example, leads to the operation
// behind delete_subject. The matcher is built on the first call and kept for the life of the
// process.
const routes::Op* operationAt(std::string_view method, std::string_view target) {
  static const routes::Matcher* const matcher =
      new routes::Matcher(routes::NewMatcher({routes::HostServices, routes::ServerServices}));
  // Only a target that starts with a slash is matched. An empty one, or a full address with its
  // scheme, gives null without asking the matcher.
  if (!target.starts_with("/")) return nullptr;
  return matcher->Match(method, target);
}

// Returns a copy of the connection that differs only in its client; c itself is untouched and can
// go on serving tools that are not held. The tool's name goes along because the approval request
// states which tool asked.
conn holding(const conn& c, const std::string& tool) {
  conn held = c;
  // Hold is given c and not held, so it keeps the client from before the hook. With the new client
  // inside, filing an approval would run the hook again.
  held.Client = std::make_shared<client::Client>(c.Client->Holding(Hold(c, tool)));
  return held;
}

// A base is initialized before the members, so the id is read for the message before request is
// moved into request_. A null request is accepted and gives a message that ends after the colon.
heldForApproval::heldForApproval(std::shared_ptr<const api::HeldRequest> request)
    : base::Error("held for approval: " + (request ? request->ID : std::string())),
      request_(std::move(request)) {}

// Builds what the agent reads in place of the operation's result. The text tells it to carry on
// and not to ask again, because each further call would file another approval request with a new
// command id.
Json heldForApproval::said() const {
  const std::string id = request_ ? request_->ID : std::string();
  Json out = {
      {"held_for_approval", id},
      {"state", "waiting for your person"},
      {"says",
       "This deletes or removes something that cannot be undone, so it does not run now: it "
       "waits for your person's approval in their inbox, as request " +
           id +
           ". Once they answer you are told what came of it, in a message of this session. Go on "
           "with what does not depend on it; do not ask again meanwhile."},
  };
  // The details are added only if the filed request carries them; without them the answer keeps
  // its three basic keys, and the agent still learns the id and what to do.
  if (request_ && request_->Detail) {
    const api::RequestDetail& d = *request_->Detail;
    // Once there is a Detail, these two keys are present even when their values are unset, as
    // empty strings, whereas target is left out when it is unset or empty.
    out["operation"] = d.Operation.value_or("");
    out["cannot_be_undone"] = d.Danger.value_or("");
    // value_or makes unset and empty look alike, so the dereference after the test is reached only
    // when Target holds a non-empty string.
    if (!d.Target.value_or("").empty()) out["target"] = *d.Target;
  }
  return out;
}

// To be called before an answer to the request is sent. It throws if the request is an open
// approval of that session and otherwise returns without a word. Without this check, the session
// whose operation was held could approve it itself and the hold would mean nothing.
void refuseApproval(const base::Context& ctx, const conn& c, const std::string& session,
                    const std::string& request) {
  api::ListRequestsRequest req;
  req.ID = session;
  // Only open requests are listed, so an approval that has already been answered, or an id the
  // session does not have, is not refused here.
  req.State = api::HeldRequestState::OPEN;
  api::ListRequestsResult open = c.Client->ListRequests(ctx, req);
  for (const auto& r : open.GetItems()) {
    // The null check comes first because the items are pointers. Both id and kind must match, so
    // open requests of other kinds are let through, and an approval in the same list does not
    // block the answer to a different request.
    if (r && r->ID == request && r->Kind == "approval") {
      throw base::Error(fmt::format(
          "request {} asks your person's approval to do something that cannot be undone: only "
          "they answer it, on its card in their inbox",
          request));
    }
  }
}

}  // namespace quav::mcp
