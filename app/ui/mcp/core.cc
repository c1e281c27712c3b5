// The core tools: the secretary changes the Projects and Subjects the person manages and starts
// the person's chat of two with a member. Each is one route operation; the two deletes cannot be
// undone, so the approval hold files them for the person instead of sending them.
#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/memory.h"
#include "app/ui/mcp/tool.h"
#include "server/api/model/chat.h"
#include "server/api/model/codec.h"
#include "server/api/model/project.h"

namespace quav::mcp {
namespace {

// Turns an api result into the tool's answer by writing it as its wire JSON and reading that back,
// so the keys an agent sees are the wire names, such as subject, receipt and command_id, not the
// C++ member names.
template <class R>
Json Record(const R& r) {
  return ReadTree(api::ToJSON(r), false);
}

// A text argument taken whenever it is a JSON string, trimmed, so that an empty one takes the
// value away; any other type leaves it out.
std::optional<std::string> Clearable(const Args& args, std::string_view name) {
  // The raw value is looked at first because args.str gives an empty string for an absent argument
  // as well as for a blank one. Here the two differ: without a description the field is left out
  // of the request, while a description of "" is sent as an empty string.
  const Json* j = args.get(name);
  if (j == nullptr || !j->is_string()) return std::nullopt;
  return args.str(name);
}

// The counterpart of Clearable for fields that a blank must not clear: a title of " " is trimmed
// to "" by args.str, becomes nullopt here and so counts as not given.
std::optional<std::string> Given(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Both needs throw before the client is called, so a refused call sends nothing. With project and
// title both missing, the refusal names project, the first one read.
Json createSubject(const base::Context& ctx, const conn& c, const Args& args) {
  api::CreateSubjectRequest req;
  req.Project = args.need("project");
  req.Title = args.need("title");
  req.Description = Given(args.str("description"));
  // The caller's command_id is used when there is one, so a retry that repeats it sends the same
  // command; otherwise a new id that starts with "mcp-" is made.
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->CreateSubject(ctx, req));
}

// A partial update: an optional field left unset is not sent. Arguments are checked in the order
// subject, state, then whether there is any change, and the first failure is the one the agent
// reads.
Json editSubject(const base::Context& ctx, const conn& c, const Args& args) {
  api::UpdateSubjectRequest req;
  req.ID = args.need("subject");
  req.Title = Given(args.str("title"));
  req.Description = Clearable(args, "description");
  req.Github = Clearable(args, "github");
  // The match is exact, so "Archived" is refused and not quietly dropped. An empty state falls
  // through the whole chain and leaves req.State unset, meaning no change.
  const std::string state = args.str("state");
  if (state == "open") {
    req.State = api::SubjectState::OPEN;
  } else if (state == "closed") {
    req.State = api::SubjectState::CLOSED;
  } else if (state == "archived") {
    req.State = api::SubjectState::ARCHIVED;
  } else if (!state.empty()) {
    throw base::Error("state must be open, closed or archived");
  }
  // This asks whether a field is set, not whether it has text, so a description of "" alone is a
  // change and passes. A github of 7 alone is refused, since Clearable dropped it. An
  // expected_version does not count: by itself it changes nothing.
  if (!req.Title && !req.Description && !req.Github && !req.State) {
    throw base::Error("give a title, description, state or github");
  }
  req.ExpectedVersion = Given(args.str("expected_version"));
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->UpdateSubject(ctx, req));
}

// The deletes carry the command id itself, not a write meta.
template <class Req>
Req deleteRequest(const Args& args, std::string_view what) {
  // Serves request types that have ID, ExpectedVersion and CommandID. The word in what is both the
  // argument that holds the id and the word in the refusal, as in "subject is required".
  Req req;
  req.ID = args.need(what);
  req.ExpectedVersion = Given(args.str("expected_version"));
  req.CommandID = writeCommand(args)->CommandID;
  return req;
}

// When the connection comes from holding in danger.cc, the client call throws heldForApproval once
// the request is filed, so Record is not reached. Whether the Subject is archived is not checked
// here; only the tool's description tells the agent to archive it first.
Json deleteSubject(const base::Context& ctx, const conn& c, const Args& args) {
  return Record(
      c.Client->DeleteSubject(ctx, deleteRequest<api::DeleteSubjectRequest>(args, "subject")));
}

Json deleteProject(const base::Context& ctx, const conn& c, const Args& args) {
  return Record(
      c.Client->DeleteProject(ctx, deleteRequest<api::DeleteProjectRequest>(args, "project")));
}

Json addSubjectMembers(const base::Context& ctx, const conn& c, const Args& args) {
  api::AddSubjectParticipantsRequest req;
  req.ID = args.need("subject");
  // args.strs trims the names and drops blank ones, and takes a lone string as a list of one: "
  // bob " becomes ["bob"], while [" ", ""] becomes an empty list.
  req.Members = args.strs("members");
  // Tests the cleaned list, so a list of blanks is refused just like a missing one.
  if (req.Members->empty()) throw base::Error("members is required: their usernames");
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->AddSubjectParticipants(ctx, req));
}

Json removeSubjectMember(const base::Context& ctx, const conn& c, const Args& args) {
  api::RemoveSubjectParticipantRequest req;
  req.ID = args.need("subject");
  req.Member = args.need("member");
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->RemoveSubjectParticipant(ctx, req));
}

