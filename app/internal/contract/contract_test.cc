/*
 * Pins down the checks and conversions value by value, mostly with tables of an input and either
 * the result or the key of the refusal. RefusalOf runs a call and flattens a typed error into
 * plain fields, so that one loop can judge both outcomes. The StoreErr and ServerFailure tests
 * build chains of errors with Ptr, wrapper around cause, and look at which link was found and what
 * became of the rest. Some messages are compared in full, so a change of the catalogue's wording
 * shows up here.
 */
#include "app/internal/contract/contract.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/internal/contract/stored.h"
#include "app/internal/store/store.h"
#include "app/port/errors.h"
#include "base/error.h"
#include "server/api/fail/catalogue.h"
#include "server/api/fail/fail.h"
#include "server/api/model/agent.h"
#include "server/api/model/common.h"

namespace quav::hostcontract {
namespace {

// What a refusal looked like, or "" for none.
struct Refusal {
  std::string key;
  std::string field;
  std::string message;
  api::Code code = api::Code::UNSPECIFIED;
};

// Runs fn and records its refusal. An empty key stands for no refusal, and an exception of another
// type is let through, which fails the test.
Refusal RefusalOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const fail::Error& e) {
    return {e.Key(), e.Field(), e.Message(), e.Code()};
  }
  return {};
}

// No case of ServerFailure names this sentinel, so it plays a failure that is not the account
// server's.
inline constexpr base::Sentinel kCancelled{"context canceled"};

// E should be the error's full type: make_exception_ptr stores a copy of just that type, so a
// derived error handed over as its base would lose what the searches look for.
template <class E>
std::exception_ptr Ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The lengths 128 and 129 stand on either side of the limit. The last entry is built with an
// explicit length, because a plain literal would end at its NUL and pass as "ab".
TEST(CheckIDTest, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {"se_1.2-X", true},
      {"0", true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"abc\n", false},
      {"\nabc", false},
      {std::string("ab\0c", 4), false},
  };
  for (const auto& c : cases) {
    Refusal r = RefusalOf([&] { CheckID("session_id", c.id); });
    if (c.ok) {
      EXPECT_EQ(r.key, "") << c.id;
      continue;
    }
    EXPECT_EQ(r.key, "common.must_1_128_characters_letters") << c.id;
    EXPECT_EQ(r.field, "session_id");
    EXPECT_EQ(r.code, api::Code::INVALID_ARGUMENT);
    EXPECT_EQ(r.message,
              "session_id must be 1 to 128 characters of letters, digits, '.', '_' or '-'");
  }
}

TEST(CommandIDTest, NeedsAMetaWithAValidId) {
  Refusal absent = RefusalOf([] { CommandID(nullptr); });
  EXPECT_EQ(absent.key, "common.write_meta_command_id_required");
  EXPECT_EQ(absent.field, "write_meta.command_id");
  EXPECT_EQ(absent.message, "write_meta.command_id is required");

  api::WriteMeta meta;
  meta.CommandID = "cmd 1";
  Refusal bad = RefusalOf([&] { CommandID(&meta); });
  EXPECT_EQ(bad.key, "common.must_1_128_characters_letters");
  EXPECT_EQ(bad.field, "write_meta.command_id");

  // An empty id is a malformed one, not a missing one, hence the other key.
  meta.CommandID = "";
  EXPECT_EQ(RefusalOf([&] { CommandID(&meta); }).key, "common.must_1_128_characters_letters");

  meta.CommandID = "cmd-1";
  EXPECT_EQ(CommandID(&meta), "cmd-1");
}

