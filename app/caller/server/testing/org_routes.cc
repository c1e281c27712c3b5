/*
 * Plays organisations, their members, bots and invitations in memory. Operations that need
 * membership go through With, which finds the caller, takes the lock and checks membership before
 * the operation's own lambda runs. MyInvitations and Answer do their own lookups, because an
 * invited account need not be a member yet. Invite leaves an invitation, and makes the account
 * when the username is unknown; Answer turns the invitation into a membership or drops it. The
 * test's Add calls fill the same state, and AddOrg has to come first for a slug.
 */
#include "app/caller/server/testing/org_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/number.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/identity.h"

namespace quav::server::testing {

namespace {

struct Org {
  api::Org org;
  std::vector<api::OrgMember> members;
  std::vector<api::OrgBot> bots;
  // Zero means no maximum is told: Bots then leaves Max unset.
  int bot_max = 0;
  std::vector<api::OrgInvitation> invitations;
};

Reply Unauthenticated() {
  return Reply::Refused(401, api::Code::UNAUTHENTICATED, "the token is not valid");
}

Reply NoOrg() { return Reply::Refused(404, api::Code::NOT_FOUND, "no such organization", "slug"); }

}  // namespace

struct OrgRoutes::State {
  State(const Accounts& accounts, Options o)
      : caller(accounts.CallerOf()),
        by_username(accounts.ByUsername()),
        add(accounts.Adder()),
        options(std::move(o)) {}

  // Taken from accounts once, at construction; these functions and the options are not replaced
  // afterwards, so they are read without mu.
  const std::function<std::optional<Accounts::Account>(const Request&)> caller;
  const std::function<std::optional<Accounts::Account>(const std::string&)> by_username;
  const std::function<void(Accounts::Account)> add;
  const Options options;
  mutable std::mutex mu;  // guards everything below
  // By slug, so MyInvitations lists in slug order.
  std::map<std::string, Org> orgs;
  int codes = 0;

  // The account's membership of the organisation; null when it is not in it.
  const api::OrgMember* Membership(const Org& o, const Accounts::Account& a) const {
    for (const api::OrgMember& m : o.members) {
      if (m.Username == a.username) return &m;
    }
    return nullptr;
  }

  // Answers with the organisation of the path's slug and the caller's membership of it, or the
  // refusal.
  Reply With(
      const Request& r,
      const std::function<Reply(Org&, const Accounts::Account&, const api::OrgMember&)>& answer) {
    std::optional<Accounts::Account> a = caller(r);
    if (!a) return Unauthenticated();
    // The lock is held while answer runs, because the references it gets point into orgs.
    // std::mutex does not nest, so answer must not call With or a public method of OrgRoutes that
    // locks; nor may it use its membership reference after changing the members vector.
    std::lock_guard lock(mu);
    auto it = orgs.find(r.Segment(3));
    if (it == orgs.end()) return NoOrg();
    const api::OrgMember* m = Membership(it->second, *a);
    // A caller who is not a member gets the same 404 as for an unknown slug, so the answer does
    // not tell whether the organisation exists.
    if (m == nullptr) return NoOrg();
    return answer(it->second, *a, *m);
  }

  static bool Manages(const api::OrgMember& m) {
    return m.Role == api::OrgRole::OWNER || m.Role == api::OrgRole::ADMIN;
  }

  Reply GetOrg(const Request& r) {
    return With(r, [](Org& o, const Accounts::Account&, const api::OrgMember& m) {
      api::GetOrgResult out;
      out.Org = std::make_shared<api::Org>(o.org);
      // The role is the caller's own, so it is set on the copy; the stored organisation serves
      // every member.
      out.Org->Role = m.Role;
      return Reply::Record(out);
    });
  }