// Link and unlink take the same two arguments but have separate request types and operations.
// Reading the arguments before the branch gives both tools the same refusals, with subject named
// before chat_id.
Json linkSubject(const base::Context& ctx, const conn& c, const Args& args, bool unlink) {
  const std::string subject = args.need("subject");
  const std::string chat = args.need("chat_id");
  if (unlink) {
    api::UnlinkSubjectGroupRequest req;
    req.ID = subject;
    req.Chat = chat;
    req.WriteMeta = writeCommand(args);
    return Record(c.Client->UnlinkSubjectGroup(ctx, req));
  }
  api::LinkSubjectGroupRequest req;
  req.ID = subject;
  req.Chat = chat;
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->LinkSubjectGroup(ctx, req));
}

Json startChat(const base::Context& ctx, const conn& c, const Args& args) {
  // No write meta goes along, which is why this tool's schema has no command_id. The argument is
  // evaluated before the call, so a missing member is refused before anything is sent.
  return Record(c.Client->StartChat(ctx, args.need("with")));
}

}  // namespace

// A schema tells the agent what to pass, and the functions above still check the arguments
// themselves. The names are keys: heldTools in danger.cc looks each one up in toolOps, and a tool
// without an entry there is not reported as held, so a renamed or added tool needs its entry
// changed too.
std::vector<Tool> coreTools() {
  const Json subject = Prop("string", "The Subject's id (sj_…), from subjects.");
  const Json project = Prop("string", "The Project's id (pr_…), from projects.");
  // Gives each tool here the same Group and the same Unasked value, the deletes included, so the
  // list below states only what differs.
  const auto tool = [](std::string name, std::string description, Json schema, ToolFn call) {
    return Tool{.Name = std::move(name),
                .Group = "others",
                .Description = std::move(description),
                .Schema = std::move(schema),
                .Unasked = false,
                .call = std::move(call)};
  };
  return {
      tool("create_subject",
           "Makes a Subject in one of the person's Projects, which they then manage; its "
           "participants see it.",
           Schema({{"project", project},
                   {"title", Prop("string", "Its title.")},
                   {"description", Prop("string", "What it is for.")},
                   {"command_id", commandProp()}},
                  {"project", "title"}),
           createSubject),
      tool("edit_subject",
           "Changes a Subject the person manages: its title, description or state, or the GitHub "
           "issue or pull request it is linked to.",
           Schema({{"subject", subject},
                   {"title", Prop("string", "Its new title.")},
                   {"description", Prop("string", "Its new description; empty takes it away.")},
                   {"state", Prop("string", "open, closed or archived.")},
                   {"github", Prop("string",
                                   "An issue or pull request, owner/repo#N or its address; empty "
                                   "takes the link away.")},
                   {"expected_version", versionProp()},
                   {"command_id", commandProp()}},
                  {"subject"}),
           editSubject),
      tool("delete_subject",
           "Deletes an archived Subject the person manages, once they approve it in their inbox: "
           "it is gone for everyone and cannot be undone. Archive it first (edit_subject).",
           Schema({{"subject", subject},
                   {"expected_version", versionProp()},
                   {"command_id", commandProp()}},
                  {"subject"}),
           deleteSubject),
      tool("delete_project",
           "Deletes a Project the person manages, every Subject of it archived, once they approve "
           "it in their inbox: it is gone for everyone with its Subjects and cannot be undone.",
           Schema({{"project", project},
                   {"expected_version", versionProp()},
                   {"command_id", commandProp()}},
                  {"project"}),
           deleteProject),
      tool("add_subject_members",
           "Adds members of the organization to a Subject the person manages.",
           Schema({{"subject", subject},
                   {"members", stringsProp("Their usernames.")},
                   {"command_id", commandProp()}},
                  {"subject", "members"}),
           addSubjectMembers),
      tool("remove_subject_member", "Takes a participant out of a Subject the person manages.",
           Schema({{"subject", subject},
                   {"member", Prop("string", "Their username.")},
                   {"command_id", commandProp()}},
                  {"subject", "member"}),
           removeSubjectMember),
      tool("link_subject_chat",
           "Links a group chat of the organization, one the person is in, to a Subject they "
           "manage.",
           Schema({{"subject", subject},
                   {"chat_id", Prop("string", "The group's id, from chats.")},
                   {"command_id", commandProp()}},
                  {"subject", "chat_id"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             // A ToolFn gets three arguments, so the lambda supplies the fourth, which picks link
             // here and unlink in the next tool.
             return linkSubject(ctx, c, args, false);
           }),
      tool("unlink_subject_chat", "Takes a group chat's link off a Subject the person manages.",
           Schema({{"subject", subject},
                   {"chat_id", Prop("string", "The group's id.")},
                   {"command_id", commandProp()}},
                  {"subject", "chat_id"}),
           [](const base::Context& ctx, const conn& c, const Args& args) {
             return linkSubject(ctx, c, args, true);
           }),
      tool("start_chat",
           "Starts the person's chat of two with a member, or finds the one they have; chat_reply "
           "then writes in it.",
           Schema({{"with", Prop("string", "The member's username.")}}, {"with"}), startChat),
  };
}

}  // namespace quav::mcp