// The limit applies after trimming and in code points: "  hello  " has nine bytes yet fits 5, and
// the five Chinese characters fit although they take 15 bytes. The rows of 100 and 100 or 99
// letters around a newline come to 201 and 200 characters, so under a limit of 200 the first fails
// on length and the second gets as far as the control character.
TEST(TextTest, Table) {
  constexpr const char* kLength = "common.must_1_characters_after_trimming";
  constexpr const char* kControl = "common.must_not_contain_control_characters";
  // Some literals are split after an escape because a hex escape takes in every hex digit that
  // follows: in "\x7fb" the b would belong to the escape.
  struct Case {
    std::string text;
    size_t max;
    std::string want;  // the trimmed text, or the refusal's key
  } cases[] = {
      {"  hello  ", 5, "hello"},
      {"hello", 5, "hello"},
      {"helloo", 5, kLength},
      {"a\tb", 5, kControl},
      {"a\nb", 5, kControl},
      {"a\x7f"
       "b",
       5, kControl},
      {"a\xc2\x85"
       "b",
       5, kControl},  // U+0085 inside the text
      {"\xc2\x85"
       "ab\xc2\x85",
       5, "ab"},  // ... but white space at the ends
      {"\t ab \n", 5, "ab"},
      {"\xe3\x80\x80"
       "ab"
       "\xc2\xa0",
       5, "ab"},  // ideographic and no-break spaces
      {"a\xc2\xa0"
       "b",
       5,
       "a\xc2\xa0"
       "b"},
      {"     ", 5, kLength},
      {"", 5, kLength},
      // The length is checked first: too long with a control character is too long.
      {std::string(100, 'x') + "\n" + std::string(100, 'y'), 200, kLength},
      {std::string(100, 'x') + "\n" + std::string(99, 'y'), 200, kControl},
      // Characters, not bytes.
      {"\xe4\xba\x94\xe4\xb8\xaa\xe6\xb1\x89\xe5\xad\x97\xe5\xad\x97", 5,
       "\xe4\xba\x94\xe4\xb8\xaa\xe6\xb1\x89\xe5\xad\x97\xe5\xad\x97"},
      {"\xe4\xba\x94\xe4\xb8\xaa\xe6\xb1\x89\xe5\xad\x97\xe5\xad\x97\xe5\xad\x97", 5, kLength},
      // An invalid byte counts as one character and is no control character.
      {"\xff\xfe", 2, "\xff\xfe"},
      {"\xff\xfe\xfd", 2, kLength},
  };
  for (const auto& c : cases) {
    std::string got;
    // got is set when Text returns. A refusal that fails to come is noticed too, as the text in
    // got then differs from the key in want.
    Refusal r = RefusalOf([&] { got = Text("title", c.text, c.max); });
    if (r.key.empty()) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(r.key, c.want) << c.text;
      EXPECT_EQ(r.field, "title");
    }
  }
  EXPECT_EQ(RefusalOf([] { Text("title", "", 80); }).message,
            "title must be 1 to 80 characters after trimming");
  EXPECT_EQ(RefusalOf([] { Text("title", "a\tb", 80); }).message,
            "title must not contain control characters");
}

// Text runs before the model's own rule, so a tab or 201 letters give Text's keys, while a space
// inside or a leading dash gives kAlias. Blank input means no model and is no refusal.
TEST(ModelTest, Table) {
  constexpr const char* kAlias = "common.use_model_id_alias_without";
  struct Case {
    std::string id;
    std::string want;  // the model, or the refusal's key
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"model-x1", "model-x1"},
      {"  opus  ", "opus"},
      {"-x", kAlias},
      {"two words", kAlias},
      {std::string(200, 'm'), std::string(200, 'm')},
      {std::string(201, 'm'), "common.must_1_characters_after_trimming"},
      {"a\tb", "common.must_not_contain_control_characters"},
  };
  for (const auto& c : cases) {
    std::string got;
    Refusal r = RefusalOf([&] { got = Model("model", c.id); });
    if (r.key.empty()) {
      EXPECT_EQ(got, c.want) << c.id;
    } else {
      EXPECT_EQ(r.key, c.want) << c.id;
      EXPECT_EQ(r.field, "model");
    }
  }
  EXPECT_EQ(RefusalOf([] { Model("model", "-x"); }).message,
            "use a model ID or alias without spaces or a leading dash");
}

