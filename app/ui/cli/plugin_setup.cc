// `plugin setup feishu`: the Feishu plugin connected in one run. The secretary made to run on
// this device, the plugin installed from its package when missing, the app's id and secret
// written, the plugin enabled, the console's steps listed, and its status line followed until it
// says it is bound. A rerun skips what is done already.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pkg/client/client.h"
#include "app/pkg/client/error.h"
#include "app/pkg/client/typed.h"
#include "app/ui/cli/cli.h"
#include "app/ui/cli/env.h"
#include "app/ui/cli/execute_flows.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/fields.h"
#include "app/ui/cli/flows.h"
#include "app/ui/cli/native.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/utf8.h"
#include "server/api/model/account.h"
#include "server/api/model/account_setting.h"
#include "server/api/model/common.h"
#include "server/api/model/host.h"
#include "server/api/model/plugin.h"
#include "server/api/model/secretary.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// Carries one run from checked flags to a bound plugin. runPluginSetup validates, answers a dry
// run before any connection, connects, then takes the steps of `setup` in a fixed order:
// secretary, its conversation, plugin, credentials, enabling. A step that cannot go on throws, and
// StepFailed turns what was thrown into an exit code. The plugin record passes from step to step,
// and a write replaces it with the host's answer, so later choices read the newest state. Once the
// console's steps are printed, the status line and the kind of host decide whether the run ends,
// follows the status or only says what to run next.
constexpr base::Duration kStatusPoll = 2 * base::kSecond;
constexpr std::string_view kBound = "\xe5\xb7\xb2\xe7\xbb\x91\xe5\xae\x9a";  // "已绑定"
constexpr std::string_view kConsole = "https://open.feishu.cn";

// A step's own refusal, said to the person as it stands (exit 1).
struct refusal : usageErr {
  using usageErr::usageErr;
};

outcome Fail(int code, std::exception_ptr e) { return {code, std::move(e)}; }

// A failed step: a typed refusal with its kind's code in its described form, a usage failure
// exit 1, anything else exit 7.
outcome StepFailed(std::exception_ptr e) {
  if (const client::Error* ce = base::As<client::Error>(e)) {
    return Fail(exitFor(ce->Code(), 8), std::make_exception_ptr(Described(*ce)));
  }
  // An exception_ptr shows its type only when thrown again. A `refusal` derives from usageErr, so
  // it lands in the first handler and exits 1; the pointer returned is still the one given, with
  // its own type and text.
  try {
    std::rethrow_exception(e);
  } catch (const usageErr&) {
    return Fail(1, e);
  } catch (...) {
    return Fail(7, e);
  }
}

// Each call makes a new object with a new command id, so the app_id and app_secret writes of one
// run do not share one.
std::shared_ptr<api::WriteMeta> Fresh() {
  auto meta = std::make_shared<api::WriteMeta>();
  meta->CommandID = newCommandID();
  return meta;
}

// The reason stands in only for an empty status, so follow has a line to print for a plugin that
// gives a reason alone.
std::string statusLine(const api::Plugin& p) {
  return p.GetStatus().empty() ? p.GetReason() : p.GetStatus();
}
// A prefix match: whatever follows the word does not matter, and an empty line is not bound.
bool bound(std::string_view line) { return line.starts_with(kBound); }

// The pointer leads into p's own settings, so it holds only while that record lives and is not to
// be used after p is replaced. Null means the plugin has no setting of that name.
const api::PluginSetting* settingOf(const api::Plugin& p, std::string_view name) {
  for (const auto& s : p.GetSettings()) {
    if (s != nullptr && s->Name == name) return s.get();
  }
  return nullptr;
}

// The first line of the input, trimmed; empty for none.
std::string readLine(std::istream* in) {
  // No input stream reads the same as an empty line, which the callers turn into their own
  // refusals.
  if (in == nullptr) return "";
  // Read one character at a time up to the line feed, which is taken but not kept. The next call
  // then starts on the next line, as when the id and the secret are both read from the same input.
  // At most 65536 bytes are taken.
  std::string line;
  char c = 0;
  while (line.size() < 65536 && in->get(c) && c != '\n') line += c;
  // The end of the input sets eofbit and failbit but not badbit, so a last line without a line
  // feed still counts; only a broken stream throws.
  if (in->bad()) throw base::Error("cannot read standard input");
  return std::string(base::TrimUnicodeSpace(line));
}

