// The device memory group: notes this device's host keeps, even signed out. The host's memory
// module checks and stores them; the tools check only what they need to build the request, and
// the forget, which cannot be undone, is held for the person by the approval hold.
#include "server/api/model/device_memory.h"

#include <string>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/ui/mcp/memory.h"
#include "server/api/model/codec.h"

namespace quav::mcp {
namespace {

// The scope and folder of the notes meant; an empty scope is the device's.
struct notePlace {
  // Holds when no scope is given, which recall allows; a note never gets this far without one.
  api::DeviceMemoryScope scope = api::DeviceMemoryScope::DEVICE;
  // Unset when workdir is missing or is not a string. An empty string still counts as given.
  std::optional<std::string> workdir;
};

// Turns the scope and workdir arguments into what both requests take. The match is exact:
// "directory" sets DIRECTORY, "device" and no scope keep the default, and "Directory" throws. The
// two are not checked against each other, so a directory scope without a workdir goes to the host
// as it is.
notePlace deviceToolPlace(const Args& args) {
  notePlace p;
  const std::string scope = args.str("scope");
  if (scope == "directory") {
    p.scope = api::DeviceMemoryScope::DIRECTORY;
  } else if (!scope.empty() && scope != "device") {
    throw base::Error("scope must be device or directory");
  }
  // Exactly as given: the host judges the folder, and a trimmed one could name another.
  if (const Json* w = args.get("workdir"); w != nullptr && w->is_string()) {
    p.workdir = w->get<std::string>();
  }
  return p;
}

template <class R>
Json Record(const R& r) {
  // The answer is the API's own encoding of the result, so its keys are the model's and not names
  // chosen here.
  return ReadTree(api::ToJSON(r), false);
}

Json noteDeviceMemory(const base::Context& ctx, const conn& c, const Args& args) {
  api::NoteDeviceMemoryRequest req;
  req.Title = args.need("title");
  req.Text = args.need("text");
  // Must come before deviceToolPlace, which reads a missing scope as the device. Without this
  // check a forgotten scope would keep the note for every new task on the device.
  if (args.str("scope").empty()) {
    throw base::Error(
        "scope is required: device (goes with the first message of every new task on this "
        "device, in every Project and organization) or directory (only tasks in that exact "
        "workdir)");
  }
  const notePlace p = deviceToolPlace(args);
  req.WriteMeta = writeCommand(args);
  req.Tags = args.strs("tags");
  req.Scope = p.scope;
  req.Workdir = p.workdir;
  return Record(c.Client->NoteDeviceMemory(ctx, req));
}

Json recallDeviceMemory(const base::Context& ctx, const conn& c, const Args& args) {
  const notePlace p = deviceToolPlace(args);
  api::RecallDeviceMemoriesRequest req;
  req.Scope = p.scope;
  req.Workdir = p.workdir;
  // An empty query is left unset, so the host sees no phrase at all instead of a blank one.
  if (std::string query = args.str("query"); !query.empty()) req.Query = query;
  // Sent only when the caller gives it; otherwise the field stays unset.
  if (args.has("limit")) req.Limit = static_cast<int32_t>(bounded(args, "limit", 10, 50));
  api::RecallDeviceMemoriesResult r = c.Client->RecallDeviceMemories(ctx, req);
  // Gives the encoder an empty list where the result has none, so that a scope without notes
  // answers with a list.
  if (!r.Items) r.Items.emplace();
  return Record(r);
}

// The id alone names the note, so no scope or workdir is read. Nothing in here asks for approval:
// once this runs, the request goes straight to the host.
Json forgetDeviceMemory(const base::Context& ctx, const conn& c, const Args& args) {
  api::ForgetDeviceMemoryRequest req;
  req.ID = args.need("id");
  req.WriteMeta = writeCommand(args);
  return Record(c.Client->ForgetDeviceMemory(ctx, req));
}

}  // namespace

// The person profile gets only the recall; every other profile gets all three tools, with the
// recall between the two that write.
std::vector<Tool> deviceMemoryTools(std::string_view profile) {
  const Json workdir =
      Prop("string", "With directory: the absolute folder, exactly (not its subfolders).");
  // Kept apart from the recall's scope because a note must name one, as noteDeviceMemory enforces,
  // while the recall has a default.
  Json note_scope = Prop("string",
                         "device: every new task on this device gets it; directory: every new "
                         "task in that exact folder.");
  note_scope["enum"] = {"device", "directory"};
  Json recall_scope = Prop("string", "device (default) or directory.");
  recall_scope["enum"] = {"device", "directory"};
  Tool recall{.Name = "recall_device_memory",
              .Group = "device_memory",
              .Description = "Reads this device's notes of one scope.",
              .Schema = Schema({{"scope", recall_scope},
                                {"workdir", workdir},
                                {"query", Prop("string",
                                               "A literal phrase; default the latest "
                                               "notes.")},
                                {"limit", Prop("integer", "1 to 50; default 10.")}}),
              .Unasked = false,
              .call = recallDeviceMemory};
  if (profile == "person") return {std::move(recall)};
  return {
      Tool{.Name = "note_device_memory",
           .Group = "device_memory",
           .Description = "Keeps a note on this device, not on the server, even signed out; it "
                          "goes with the first message of each new task in its scope.",
           .Schema = Schema({{"scope", note_scope},
                             {"workdir", workdir},
                             {"title", Prop("string", "1 to 200 characters.")},
                             {"text", Prop("string", "1 to 20000 characters.")},
                             {"tags", stringsProp("At most 20 unique tags, each 1 to 50 "
                                                  "characters.")},
                             {"command_id", commandProp()}},
                            {"scope", "title", "text"}),
           .Unasked = false,
           .call = noteDeviceMemory},
      std::move(recall),
      Tool{.Name = "forget_device_memory",
           .Group = "device_memory",
           .Description = "Deletes a note of this device by its id (dm_…).",
           .Schema = Schema(
               {{"id", Prop("string", "dm_ and 32 hex digits.")}, {"command_id", commandProp()}},
               {"id"}),
           .Unasked = false,
           .call = forgetDeviceMemory},
  };
}

}  // namespace quav::mcp
