/*
 * Builds the row for a person's message from the runtime, the command and whatever quote, sender
 * and references came with it, leaving the insert to the caller.
 */
#include "app/module/session/service/mentions.h"

#include <optional>
#include <string>
#include <utility>

#include "app/module/session/dal/turn.h"
#include "app/module/session/service/delivery.h"
#include "app/module/session/service/options.h"
#include "app/port/server.h"

namespace quav::session::service {

// Every pointer in needs is dereferenced here, so all three must be set before construction.
Mentions::Mentions(Core& core, Needs needs)
    : Part(core),
      reports_(*needs.Reports),
      delivery_(*needs.Delivery),
      conv_(*needs.Conversation) {}

model::Message Mentions::personMessage(store::Tx& tx, const model::Runtime& rt,
                                       const std::string& command_id, const std::string& text,
                                       const std::string& author,
                                       const std::optional<harness::From>& from,
                                       const std::optional<Quoted>& quote,
                                       const std::optional<PointedAt>& pointed, base::Time at) {
  model::Message m;
  m.Seq = dal::NextSeq(tx, rt.SessionID);
  m.ID = core_.newID("ms_");
  m.SessionID = rt.SessionID;
  m.RuntimeID = rt.ID;
  // Derived from the command, so command c7 gives person-c7 on every call, while ID is newly made
  // each time.
  m.ExtID = "person-" + command_id;
  m.Author = model::Author::kPerson;
  m.Revision = 1;
  m.Final = true;
  m.Text = text;
  m.CreatedAt = at;
  m.UpdatedAt = at;
  m.AuthorAccountID = author;
  // Without a sending session the three From fields keep their defaults; the quote fields below
  // work likewise.
  if (from) {
    m.FromSession = from->SessionID;
    m.FromAgent = from->Agent;
    m.FromTitle = from->Title;
  }
  if (quote) {
    m.QuoteID = quote->id;
    m.QuoteExcerpt = quote->excerpt;
  }
  delivery_.viaOn(m, command_id);
  refsOn(m, pointed);
  return m;
}

}  // namespace quav::session::service