// The steps as methods over borrowed references: the client, Env and Global must outlive it. It
// keeps no state between steps; what one step learns passes on as a return value or is read again
// from the host.
struct setup {
  const client::Client& c;
  const Env& env;
  const Global& global;

  std::ostream& out() const { return *env.Stdout; }
  // The time starts anew at each call. `call` therefore gives each operation a whole --timeout,
  // while a method that keeps the context spends one --timeout over all the requests it makes with
  // it.
  base::Context limited() const { return env.Context.WithTimeout(global.Timeout); }

  // One operation of a host service by its name, under its own --timeout.
  template <class Res, class Req>
  Res call(std::string_view service, std::string_view name, const Req& request) const {
    const routes::Op* op = client::FindOp(routes::HostServices, service, name);
    // A name missing from the operation table stops here, before anything is sent.
    if (op == nullptr) throw base::Error(fmt::format("no operation {}", name));
    return client::Read<Res>(c, limited(), request, *op);
  }
  std::shared_ptr<api::Plugin> pluginWrite(std::string_view name, const auto& request) const {
    auto answer = call<api::PluginResult>("plugin", name, request);
    // Refused here so that callers may dereference the result without a test, as credentials and
    // the install message do.
    if (answer.Plugin == nullptr) throw base::Error("the host answered no plugin");
    return answer.Plugin;
  }

  void setSetting(const base::Context& ctx, const std::string& name,
                  const std::string& value) const {
    api::SetSettingRequest set;
    set.WriteMeta = Fresh();
    set.Name = name;
    set.Value = value;
    c.SetSetting(ctx, set);
  }

  // An empty harness means the one already chosen stays, and only the wording changes. The inbox
  // host is made first: if that fails, secretary.enabled is left as it was.
  void hostHere(const base::Context& ctx, const std::string& harness) const {
    call<api::MakeInboxHostResult>("secretary", "MakeInboxHost", api::MakeInboxHostRequest{});
    setSetting(ctx, "secretary.enabled", "true");
    if (!harness.empty()) {
      out() << "The secretary is on, on this device, with " << harness << ".\n";
    } else {
      out() << "The secretary runs on this device now.\n";
    }
  }

  // Sign-in, harness and the move from another device are all settled before the first write, so a
  // refusal leaves the settings untouched.
  void secretary() const {
    const base::Context ctx = limited();
    api::GetSecretaryResult got = c.GetSecretary(ctx);
    api::GetAccountStatusResult account = c.GetAccountStatus(ctx);
    // An answer without a status counts as not signed in.
    if (account.Status == nullptr || !account.Status->SignedIn) {
      throw refusal(
          "this device is not signed in: a plugin runs only while it is (quav auth login)");
    }
    // An answer without a secretary is read as an empty record, which spares the checks below a
    // null test. It is static because `s` is a reference and needs an object that outlives this
    // statement.
    static const api::Secretary kNone{};
    const api::Secretary& s = got.Secretary != nullptr ? *got.Secretary : kNone;
    // Both are needed: a secretary that is ready on another device does not serve the plugin here.
    // On a rerun this is the way out, with nothing written.
    if (s.State == api::SecretaryState::READY && s.ThisInboxHost) {
      out() << "The secretary runs on this device.\n";
      return;
    }
    std::string harness;
    // Only a secretary without a harness gets one picked. Otherwise `harness` stays empty, which
    // below means that secretary.harness is not written.
    if (s.GetHarness().empty()) {
      // The listing is held for the loop: its items live in it.
      const api::ListHarnessesResult listed = c.ListHarnesses(ctx);
      // The first match in the listing's order wins. With A unavailable, B available but without
      // the capability, and C and D available with it, C is taken.
      for (const auto& h : listed.GetItems()) {
        if (h == nullptr || h->Availability != api::Availability::AVAILABLE) continue;
        const auto& caps = h->GetCapabilities();
        if (std::find(caps.begin(), caps.end(), "structured_supported") == caps.end()) continue;
        harness = h->Name;
        break;
      }
      if (harness.empty()) {
        throw refusal(
            "no harness here runs the secretary (one on a structured channel): quav harness list "
            "says why");
      }
    }
    // Moving takes the secretary from another device, so it needs a yes. With no inbox host
    // recorded there is nothing to take away and no question is asked.
    if (!s.GetInboxHost().empty() && !s.ThisInboxHost && !global.Yes) {
      std::string text =
          "The secretary runs on another device, and the plugin runs only beside it.";
      if (!harness.empty()) {
        text += " Its harness does not run here: it would run on " + harness + ", on every device.";
      }
      // Without a terminal nobody can answer, so the refusal names the flag instead. The question
      // itself goes to stderr, leaving stdout to the results of the steps.
      if (!env.StdinTTY) throw refusal(text + " Pass --yes to move it to this device");
      *env.Stderr << text << " Move it to this device? Type y to continue: " << std::flush;
      if (!confirmFresh(env.Context, *env.Stdin)) {
        throw refusal("not moved: the plugin waits until the secretary runs on this device");
      }
    }
    if (!harness.empty()) setSetting(ctx, "secretary.harness", harness);
    hostHere(ctx, harness);
  }

