// Quotes (the excerpt's cut, the check against the quoted message, held messages) and the peer
// stamps of the requests the records serve for sessions.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/module/session/dal/held.h"
#include "app/module/session/dal/message.h"
#include "app/module/session/service/refs_testing.h"
#include "app/module/session/service/request_stamps.h"
#include "server/api/model/intercom.h"

namespace quav::session::service {
namespace {

using ::testing::HasSubstr;

// Checks the excerpt's cut as a table of plain strings, then quotes against stored messages, then
// the stamps on peer requests, called both directly and through RequestStamps. Each fixture test
// begins with NewRefs, before anything touches st_ or svc_, and then adds the rows it needs.
// Refusals are compared by their key, and in many places by code and field too, so a test shows
// which check fired and not merely that one did.
std::string Chars(char c, size_t n) { return std::string(n, c); }

TEST(ExcerptTest, Golden) {
  const std::string e = "\u2026";
  // With a limit of 200 the cut looks for a space from index 199 down to 101. Index 150 lies in
  // that range, so 150 letters stay and the space goes.
  std::string space_at_150 = Chars('a', 500);
  space_at_150[150] = ' ';
  // Index 80 is never looked at, so the cut falls at 200 and the space stays inside the excerpt.
  std::string space_at_80 = Chars('a', 500);
  space_at_80[80] = ' ';
  // The downward search meets index 150 first and cuts there, which leaves the space at 149 at the
  // end. Trimming removes it, so 149 letters remain before the ellipsis.
  std::string spaces_at_149_150 = Chars('a', 500);
  spaces_at_149_150[149] = ' ';
  spaces_at_149_150[150] = ' ';
  // The search runs while the index is above 200 / 2, so 101 is the last one it tries and 100, in
  // the next string, is just outside.
  std::string space_at_101 = Chars('a', 500);
  space_at_101[101] = ' ';
  std::string space_at_100 = Chars('a', 500);
  space_at_100[100] = ' ';
  std::string wide;  // two-byte and four-byte characters, 300 of them
  for (int i = 0; i < 150; ++i) wide += "\u00e9\U0001F600";
  // 200 characters are 100 pairs, or 600 of the 900 bytes. A limit counted in bytes would stop
  // within the 34th pair.
  std::string wide_cut;
  for (int i = 0; i < 100; ++i) wide_cut += "\u00e9\U0001F600";
  struct Case {
    std::string name, offered, text;
    size_t limit;
    std::string want;
  };
  // The ellipsis is added on top of the limit and only when something was cut, so exactly 200
  // characters come back without it. For the limit of 10, indexes 9 down to 6 are tried; the space
  // at 7 gives "one two".
  const std::vector<Case> cases = {
      {"no space", "", Chars('a', 500), 200, Chars('a', 200) + e},
      {"cut before the space", "", space_at_150, 200, Chars('a', 150) + e},
      {"a space at or below half is not used", "", space_at_80, 200,
       space_at_80.substr(0, 200) + e},
      {"just above half", "", space_at_101, 200, Chars('a', 101) + e},
      {"exactly half", "", space_at_100, 200, space_at_100.substr(0, 200) + e},
      {"spaces trimmed before the ellipsis", "", spaces_at_149_150, 200, Chars('a', 149) + e},
      {"exactly the limit", "", Chars('b', 200), 200, Chars('b', 200)},
      {"offered spaces count as none", "   \t ", "  the text  ", 200, "the text"},
      {"the offered excerpt wins", " said this \n", "the whole message", 200, "said this"},
      {"characters, not bytes", "", wide, 200, wide_cut + e},
      {"a small limit", "", "one two three four five", 10, "one two" + e},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefsPeer::ExcerptOf(c.offered, c.text, c.limit), c.want) << c.name;
  }
}

// Writes message rows straight through the data layer, so a test can have messages by any author,
// the host included, without running a session.
class QuoteTest : public RefsTest {
 protected:
  std::string Add(const std::string& id, const std::string& session, model::Author author,
                  const std::string& text) {
    // The runtime id depends only on the session id, so all messages of a session share one
    // runtime. The session id needs at least three characters, or substr throws.
    const std::string runtime = "rt_" + session.substr(3);
    st_->Commit([&](store::Tx& tx) {
      // Only a session's first message inserts the runtime; later ones find it and would otherwise
      // insert the same id twice.
      if (!dal::GetRuntime(tx, runtime)) {
        model::Runtime rt;
        rt.ID = runtime;
        rt.SessionID = session;
        rt.Generation = 1;
        rt.State = model::RuntimeState::kExited;
        dal::InsertRuntime(tx, rt);
      }
      model::Message m;
      m.ID = id;
      m.SessionID = session;
      m.RuntimeID = runtime;
      // Derived from the message id, so different messages get different external ids.
      m.ExtID = "ext-" + id;
      m.Author = author;
      m.Text = text;
      m.Revision = 1;
      m.Final = true;
      m.CreatedAt = base::FromUnixMilli(1'700'000'000'000);
      m.UpdatedAt = m.CreatedAt;
      // Taken in the same transaction as the insert, so the number and the row that uses it are
      // committed together.
      m.Seq = dal::NextSeq(tx, session);
      if (author == model::Author::kHost) m.HostKind = "notice";
      dal::InsertMessage(tx, m);
    });
    return id;
  }
  // Without an excerpt argument the offered excerpt is empty, and the quoted message's own text is
  // used instead.
  static api::QuoteOf Of(const std::string& id, const std::string& excerpt = "") {
    api::QuoteOf q;
    q.ID = id;
    q.Excerpt = excerpt;
    return q;
  }
};

TEST_F(QuoteTest, AQuoteIsCheckedAgainstTheQuotedMessage) {
  NewRefs({.excerptMax = 20});
  AddSession();
  AddSession(Sid(5));
  Add("ms_person", kSession, model::Author::kPerson, "the person's words, long enough to cut");
  Add("ms_agent", kSession, model::Author::kAgent, "the agent said so");
  Add("ms_host", kSession, model::Author::kHost, "a note of the host");
  Add("ms_other", Sid(5), model::Author::kPerson, "another session's words");

  // A message without a quote is normal: a null pointer gives an empty result and no refusal.
  EXPECT_FALSE(Quote(kSession, nullptr));
  // The three ids fail for different reasons (the host wrote it, it is in another session, there
  // is no such row), yet must give one and the same refusal.
  const Refusal not_message{"session.quote_not_message", api::Code::INVALID_ARGUMENT, "quote.id"};
  for (const char* id : {"ms_host", "ms_other", "ms_nothing"}) {
    api::QuoteOf q = Of(id);
    EXPECT_EQ(RefusalOf(base::Thrown([&] { Quote(kSession, &q); })), not_message) << id;
  }
  // The space breaks the id's form, which is checked before the store is read, so the refusal
  // differs from that of a well-formed but unknown id.
  api::QuoteOf bad = Of("ms bad");
  EXPECT_EQ(
      RefusalOf(base::Thrown([&] { Quote(kSession, &bad); })),
      (Refusal{"common.must_1_128_characters_letters", api::Code::INVALID_ARGUMENT, "quote.id"}));

  // No excerpt is offered, so the message's text is cut. With a limit of 20 the search starts at
  // index 19, which is the space after the comma, and the 19 characters before it are kept.
  api::QuoteOf person = Of("ms_person");
  auto p = Quote(kSession, &person);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "ms_person");
  EXPECT_EQ(p->excerpt, "the person's words,\u2026");  // the option's limit of 20
  EXPECT_EQ(p->given, (harness::Quote{"ms_person", "person", p->excerpt,
                                      base::FromUnixMilli(1'700'000'000'000)}));
  // The offered text is trimmed to "so" and wins over the longer message text; at two characters
  // it is under the limit, so no ellipsis follows.
  api::QuoteOf agent = Of("ms_agent", "  so  ");
  auto a = Quote(kSession, &agent);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->given.Author, "agent");
  EXPECT_EQ(a->excerpt, "so");
}