// The modes are written as numbers, so an enum value or a table entry that moved would fail here.
TEST(ModeTest, Table) {
  struct Case {
    int64_t mode;
    std::string want;
  } cases[] = {
      {0, ""}, {1, "ask"}, {2, "bypass"}, {3, "plan"}, {4, "edits"}, {5, "auto"}, {6, "dont_ask"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mode("mode", static_cast<api::AgentMode>(c.mode)), c.want) << c.mode;
  }
  // The enum has int64_t beneath it, so numbers without a name are still values it can hold.
  for (int64_t bad : {7, -1, 100}) {
    Refusal r = RefusalOf([&] { Mode("agent.mode", static_cast<api::AgentMode>(bad)); });
    EXPECT_EQ(r.key, "common.mode_not_one_host_knows") << bad;
    EXPECT_EQ(r.field, "agent.mode");
    // The message cannot tell the three numbers apart: api::String gives the same word for each.
    EXPECT_EQ(r.message, "mode <UNSET> is not one this host knows");
  }
  // The way back: every named mode reads as its number, and nothing else reads at all.
  for (const auto& c : cases) {
    // 0 has no way back: Mode makes it "", and ModeOf reads "" as none.
    if (c.mode == 0) continue;
    EXPECT_EQ(ModeOf(c.want), static_cast<api::AgentMode>(c.mode)) << c.want;
  }
  // Words match exactly: a capital or a trailing space is enough to miss.
  for (std::string_view word : {"", "Ask", "bypass ", "default", "UNSPECIFIED"}) {
    EXPECT_EQ(ModeOf(word), std::nullopt) << word;
  }
}

// 18446744073709551615 is 2^64 - 1, the largest version. One more is refused instead of wrapping
// to 0, and signs, spaces, fractions and exponents are refused although another parser might take
// them.
TEST(ParseVersionTest, Table) {
  EXPECT_EQ(ParseVersion(std::nullopt), std::nullopt);
  struct Case {
    std::string text;
    std::optional<uint64_t> want;  // none: refused
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"00", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"-0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<uint64_t> got;
    Refusal r = RefusalOf([&] { got = ParseVersion(c.text); });
    if (c.want) {
      EXPECT_EQ(r.key, "") << c.text;
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(r.key, "common.expected_version_must_positive_decimal") << c.text;
      EXPECT_EQ(r.field, "expected_version");
      EXPECT_EQ(r.message, "expected_version must be a positive decimal integer");
    }
  }
  EXPECT_EQ(Version(UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(Version(7), "7");
}

TEST(TimestampTest, WritesUTCMillisecondsTruncated) {
  // Adds 0.999999 s; rounding instead of cutting would carry this into 05:06:08.000.
  base::Time t = *base::ParseRFC3339("2025-03-04T05:06:07Z") + std::chrono::microseconds(999999);
  EXPECT_EQ(Timestamp(t), "2025-03-04T05:06:07.999Z");
  // The fraction keeps its leading zero: 89 ms is "089", not "89".
  EXPECT_EQ(Timestamp(*base::ParseRFC3339("2025-03-04T05:06:07.089Z")), "2025-03-04T05:06:07.089Z");
  // Eight hours come off for the offset, and the single digit 5 is filled up to 500.
  EXPECT_EQ(Timestamp(ParseTimestamp("2025-01-01T08:00:00.5+08:00")), "2025-01-01T00:00:00.500Z");
}

// Nine fraction digits read, ten do not; a date alone or a time without an offset gives the zero
// time. The -03:30 row adds three and a half hours to 20:30 and so crosses into the next year.
TEST(TimestampTest, ParsesOrGivesTheZeroTime) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: the zero time
  } cases[] = {
      {"2025-01-01T08:00:00+08:00", "2025-01-01T00:00:00.000Z"},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.000Z"},
      {"2025-01-01T00:00:00.123456789Z", "2025-01-01T00:00:00.123Z"},
      {"2024-12-31T20:30:00-03:30", "2025-01-01T00:00:00.000Z"},
      {"garbage", nullptr},
      {"", nullptr},
      {"2025-01-01", nullptr},
      {"2025-01-01T00:00:00.1234567890Z", nullptr},
      {"2025-01-01T00:00:00", nullptr},
  };
  for (const auto& c : cases) {
    base::Time got = ParseTimestamp(c.text);
    if (c.want == nullptr) {
      EXPECT_EQ(got, base::Time{}) << c.text;
    } else {
      EXPECT_EQ(Timestamp(got), c.want) << c.text;
    }
  }
}