  // Reads the secretary afresh, since the step before may just have changed it, and opens a
  // conversation only when there is none. A failure is told and dropped: it does not stop the
  // setup or change its exit code.
  void started() const {
    try {
      const base::Context ctx = limited();
      api::GetSecretaryResult got = c.GetSecretary(ctx);
      const api::Secretary* s = got.Secretary.get();
      // A Session already present means the conversation exists; opening is only for a ready
      // secretary on this device without one.
      if (s == nullptr || s->Session != nullptr || s->State != api::SecretaryState::READY ||
          !s->ThisInboxHost) {
        return;
      }
      api::OpenSecretaryRequest open;
      open.WriteMeta = Fresh();
      c.OpenSecretary(ctx, open);
      out() << "The secretary's conversation started.\n";
    } catch (const std::exception& e) {
      out() << "The secretary's conversation did not start (" << e.what()
            << "): quav secretary open starts it.\n";
    }
  }

  // Asks for the plugin first and installs only when the host says it is not found. An installed
  // plugin comes back as it is, even when --from was given.
  std::shared_ptr<api::Plugin> plugin(const std::string& name, const std::string& from) const {
    api::GetPluginRequest get;
    get.Name = name;
    try {
      auto found = call<api::PluginResult>("plugin", "GetPlugin", get).Plugin;
      if (found == nullptr) throw base::Error("the host answered no plugin");
      if (!from.empty()) {
        out() << fmt::format(
            "{} is installed already: --from is not used (quav plugin remove {} installs it "
            "again, its binding gone).\n",
            name, name);
      }
      return found;
    } catch (const client::Error& ce) {
      // Any other code, such as a refused or failed request, says nothing about whether the plugin
      // is there, so it goes on to the caller.
      if (ce.Code() != api::Code::NOT_FOUND) throw;
    }
    if (from.empty()) {
      throw refusal(fmt::format(
          "{} is not installed: give --from, the release's quav-VERSION-OS-ARCH-plugin-{}.tar.gz "
          "or its folder",
          name, name));
    }
    std::error_code ec;
    // The host receives this path and may work in another folder, so a relative --from is resolved
    // here, against the person's own folder.
    std::filesystem::path path = std::filesystem::absolute(from, ec);
    // `exists` answers false with `ec` clear for a missing path, so that error is set by hand.
    // When the look itself fails, say on a folder without permission, `ec` is already set and the
    // last test keeps that truer message.
    if (!ec && !std::filesystem::exists(path, ec) && !ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (ec) throw refusal(fmt::format("--from {}: {}", from, ec.message()));
    api::InstallPluginRequest install;
    install.WriteMeta = Fresh();
    install.Path = path.string();
    auto installed = pluginWrite("InstallPlugin", install);
    out() << fmt::format("Installed {}, granted {}.\n", name,
                         fmt::join(installed->GetGranted(), ", "));
    return installed;
  }

  // The id comes from --app-id, else from the stored setting, else from a prompt. When the id is
  // unchanged and a secret is set, p returns as it came, with nothing asked or written.
  std::shared_ptr<api::Plugin> credentials(std::shared_ptr<api::Plugin> p,
                                           const std::string& app_id) const {
    const std::string name = p->Manifest != nullptr ? p->Manifest->Name : "";
    const api::PluginSetting* stored = settingOf(*p, "app_id");
    std::string id = app_id;
    if (id.empty() && stored != nullptr) id = stored->Value;
    // Asked only at a terminal: piped input is left for the secret, whose reading below takes the
    // first line.
    if (id.empty() && env.StdinTTY) {
      *env.Stderr << "Feishu App ID: " << std::flush;
      id = readLine(env.Stdin);
    }
    if (id.empty()) throw refusal("give the Feishu app's id: --app-id cli_\u2026");
    // A secret belongs to one app, so a new id asks for the secret again: with cli_a stored and
    // --app-id cli_b this is true, even though a secret is set. It is worked out before the writes
    // because `stored` points into the record that they replace.
    const bool changed = stored == nullptr || stored->Value != id;
    const api::PluginSetting* secret = settingOf(*p, "app_secret");
    if (secret != nullptr && secret->Set && !changed) return p;
    std::string value;
    // ReadSecret serves a person at a terminal; piped input, or an Env without that function, goes
    // through readLine.
    if (env.StdinTTY && env.ReadSecret) {
      value = env.ReadSecret("Feishu App Secret: ");
    } else {
      value = readLine(env.Stdin);
    }
    // ReadSecret's answer has not been trimmed yet, and one made of blanks alone must count as
    // empty below.
    value = std::string(base::TrimUnicodeSpace(value));
    if (value.empty()) throw refusal("give the Feishu app's secret on standard input");
    auto write = [&](const std::string& setting, const std::string& v) {
      api::SetPluginSettingRequest set;
      set.WriteMeta = Fresh();
      set.Name = name;
      set.Setting = setting;
      set.Value = v;
      return pluginWrite("SetPluginSetting", set);
    };
    if (changed) p = write("app_id", id);
    p = write("app_secret", value);
    out() << "The app's id and secret are written.\n";
    return p;
  }

  // Only words the hint about voice, so any failure counts as off. The caller runs it outside its
  // try block, where an exception would leave the command altogether.
  bool voiceOn() const {
    try {
      api::GetSettingResult got = c.GetSetting(limited(), "voice.feishu");
      return got.Setting != nullptr && got.Setting->Value == "true";
    } catch (...) {
      return false;
    }
  }

  // Polls until the line says bound. `wait` bounds the whole loop, while each read has its own
  // --timeout from `call`, so a read begun just before the deadline may end after it.
  outcome follow(const std::string& name, base::Duration wait) const {
    const base::Context deadline = env.Context.WithTimeout(wait);
    // Two groups of four capitals or digits, without I, O, 0 and 1: ABCD-2345 matches, ABCD-1234
    // does not, for its 1. Static, so it is compiled once.
    static const RE2 kCode("\\b([A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4})\\b");
    std::string last;
    for (;;) {
      api::GetPluginRequest get;
      get.Name = name;
      try {
        auto got = call<api::PluginResult>("plugin", "GetPlugin", get);
        std::string line = got.Plugin != nullptr ? statusLine(*got.Plugin) : "";
        // A line is printed only when it differs from the last one printed: polls that give A, A,
        // B print A and B.
        if (!line.empty() && line != last) {
          std::string code;
          // A bound line has no code left to send, so nothing in it is picked out as one.
          if (!bound(line) && RE2::PartialMatch(line, kCode, &code)) {
            out() << "Code: " << code << '\n';
          }
          out() << line << '\n' << std::flush;
          last = line;
        }
        if (bound(line)) return {};
      } catch (...) {
        // An error before the deadline ends the run. Once the deadline or the outer context is
        // done, the error is likely just its effect, so control goes on to the sleep, which
        // reports the real cause.
        if (!deadline.Done()) return Fail(7, std::current_exception());
      }
      // The sleep is cut short when `deadline` ends, which happens when the wait runs out or when
      // env.Context itself ends. The test below tells the two apart, so that a cancelled run is
      // not reported as a timeout.
      if (!base::RealTime().SleepFor(deadline, kStatusPoll)) {
        if (env.Context.Done())
          return Fail(7, std::make_exception_ptr(base::ContextError(env.Context)));
        return Fail(7, std::make_exception_ptr(base::Error(fmt::format(
                           "not bound within {}: quav plugin status {} shows where it is",
                           base::FormatDuration(wait), name))));
      }
    }
  }
};

// A plugin without this setting has no voice to speak of and gets no line. The three tests then
// cover off without a key, off with a key and on with a key, leaving the last return for on
// without a key.
std::string voiceLine(const api::Plugin& p, const std::string& name, bool on) {
  const api::PluginSetting* key = settingOf(p, "dashscope_api_key");
  if (key == nullptr) return "";
  if (!on && !key->Set) {
    return fmt::format(
        "Voice is off. To hear replies in the chat: quav plugin set {} dashscope_api_key (a "
        "DashScope key, from standard input), then quav config set voice.feishu true, or turn it "
        "on in the Voice section of the secretary's settings; the app needs the scope im:resource "
        "too.",
        name);
  }
  if (!on) {
    return "Voice is off. To hear replies in the chat: quav config set voice.feishu true, or turn "
           "it on in the Voice section of the secretary's settings; the app needs the scope "
           "im:resource too.";
  }
  if (key->Set) {
    return "Voice is on: voice.output, voice.voice and voice.feishu_monthly_cap are in the Voice "
           "section of the secretary's settings (quav config set).";
  }
  return fmt::format(
      "Voice is on, but no DashScope key is set: quav plugin set {} dashscope_api_key (from "
      "standard input).",
      name);
}

// The last value of the flag; empty when it was not given.
std::string lastOf(const flagMap& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() || it->second.empty() ? std::string() : it->second.back();
}

// Gives the connection back on every way out.
struct Released {
  const Conn& conn;
  ~Released() {
    if (!conn.Release) return;
    // A destructor is noexcept by default, so an exception that left it would end the program.
    try {
      conn.Release();
    } catch (...) {
      // Nothing more to give back.
    }
  }
};

}  // namespace

