/*
 * Lays the account's settings over this host's, then settles which harness can run the result. The
 * overload taking ports wraps them in a HostSources and passes on to the one taking a
 * ChoiceSources, which does the work. That one fills the plain fields first, then the model, the
 * profile and the mode, and the harness last, because the harness check reads the four fields
 * Model, Effort, Mode and Profile. A refused model, mode or harness is not thrown: its reason goes
 * into Unavailable, Harness stays empty, and what would have been filled later keeps its default.
 */
#include "app/module/secretary/service/choices.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <variant>

#include "app/internal/contract/contract.h"
#include "app/port/module_settings.h"
#include "base/duration.h"
#include "base/utf8.h"
#include "server/api/fail/fail.h"
#include "server/pkg/handover/handover.h"

namespace quav::secretary::service {
namespace {

// The value of secretary.<key>: the account's when it parses and passes the field's checks,
// else this host's.
settings::SettingValue Pick(ChoiceSources& src, const Values& account, std::string_view key) {
  // With batch_items at 7 on this host and "500" from the account, Checked throws on "500" and the
  // result is 7; an account text of "3000" for batch_chars passes and wins.
  auto it = account.find("secretary." + std::string(key));
  if (it != account.end()) {
    try {
      return src.Checked(key, it->second);
    } catch (const std::exception&) {
      // refused: this host's own value stands
    }
  }
  // Outside the try on purpose of control flow: a throw from Own reaches the caller, while a
  // refused account text only leads here.
  return src.Own(key);
}

// A value holding another alternative than T reads as T{} (empty text, 0, false) instead of
// throwing std::bad_variant_access.
template <class T>
T As(const settings::SettingValue& v) {
  const T* p = std::get_if<T>(&v);
  return p != nullptr ? *p : T{};
}

// The harness that runs the secretary, or why none can.
void ChooseHarness(ChoiceSources& src, const std::string& asked, Choices& c) {
  // Every path from here sets either c.Harness or c.Unavailable, not both.
  std::vector<port::HarnessOffer> listed;
  try {
    std::optional<std::vector<port::HarnessOffer>> got = src.Harnesses();
    if (!got) {
      // A missing table is told apart from an empty one: an empty list runs through to the last
      // reason of this function.
      c.Unavailable = "this host has no harness table";
      return;
    }
    listed = std::move(*got);
  } catch (const std::exception& e) {
    c.Unavailable = e.what();
    return;
  }
  // The first test that fails, in the order model, effort, mode, profile, gives the reason;
  // Harness and ModeKept are set only when none does. An empty choice skips its test. An empty
  // Efforts list refuses any chosen effort, while an empty Modes list accepts any mode.
  const auto check = [&](const port::HarnessOffer& h) {
    if (!c.Model.empty() && !h.Model) {
      c.Unavailable =
          "the selected agent program does not support choosing a model; clear secretary.model "
          "or choose another program";
    } else if (!c.Effort.empty() &&
               std::find(h.Efforts.begin(), h.Efforts.end(), c.Effort) == h.Efforts.end()) {
      c.Unavailable = "the selected agent program does not support thinking effort \"" + c.Effort +
                      "\"; change secretary.effort";
    } else if (!c.Mode.empty() && !h.Modes.empty() &&
               std::find(h.Modes.begin(), h.Modes.end(), c.Mode) == h.Modes.end()) {
      std::string modes;
      for (const std::string& m : h.Modes) modes += (modes.empty() ? "" : ", ") + m;
      c.Unavailable = "harness " + h.Name + " has no " + c.Mode + " mode: it runs in " + modes +
                      "; change secretary.mode";
    } else if (!c.Profile.empty() &&
               std::find(h.Profiles.begin(), h.Profiles.end(), c.Profile) == h.Profiles.end()) {
      c.Unavailable = "this device keeps no profile \"" + c.Profile + "\" for harness " + h.Name +
                      ": add it under session.profiles." + h.Name + ", or clear secretary.profile";
    } else {
      c.Harness = h.Name;
      c.ModeKept = h.ModeKept;
    }
  };
  // The pointer leads into `listed`, which must therefore stay unchanged while it is in use. Of
  // two offers with one name the first is taken.
  const auto find = [&](std::string_view name) -> const port::HarnessOffer* {
    for (const auto& h : listed) {
      if (h.Name == name) return &h;
    }
    return nullptr;
  };
  // A harness asked for by name is final: when it cannot serve, the reason is given and no other
  // is tried.
  if (!asked.empty()) {
    const port::HarnessOffer* h = find(asked);
    if (h == nullptr) {
      c.Unavailable = "secretary.harness names " + asked + ", which is not a configured harness";
    } else if (!h->Available) {
      c.Unavailable = asked + " is unavailable: " + h->Reason;
    } else if (!h->Adapted) {
      c.Unavailable = "this host has no " + h->Adapter + " adapter for " + asked;
    } else {
      check(*h);
    }
    return;
  }
  // The first of the two that is available and adapted ends the search, whatever check says of it.
  // With both listed and effort "bogus", the reason is about claude, and codex is not tried.
  for (const char* name : {"claude", "codex"}) {
    const port::HarnessOffer* h = find(name);
    if (h != nullptr && h->Available && h->Adapted) {
      check(*h);
      return;
    }
  }
  // The rest go in the order of the table, under the same rule: the first usable one is checked
  // and decides.
  for (const auto& h : listed) {
    if (h.Available && h.Adapted) {
      check(h);
      return;
    }
  }
  c.Unavailable =
      "no configured harness can run it: none is installed with an adapter this host has (quav "
      "harness list says which can be the secretary)";
}

// The choices' reads of this host: the secretary's settings live (the mode's reader fails when the
// folder cannot be read: a mode is never guessed) and the harnesses offered.
class HostSources : public ChoiceSources {
 public:
  // Both are borrowed and must outlive this object; `harnesses` may be null.
  HostSources(port::ModuleSettings& settings, port::HarnessOffers* harnesses)
      : settings_(settings), harnesses_(harnesses) {}
  settings::SettingValue Own(std::string_view key) override {
    return key == "mode" ? settings_.LiveOrError(key).V : settings_.Live(key).V;
  }
  settings::SettingValue Checked(std::string_view key, const std::string& text) override {
    return settings_.Checked(key, text).V;
  }
  std::optional<std::vector<port::HarnessOffer>> Harnesses() override {
    // Null becomes nullopt, which ChooseHarness reports as a host without a harness table.
    if (harnesses_ == nullptr) return std::nullopt;
    return harnesses_->Offered();
  }