TEST(ReceiptTest, AppliedWithTheVersionWhenGiven) {
  base::Time at = *base::ParseRFC3339("2026-01-02T03:04:05.678901Z");
  auto r = Receipt("cmd-1", 12, at);
  EXPECT_EQ(r->CommandID, "cmd-1");
  EXPECT_EQ(r->Outcome, api::WriteOutcome::APPLIED);
  EXPECT_EQ(r->Version, std::optional<std::string>("12"));
  EXPECT_EQ(r->RecordedAt, "2026-01-02T03:04:05.678Z");
  // An absent version is not the same as an empty text, so the field must be unset.
  EXPECT_FALSE(Receipt("cmd-1", std::nullopt, at)->IsSetVersion());
}

// Each refused id breaks a rule of its own: another prefix, capitals, 31 or 33 digits, a letter
// past f, nothing at all.
TEST(HexIDTest, ThePrefixAnd32LowercaseHexDigits) {
  const std::string hex(32, 'a');
  EXPECT_TRUE(HexID("sk_" + hex, "sk_"));
  EXPECT_TRUE(HexID("sk_0123456789abcdef0123456789abcdef", "sk_"));
  EXPECT_FALSE(HexID("pr_" + hex, "sk_"));
  EXPECT_FALSE(HexID("sk_" + std::string(32, 'A'), "sk_"));
  EXPECT_FALSE(HexID("sk_" + std::string(31, 'a'), "sk_"));
  EXPECT_FALSE(HexID("sk_" + hex + "a", "sk_"));
  EXPECT_FALSE(HexID("sk_" + std::string(31, 'a') + "g", "sk_"));
  EXPECT_FALSE(HexID("", "sk_"));
}

// Stored turns kept JSON back into a result; a true third argument makes its receipt say REPLAYED
// in place of APPLIED.
TEST(StoredTest, ReadsTheAnswerBackAndMarksAReplay) {
  api::DeleteAgentResult done;
  done.Receipt = Receipt("c1", std::nullopt, base::Time{});
  const std::string answer = api::ToJSON(done);
  EXPECT_EQ(Stored<api::DeleteAgentResult>("agent", answer).Receipt->Outcome,
            api::WriteOutcome::APPLIED);
  EXPECT_EQ(Stored<api::DeleteAgentResult>("agent", answer, true).Receipt->Outcome,
            api::WriteOutcome::REPLAYED);
  EXPECT_EQ(Stored<api::DeleteAgentResult>("agent", "{}", true).Receipt, nullptr);
  // A result without a receipt reads back as it is, replayed or not.
  EXPECT_EQ(Stored<api::OfferAgentsResult>("account", R"({"serving":["a"]})", true).GetServing(),
            std::vector<std::string>{"a"});
  try {
    // This is cut-off JSON. Reaching the next line means that nothing was thrown; the error's text
    // has to begin with the name given as the first argument.
    Stored<api::DeleteAgentResult>("terminal", "[1");
    ADD_FAILURE() << "an unreadable answer read";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("terminal: stored result unreadable: ", 0), 0u)
        << e.what();
  }
}

// Comparing exception_ptrs asks whether both hold the same exception object, so equality here
// rules out a copy or a new error of the same text.
TEST(StoreErrTest, TranslatesReceiptFailures) {
  EXPECT_EQ(StoreErr(nullptr), nullptr);

  // A typed error anywhere in the chain comes back as it is, the very same object.
  auto typed = Ptr(fail::CommonInternal());
  // Puts the typed error two causes down, so a look at the outermost link and its direct cause
  // alone would miss it.
  auto wrapped = Ptr(base::Error("session: write", Ptr(base::Error("inner", typed))));
  EXPECT_EQ(StoreErr(wrapped), typed);
  EXPECT_EQ(StoreErr(typed), typed);

  struct Case {
    const char* name;
    std::exception_ptr err;
    const char* key;
    api::Code code;
    const char* field;
  } cases[] = {
      {"reserved", Ptr(base::Error(store::ErrReserved)),
       "common.original_operation_may_have_applied", api::Code::FAILED_PRECONDITION, ""},
      {"reserved, wrapped", Ptr(base::Error("complete", Ptr(base::Error(store::ErrReserved)))),
       "common.original_operation_may_have_applied", api::Code::FAILED_PRECONDITION, ""},
      {"reused", Ptr(base::Error(store::ErrCommandReused)), "common.command_id_was_already_used",
       api::Code::COMMAND_REUSED, "write_meta.command_id"},
  };
  for (const auto& c : cases) {
    std::exception_ptr got = StoreErr(c.err);
    try {
      std::rethrow_exception(got);
    } catch (const fail::Error& e) {
      EXPECT_EQ(e.Key(), c.key) << c.name;
      EXPECT_EQ(e.Code(), c.code) << c.name;
      EXPECT_EQ(e.Field(), c.field) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": not a typed error";
    }
  }
  EXPECT_EQ(base::TextOf(StoreErr(Ptr(base::Error(store::ErrReserved)))),
            "FAILED_PRECONDITION: the original operation may have applied; its completion is "
            "uncertain and this command will not send it again; check the target state before "
            "intentionally issuing a new command");

  // Anything else is left for Fail to answer as INTERNAL.
  auto other = Ptr(base::Error(store::ErrClosed));
  // ErrClosed is a store sentinel too, but StoreErr has no case for it.
  EXPECT_EQ(StoreErr(other), other);
  auto plain = Ptr(std::runtime_error("boom"));
  EXPECT_EQ(StoreErr(plain), plain);
}