TEST_F(QuoteTest, QueuedMessagesAreCheckedAndHoldTheCheckedQuote) {
  NewRefs();
  AddSession();
  Add("ms_person", kSession, model::Author::kPerson, "what the person said before");
  // A message already waits, so every new one is held behind it.
  st_->Commit([&](store::Tx& tx) {
    model::Held h;
    h.ID = "hm_first";
    h.SessionID = kSession;
    h.CommandID = "q0";
    h.Text = "first";
    h.CreatedAt = base::FromUnixMilli(1'700'000'000'000);
    dal::InsertHeld(tx, h);
  });
  // Builds a request that is good as it stands, so each case below fails only for what it adds.
  auto queue = [&](const std::string& command) {
    api::QueueMessageRequest r;
    r.WriteMeta = std::make_shared<api::WriteMeta>();
    r.WriteMeta->CommandID = command;
    r.ID = kSession;
    r.Text = "later, please";
    return r;
  };
  // Refused before anything is held, people first.
  api::QueueMessageRequest bad = queue("q1");
  bad.People = Names({"x"});
  // Points at the very session the message is queued for, which is the second fault of this
  // request; the bad name must be reported before it.
  bad.SessionRefs = Refs({kSession});
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().QueueMessage(bad); })),
            "session.people_username_must_handle");
  // With the names gone, the same command goes on to the next check and is refused for its session
  // reference.
  bad.People.reset();
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().QueueMessage(bad); })),
            "session.message_does_not_point_at");
  api::QueueMessageRequest quoting_host = queue("q2");
  // No message with this id was added in this test, so the quote's check refuses it.
  quoting_host.Quote = std::make_shared<api::QuoteOf>(Of("ms_nothing"));
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->delivery().QueueMessage(quoting_host); })),
            "session.quote_not_message");

  // Held, its quote checked and its excerpt taken from the quoted message.
  api::QueueMessageRequest ok = queue("q3");
  // An excerpt of spaces counts as none, so the stored excerpt comes from the message, short
  // enough here to stay whole.
  ok.Quote = std::make_shared<api::QuoteOf>(Of("ms_person", "   "));
  api::QueueMessageResult held = svc_->delivery().QueueMessage(ok);
  ASSERT_TRUE(held.Held);
  std::vector<model::Held> rows;
  st_->Read([&](store::Tx& tx) { rows = dal::HeldOf(tx, kSession); });
  // Exactly two rows: the one put in by hand and "q3". A third would mean that a refused request
  // had been held after all.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].QuoteID, "ms_person");
  EXPECT_EQ(rows[1].QuoteExcerpt, "what the person said before");
}

