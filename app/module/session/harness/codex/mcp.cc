// The MCP tool servers codex runs for its thread: listed and switched for the session service,
// and the own command mcp, which lists them for the person, switches one or starts a server's
// sign-in.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/module/session/harness/codex/run.h"
#include "app/module/session/harness/internal/rpcjson/records.h"
#include "base/ascii.h"
#include "base/error.h"
#include "base/record_json.h"
#include "base/utf8.h"

namespace quav::session::harness::codex {
namespace {

// Asks codex for its MCP servers, turns the answer into records or text, and switches servers by
// writing the configuration and then asking for a reload. The session service's calls, MCPServers
// and ControlMCPServer, throw on failure and put this one limit, measured on the run's clock, over
// all they send. The person's command goes through mcp, which words failures as text and mostly
// ends by listing the servers. Both ways read the list with ReadServers, and both leave the host's
// own server and names that aren't bare keys out of what can be switched.
constexpr base::Duration kLimit = 30 * base::kSecond;
// Counted in code points, not bytes, so a cut can't fall inside a UTF-8 sequence.
constexpr size_t kErrorRunes = 200;

// Over 200 characters: the first 199 and "…".
std::string Cut(const std::string& s) {
  if (base::RuneCount(s) <= kErrorRunes) return s;
  size_t at = 0;
  // The text has more than 200 runes here, so 199 steps stay inside it. `at` grows by each rune's
  // bytes; with the "…" the result has exactly 200.
  for (size_t n = 0; n < kErrorRunes - 1; ++n) {
    at += base::DecodeRune(std::string_view(s).substr(at)).size;
  }
  return s.substr(0, at) + "…";
}

// A server as both the session list and the command's text use it, before either puts the states
// in its own words.
struct Listed {
  std::string name;
  std::string runtime;  // runtimeStatus
  std::string error;    // toolsError
  std::string auth;     // authStatus
  std::vector<std::string> tools;
};

// One server of a mcpServerStatus/list result; its tools are the names of "tools".
struct ServerLine {
  std::string Name;
  std::string Runtime;
  std::string Error;
  std::string Auth;
  // Kept as a tree because the members' names are what counts; ReadServers checks that it is an
  // object before walking it.
  Json Tools;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"name", &ServerLine::Name, rj::kLenient},
                 rj::Member{"runtimeStatus", &ServerLine::Runtime, rj::kLenient},
                 rj::Member{"toolsError", &ServerLine::Error, rj::kLenient},
                 rj::Member{"authStatus", &ServerLine::Auth, rj::kLenient},
                 rj::Member{"tools", &ServerLine::Tools, rpcjson::kTree}};
};

struct ServerList {
  std::vector<ServerLine> Data;
  static constexpr auto kJsonMembers = std::tuple{
      rj::Member{"data", &ServerList::Data, rpcjson::kObjects<ServerLine>, rj::kLenient}};
};

// What a config write names of the file it wrote.
struct WriteReply {
  std::string FilePath;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"filePath", &WriteReply::FilePath, rj::kLenient}};
};

struct LoginReply {
  std::string URL;
  static constexpr auto kJsonMembers =
      std::tuple{rj::Member{"authorizationUrl", &LoginReply::URL, rj::kLenient}};
};