// Builds a reason with one nested part. The names go in out of order, zeta before alpha, so that
// the sorted order expected later is no accident of insertion.
std::shared_ptr<api::Reason> ServerReason() {
  auto nested = std::make_shared<api::Reason>();
  nested->Key = "chat.inner";
  nested->Args.emplace();
  (*nested->Args)["x"] = "1";
  auto reason = std::make_shared<api::Reason>();
  reason->Key = "chat.not_member";
  reason->Args.emplace();
  (*reason->Args)["zeta"] = "z";
  (*reason->Args)["alpha"] = "a";
  reason->Parts.emplace();
  (*reason->Parts)["cause"] = nested;
  return reason;
}

// INTERNAL and UNSPECIFIED are codes the host knows and still turns into UNAVAILABLE. The last
// three rows, a lower-case not_found among them, end there because they name no code.
TEST(ServerFailureTest, TheServersOwnRefusal) {
  struct Case {
    const char* code;
    api::Code want;
  } cases[] = {
      {"NOT_FOUND", api::Code::NOT_FOUND},  {"PERMISSION_DENIED", api::Code::PERMISSION_DENIED},
      {"INTERNAL", api::Code::UNAVAILABLE}, {"UNSPECIFIED", api::Code::UNAVAILABLE},
      {"TEAPOT", api::Code::UNAVAILABLE},   {"not_found", api::Code::UNAVAILABLE},
      {"", api::Code::UNAVAILABLE},
  };
  for (const auto& c : cases) {
    auto said = Ptr(port::ServerError(c.code, "chat", "you are not a member", ServerReason(),
                                      std::chrono::milliseconds(1500)));
    // Found behind a wrapper and a reconnect wish too.
    auto err = Ptr(base::Error("chat: send", Ptr(port::ReconnectAfter(base::kSecond, said))));
    std::optional<fail::Error> got = ServerFailure(err);
    ASSERT_TRUE(got) << c.code;
    EXPECT_EQ(got->Code(), c.want) << c.code;
    EXPECT_EQ(got->Message(), "the server says: you are not a member");
    EXPECT_EQ(got->Field(), "chat");
    // The wait comes from the refusal, 1.5 s, not from the one second of the reconnect wrapper.
    EXPECT_EQ(got->RetryAfter(), std::chrono::milliseconds(1500));
    EXPECT_EQ(got->Key(), "chat.not_member");
    // Arguments and parts share one list sorted by name, so the nested part sits between alpha and
    // zeta.
    ASSERT_EQ(got->Reason()->Args.size(), 3u);
    EXPECT_EQ(got->Reason()->Args[0].Name, "alpha");
    EXPECT_EQ(got->Reason()->Args[1].Name, "cause");
    ASSERT_NE(got->Reason()->Args[1].Part, nullptr);
    EXPECT_EQ(got->Reason()->Args[1].Part->Key, "chat.inner");
    EXPECT_EQ(got->Reason()->Args[2].Name, "zeta");
    // The whole chain becomes the cause, wrappers included, and the refusal can still be found
    // through it.
    EXPECT_EQ(got->Cause(), err);
    EXPECT_NE(base::As<port::ServerError>(*got), nullptr);
  }

  // No reason, no field, no retry-after.
  auto bare = ServerFailure(Ptr(port::ServerError("NOT_FOUND", "", "gone")));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Key(), "");
  EXPECT_EQ(bare->Field(), "");
  EXPECT_EQ(bare->RetryAfter(), base::Duration{0});
  EXPECT_EQ(std::string(bare->what()), "NOT_FOUND: the server says: gone");
}