  Reply Members(const Request& r) {
    return With(r, [&r](Org& o, const Accounts::Account&, const api::OrgMember&) {
      const std::string q = r.Param("q");
      // An absent limit means 50; one that does not parse leaves nullopt and is refused, as are 0
      // and 201.
      const std::optional<size_t> limit = r.Param("limit").empty()
                                              ? std::optional<size_t>(50)
                                              : base::ParseDecimal<size_t>(r.Param("limit"));
      if (!limit || *limit < 1 || *limit > 200) {
        return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "limit is 1 to 200", "limit");
      }
      size_t from = 0;
      if (const std::string cursor = r.Param("cursor"); !cursor.empty()) {
        // substr(4) drops the srv: prefix; what follows is an offset into the matches.
        auto at = cursor.starts_with("srv:") ? base::ParseDecimal<size_t>(cursor.substr(4))
                                             : std::nullopt;
        if (!at) {
          return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the cursor is not valid",
                                "cursor");
        }
        from = *at;
      }
      std::vector<const api::OrgMember*> found;
      for (const api::OrgMember& m : o.members) {
        // A case-sensitive substring of either name matches, and an empty q lets everyone through.
        // The offset counts matches, not members, so a following page needs the same q.
        if (q.empty() || m.Username.find(q) != std::string::npos ||
            m.DisplayName.find(q) != std::string::npos) {
          found.push_back(&m);
        }
      }
      api::ListOrgMembersResult out;
      out.Items.emplace();
      // With 120 matches and limit 50 the cursors given are srv:50 and srv:100; the third page
      // holds 20 and gives none. An offset equal to the number of matches yields an empty page.
      for (size_t n = from; n < found.size() && n < from + *limit; ++n) {
        out.Items->push_back(std::make_shared<api::OrgMember>(*found[n]));
      }
      out.Page = std::make_shared<api::PageInfo>();
      if (from + *limit < found.size()) out.Page->NextCursor = fmt::format("srv:{}", from + *limit);
      return Reply::Record(out);
    });
  }

  Reply Bots(const Request& r) {
    return With(r, [](Org& o, const Accounts::Account&, const api::OrgMember&) {
      api::ListOrgBotsResult out;
      out.Items.emplace();
      for (const api::OrgBot& b : o.bots) out.Items->push_back(std::make_shared<api::OrgBot>(b));
      if (o.bot_max > 0) out.Max = o.bot_max;
      return Reply::Record(out);
    });
  }

  Reply Invite(const Request& r) {
    api::InviteOrgMemberRequest req;
    // Decoding comes ahead of With, so a malformed body is refused 400 even when the token is
    // missing.
    try {
      req = api::FromJSON<api::InviteOrgMemberRequest>(r.body);
    } catch (const base::Error&) {
      return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "the request is not valid");
    }
    return With(r, [&](Org& o, const Accounts::Account& a, const api::OrgMember& m) {
      const api::OrgRole role = req.Role.value_or(api::OrgRole::MEMBER);
      // A plain member may not invite, and an admin may not invite another admin; a request
      // without a role counts as MEMBER. This check and the two below come before any change, so a
      // refusal leaves no account or invitation behind.
      if (!Manages(m) || (m.Role == api::OrgRole::ADMIN && role == api::OrgRole::ADMIN)) {
        return Reply::Refused(403, api::Code::PERMISSION_DENIED,
                              "only the owner invites admins, and only the owner and admins "
                              "invite");
      }
      if (req.Username.empty()) {
        return Reply::Refused(400, api::Code::INVALID_ARGUMENT, "give a username", "username");
      }
      for (const api::OrgMember& held : o.members) {
        if (held.Username == req.Username) {
          return Reply::Refused(409, api::Code::ALREADY_EXISTS, "already a member", "username");
        }
      }
      api::InviteOrgMemberResult out;
      // by_username and add run with mu held, so they must not come back into this State. The
      // first code made is IC-1; a username that already has an account gets no code.
      if (!by_username(req.Username)) {
        // The account is made with the invitation; its one-time code sets its password.
        out.Created = true;
        out.Code = fmt::format("IC-{}", ++codes);
        out.CodeExpiresAt = options.code_until;
        add({.id = "acc_" + req.Username,
             .email = req.Username,
             .username = req.Username,
             .display_name = req.Username,
             .reset_code = *out.Code});
      }
      api::OrgInvitation inv;
      inv.Org = o.org.Slug;
      inv.OrgName = o.org.DisplayName;
      inv.Username = req.Username;
      inv.Role = role;
      inv.InvitedBy = a.id;
      inv.InvitedAt = options.now;
      inv.ExpiresAt = options.until;
      // A new invitation replaces the username's earlier ones: inviting ann as MEMBER and then as
      // ADMIN leaves one, with ADMIN, at the end of the list.
      std::erase_if(o.invitations,
                    [&](const api::OrgInvitation& i) { return i.Username == inv.Username; });
      o.invitations.push_back(inv);
      out.Invitation = std::make_shared<api::OrgInvitation>(inv);
      return Reply::Record(out);
    });
  }

  Reply OrgInvitations(const Request& r) {
    return With(r, [](Org& o, const Accounts::Account&, const api::OrgMember& m) {
      if (!Manages(m)) {
        return Reply::Refused(403, api::Code::PERMISSION_DENIED,
                              "only the owner and admins see invitations");
      }
      api::ListOrgInvitationsResult out;
      out.Items.emplace();
      for (const auto& i : o.invitations) {
        out.Items->push_back(std::make_shared<api::OrgInvitation>(i));
      }
      return Reply::Record(out);
    });
  }

  Reply MyInvitations(const Request& r) {
    std::optional<Accounts::Account> a = caller(r);
    if (!a) return Unauthenticated();
    std::lock_guard lock(mu);
    api::ListMyInvitationsResult out;
    out.Items.emplace();
    // The search goes by username through every organisation, as the caller may belong to none of
    // them.
    for (const auto& [slug, o] : orgs) {
      for (const auto& i : o.invitations) {
        if (i.Username == a->username) {
          out.Items->push_back(std::make_shared<api::OrgInvitation>(i));
        }
      }
    }
    return Reply::Record(out);
  }

  // Accepts or declines the caller's invitation into the organisation of the path's slug.
  Reply Answer(const Request& r, bool accept) {
    std::optional<Accounts::Account> a = caller(r);
    if (!a) return Unauthenticated();
    std::lock_guard lock(mu);
    auto it = orgs.find(r.Segment(3));
    if (it == orgs.end()) return NoOrg();
    Org& o = it->second;
    // Accepting again after joining answers with the role already held, so a repeat succeeds
    // though the invitation is gone. Declining skips this step, and a second decline ends in
    // NoOrg.
    if (accept) {
      if (const api::OrgMember* m = Membership(o, *a)) {
        api::AcceptInvitationResult out;
        out.Org = std::make_shared<api::Org>(o.org);
        out.Org->Role = m->Role;
        return Reply::Record(out);
      }
    }
    auto inv = std::find_if(o.invitations.begin(), o.invitations.end(),
                            [&](const api::OrgInvitation& i) { return i.Username == a->username; });
    if (inv == o.invitations.end()) return NoOrg();
    // Copied out first: erase invalidates inv, and the role is still needed for the new member.
    const api::OrgRole role = inv->Role;
    o.invitations.erase(inv);
    if (!accept) return Reply::Record(api::DeclineInvitationResult{});
    api::OrgMember m;
    m.Username = a->username;
    m.DisplayName = a->display_name;
    m.AccountID = a->id;
    m.Role = role;
    m.JoinedAt = options.now;
    o.members.push_back(m);
    api::AcceptInvitationResult out;
    out.Org = std::make_shared<api::Org>(o.org);
    out.Org->Role = role;
    return Reply::Record(out);
  }
};