// The servers of a mcpServerStatus/list result; throws for a result of another shape.
std::vector<Listed> ReadServers(const Json& result) {
  // Null is let through and gives no servers; a string or an array throws. MCPServers reports that
  // to its caller, renderServers words it as no server.
  if (!result.is_object() && !result.is_null()) throw base::Error("the result is not an object");
  std::vector<Listed> out;
  std::optional<ServerList> list = rpcjson::ReadTreeRecord<ServerList>(result);
  if (!list) return out;
  for (ServerLine& s : list->Data) {
    Listed l;
    l.name = std::move(s.Name);
    l.runtime = std::move(s.Runtime);
    l.error = std::move(s.Error);
    l.auth = std::move(s.Auth);
    // Tools that are absent or of another shape count as none and don't cost the server its line.
    if (s.Tools.is_object()) {
      for (auto it = s.Tools.begin(); it != s.Tools.end(); ++it) l.tools.push_back(it.key());
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The name goes into a dotted path unquoted, so callers check bareKey first: "a.b" would give
// mcp_servers.a.b.enabled, which is a path one level deeper.
Json WriteParams(const std::string& name, bool on) {
  Json p = Json::object();
  p["keyPath"] = "mcp_servers." + name + ".enabled";
  p["value"] = on;
  p["mergeStrategy"] = "upsert";
  return p;
}

// The lead is what a switch just did; without one the text stands alone, with no blank lines
// before it.
std::string Joined(const std::string& lead, const std::string& text) {
  return lead.empty() ? text : lead + "\n\n" + text;
}

// The sign-in address as a link target: only a web address is offered, with the characters
// that would end or break the link written as escapes.
std::optional<std::string> LinkTarget(const std::string& url) {
  std::string_view u = url;
  bool web = (u.size() > 8 && base::EqualFoldAscii(u.substr(0, 8), "https://")) ||
             (u.size() > 7 && base::EqualFoldAscii(u.substr(0, 7), "http://"));
  if (!web) return std::nullopt;
  std::string out;
  // Read as unsigned, bytes of 0x80 and above don't turn negative and so aren't taken for control
  // characters; they pass as they are. A "%" passes too, so escapes already in the address aren't
  // escaped twice.
  for (unsigned char c : u) {
    if (c <= 0x20 || c == 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '\\') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Without a line end find_first_of gives npos and substr takes the whole text. "\r\n" is cut at
// the "\r".
std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// Empty when the run has no Assist, so a caller has to tell "no own server" from a server whose
// name is empty.
std::string AppServerRun::ownServer() const { return spec.Assist ? spec.Assist->Tools.Name : ""; }

std::vector<MCPServer> AppServerRun::MCPServers(const base::Context& c) {
  Json p = Json::object();
  p["threadId"] = threadID();
  // Outside the try below: a refusal or a timeout reaches the caller as it is, and only an answer
  // that can't be read gets the wording about its shape.
  Json result = answer(c.On(clockRef()).WithTimeout(kLimit), "mcpServerStatus/list", p);
  std::vector<Listed> listed;
  try {
    listed = ReadServers(result);
  } catch (const std::exception& e) {
    throw base::Error(
        fmt::format("mcpServerStatus/list answered in a shape this adapter does not know: {}",
                    e.what()),
        std::current_exception());
  }
  const std::string own = ownServer();
  std::vector<MCPServer> out;
  for (const Listed& l : listed) {
    MCPServer s;
    s.Name = l.name;
    s.Status = l.runtime;
    s.Error = Cut(l.error);
    s.Tools = static_cast<int>(l.tools.size());
    s.Own = !own.empty() && l.name == own;
    // Either sign is enough, the account's state or the server's. The error is cleared because the
    // status already says what is needed: a "401" beside it is dropped.
    if (l.auth == "notLoggedIn" || l.runtime == "authenticationRequired") {
      s.Status = "needs-auth";
      s.Error.clear();
    } else if (l.runtime == "starting") {
      s.Status = "pending";
    }
    // No action is offered that ControlMCPServer would refuse: it turns away the same two kinds of
    // server.
    if (!s.Own && bareKey(s.Name)) s.Actions = {s.Status == "disabled" ? "enable" : "disable"};
    out.push_back(std::move(s));
  }
  return out;
}

void AppServerRun::ControlMCPServer(const base::Context& c, const std::string& server,
                                    const MCPAction& action) {
  // Both checks come before any request, so a refused call leaves the configuration untouched.
  if (server == ownServer() || !bareKey(server)) throw base::Error(ErrCannot);
  if (action != "enable" && action != "disable") throw base::Error(ErrCannot);
  // One deadline for both requests: a write that takes 20 s leaves the reload 10 s.
  base::Context bounded = c.On(clockRef()).WithTimeout(kLimit);
  // The write has to come first, since the reload is what makes the running program take up the
  // file. If the reload is refused the call throws, but the write stands.
  change(bounded, "config/value/write", WriteParams(server, action == "enable"));
  change(bounded, "config/mcpServer/reload", nullptr);
}

// Turns an error reply into a Refusal with the method and the code. The result isn't returned, as
// its callers only need to know that the change was taken.
void AppServerRun::change(const base::Context& c, const std::string& method, const Json& params) {
  RpcReply r = awaitOwn(c, method, params);
  if (r.error()) throw harness::Refusal(method, std::to_string(r.Code), r.Err);
}

CommandOut AppServerRun::mcp(const base::Context& c, const std::string& rest) {
  std::vector<std::string> f = fields(rest);
  // Past the first test `f` is either empty or the one word "verbose", so being non-empty means
  // verbose.
  if (f.empty() || (f.size() == 1 && f[0] == "verbose")) return servers(c, !f.empty(), "");
  if (f.size() == 2 && f[0] == "login") return mcpLogin(c, f[1]);
  if (f.size() == 2 && (f[0] == "enable" || f[0] == "disable")) {
    const std::string& verb = f[0];
    const std::string& name = f[1];
    if (!bareKey(name)) return {"No server is named " + name + ".", {}};
    const bool on = verb == "enable";
    // Tells a refused write from one answered with an empty object: only the latter has a value,
    // and only then is a reload asked for.
    std::optional<Json> written;
    std::string lead;
    try {
      written = answer(c, "config/value/write", WriteParams(name, on));
    } catch (const std::exception& e) {
      lead = fmt::format("Could not {} {}: {}", verb, name, firstLine(e.what()));
    }
    if (written) {
      std::string place = "codex's configuration";
      // The file is named if codex names it; a reply of another shape or without a path just
      // leaves out the brackets.
      std::string file =
          rpcjson::ReadTreeRecord<WriteReply>(*written).value_or(WriteReply{}).FilePath;
      if (!file.empty()) place += " (" + file + ")";
      lead = on ? "Enabled " + name + " in " + place + "."
                : "Disabled " + name + " in " + place +
                      ": every codex session, codex's own terminal too, leaves it off until /mcp "
                      "enable " +
                      name + ".";
      try {
        answer(c, "config/mcpServer/reload", nullptr);
      } catch (const std::exception& e) {
        // The write stood, so a failed reload isn't told as a failed switch; it is added to the
        // sentence that reports the change.
        lead +=
            " This session takes it at its next start: " + refused("config/mcpServer/reload", e);
      }
    }
    // Reached after a refused write too, so the person sees the servers' state under the words on
    // what happened.
    return servers(c, false, lead);
  }
  return {
      "Use /mcp, /mcp verbose for each server's tools, /mcp enable <server> or /mcp disable "
      "<server>, or /mcp login <server> for one that asks a sign-in.",
      {}};
}

CommandOut AppServerRun::mcpLogin(const base::Context& c, const std::string& server) {
  Json result;
  try {
    Json p = Json::object();
    p["name"] = server;
    p["threadId"] = threadID();
    result = answer(c, "mcpServer/oauth/login", p);
  } catch (const std::exception& e) {
    return {refused("mcpServer/oauth/login", e), {}};
  }
  std::string url = rpcjson::ReadTreeRecord<LoginReply>(result).value_or(LoginReply{}).URL;
  std::optional<std::string> target = url.empty() ? std::nullopt : LinkTarget(url);
  // No address and an address that isn't a web page get the same answer, and neither offers a next
  // command.
  if (!target) return {"codex named no sign-in page for " + server + ".", {}};
  return {"Sign " + server + " in: [open the sign-in page](" + *target +
              ") in a browser on this device, then run /mcp to see it connected.",
          {"/mcp"}};
}

CommandOut AppServerRun::servers(const base::Context& c, bool verbose, const std::string& lead) {
  Json result;
  try {
    Json p = Json::object();
    p["threadId"] = threadID();
    result = answer(c, "mcpServerStatus/list", p);
  } catch (const std::exception& e) {
    // The lead is kept when the list fails, or the person would not learn that the switch before
    // it went through.
    return {Joined(lead, refused("mcpServerStatus/list", e)), {}};
  }
  auto [text, offers] = renderServers(result, verbose);
  CommandOut out{Joined(lead, text), {}};
  const std::string own = ownServer();
  for (const ServerOffer& o : offers) {
    // renderServers makes offers for every server, as it doesn't know the run; those that mcp
    // would refuse or that concern the host's own server are dropped here.
    if ((own.empty() || o.name != own) && bareKey(o.name)) {
      out.offers.push_back("/mcp " + o.verb + " " + o.name);
    }
  }
  return out;
}

std::pair<std::string, std::vector<ServerOffer>> renderServers(const Json& result, bool verbose) {
  std::vector<Listed> listed;
  try {
    listed = ReadServers(result);
  } catch (const std::exception&) {
    // Words as no server.
  }
  if (listed.empty()) return {"No MCP servers.", {}};
  std::string text = "MCP servers:";
  std::vector<ServerOffer> offers;
  for (Listed& l : listed) {
    // Only the account's state counts here. A server whose runtime is "authenticationRequired"
    // keeps that word and its error, and gets no login offer, unlike in MCPServers.
    const bool signin = l.auth == "notLoggedIn";
    std::string line = "- " + l.name + ": " + (signin ? "needs a sign-in" : l.runtime);
    if (!l.tools.empty()) {
      line += fmt::format(", {} {}", l.tools.size(), l.tools.size() == 1 ? "tool" : "tools");
    }
    if (!signin && !l.error.empty()) line += " (" + Cut(l.error) + ")";
    text += "\n" + line;
    if (l.runtime == "disabled") {
      offers.push_back({"enable", l.name});
    } else {
      // The sign-in is offered ahead of the switch, so it comes first among that server's
      // commands.
      if (signin) offers.push_back({"login", l.name});
      offers.push_back({"disable", l.name});
    }
    if (verbose && !l.tools.empty()) {
      // Sorted by bytes, so capitals come before small letters: Zap, fetch, search.
      std::sort(l.tools.begin(), l.tools.end());
      std::string names;
      for (const std::string& t : l.tools) names += (names.empty() ? "" : ", ") + t;
      text += "\n  " + names;
    }
  }
  return {text, offers};
}

}  // namespace quav::session::harness::codex