// These failures all come out as UNAVAILABLE on the field "server"; key, message and wait tell
// them apart. In both sentinel rows no host is known, which leaves two spaces in the message.
// Wrapped, the outermost text "feed" is used; outermost, the sentinel's own opening words are
// dropped and "no device link" remains.
TEST(ServerFailureTest, NoUsableAnswer) {
  auto transport = Ptr(base::Error("dial tcp: connection refused"));
  struct Case {
    const char* name;
    std::exception_ptr err;
    const char* key;
    const char* message;
    base::Duration retry_after;
  } cases[] = {
      {"not served", Ptr(port::NotServed("quav.example.com")), "link.not_served",
       "the server at quav.example.com does not serve this: its deployment does not run it",
       base::Duration{0}},
      {"busy",
       Ptr(port::Unreachable({.Host = "quav.example.com",
                              .Status = 503,
                              .Busy = true,
                              .RetryAfter = base::kSecond * 7})),
       "link.server_busy",
       "the server at quav.example.com is busy (status 503); try again in a moment",
       base::kSecond * 7},
      {"something in front", Ptr(port::Unreachable({.Host = "quav.example.com", .Status = 502})),
       "link.server_not_quav",
       "status 502 from quav.example.com is not the server's answer: something in front of it "
       "answered",
       base::Duration{0}},
      {"transport", Ptr(port::Unreachable({.Host = "quav.example.com", .Cause = transport})),
       "link.server_unreachable",
       "the server at quav.example.com did not answer: dial tcp: connection refused",
       base::Duration{0}},
      {"nothing known", Ptr(port::Unreachable({.Host = "quav.example.com"})),
       "link.server_unreachable",
       "the server at quav.example.com did not answer: ", base::Duration{0}},
      {"the sentinel alone",
       Ptr(base::Error("feed", Ptr(base::Error(port::ErrNoAnswer,
                                               "the server did not answer: no device link")))),
       "link.server_unreachable", "the server at  did not answer: feed", base::Duration{0}},
      {"the sentinel, outermost",
       Ptr(base::Error(port::ErrNoAnswer, "the server did not answer: no device link")),
       "link.server_unreachable", "the server at  did not answer: no device link",
       base::Duration{0}},
  };
  for (const auto& c : cases) {
    std::optional<fail::Error> got = ServerFailure(c.err);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Code(), api::Code::UNAVAILABLE) << c.name;
    EXPECT_EQ(got->Key(), c.key) << c.name;
    EXPECT_EQ(got->Message(), c.message) << c.name;
    EXPECT_EQ(got->Field(), "server") << c.name;
    EXPECT_EQ(got->RetryAfter(), c.retry_after) << c.name;
    EXPECT_EQ(got->Cause(), c.err) << c.name;
  }
}

TEST(ServerFailureTest, TypedErrorsAndOthers) {
  auto typed = Ptr(fail::LinkHostSignedOutRunQuav());
  std::optional<fail::Error> got = ServerFailure(Ptr(base::Error("link", typed)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key(), "link.host_signed_out_run_quav");
  // The typed error comes back as it stands: the wrapper "link" is not recorded as a cause, unlike
  // in the translations above.
  EXPECT_FALSE(got->Cause());

  // A sentinel without a case, a foreign exception and no failure at all alike give none.
  EXPECT_FALSE(ServerFailure(Ptr(base::Error(kCancelled))));
  EXPECT_FALSE(ServerFailure(Ptr(std::runtime_error("boom"))));
  EXPECT_FALSE(ServerFailure(nullptr));
}

}  // namespace
}  // namespace quav::hostcontract
