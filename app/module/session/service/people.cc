// People references: the people a person's message names by user name. Only contacts count:
// people who share an organisation with the signed-in account, as the account server's
// organisation memberships tell. The message stores each one's user name and account id; the
// agent is given their display names, pronouns and shared organisations as the people block.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/module/session/service/mentions.h"
#include "app/module/session/service/options.h"
#include "app/module/session/service/reports.h"
#include "app/port/errors.h"
#include "app/port/server.h"
#include "base/ascii.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/identity.h"
#include "server/api/model/session.h"
#include "server/api/routes/routes.h"

namespace quav::session::service {

namespace {

constexpr int64_t kPeopleMax = 10;

// 3 to 32 ASCII letters, digits, '.', '_' or '-'.
bool IsHandle(std::string_view name) {
  // Length is checked in bytes, which equals characters here because anything outside ASCII fails
  // the loop below.
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string PronounText(const std::optional<api::Pronouns>& p) {
  if (!p) return "";
  switch (*p) {
    case api::Pronouns::HE:
      return "he/him";
    case api::Pronouns::SHE:
      return "she/her";
    case api::Pronouns::THEY:
      return "they/them";
    default:
      return "";
  }
}

}  // namespace

void Mentions::checkPeople(const PersonEntries& entries) {
  // The count comes first, so an oversized list is refused before any of its names is looked at.
  if (entries.size() > static_cast<size_t>(kPeopleMax)) {
    throw fail::SessionPeopleHoldsAtMost(kPeopleMax);
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& e : entries) {
    if (!e || !IsHandle(e->Username)) throw fail::SessionPeopleUsernameMustHandle();
    // Names are compared in lower case, so "Ann" and "ann" in one message count as the same person
    // named twice.
    if (!seen.insert(base::AsciiLower(e->Username)).second) {
      throw fail::SessionPersonNamedTwice(e->Username);
    }
  }
}

std::optional<Mentions::Named> Mentions::people(const PersonEntries& entries) {
  if (entries.empty()) return std::nullopt;
  // This must come before anything below, which dereferences the entries without checking them for
  // null.
  checkPeople(entries);
  std::optional<port::Login> l;
  try {
    l = reports_.login();
  } catch (const std::exception&) {
    l.reset();
  }
  // A login that could not be read is treated like being signed out.
  if (!l || l->Token.empty()) throw fail::SessionPeopleNeedSignIn();
  // Failures that concern the whole check, not one person, name the first entry in their message.
  const std::string& first = entries.front()->Username;
  if (opt_.Server == nullptr) throw fail::SessionServerCannotReachedCheckPeople(first);

  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(base::AsciiLower(e->Username));
  const std::string self = base::AsciiLower(l->Username);
  struct Found {
    api::OrgMember member;
    std::vector<std::string> orgs;
  };
  std::map<std::string, Found> found;  // by lower-case user name
  try {
    // One deadline covers the list of organisations and the member request for each of them, so
    // more organisations do not extend the wait.
    const base::Context ctx = ctx_.WithTimeout(opt_.Timeout);
    const auto orgs = opt_.Server->ListMyOrgs(ctx, l->Server, l->Token, api::ListMyOrgsRequest{});
    for (const auto& org : orgs->GetItems()) {
      if (!org) continue;
      api::ListOrgMembersRequest req;
      req.Slug = org->Slug;
      req.Usernames = names;
      const auto members = opt_.Server->ListOrgMembers(ctx, l->Server, l->Token, req);
      for (const auto& m : members->GetItems()) {
        if (!m) continue;
        const std::string name = base::AsciiLower(m->Username);
        // Members who were not asked for are passed over, and so is the account itself. Naming
        // yourself therefore ends as "no contact" below, as does naming a bot.
        if (std::find(names.begin(), names.end(), name) == names.end() || name == self) continue;
        if (m->Kind && *m->Kind == api::AccountKind::BOT) continue;
        // The first organisation that lists a person gives their name and pronouns.
        auto [it, fresh] = found.try_emplace(name);
        if (fresh) it->second.member = *m;
        // Added for each organisation that lists the person. Someone found in "beta" and then
        // "acme" keeps the name given by "beta", and the sort below makes the list "acme", "beta".
        it->second.orgs.push_back(org->Slug);
      }
    }
  } catch (...) {
    std::exception_ptr err = std::current_exception();
    // No answer from the server is told apart from an answer that was an error, and both keep the
    // cause attached.
    if (base::Is(err, port::ErrNoAnswer)) {
      throw fail::SessionServerCannotReachedCheckPeople(first).Because(err);
    }
    throw fail::SessionServerCouldNotSayContact(first, err).Because(err);
  }

  Named n;
  // Going by entry keeps both lists in the order the message named people; names[i] is the
  // lower-case form of entries[i]. One unknown name refuses the whole message.
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = found.find(names[i]);
    if (it == found.end()) throw fail::SessionNoContactNamed(entries[i]->Username);
    Found& f = it->second;
    std::sort(f.orgs.begin(), f.orgs.end());
    // The server's spelling of the user name is stored, not the one typed.
    n.stored.push_back(model::PersonRef{f.member.Username, f.member.AccountID});
    harness::Person p;
    p.Username = f.member.Username;
    p.Name = f.member.DisplayName;
    p.Pronouns = PronounText(f.member.Pronouns);
    p.Orgs = f.orgs;
    n.given.push_back(std::move(p));
  }
  return n;
}

}  // namespace quav::session::service