// ---- peer stamps ----

template <class R>
Mentions::AnyRequest Any(const R& r) {
  // A request's type is told by the address of its description, and the record is later cast on
  // the strength of it, so both must come from the same R.
  return Mentions::AnyRequest{&R::kDescription, std::make_shared<R>(r)};
}
template <class R>
const R& As(const Mentions::AnyRequest& a) {
  // An ASSERT cannot be used in a function that returns a value, so a mismatch is recorded and the
  // cast still runs.
  EXPECT_EQ(a.type, &R::kDescription);
  // The reference points into the record of a, so the caller must keep a alive or copy the result.
  return *static_cast<const R*>(a.record.get());
}
std::shared_ptr<api::WriteMeta> MetaOf(const std::string& id) {
  auto m = std::make_shared<api::WriteMeta>();
  m->CommandID = id;
  return m;
}

TEST_F(RefsTest, StampsCheckTheIdsAndStampThisDevice) {
  NewRefs();
  AddRow(Sid(2), "named", "p", "", "mia");
  AddRow(Sid(3), "unnamed", "p", "", "");

  api::MessageSessionRequest msg;
  msg.WriteMeta = MetaOf("c1");
  msg.FromSessionID = Sid(2);
  // No row is added here for this session: the stamp checks the id's form and that it differs from
  // the sender's, and does not look it up.
  msg.SessionID = Sid(4);
  msg.Text = "hello";
  // A false device here, and a false agent name in the post below, show that the stamps overwrite
  // what the caller sent.
  msg.DeviceID = "dv_forged";
  api::PostToChatRequest post;
  post.WriteMeta = MetaOf("c2");
  post.FromSessionID = Sid(2);
  post.Chat = "ch_1";
  post.Body = "hi all";
  post.Agent = "forged";
  api::UpdatePostedCardRequest card;
  card.WriteMeta = MetaOf("c3");
  card.FromSessionID = Sid(2);
  card.Chat = "ch_1";
  card.Message = "cm_1";

  // Refusals, in the order they are checked.
  struct Case {
    std::string name;
    std::function<void()> stamp;
    Refusal want;
  };
  // Takes the request by value, so each case edits its own copy and msg, post and card stay good
  // for the later parts of the test.
  auto with = [](auto r, auto edit) {
    edit(r);
    return r;
  };
  // Each row spoils one thing in a good request, so the expected field names the check that must
  // fire.
  const std::vector<Case> cases = {
      {"message without write_meta",
       [&] { svc_->mentions().StampMessage(Any(with(msg, [](auto& r) { r.WriteMeta.reset(); }))); },
       {"common.write_meta_command_id_required", api::Code::INVALID_ARGUMENT,
        "write_meta.command_id"}},
      {"message from a bad id",
       [&] {
         svc_->mentions().StampMessage(Any(with(msg, [](auto& r) { r.FromSessionID = "a/b"; })));
       },
       {"common.must_1_128_characters_letters", api::Code::INVALID_ARGUMENT, "from_session_id"}},
      {"message to a bad id",
       [&] { svc_->mentions().StampMessage(Any(with(msg, [](auto& r) { r.SessionID = ""; }))); },
       {"common.must_1_128_characters_letters", api::Code::INVALID_ARGUMENT, "session_id"}},
      {"message to its own session",
       [&] {
         // Both ids are well formed and pass their own checks; it is their being equal that is
         // refused.
         svc_->mentions().StampMessage(
             Any(with(msg, [](auto& r) { r.SessionID = r.FromSessionID; })));
       },
       {"session.session_s_agent_does_not_2", api::Code::INVALID_ARGUMENT, "session_id"}},
      {"post to a bad chat",
       [&] { svc_->mentions().StampPost(Any(with(post, [](auto& r) { r.Chat = "a b"; }))); },
       {"common.must_1_128_characters_letters", api::Code::INVALID_ARGUMENT, "chat"}},
      {"card update without write_meta",
       [&] {
         svc_->mentions().StampCardUpdate(Any(with(card, [](auto& r) { r.WriteMeta.reset(); })));
       },
       {"common.write_meta_command_id_required", api::Code::INVALID_ARGUMENT,
        "write_meta.command_id"}},
      {"card update from a bad id",
       [&] {
         svc_->mentions().StampCardUpdate(
             Any(with(card, [](auto& r) { r.FromSessionID.clear(); })));
       },
       {"common.must_1_128_characters_letters", api::Code::INVALID_ARGUMENT, "from_session_id"}},
  };
  for (const Case& c : cases) {
    Refusal got = RefusalOf(base::Thrown(c.stamp));
    EXPECT_EQ(got, c.want) << c.name << ": " << got;
  }

  // Stamped: this device, and a post carries the writing session's agent name when it has one.
  const Mentions::AnyRequest given = Any(msg);
  const Mentions::AnyRequest out = svc_->mentions().StampMessage(given);
  // A reference will do here because out lives to the end of the test.
  const auto& stamped = As<api::MessageSessionRequest>(out);
  EXPECT_EQ(stamped.DeviceID, st_->DeviceID());
  EXPECT_EQ(stamped.Text, "hello");
  EXPECT_EQ(As<api::MessageSessionRequest>(given).DeviceID, "dv_forged");  // the caller's stays
  // Plain auto copies the request, which is needed as the stamped one is a temporary that dies
  // with this statement.
  const auto posted = As<api::PostToChatRequest>(svc_->mentions().StampPost(Any(post)));
  EXPECT_EQ(posted.DeviceID, st_->DeviceID());
  EXPECT_EQ(posted.Agent, "mia");
  // The post still says "forged". That name is dropped before the session is looked up, so both
  // cases end without an agent, and neither is refused.
  for (const std::string& from : {Sid(3), Sid(9)}) {  // unnamed; not on this device
    const auto p = As<api::PostToChatRequest>(
        svc_->mentions().StampPost(Any(with(post, [&](auto& r) { r.FromSessionID = from; }))));
    EXPECT_FALSE(p.Agent) << from;
    EXPECT_EQ(p.DeviceID, st_->DeviceID());
  }
  EXPECT_EQ(As<api::UpdatePostedCardRequest>(svc_->mentions().StampCardUpdate(Any(card))).DeviceID,
            st_->DeviceID());

  // Each stamp passes every other request unchanged.
  const std::vector<Mentions::AnyRequest> others = {Any(msg), Any(post), Any(card),
                                                    Any(api::QuoteOf{})};
  // As the records' serving asks them, by the operation each is filed for.
  RequestStamps stamps(*svc_);
  for (const std::string name :
       {"intercom.MessageSession", "intercom.PostToChat", "intercom.UpdatePostedCard"}) {
    ASSERT_TRUE(stamps.Stamps(name)) << name;
    for (const Mentions::AnyRequest& r : others) {
      // Of the twelve pairs of operation and request, only the three where both match are to be
      // stamped.
      const bool own =
          (name == "intercom.MessageSession" &&
           r.type == &api::MessageSessionRequest::kDescription) ||
          (name == "intercom.PostToChat" && r.type == &api::PostToChatRequest::kDescription) ||
          (name == "intercom.UpdatePostedCard" &&
           r.type == &api::UpdatePostedCardRequest::kDescription);
      const std::shared_ptr<const void> out = stamps.Stamp(name, *r.type, r.record.get());
      // Compares addresses, not contents: a request passed through keeps its record, while a
      // stamped one is a new copy.
      EXPECT_EQ(out.get() == r.record.get(), !own) << name << " on " << r.type->name();
    }
  }
}

TEST_F(RefsTest, StampsNeedTheHostSignedIn) {
  // The ids below are well formed on purpose: the stamps check them before the login, so a bad one
  // would be refused first and hide this refusal.
  NewRefs({.login = false});
  api::MessageSessionRequest msg;
  msg.WriteMeta = MetaOf("c1");
  msg.FromSessionID = Sid(2);
  msg.SessionID = Sid(4);
  // The expected field is empty, since no single field of the request is at fault.
  EXPECT_EQ(RefusalOf(base::Thrown([&] { svc_->mentions().StampMessage(Any(msg)); })),
            (Refusal{"session.host_signed_out_run_quav", api::Code::FAILED_PRECONDITION, ""}));
  // No session row is needed, because the login check comes before the lookup of the agent's name.
  api::PostToChatRequest post;
  post.WriteMeta = MetaOf("c2");
  post.FromSessionID = Sid(2);
  post.Chat = "ch_1";
  EXPECT_EQ(KeyOf(base::Thrown([&] { svc_->mentions().StampPost(Any(post)); })),
            "session.host_signed_out_run_quav");
}

}  // namespace
}  // namespace quav::session::service