 private:
  port::ModuleSettings& settings_;
  port::HarnessOffers* harnesses_;
};

}  // namespace

Choices ChoicesOf(port::ModuleSettings& settings, port::HarnessOffers* harnesses,
                  const Values& account) {
  HostSources src(settings, harnesses);
  return ChoicesOf(src, account);
}

Choices ChoicesOf(ChoiceSources& src, const Values& account) {
  Choices c;
  const auto text = [&](std::string_view key) { return As<std::string>(Pick(src, account, key)); };
  const auto dur = [&](std::string_view key) {
    return As<base::Duration>(Pick(src, account, key));
  };
  const auto num = [&](std::string_view key) { return As<int64_t>(Pick(src, account, key)); };
  c.Enabled = As<bool>(Pick(src, account, "enabled"));
  // Trimmed so that an effort of blanks counts as none chosen and skips the harness's effort test.
  c.Effort = std::string(base::TrimUnicodeSpace(text("effort")));
  c.Allow = text("allow");
  c.Instructions = text("instructions");
  c.RotateIdle = dur("rotate_idle");
  c.Compact = text("compact");
  c.CompactIdle = dur("compact_idle");
  c.CompactOver = num("compact_over");
  c.RecapAfter = dur("recap_after");
  c.StartWithHost = As<bool>(Pick(src, account, "start_with_host"));
  c.FollowReply = num("follow_reply");
  c.StallAfter = dur("stall_after");
  c.BriefWait = dur("brief_wait");
  c.BatchItems = num("batch_items");
  c.BatchChars = num("batch_chars");
  c.Watch = As<std::vector<std::string>>(Pick(src, account, "watch"));
  c.Candidates = text("candidates");
  c.CandidateBudget = num("candidate_budget");
  // Each kind has its own setting, named "hand_" and the kind, and goes through Pick like the
  // others.
  for (const char* kind : handover::kKinds) c.Hand[kind] = text(std::string("hand_") + kind);
  // A list that decodes is used even when the setting's checks refuse it.
  auto rules = account.find("secretary.hand_rules");
  c.HandRules =
      handover::ParseRules(rules != account.end() ? rules->second : text("hand_rules")).Rules;
  // Spoken keeps its default unless the account's voice.feishu is exactly "true"; then any output
  // other than "voice_only", a missing one included, gives "with_text".
  if (auto f = account.find("voice.feishu"); f != account.end() && f->second == "true") {
    auto o = account.find("voice.output");
    c.Spoken = o != account.end() && o->second == "voice_only" ? "voice_only" : "with_text";
  }
  // Checked in a local first, so that a refused model leaves c.Model empty along with the profile,
  // the mode and the harness.
  const std::string model = text("model");
  if (!model.empty()) {
    try {
      hostcontract::Model("model", model);
    } catch (const fail::Error& e) {
      c.Unavailable =
          "secretary.model is not a model ID (" + e.Message() + "); change secretary.model";
      return c;
    } catch (const std::exception& e) {
      c.Unavailable = "secretary.model is not a model ID (" + std::string(e.what()) +
                      "); change secretary.model";
      return c;
    }
  }
  c.Model = model;
  // Read with Own and not Pick: an account value of secretary.profile has no effect, as profiles
  // are looked up among those this device keeps.
  c.Profile = std::string(base::TrimUnicodeSpace(As<std::string>(src.Own("profile"))));
  // Unlike Pick, a refused account mode does not fall back to this host's: the choices stop here
  // with a reason.
  if (auto m = account.find("secretary.mode"); m != account.end()) {
    try {
      c.Mode = As<std::string>(src.Checked("mode", m->second));
    } catch (const std::exception& e) {
      c.Unavailable = "the account's secretary.mode is not a mode (" + std::string(e.what()) +
                      "); change secretary.mode";
      return c;
    }
  } else {
    try {
      c.Mode = As<std::string>(src.Own("mode"));
    } catch (const std::exception& e) {
      c.Unavailable = "secretary.mode cannot be read from this host's configuration now (" +
                      std::string(e.what()) +
                      "); fix the configuration or set secretary.mode again";
      return c;
    }
  }
  // Must stay last: it tests the Model, Effort, Mode and Profile set above.
  ChooseHarness(src, text("harness"), c);
  return c;
}

}  // namespace quav::secretary::service