outcome runPluginSetup(const std::vector<std::string>& args, flagMap& flags, const Global& global,
                       const Env& env) {
  const nativeEntry& entry = *nativeByName("plugin setup");
  try {
    validate(entry, args, flags);
  } catch (...) {
    return Fail(1, std::current_exception());
  }
  const std::string name = args.at(0);
  std::string wait_text = lastOf(flags, "wait");
  // Without --wait the command entry's default holds; a text that ParseDuration cannot read falls
  // back to 15 minutes.
  if (wait_text.empty()) wait_text = std::string(defaultFor(entry, "wait"));
  const base::Duration wait = base::ParseDuration(wait_text).value_or(15 * base::kMinute);
  // Answered before Connect, so a dry run needs no host and changes nothing.
  if (global.DryRun) {
    std::ostream& out = *env.Stdout;
    // Each step as the command a person would type for it, not the operations it sends.
    out << "Reads the secretary (quav secretary status); when it is not on here, turns it on "
           "(quav config set secretary.harness HARNESS, quav secretary inbox-host, quav config "
           "set secretary.enabled true), and opens it (quav secretary open) when its "
           "conversation never started\n";
    out << "Reads the plugin (quav plugin status " << name
        << "), and installs it from --from (quav plugin install PATH) when it is not installed\n";
    out << "Sets its app_id and app_secret (quav plugin set " << name
        << " app_id ID), enables it (quav plugin enable " << name
        << "), then reads its status every " << base::FormatDuration(kStatusPoll)
        << " until the status line says bound\n";
    return {};
  }
  if (!env.Connect) {
    return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  }
  Conn conn;
  try {
    conn = env.Connect(global);
  } catch (...) {
    return Fail(7, std::current_exception());
  }
  // Stands after the connection is made and before the first return that follows, so the null
  // client below is covered too. It refers to `conn` and is declared after it, hence destroyed
  // first, while `conn` is still whole.
  Released released{conn};
  if (!conn.Client) {
    return Fail(7, std::make_exception_ptr(base::Error("this quav cannot reach a host")));
  }
  const setup s{*conn.Client, env, global};
  std::ostream& out = *env.Stdout;

  std::shared_ptr<api::Plugin> p;
  try {
    s.secretary();
    // Opening the conversation is left out when the connected host is not a resident one.
    if (conn.Resident) s.started();
    p = s.plugin(name, lastOf(flags, "from"));
    p = s.credentials(std::move(p), lastOf(flags, "app-id"));
    // Reads the state from the newest answer, after any credentials were written. A plugin in
    // another state is not enabled again.
    if (p->State == api::PluginState::DISABLED || p->State == api::PluginState::FAILED) {
      api::PluginNameRequest enable;
      enable.WriteMeta = Fresh();
      enable.Name = name;
      p = s.pluginWrite("EnablePlugin", enable);
      out << "Enabled " << name << ".\n";
    }
  } catch (...) {
    return StepFailed(std::current_exception());
  }

  const api::PluginSetting* id = settingOf(*p, "app_id");
  const std::string app = id != nullptr ? id->Value : "";
  const std::string console(kConsole);
  // The links carry the app's id so that each opens on this app's own page: with cli_x the second
  // ends in /app/cli_x/bot. The escaped characters are the Chinese labels to look for in the
  // console.
  const std::string steps[] = {
      "Create a custom app (\u4f01\u4e1a\u81ea\u5efa\u5e94\u7528) at " + console +
          "/app, and copy its App ID and App Secret "
          "(\u51ed\u8bc1\u4e0e\u57fa\u7840\u4fe1\u606f).",
      "Add the bot capability (\u6dfb\u52a0\u5e94\u7528\u80fd\u529b \u2192 \u673a\u5668\u4eba): " +
          console + "/app/" + app + "/bot",
      "Grant im:message.p2p_msg:readonly, im:message:send_as_bot and im:message:update "
      "(\u6743\u9650\u7ba1\u7406): " +
          console + "/app/" + app + "/auth",
      "Once the status line says the long connection is up: choose the long connection "
      "(\u4f7f\u7528\u957f\u8fde\u63a5\u63a5\u6536\u4e8b\u4ef6) under "
      "\u4e8b\u4ef6\u4e0e\u56de\u8c03, "
      "add the event im.message.receive_v1 and the callback card.action.trigger: " +
          console + "/app/" + app + "/event",
      "Publish a version (\u7248\u672c\u7ba1\u7406\u4e0e\u53d1\u5e03): " + console + "/app/" + app +
          "/version",
      "In Feishu, send the bot the code the status line shows, in a one-to-one chat.",
  };
  out << "In Feishu's console:\n";
  for (size_t i = 0; i < std::size(steps); ++i) out << "  " << i + 1 << ". " << steps[i] << '\n';
  if (std::string line = voiceLine(*p, name, s.voiceOn()); !line.empty()) out << line << '\n';

  // A rerun on a bound plugin ends here, after the steps are listed, without polling.
  if (bound(p->GetStatus())) {
    out << p->GetStatus() << '\n';
    return {};
  }
  // Following makes sense only with a resident host, since only one runs plugins. A wait of zero
  // skips it, and the command then ends well after saying where the status can be read.
  if (conn.Resident && wait != base::Duration::zero()) return s.follow(name, wait);
  if (conn.Resident) {
    out << "quav plugin status " << name
        << " shows the setup check failing, or the code to send.\n";
    return {};
  }
  out << "No resident host runs here, and only one runs plugins: start one (quav serve, or open "
         "the workbench), then quav plugin status "
      << name << " shows the code.\n";
  return {};
}

}  // namespace quav::cli
