// The renderings of the account's results: this host's sign-in, verified external identities,
// organisations with their members and bots, invitations and the people to invite, the voice
// service's status, recognitions and syntheses with what they cost; this host's speech to text
// and what of its sessions is uploaded and learned from.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/pkg/client/typed.h"
#include "app/ui/cli/render.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/quote.h"
#include "server/api/model/account.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/speech.h"
#include "server/api/model/voice.h"
#include "server/api/routes/routes.h"

namespace quav::cli {
namespace {

// An amount kept in millionths of a yuan, in yuan: the exact decimal, without trailing zeros
// or an exponent (1250000 reads 1.25, 3000 reads 0.003, 0 reads 0).
std::string yuan(int64_t micro) {
  // The sign is kept apart because the whole part alone can lose it: -500000 has a whole part of
  // 0, and still has to read -0.5.
  const bool negative = micro < 0;
  // Apart before negating, so that the least number does not overflow.
  int64_t whole = micro / 1000000;
  // Integer division truncates toward zero, so the quotient and the remainder both carry the sign
  // of the amount: -1250000 splits into -1 and -250000. That is why both are negated below.
  int64_t part = micro % 1000000;
  if (negative) {
    whole = -whole;
    part = -part;
  }
  // The sign is written by hand, since whole is no longer negative here. The least int64_t comes
  // out as -9223372036854.775808.
  std::string out = fmt::format("{}{}", negative ? "-" : "", whole);
  if (part != 0) {
    // Padding to six digits keeps the zeros that give the fraction its place: 3000 becomes
    // "003000", then "003" once trimmed, and reads 0.003. Without it the amount would read 0.3.
    std::string digits = fmt::format("{:06}", part);
    // A part other than 0 has at least one digit that is not '0', so the search always finds one.
    // For "250000" it finds index 1 and the erase starts at 2, leaving "25".
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out;
}

// An identity by its provider: "github", "oidc@https://id.example", "github:ann".
std::string identityName(const api::ExternalIdentity& id) {
  // The provider is always written; the issuer and the login follow only when present, so the same
  // function gives "github" for a bare provider and "github:ann" for one with a login.
  std::string name = printable(id.Provider);
  if (!id.Issuer.empty()) name += "@" + printable(id.Issuer);
  if (id.Login) name += ":" + printable(*id.Login);
  return name;
}

void sayVerified(std::ostream& out,
                 const std::vector<std::shared_ptr<api::ExternalIdentity>>& ids) {
  if (ids.empty()) {
    out << "No verified external identity. Connect one: quav auth connect github\n";
    return;
  }
  out << "Verified by the provider (its id is kept private):\n";
  for (const auto& id : ids) {
    // The lists hold shared pointers, and an entry may be null; the renderers here skip such an
    // entry rather than read through it.
    if (id != nullptr) {
      out << fmt::format("{}, verified {}\n", identityName(*id), localTime(id->VerifiedAt));
    }
  }
}

// Anything other than owner or admin reads as member, an unset role included, so a role added to
// the enum reads "member" until it gets a line here.
std::string roleWords(api::OrgRole role) {
  if (role == api::OrgRole::OWNER) return "owner";
  if (role == api::OrgRole::ADMIN) return "admin";
  return "member";
}

std::string botStateWords(api::OrgBotState state) {
  switch (state) {
    case api::OrgBotState::ACTIVE:
      return "active";
    case api::OrgBotState::DISABLED:
      return "disabled";
    case api::OrgBotState::RETIRED:
      return "retired";
  }
  // Reached by a value that none of the three cases names. The switch has no default, which lets a
  // compiler that checks enum switches point out a state left without words.
  return "<UNSET>";
}

void sayMembers(std::ostream& out, const api::ListOrgMembersResult& r) {
  // A first pass over the members settles whether the VERIFIED column exists at all, because the
  // heading is written before the rows and each row has to match its width. One member with a
  // verified identity is enough to add the column for all.
  bool verified = false;
  for (const auto& m : r.GetItems()) verified = verified || (m && !m->GetVerified().empty());
  std::vector<std::vector<std::string>> rows{{"MEMBER", "NAME", "ROLE", "JOINED"}};
  if (verified) rows[0].push_back("VERIFIED");
  for (const auto& m : r.GetItems()) {
    if (m == nullptr) continue;
    // The order of the cells follows the heading row above; a column added to one has to be added
    // to the other.
    std::vector<std::string> row =
        cells({m->Username, m->DisplayName, roleWords(m->Role), m->JoinedAt});
    // This cell is appended after cells() has made the other four, so that it does not go through
    // the treatment they get.
    if (verified) {
      // Never cut, and empty rather than "-" for a member without one.
      std::vector<std::string> names;
      for (const auto& id : m->GetVerified()) {
        if (id != nullptr) names.push_back(identityName(*id));
      }
      // Pushed even when names is empty: joining nothing gives an empty string, and the row still
      // has its fifth cell.
      row.push_back(fmt::format("{}", fmt::join(names, ", ")));
    }
    rows.push_back(std::move(row));
  }
  writeTable(out, rows);
}

// The flags that repeat a member listing's filters.
std::string memberFlags(const api::ListOrgMembersRequest& rq) {
  // Each flag brings its own leading space, so the result can stand directly after the slug: a
  // limit of 50 and the username ann give " --limit 50 --usernames ann", and no filters give an
  // empty string. The cursor is left out because the caller adds the one of the next page.
  std::string flags;
  if (rq.Q && !rq.Q->empty()) flags += " --q " + base::Quote(*rq.Q);
  if (rq.Limit) flags += fmt::format(" --limit {}", *rq.Limit);
  for (const std::string& u : rq.GetUsernames()) flags += " --usernames " + u;
  for (const std::string& a : rq.GetAccountIds()) flags += " --account-ids " + a;
  return flags;
}

// The path of an organisation's members; empty for a slug a path cannot carry.
std::string membersPath(const std::string& slug) {
  // Bound on the first call and kept for later ones, as the operation does not depend on the slug.
  static const routes::Op op = client::BindOp(routes::ServerServices, "identity", "ListOrgMembers");
  api::ListOrgMembersRequest request;
  request.Slug = slug;
  try {
    // Only the path is taken from the binding; the read itself goes through the reader in
    // sayOrgView.
    return op.Bind(request).path;
  } catch (const std::exception&) {
    // A slug that cannot be bound costs the view its member table and nothing more: the caller
    // takes an empty path as a reason not to read.
    return "";
  }
}

void sayOrgView(const reader& rd, std::ostream& out, const api::GetOrgResult& r) {
  // Without an organisation there is neither a title nor a slug to read the members by, so nothing
  // is written.
  if (!r.Org) return;
  const api::Org& org = *r.Org;
  // With a display name the slug follows in brackets, since the slug is what the commands take;
  // without one the slug stands alone as the title.
  std::string title = org.GetDisplayName().empty()
                          ? org.Slug
                          : fmt::format("{} ({})", printable(org.GetDisplayName()), org.Slug);
  out << fmt::format("{}: you are its {}\n", title, roleWords(org.Role));
  std::string path = membersPath(org.Slug);
  api::ListOrgMembersResult members;
  // A second read, made after the title is already written. When it does not succeed the view ends
  // with the title, and the command's own result has still been shown.
  if (!path.empty() && rd.get(path, {}, &members)) sayMembers(out, members);
}

void sayOrgBots(std::ostream& out, const api::ListOrgBotsResult& r) {
  if (r.GetItems().empty()) {
    out << "No bots yet: make one with quav org bot\n";
    return;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "BOT", "NAME", "STATE", "DEFAULT", "CREATED"}};
  int active = 0;
  for (const auto& b : r.GetItems()) {
    if (b == nullptr) continue;
    // Counted before the account is looked at, so an active bot whose account is absent has no row
    // but still counts toward the limit shown below the table.
    if (b->State == api::OrgBotState::ACTIVE) ++active;
    if (!b->Account) continue;
    const api::Account& a = *b->Account;
    rows.push_back(cells({a.ID, a.Username, a.DisplayName, botStateWords(b->State),
                          b->IsDefault ? "yes" : "", a.CreatedAt}));
  }
  writeTable(out, rows);
  // The line appears only when the result gives a limit. Disabled and retired bots have rows but
  // do not count: two active and one retired under a limit of 5 read "Active: 2 of at most 5".
  if (r.Max) out << fmt::format("Active: {} of at most {}\n", active, *r.Max);
}

// The address of the account server this host is signed in to; empty when it does not say.
std::string accountServer(const reader& rd) {
  api::GetAccountStatusResult status;
  // A read that does not succeed and an answer without a status are treated alike, so the caller
  // has one case to handle: an empty address.
  if (!rd.get("/link/v1/status", {}, &status) || !status.Status) return "";
  return status.Status->GetServer();
}

void sayOrgInvite(const reader& rd, std::ostream& out, const api::InviteOrgMemberResult& r) {
  if (!r.Invitation) return;
  const api::OrgInvitation& inv = *r.Invitation;
  out << fmt::format("Invited {} to {} as {}; the invitation waits for their answer until {}\n",
                     inv.Username, inv.Org, roleWords(inv.Role), inv.ExpiresAt);
  // Independent of the code below: either, both or neither of the two may be in the result.
  if (r.Created) {
    out << fmt::format("No account had the username {}: the invitation made it.\n", inv.Username);
  }
  // The rest is about the one-time code. Returning here also saves the status read that
  // accountServer makes, which is needed only for the sign-in command.
  if (!r.Code) return;
  const std::string server = accountServer(rd);
  out << fmt::format("Give them this one-time code, shown only now (valid until {}):\n\n  {}\n\n",
                     r.GetCodeExpiresAt(), *r.Code);
  // The server is named when this host knows it, so that the invited person signs in to the same
  // one. Otherwise the command goes without --server.
  std::string login = server.empty() ? "quav auth login" : "quav auth login --server " + server;
  login += fmt::format(" --email {} --reset-code {}", inv.Username, *r.Code);
  out << fmt::format("They set their password and sign in with:\n\n  {}\n\n", login);
  // Written after the sign-in command because the person has to be signed in before they can
  // accept; the organisation's slug is the argument.
  out << fmt::format("then accept with: quav invitation accept {}\n", inv.Org);
}

void sayInvitationItems(std::ostream& out,
                        const std::vector<std::shared_ptr<api::OrgInvitation>>& items) {
  // Only an empty list gets this sentence. It is also what sayInvitations relies on when it passes
  // an empty list for a result of neither type.
  if (items.empty()) {
    out << "No pending invitations\n";
    return;
  }
  for (const auto& inv : items) {
    if (inv == nullptr) continue;
    out << fmt::format("{}: {} as {}, invited by {}, until {}\n", inv->Org, inv->Username,
                       roleWords(inv->Role), inv->InvitedBy, inv->ExpiresAt);
  }
}

// Invitations of either listing; any other result counts as none.
void sayInvitations(std::ostream& out, const rec&, const result& res) {
  // One renderer serves two commands whose results differ in type, so it asks the result for each
  // type in turn; as() gives a null pointer when the type is another.
  if (const auto* mine = res.as<api::ListMyInvitationsResult>()) {
    sayInvitationItems(out, mine->GetItems());
  } else if (const auto* org = res.as<api::ListOrgInvitationsResult>()) {
    sayInvitationItems(out, org->GetItems());
  } else {
    sayInvitationItems(out, {});
  }
}

// A detail line, its value in the seventeenth column.
void detail(std::ostream& out, std::string_view label, std::string_view value) {
  // The colon is joined to the label before the padding, so it counts in the width of 14: "link:"
  // takes 5 and gets 9 spaces, which with the 2 spaces in front puts the value in column 17.
  out << fmt::format("  {:<14}{}\n", fmt::format("{}:", label), value);
}

// The link to the account server in words.
std::string linkWords(const api::AccountStatus& s) {
  std::string words;
  // A status without a link state is read as UNSPECIFIED, which has no case of its own and so ends
  // in "not known", as does any state without a case here.
  switch (s.Link.value_or(api::LinkState::UNSPECIFIED)) {
    case api::LinkState::CONNECTED:
      words = "connected";
      break;
    case api::LinkState::CONNECTING:
      words = "connecting";
      break;
    case api::LinkState::DISCONNECTED:
      words = "disconnected";
      break;
    case api::LinkState::OFF:
      words = "off";
      break;
    default:
      words = "not known";
  }
  // Whether the account has cut the device off is separate from the state of the link, so it is
  // added to whichever word was chosen. The link's error comes last, after a colon.
  if (s.Control == api::DeviceControl::DISCONNECTED) {
    words += "; the account disconnected this device (quav device reconnect)";
  }
  if (!s.GetLinkError().empty()) words += ": " + printable(s.GetLinkError());
  return words;
}

// What this device keeps under the owner it works for, in counts; empty when nothing.
std::string keptWords(const api::SwitchCost& c) {
  // Only counts above zero make a part, and joining no parts gives an empty string, which the
  // caller tests to leave the whole line out. Unsent messages are not among the parts;
  // sayAccountStatus gives them a line of their own.
  std::vector<std::string> parts;
  if (c.LocalProjects > 0) parts.push_back(counted(c.LocalProjects, "project", "projects"));
  if (c.LocalSubjects > 0) parts.push_back(counted(c.LocalSubjects, "subject", "subjects"));
  if (c.LocalSessions > 0) parts.push_back(counted(c.LocalSessions, "session", "sessions"));
  if (c.GetLocalSkills() > 0) parts.push_back(counted(c.GetLocalSkills(), "skill", "skills"));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void sayAccountStatus(std::ostream& out, const api::AccountStatus& s) {
  // The two branches hold what depends on being signed in. The device, the other owners and the
  // sign-in and hand-over errors come after them and are written in either state.
  if (!s.SignedIn) {
    out << "Signed out: this device works on its own, and keeps its work here\n";
    // The cost may be absent, and then neither line about kept work is written.
    if (const api::SwitchCost* c = s.SwitchCost.get()) {
      if (std::string kept = keptWords(*c); !kept.empty()) detail(out, "kept here", kept);
      if (c->UnsentMessages > 0) {
        detail(out, "not uploaded",
               counted(c->UnsentMessages, "message", "messages") + ", until you sign in");
      }
    }
  } else {
    // The username stands first, with "your account" in its place when the status has none; a
    // display name is added in brackets in both cases.
    std::string who = s.GetUsername().empty() ? "your account" : printable(s.GetUsername());
    if (!s.GetDisplayName().empty()) who += " (" + printable(s.GetDisplayName()) + ")";
    out << fmt::format("Signed in as {}{}\n", who,
                       s.GetServer().empty() ? "" : " at " + s.GetServer());
    detail(out, "link", linkWords(s));
    // An upload error takes the place of the time of the last upload, so the two are never shown
    // together. With neither, nothing is said of uploads.
    if (!s.GetUploadError().empty()) {
      detail(out, "upload", "failed: " + printable(s.GetUploadError()));
    } else if (!s.GetUploadedAt().empty()) {
      detail(out, "uploaded", localTime(s.GetUploadedAt()));
    }
    if (!s.GetExpiresAt().empty()) detail(out, "signed in until", localTime(s.GetExpiresAt()));
  }
  detail(out, "this device",
         s.DeviceID + (s.Registered ? "" : ", not registered with an account server yet"));
  for (const auto& other : s.GetOtherOwners()) {
    if (other == nullptr) continue;
    // An owner without a username is named by the Owner field, so that the work still has someone
    // to belong to in the line.
    std::string whose =
        (other->GetUsername().empty() ? other->Owner : printable(other->GetUsername())) + "'s work";
    if (other->UnsentMessages > 0) {
      whose +=
          fmt::format(", {} not uploaded", counted(other->UnsentMessages, "message", "messages"));
    }
    detail(out, "also here", whose);
  }
  // Outside the branches above, so a failed sign-in is still reported when the device is signed
  // out.
  if (!s.GetSignInError().empty())
    detail(out, "sign-in", "failed: " + printable(s.GetSignInError()));
  if (!s.GetHandoverError().empty()) {
    detail(out, "hand-over", "failed: " + printable(s.GetHandoverError()));
  }
  // Kept as the last line, after any failures, so that the next step is what the person reads
  // last.
  if (!s.SignedIn) out << "Sign in with quav auth login\n";
}

void saySpeech(std::ostream& out, const api::SpeechStatus& s) {
  if (s.Available) {
    std::string engine = printable(s.Engine);
    if (!s.GetModel().empty()) engine += ", model " + printable(s.GetModel());
    out << fmt::format("Speech to text runs here on {}\n", engine);
    // The setting "auto" is put into words; any other language is shown as it is held.
    detail(out, "language", s.Language == "auto" ? "found from what is said" : s.Language);
    detail(out, "at most", fmt::format("{} s a recording", s.MaxSeconds));
    return;
  }
  // A reason goes before the off switch: a host that is off and also gives a reason shows the
  // reason, without the command that turns speech on. The last sentence is for a host that gives
  // neither.
  if (!s.GetReason().empty()) {
    out << "Speech to text is not available on this host: " << printable(s.GetReason()) << '\n';
  } else if (s.GetOff()) {
    out << "Speech to text is off: quav config set speech.enabled true turns it on\n";
  } else {
    out << "Speech to text is not available on this host\n";
  }
}

void sayMemoryStatus(std::ostream& out, const api::GetMemoryStatusResult& r) {
  // The conditions are tested from the broadest to the narrowest, and only the first one unmet is
  // named. Signed out with uploads off reads as signed out, since the later settings matter only
  // once the earlier ones hold. Learning needs all three.
  if (!r.SignedIn) {
    out << "Signed out: no session is uploaded or learned from until you sign in (quav auth "
           "login)\n";
  } else if (!r.Upload) {
    out << "Sessions are not uploaded (session.upload), so none is learned from\n";
  } else if (!r.UploadMessages) {
    out << "Sessions are uploaded without their messages (session.upload_messages), so none is "
           "learned from\n";
  } else {
    out << "Sessions are uploaded with their messages, and their turns learned from\n";
  }
  // One count above zero is enough for the line, which then gives both: 0 waiting and 3 ready are
  // shown, while 0 and 0 are left out.
  if (r.WaitingTurns > 0 || r.ReadyTurns > 0) {
    detail(out, "turns",
           fmt::format("{} waiting to be learned from, {} ready to report", r.WaitingTurns,
                       r.ReadyTurns));
  }
  // The last report and the failures do not depend on the sentence chosen above, so they also show
  // when signed out or with uploads off.
  if (r.LastReportedAt) detail(out, "last report", localTime(*r.LastReportedAt));
  if (r.LastReportError) detail(out, "report", "failed: " + printable(*r.LastReportError));
  if (r.LastUploadError) detail(out, "upload", "failed: " + printable(*r.LastUploadError));
}

}  // namespace

void addAccountRenderers(sayerTable& say, readerTable& read) {
  // The key is the command's words as typed after quav. An entry in say writes from the request
  // and the result alone; one in read is also handed a reader, for a rendering that has to fetch
  // more. The lambdas capture nothing, so the tables hold no reference into this function.
  say.emplace("auth status", sayFor<api::GetAccountStatusResult>(
                                 [](std::ostream& out, const rec&, api::GetAccountStatusResult& r) {
                                   if (r.Status) sayAccountStatus(out, *r.Status);
                                 }));
  say.emplace("speech status", sayFor<api::GetSpeechResult>(
                                   [](std::ostream& out, const rec&, api::GetSpeechResult& r) {
                                     if (r.Speech) saySpeech(out, *r.Speech);
                                   }));
  say.emplace("memory status", sayFor<api::GetMemoryStatusResult>(
                                   [](std::ostream& out, const rec&,
                                      api::GetMemoryStatusResult& r) { sayMemoryStatus(out, r); }));
  say.emplace("auth login-list", sayFor<api::GetLoginsResult>(
                                     [](std::ostream& out, const rec&, api::GetLoginsResult& r) {
                                       sayVerified(out, r.GetVerified());
                                     }));
  say.emplace("auth disconnect",
              sayFor<api::UnbindExternalIdentityResult>(
                  [](std::ostream& out, const rec& request, api::UnbindExternalIdentityResult& r) {
                    // The provider is taken from the request, because the sentence names it
                    // whether or not anything was disconnected. The type given to requestAs has to
                    // be the request type of this same command.
                    const auto& rq = requestAs<api::UnbindExternalIdentityRequest>(request);
                    if (r.Unbound) {
                      out << fmt::format("Disconnected your verified {} account.\n", rq.Provider);
                    } else {
                      out << fmt::format("No verified {} account was connected.\n", rq.Provider);
                    }
                  }));
  // In the read table because sayOrgView fetches the members with a read of its own.
  read.emplace("org view",
               readFor<api::GetOrgResult>([](const reader& rd, std::ostream& out, const rec&,
                                             api::GetOrgResult& r) { sayOrgView(rd, out, r); }));
  say.emplace("org members",
              sayFor<api::ListOrgMembersResult>(
                  [](std::ostream& out, const rec& request, api::ListOrgMembersResult& r) {
                    sayMembers(out, r);
                    // A next cursor means that more members are left. The command offered repeats
                    // the slug and the filters, so that the next page continues the same listing.
                    if (r.Page && r.Page->NextCursor) {
                      const auto& rq = requestAs<api::ListOrgMembersRequest>(request);
                      out << fmt::format("More: quav org members {}{} --cursor {}\n", rq.Slug,
                                         memberFlags(rq), *r.Page->NextCursor);
                    }
                  }));
  say.emplace(
      "org bot", sayFor<api::CreateOrgBotResult>([](std::ostream& out, const rec&,
                                                    api::CreateOrgBotResult& r) {
        if (!r.Account) return;
        out << fmt::format(
            "Created @{} ({}): an organization bot, no login credentials. Add it to a group "
            "before it posts there.\n",
            r.Account->Username, printable(r.Account->DisplayName));
        // The bot's record is separate from its account and may be absent; the sentence about the
        // default is then left out.
        if (r.Bot && r.Bot->IsDefault) out << "It is the organization's default bot.\n";
      }));
  say.emplace("org bots", sayFor<api::ListOrgBotsResult>(
                              [](std::ostream& out, const rec&, api::ListOrgBotsResult& r) {
                                sayOrgBots(out, r);
                              }));
  say.emplace("org bot-edit", sayFor<api::UpdateOrgBotResult>([](std::ostream& out, const rec&,
                                                                 api::UpdateOrgBotResult& r) {
                if (!r.Bot || !r.Bot->Account) return;
                out << fmt::format("@{} is {}{}\n", r.Bot->Account->Username,
                                   base::Quote(r.Bot->Account->DisplayName),
                                   r.Bot->IsDefault ? ", the organization's default bot" : "");
              }));
  // Registered without sayFor, since the result is not looked at: the words come from the request
  // alone.
  say.emplace("org leave", [](std::ostream& out, const rec& request, const result&) {
    const auto& rq = requestAs<api::LeaveOrgRequest>(request);
    out << fmt::format("{} is no longer a member of {}\n", rq.Username, rq.Slug);
  });
  // In the read table because a one-time code makes sayOrgInvite ask for the account server's
  // address.
  read.emplace("org invite", readFor<api::InviteOrgMemberResult>(
                                 [](const reader& rd, std::ostream& out, const rec&,
                                    api::InviteOrgMemberResult& r) { sayOrgInvite(rd, out, r); }));
  say.emplace("org revoke", [](std::ostream& out, const rec& request, const result&) {
    const auto& rq = requestAs<api::RevokeOrgInvitationRequest>(request);
    out << fmt::format("The invitation of {} to {} is withdrawn\n", rq.Username, rq.Slug);
  });
  // Both listings share one function, which tells their result types apart itself; sayFor would
  // tie it to a single type.
  say.emplace("org invitations", sayInvitations);
  say.emplace("invitation list", sayInvitations);
  say.emplace("org find", sayFor<api::FindInviteesResult>([](std::ostream& out, const rec& request,
                                                             api::FindInviteesResult& r) {
                if (r.GetItems().empty()) {
                  out << fmt::format(
                      "No account matches {}; someone without one signs up first, with a sign-up "
                      "code from the server's operator\n",
                      base::Quote(requestAs<api::FindInviteesRequest>(request).Match));
                  return;
                }
                for (const auto& p : r.GetItems()) {
                  if (p == nullptr) continue;
                  // Being a member is tested first, so someone with both marks reads "(a member)".
                  // A tab after the username keeps the two fields easy to split.
                  out << fmt::format("{}\t{}{}\n", p->Username, printable(p->DisplayName),
                                     p->Member    ? " (a member)"
                                     : p->Invited ? " (invited)"
                                                  : "");
                }
              }));
  say.emplace("invitation accept",
              sayFor<api::AcceptInvitationResult>([](std::ostream& out, const rec&,
                                                     api::AcceptInvitationResult& r) {
                if (!r.Org) return;
                out << fmt::format("You joined {} as {}\n", r.Org->Slug, roleWords(r.Org->Role));
              }));
  say.emplace("invitation decline", [](std::ostream& out, const rec& request, const result&) {
    out << fmt::format("You declined the invitation to {}\n",
                       requestAs<api::DeclineInvitationRequest>(request).Slug);
  });
}

// The voice keys come in a start-up step of their own, once the table stands.
void addVoiceRenderers(sayerTable& say) {
  say.emplace("voice status", sayFor<api::GetVoiceResult>([](std::ostream& out, const rec&,
                                                             api::GetVoiceResult& r) {
                if (!r.Voice) return;
                const api::VoiceStatus& v = *r.Voice;
                // Both abilities are needed for this sentence. A server with only one of them
                // falls to the others, with its reason when it gives one.
                if (v.Recognize && v.Synthesize) {
                  out << "The server recognises and synthesises speech.\n";
                } else if (v.Reason) {
                  out << fmt::format("The server does not recognise or synthesise speech: {}.\n",
                                     *v.Reason);
                } else {
                  out << "The server does not recognise or synthesise speech.\n";
                }
                // Written whether or not speech works at present. The three amounts are in
                // millionths: 1250000 spent, a cap of 50000000 and a reserve of 3000 read 1.25, 50
                // and 0.003.
                out << fmt::format(
                    "This month ({}, UTC): {} yuan spent of {}, {} of it kept in "
                    "reserve.\n",
                    v.Month, yuan(v.SpentMicro), yuan(v.CapMicro), yuan(v.ReserveMicro));
                out << fmt::format("Voice: {}; a sentence may last {} s.\n", v.Voice, v.MaxSeconds);
              }));
  say.emplace("voice recognize", sayFor<api::RecognizeResult>([](std::ostream& out, const rec&,
                                                                 api::RecognizeResult& r) {
                // Recognised text is written alone on its line, without the cost, so the output
                // can be used as it is. Length and cost are told only when there is no text.
                if (!r.Text.empty()) {
                  out << printable(r.Text) << '\n';
                  return;
                }
                out << fmt::format("Nothing was said in the {:.1f} s of audio ({} yuan).\n",
                                   r.Seconds, yuan(r.CostMicro));
              }));
  say.emplace("voice say", sayFor<api::SynthesizeResult>([](std::ostream& out, const rec&,
                                                            api::SynthesizeResult& r) {
                // The audio itself is not written here, only its size as held in the result.
                out << fmt::format(
                    "{} bytes of {}, {} billed characters ({} yuan). With --json the result "
                    "carries the audio, in base64.\n",
                    r.GetAudio().size(), r.Format, r.Chars, yuan(r.CostMicro));
              }));
}

}  // namespace quav::cli