OrgRoutes::OrgRoutes(AccountServer& server, const Accounts& accounts, Options options)
    : s_(std::make_shared<State>(accounts, std::move(options))) {
  std::shared_ptr<State> s = s_;
  server.On("identity", "GetOrg", [s](const Request& r) { return s->GetOrg(r); });
  server.On("identity", "ListOrgMembers", [s](const Request& r) { return s->Members(r); });
  server.On("identity", "ListOrgBots", [s](const Request& r) { return s->Bots(r); });
  server.On("identity", "InviteOrgMember", [s](const Request& r) { return s->Invite(r); });
  server.On("identity", "ListOrgInvitations",
            [s](const Request& r) { return s->OrgInvitations(r); });
  server.On("identity", "ListMyInvitations", [s](const Request& r) { return s->MyInvitations(r); });
  server.On("identity", "AcceptInvitation", [s](const Request& r) { return s->Answer(r, true); });
  server.On("identity", "DeclineInvitation", [s](const Request& r) { return s->Answer(r, false); });
}

void OrgRoutes::AddOrg(const std::string& slug, const std::string& display_name) {
  std::lock_guard lock(s_->mu);
  // Creates the organisation or finds the existing one: a second call for a slug keeps its
  // members, bots and invitations, and an empty display_name keeps the former name.
  Org& o = s_->orgs[slug];
  o.org.ID = "org_" + slug;
  o.org.Slug = slug;
  if (!display_name.empty()) o.org.DisplayName = display_name;
  o.org.CreatedAt = s_->options.now;
}

void OrgRoutes::AddMember(const std::string& slug, const api::OrgMember& member) {
  std::lock_guard lock(s_->mu);
  // at throws std::out_of_range for a slug that AddOrg was not given, here and in the calls below.
  s_->orgs.at(slug).members.push_back(member);
}

void OrgRoutes::AddBot(const std::string& slug, const api::OrgBot& bot) {
  std::lock_guard lock(s_->mu);
  s_->orgs.at(slug).bots.push_back(bot);
}

void OrgRoutes::SetBotMax(const std::string& slug, int max) {
  std::lock_guard lock(s_->mu);
  s_->orgs.at(slug).bot_max = max;
}

void OrgRoutes::AddInvitation(const std::string& slug, const api::OrgInvitation& invitation) {
  std::lock_guard lock(s_->mu);
  // Added as given, beside invitations the username may already have; Answer takes the first
  // match.
  s_->orgs.at(slug).invitations.push_back(invitation);
}

std::vector<api::OrgInvitation> OrgRoutes::Invitations(const std::string& slug) const {
  std::lock_guard lock(s_->mu);
  return s_->orgs.at(slug).invitations;
}

}  // namespace quav::server::testing
