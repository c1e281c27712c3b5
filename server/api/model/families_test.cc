// The whole record model as declared: its size and shape, every record through JSON and back,
// the wire forms of the families' unusual declarations, the from-text enumerations and the
// masking of secrets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "server/api/model/access.h"
#include "server/api/model/account.h"
#include "server/api/model/codec.h"
#include "server/api/model/devices.h"
#include "server/api/model/identity.h"
#include "server/api/model/memory.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"
#include "server/api/model/session.h"
#include "server/api/model/sessions.h"
#include "server/api/model/slot.h"

namespace quav::api {
namespace {

using model::Binding;
using model::EnumDesc;
using model::FieldDesc;
using model::Kind;
using model::RecordDesc;

// Throws on an unknown name instead of handing back null, so a misspelled name in a case table
// ends the test with the name in the message. The reference is to the registry's own description,
// not a copy, and the self-reference checks in BindingMarks compare its address.
const RecordDesc& Record(std::string_view name) {
  const RecordDesc* d = model::FindRecord(name);
  if (d == nullptr) throw base::Error(fmt::format("no record {}", name));
  return *d;
}

const EnumDesc& Enum(std::string_view name) {
  const EnumDesc* d = model::FindEnum(name);
  if (d == nullptr) throw base::Error(fmt::format("no enumeration {}", name));
  return *d;
}

// The member names of the top-level object, in the order written.
std::vector<std::string> Keys(std::string_view json) {
  base::json::Reader r(json);
  std::vector<std::string> keys;
  // A text whose top level is not an object yields no names and no error, so callers see it as a
  // mismatch only when they expect at least one name.
  if (r.Next() != base::json::Token::kBeginObject) return keys;
  while (r.Next() != base::json::Token::kEndObject) {
    keys.push_back(r.Str());
    // Steps over the whole value, nested objects included. Without it the next token would belong
    // to the value, and the end of a nested object could be taken for the end of the outer one.
    // Repeated names are kept, so a field written twice shows up in the comparison.
    r.SkipValue();
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// The model's size and shape

TEST(ModelAuditTest, CountsOverAllDescriptions) {
  auto records = model::Records();
  auto enums = model::Enums();
  // Exact counts: declaring or removing a record or an enumeration means changing these numbers,
  // and the count of records without fields below if the record has none.
  EXPECT_EQ(records.size(), 1100u);
  EXPECT_EQ(enums.size(), 82u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const RecordDesc* d) { return d->fields().empty(); }),
            59);

  // One set takes the names of both sorts, so a record and an enumeration may not share a name
  // either. insert().second is false on the second appearance.
  std::set<std::string_view> names;
  for (const RecordDesc* d : records) EXPECT_TRUE(names.insert(d->name()).second) << d->name();
  for (const EnumDesc* e : enums) EXPECT_TRUE(names.insert(e->name()).second) << e->name();

  // Every type a field names is itself in the registry, and ids 1 to 45 occur.
  std::set<const void*> known(records.begin(), records.end());
  // The set holds addresses, so the checks below go by identity: a field pointing to a second copy
  // of a description would fail even if the copy had the right name.
  known.insert(enums.begin(), enums.end());
  int32_t max_id = 0;
  for (const RecordDesc* d : records) {
    // Lookup by name has to give the same object that the listing gives, since descriptions are
    // compared by address elsewhere in these tests.
    EXPECT_EQ(model::FindRecord(d->name()), d);
    for (const FieldDesc& f : d->fields()) {
      max_id = std::max(max_id, f.id);
      // record() is also set for lists and maps whose elements are records, so element types are
      // checked here too. It is null for fields that hold no record.
      if (f.record() != nullptr) {
        EXPECT_TRUE(known.count(f.record())) << d->name() << "." << f.wire_name();
      }
      if (f.enumeration() != nullptr) {
        EXPECT_TRUE(known.count(f.enumeration())) << d->name() << "." << f.wire_name();
      }
    }
  }
  // The highest id over all records. A field declared with id 46 or more needs this number raised.
  EXPECT_EQ(max_id, 45);
  for (const EnumDesc* e : enums) EXPECT_EQ(model::FindEnum(e->name()), e);
  EXPECT_EQ(model::FindRecord("NoSuchRecord"), nullptr);
  // AccountStatus is the name of a record, so this shows that the two lookups are separate: a
  // record's name finds no enumeration.
  EXPECT_EQ(model::FindEnum("AccountStatus"), nullptr);
}

TEST(ModelAuditTest, RecordsWhoseIdsAreOutOfDeclarationOrder) {
  std::set<std::string_view> out_of_order;
  for (const RecordDesc* d : model::Records()) {
    // Starts at the second field, so records with no field or one are passed over without reading
    // out of range. One drop between neighbours is enough: in WaitAccountResult the ids run 3, 16,
    // 17, 15, 18, and 15 after 17 puts the record in the set.
    for (size_t i = 1; i < d->fields().size(); ++i) {
      if (d->fields()[i].id < d->fields()[i - 1].id) {
        out_of_order.insert(d->name());
        break;
      }
    }
  }
  // The sets must be equal, so a record that newly declares its ids out of order has to be added
  // here, and one that is put in order has to be taken out.
  EXPECT_EQ(out_of_order,
            (std::set<std::string_view>{"AccountStatus", "CreateSessionRequest", "MemberPresence",
                                        "ObjectEvent", "SendSessionOpRequest", "SessionOp",
                                        "SignInRequest", "SignUpRequest", "SwitchCost",
                                        "UpdateMeRequest", "WaitAccountResult"}));

  // Gives the ids as the description lists them, without sorting, so the checks below pin the
  // declaration order itself.
  auto ids = [](std::string_view name) {
    std::vector<int32_t> out;
    for (const FieldDesc& f : Record(name).fields()) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids("WaitAccountResult"), (std::vector<int32_t>{3, 16, 17, 15, 18}));
  EXPECT_EQ(ids("MemberPresence"), (std::vector<int32_t>{6, 2, 3, 4, 5}));
  EXPECT_EQ(ids("SignUpRequest"), (std::vector<int32_t>{3, 4, 7, 2, 5, 6}));
  EXPECT_EQ(ids("ObjectEvent"), (std::vector<int32_t>{1, 2, 6, 3, 4, 7}));
}

TEST(ModelAuditTest, EnumerationsWithFromText) {
  std::set<std::string_view> with;
  for (const EnumDesc* e : model::Enums()) {
    // from_string tests as false when an enumeration has no conversion from text. Giving one to
    // another enumeration means adding its name below.
    if (e->from_string) with.insert(e->name());
  }
  EXPECT_EQ(with,
            (std::set<std::string_view>{"Code", "DeviceControl", "MemoryScope", "WorkStatus"}));
}

TEST(ModelAuditTest, SecretFields) {
  std::set<std::string> secret;
  for (const RecordDesc* d : model::Records()) {
    for (const FieldDesc& f : d->fields()) {
      // Entries are built from the record name and the wire name, so renaming either one changes
      // the list.
      if (f.secret) secret.insert(fmt::format("{}.{}", d->name(), f.wire_name()));
    }
  }
  // The comparison works both ways: a field that loses its mark fails, and so does a field that
  // gains one without being listed. Both sides are sorted sets, so neither registry order nor the
  // order written here matters.
  EXPECT_EQ(secret, (std::set<std::string>{
                        "AccountDeleting.ticket",
                        "ChangePasswordRequest.current_password",
                        "ChangePasswordRequest.new_password",
                        "CompleteExternalAuthRequest.code",
                        "CompleteOperatorAppManifestRequest.code",
                        "CompleteSignInRequest.code",
                        "CompleteSignInResult.recovery_codes",
                        "CompleteSignInResult.token",
                        "ConfirmSecondFactorRequest.code",
                        "ConfirmSecondFactorResult.recovery_codes",
                        "CreateLoginSessionRequest.password",
                        "CreateLoginSessionResult.token",
                        "CreateOperatorAccountResult.code",
                        "CreateWebhookRequest.sign",
                        "CreateWebhookRequest.url",
                        "DeleteMyAccountRequest.password",
                        "InviteOrgMemberResult.code",
                        "IssuePasswordResetResult.code",
                        "IssueSignupCodeResult.code",
                        "NewRecoveryCodesResult.codes",
                        "PluginSelf.settings",
                        "ProfileDraft.auth",
                        "ProfileDraft.env",
                        "ProfileImportSource.auth_text",
                        "PutOperatorAppRequest.client_secret",
                        "PutOperatorAppRequest.private_key",
                        "PutOperatorAppRequest.webhook_secret",
                        "ResetPasswordRequest.code",
                        "ResetPasswordRequest.new_password",
                        "RestoreMyAccountRequest.ticket",
                        "RestoreMyAccountResult.token",
                        "RotateWebhookSecretRequest.value",
                        "SendEmailCodeRequest.signup_code",
                        "SendSignUpCodeRequest.signup_code",
                        "SetPluginSettingRequest.value",
                        "SignInRequest.email_code",
                        "SignInRequest.factor_code",
                        "SignInRequest.password",
                        "SignInRequest.reset_code",
                        "SignInRequest.restore_ticket",
                        "SignInRequest.signup_code",
                        "SignInResult.recovery_codes",
                        "SignUpRequest.email_code",
                        "SignUpRequest.password",
                        "SignUpRequest.signup_code",
                        "StartSecondFactorResult.otpauth_uri",
                        "StartSecondFactorResult.secret",
                        "UpdateMeRequest.email_code",
                        "UpdateMeRequest.password",
                        "UpdateProfileRequest.email_code",
                        "UpdateProfileRequest.password",
                    }));
}

TEST(ModelAuditTest, BindingMarks) {
  // Each case pins how one field is bound, whether it is optional and its kind. The same wire name
  // can be bound differently in different records: command_id is a query parameter in
  // DeleteProjectRequest but has no binding in DeleteSkillRequest.
  struct Case {
    const char* record;
    const char* wire;
    Binding binding;
    bool optional;
    Kind kind;
  } cases[] = {
      {"RemoveOwnerDataRequest", "owner", Binding::kPath, false, Kind::kString},
      {"WaitAccountRequest", "wait_ms", Binding::kQuery, true, Kind::kI32},
      {"WaitAccountRequest", "held", Binding::kQuery, true, Kind::kString},
      {"ListPeopleRequest", "ids", Binding::kQuery, false, Kind::kList},
      {"GetFlowVersionRequest", "id", Binding::kPath, false, Kind::kString},
      {"GetFlowVersionRequest", "number", Binding::kPath, false, Kind::kI32},
      {"DeleteProjectRequest", "command_id", Binding::kQuery, false, Kind::kString},
      {"DeleteProjectRequest", "id", Binding::kPath, false, Kind::kString},
      {"DeleteProjectRequest", "expected_version", Binding::kQuery, true, Kind::kString},
      {"GetDeviceHarnessSkillRequest", "harness", Binding::kQuery, false, Kind::kString},
      {"GetDeviceHarnessSkillRequest", "path", Binding::kQuery, false, Kind::kString},
      {"CheckUpdateRequest", "notes", Binding::kNone, true, Kind::kBool},
      {"GetSkillRequest", "id", Binding::kPath, false, Kind::kString},
      {"DeleteSkillRequest", "command_id", Binding::kNone, false, Kind::kString},
      {"OperatorAccount", "kind", Binding::kNone, true, Kind::kI8},
  };
  for (const Case& c : cases) {
    const FieldDesc* f = Record(c.record).FindWire(c.wire);
    // ASSERT rather than EXPECT, because the lines below go through f and must not run when the
    // field is not found.
    ASSERT_NE(f, nullptr) << c.record << "." << c.wire;
    EXPECT_EQ(f->binding, c.binding) << c.record << "." << c.wire;
    EXPECT_EQ(f->optional, c.optional) << c.record << "." << c.wire;
    EXPECT_EQ(f->kind, c.kind) << c.record << "." << c.wire;
  }
  // Records that refer to themselves.
  EXPECT_EQ(Record("EndedTurn").FindWire("span")->record(), &Record("EndedTurn"));
  // The field's description leads back to the same object, so a walk that follows record() without
  // a limit would not end. That is why Filler below carries a depth.
  EXPECT_EQ(Record("Reason").FindWire("parts")->record(), &Record("Reason"));
}

// ---------------------------------------------------------------------------------------------
// Every record through JSON and back, filled through its descriptions alone

class Filler {
 public:
  // Sets every field of rec, a record of type d; nested records are filled down to `depth`
  // levels and present but empty below that, so that records that refer to themselves end.
  void Fill(const RecordDesc& d, void* rec, int depth) {
    // model::Slot turns the field description and the untyped record pointer into the address of
    // that field's storage. rec must really be a record of type d, as nothing here could notice a
    // mismatch.
    for (const FieldDesc& f : d.fields()) Field(f, model::Slot(f, rec), depth);
  }

 private:
  void Field(const FieldDesc& f, void* slot, int depth) {
    switch (f.kind) {
      case Kind::kRecord:
        NewIn(*f.ops(), slot, *f.record(), depth);
        return;
      case Kind::kList: {
        // set() makes the container present and returns it; append() and insert() then return the
        // address of a new element. Each element is filled before the next is added, so no element
        // address is used after the container has grown.
        void* c = f.ops()->set(slot);
        // Two elements, so that the writing and reading of more than one value is covered.
        for (int i = 0; i < 2; ++i) Elem(f, f.ops()->append(c), depth);
        return;
      }
      case Kind::kMap: {
        void* c = f.ops()->set(slot);
        // Added out of order: the writer sorts the keys.
        for (const char* key : {"zeta", "alpha"}) Elem(f, f.ops()->insert(c, key), depth);
        return;
      }
      default: {
        // A required scalar lies in the slot itself and can be written directly. An optional one
        // must first be made present through set(), which returns the address of the value. Bytes
        // take that way even when required, because unset bytes and empty bytes are different
        // states: the one is written as null, the other as "".
        bool plain = !f.optional && f.kind != Kind::kBinary;
        Scalar(f.kind, f, plain ? slot : f.ops()->set(slot));
      }
    }
  }

  // An element slot comes straight from append() or insert() and is already the value, so no set()
  // is needed as it is for optional fields. For a record element the operations come from elem(),
  // as f.ops() itself handles the container.
  void Elem(const FieldDesc& f, void* slot, int depth) {
    if (f.elem == Kind::kRecord) {
      NewIn(*f.ops()->elem(), slot, *f.record(), depth);
    } else {
      Scalar(f.elem, f, slot);
    }
  }

  void NewIn(const model::SlotOps& ops, void* slot, const RecordDesc& d, int depth) {
    std::shared_ptr<void> rec = model::NewRecord(d);
    // The pointer is taken before the move, since rec is empty afterwards. From adopt() on the
    // slot owns the record, and raw stays usable because the same object lives on there.
    void* raw = rec.get();
    ops.adopt(slot, std::move(rec));
    // Worked through for a start at depth 2: the outer record's nested records are filled with
    // depth 1, theirs with depth 0, and the records inside those are created but left empty. A
    // record that refers to itself therefore ends after three nested levels.
    if (depth > 0) Fill(d, raw, depth - 1);
  }

  // Values that test the writer: escapes and non-ASCII text, extreme integers, a double in
  // exponent form, bytes that need padding, the last value of an enumeration.
  void Scalar(Kind kind, const FieldDesc& f, void* v) {
    // Counted up for every scalar, so the numbers, texts and bytes differ from field to field and
    // two values that change places show in the output. Booleans, 8-bit integers and enumerations
    // do not use it.
    ++n_;
    switch (kind) {
      case Kind::kString:
        *static_cast<std::string*>(v) = fmt::format("{} \"{}\"\t\u00e9\u4e2d\\", f.wire_name(), n_);
        break;
      case Kind::kBool:
        *static_cast<bool*>(v) = true;
        break;
      case Kind::kI8:
        *static_cast<int8_t*>(v) = std::numeric_limits<int8_t>::min();
        break;
      // Counting up from the minimum, as counting down from the maximum for 64 bits, stays near
      // the limit without overflowing.
      case Kind::kI32:
        *static_cast<int32_t*>(v) = std::numeric_limits<int32_t>::min() + n_;
        break;
      case Kind::kI64:
        *static_cast<int64_t*>(v) = std::numeric_limits<int64_t>::max() - n_;
        break;
      case Kind::kDouble:
        *static_cast<double*>(v) = 1.5e-7 * n_;
        break;
      // The length 3 is given because the first byte is zero, and without it the string would end
      // there and be empty. With the digits added, counts 1 to 9 give 4 bytes and 10 to 99 give 5,
      // neither a multiple of three; 100 to 999 give 6, which is.
      case Kind::kBinary:
        *static_cast<std::string*>(v) = std::string("\0\xff\x10", 3) + std::to_string(n_);
        break;
      case Kind::kEnum: {
        // back() on an empty list of values is undefined, so an enumeration without values gets 0.
        int64_t number =
            f.enumeration()->values().empty() ? 0 : f.enumeration()->values().back().number;
        // The enumeration's C++ type is not known here, only its description, so the number is
        // copied in as raw bytes. It writes all eight, so each enumeration type in the model must
        // be stored in 64 bits.
        std::memcpy(v, &number, sizeof number);
        break;
      }
      default:
        break;
    }
  }

  // Belongs to one Filler. The round-trip test makes a new one for each record, so the values in a
  // failure do not depend on which records came before.
  int n_ = 0;
};

// The counterpart of Keys: the names that the descriptions promise, in declaration order, to set
// against the names actually written. With required_only the optional fields are left out.
std::vector<std::string> WireNames(const RecordDesc& d, bool required_only) {
  std::vector<std::string> out;
  for (const FieldDesc& f : d.fields()) {
    if (!required_only || f.required()) out.emplace_back(f.wire_name());
  }
  return out;
}

TEST(ModelRoundTripTest, EveryRecordWithAllFieldsSet) {
  // Records below the fill's depth are empty, so their required lists are null: the read
  // refuses unknown members but leaves required ones to the writer's check above.
  const model::ReadOptions strict{.refuse_unknown = true};
  for (const RecordDesc* d : model::Records()) {
    std::shared_ptr<void> rec = model::NewRecord(*d);
    Filler().Fill(*d, rec.get(), 2);
    std::string once = model::WriteJSON(*d, rec.get());
    // Every field is written, under its wire name, in declaration order.
    EXPECT_EQ(Keys(once), WireNames(*d, false)) << d->name();

    std::shared_ptr<void> back = model::NewRecord(*d);
    try {
      model::ReadJSON(once, *d, back.get(), strict);
    } catch (const base::Error& e) {
      // The exception is caught for each record and the text is printed with it, so one unreadable
      // record does not hide the results of those after it.
      ADD_FAILURE() << d->name() << ": " << e.what() << "\n" << once;
      continue;
    }
    // There is no comparison of untyped records here, so equality is judged by writing both. The
    // JSON shows secret values in full; the text form checked next masks them and would not show a
    // difference there.
    EXPECT_EQ(model::WriteJSON(*d, back.get()), once) << d->name();
    EXPECT_EQ(model::Text(*d, back.get()), model::Text(*d, rec.get())) << d->name();
    for (const FieldDesc& f : d->fields()) {
      // Looks at the outer record alone. A field that was written but came back unset would
      // otherwise be visible only through the text comparisons.
      EXPECT_TRUE(model::IsSet(f, back.get())) << f.wire_name();
    }
  }
}

TEST(ModelRoundTripTest, EveryRecordWithNoFieldSet) {
  for (const RecordDesc* d : model::Records()) {
    std::shared_ptr<void> rec = model::NewRecord(*d);
    std::string once = model::WriteJSON(*d, rec.get());
    // A new record writes its required fields alone.
    EXPECT_EQ(Keys(once), WireNames(*d, true)) << d->name();
    std::shared_ptr<void> back = model::NewRecord(*d);
    // Read with the default options, which must accept the nulls that the writer puts for unset
    // required lists and bytes.
    model::ReadJSON(once, *d, back.get());
    EXPECT_EQ(model::WriteJSON(*d, back.get()), once) << d->name();
    std::string text = model::Text(*d, back.get());
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with the record's name. The doubled brace is fmt's escape for a single one: for SwitchCost
    // the prefix is "SwitchCost({".
    EXPECT_EQ(text.rfind(fmt::format("{}({{", d->name()), 0), 0u) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Wire forms of the unusual declarations: read a text, write it again

TEST(ModelGoldenTest, EdgeCasesOfTheFamilies) {
  struct Case {
    const char* record;
    const char* in;
    // The exact text expected, or null when only stability is checked. Many outputs are longer
    // than their inputs because required fields are always written: "{}" read as SwitchCost gives
    // five members with null or 0, and local_skills, being optional, appears only when the input
    // has it, even as 0.
    const char* out;
  } cases[] = {
      // Ids out of declaration order: the declaration, not the ids, orders the members.
      {"AccountStatus", R"({"sign_in_error":"s","pronouns":2,"email":"e","display_name":"d"})",
       R"({"signed_in":false,"device_id":"","registered":false,"display_name":"d","email":"e",)"
       R"("pronouns":2,"sign_in_error":"s","owner":"","other_owners":null})"},
      {"AccountStatus", R"({"other_owners":[]})",
       R"({"signed_in":false,"device_id":"","registered":false,"owner":"","other_owners":[]})"},
      {"SwitchCost", "{}",
       R"({"running_sessions":null,"unsent_messages":0,"local_projects":0,"local_sessions":0,)"
       R"("local_subjects":0})"},
      {"SwitchCost", R"({"local_skills":0,"local_subjects":1})",
       R"({"running_sessions":null,"unsent_messages":0,"local_projects":0,"local_sessions":0,)"
       R"("local_skills":0,"local_subjects":1})"},
      {"WaitAccountResult", R"({"moved":{"inbox":{"keys":["k"]}},"marks":{"tree":2,"inbox":1}})",
       R"({"live":false,"marks":{"inbox":1,"tree":2},"moved":{"inbox":{"keys":["k"],)"
       R"("whole":false}}})"},
      {"MemberPresence", R"({"online":true})",
       R"({"account_id":"","online":true,"devices_online":0})"},
      {"ImportMemoriesResult", R"({"receipt":null,"new":3})",
       R"({"fingerprint":"","total":0,"new":3,"duplicate":0,"receipt":null})"},
      {"ObjectEvent", R"({"object_at":"t","version":2})",
       R"({"version":2,"adaptive_card":"","facts":null,"closes":false,"received_at":"",)"
       R"("object_at":"t"})"},
      // Empty written lists and maps: set but empty is written, unset is not.
      {"UpdateAgentRequest", R"({"scope":[],"skill_ids":[]})",
       R"({"write_meta":null,"name":"","scope":[],"skill_ids":[]})"},
      {"UpdateAgentRequest", "{}", R"({"write_meta":null,"name":""})"},
      {"QuestionAnswer", R"({"selections":[]})", R"({"question_id":"","selections":[]})"},
      {"QuestionAnswer", R"({"text":""})", R"({"question_id":"","text":""})"},
      {"FlowNode", R"({"inputs":{},"after":[],"fields":{}})",
       R"({"id":"","kind":0,"after":[],"inputs":{},"fields":{}})"},
      {"SendSessionOpRequest",
       R"({"answers":[],"file_ids":[],"device_paths":[],"session_refs":[],"people":[]})",
       R"({"write_meta":null,"kind":0,"answers":[],"file_ids":[],"device_paths":[]})"},
      // Optional lists, maps and bytes that are set but empty are left out.
      {"AttachSessionOpFileRequest", R"({"data":""})", R"({"write_meta":null,"session_id":""})"},
      {"HookFacts", R"({"asks":[]})", R"({"source":"","event":"","level":0,"key":""})"},
      {"ListOperatorExternalIdentitiesResult", R"({"verified":[],"log":[]})", "{}"},
      // Required lists and bytes: null when unset, empty when set.
      {"ListPeopleRequest", "{}", R"({"ids":null})"},
      {"FeedFrame", R"({"head":7,"hints":[]})", R"({"records":null,"head":7})"},
      {"SetWebhookRulesRequest", R"({"rules":[]})", R"({"write_meta":null,"id":"","rules":[]})"},
      {"TerminalOutputResult", R"({"data":"","offset":5,"next":5})",
       R"({"data":"","offset":5,"next":5,"dropped":false,"ended":false})"},
      {"UploadDeviceDataRequest", R"({"sessions":[],"messages":[],"removed":[],"turns":[]})",
       R"({"id":"","sessions":[],"messages":[],"removed":[]})"},
      // Optional scalars are written when present, also as zero or false.
      {"OperatorAccount", R"({"kind":0})",
       R"({"id":"","username":"","display_name":"","created_at":"","kind":0})"},
      {"GitHubItem", R"({"checks":0})",
       R"({"repo":"","number":0,"kind":0,"state":0,"title":"","url":"","checks":0,"at":""})"},
      {"FeedFrame", R"({"reset":false})", R"({"records":null,"head":0,"reset":false})"},
      // Records without fields, and records that hold only optional fields.
      {"ConnectOwnInstallationRequest", R"({"anything":[1,{"x":null}]})", "{}"},
      {"ConnectOwnInstallationResult", "{}", "{}"},
      {"GetGitHubItemResult", R"({"unknown":1})", R"({"unknown":1})"},
      {"SkillResult", R"({"skill":{"id":"sk"}})",
       R"({"skill":{"id":"sk","name":"","description":"","content":"","project_id":"",)"
       R"("subject_id":"","can_manage":false,"version":"","created_at":"","updated_at":""}})"},
      // Undeclared enumeration numbers keep their value.
      {"Account", R"({"kind":99})", nullptr},
      // A record that refers to itself nests.
      {"EndedTurn", R"({"span":[{"turn_id":"a"},null]})", nullptr},
  };
  for (const Case& c : cases) {
    const RecordDesc& d = Record(c.record);
    std::shared_ptr<void> rec = model::NewRecord(d);
    try {
      // The default options let unknown members pass, whatever their value:
      // {"anything":[1,{"x":null}]} reads into a record without fields and is written back as {}.
      model::ReadJSON(c.in, d, rec.get());
    } catch (const base::Error& e) {
      ADD_FAILURE() << c.record << " " << c.in << ": " << e.what();
      continue;
    }
    std::string out = model::WriteJSON(d, rec.get());
    if (c.out != nullptr) {
      EXPECT_EQ(out, c.out) << c.record << " " << c.in;
    } else {
      // Written back, the text reads as the same record again.
      std::shared_ptr<void> back = model::NewRecord(d);
      model::ReadJSON(out, d, back.get());
      // Shows only that the second writing equals the first; it would not notice a value lost in
      // the first read. For the enumeration number 99 and the nested span, the next test looks at
      // the values themselves.
      EXPECT_EQ(model::WriteJSON(d, back.get()), out) << c.record;
    }
  }
}

TEST(ModelGoldenTest, TypedAccessOfUnusualRecords) {
  // 99 is not a declared number. It survives in the typed value and in the JSON, while the name
  // falls back to "<UNSET>".
  Account a = FromJSON<Account>(R"({"kind":99})");
  EXPECT_EQ(static_cast<int64_t>(a.GetKind()), 99);
  EXPECT_EQ(String(a.GetKind()), "<UNSET>");
  EXPECT_NE(ToJSON(a).find(R"("kind":99)"), std::string::npos);

  EndedTurn t = FromJSON<EndedTurn>(R"({"turn_id":"outer","span":[{"turn_id":"inner"}]})");
  // ASSERT, because the next lines index the first element.
  ASSERT_EQ(t.GetSpan().size(), 1u);
  EXPECT_EQ(t.GetSpan()[0]->GetTurnID(), "inner");
  // The inner text has no span, and the field stays unset rather than becoming an empty list.
  EXPECT_FALSE(t.GetSpan()[0]->IsSetSpan());

  // A field named as its record.
  Turn turn;
  // C++ allows a data member with the name of its class only while the class declares no
  // constructor, so adding one to Turn would stop this from compiling.
  turn.Turn = "t1";
  EXPECT_EQ(turn.GetTurn(), "t1");
  EXPECT_NE(ToJSON(turn).find(R"("turn":"t1")"), std::string::npos);

  SwitchCost cost = FromJSON<SwitchCost>("{}");
  // The getter answers 0 for an unset optional field, the same as for one set to 0. Only IsSet
  // tells the two apart.
  EXPECT_EQ(cost.GetLocalSkills(), 0);
  EXPECT_FALSE(cost.IsSetLocalSkills());
}

TEST(ModelGoldenTest, EnumerationTexts) {
  // "<UNSET>" in angle brackets is the answer for a number without a declared name, whereas plain
  // "UNSET" is a declared name: Pronouns has it at 0, and 4 is outside its values. Several
  // enumerations are tried on both sides of the upper end, such as RunState at 8 and 9, so adding
  // a value there changes a case.
  struct Case {
    const char* enumeration;
    int64_t number;
    const char* text;
  } cases[] = {
      // Without a value 0.
      {"AccountKind", 0, "<UNSET>"},
      {"AccountKind", 3, "<UNSET>"},
      {"AccountKind", -1, "<UNSET>"},
      {"OrgBotState", 0, "<UNSET>"},
      {"OrgBotState", 4, "<UNSET>"},
      {"Pronouns", 0, "UNSET"},
      {"Pronouns", 4, "<UNSET>"},
      {"OrgRole", 0, "UNSPECIFIED"},
      // With gaps.
      {"DeviceControl", 2, "<UNSET>"},
      {"DeviceControl", 3, "DISCONNECTED"},
      {"SessionState", 2, "<UNSET>"},
      {"SessionStatus", 1, "<UNSET>"},
      {"InboxState", 4, "<UNSET>"},
      {"SearchHitKind", 1, "<UNSET>"},
      {"ProposeReason", 13, "ORG_OFF"},
      {"ProposeReason", 14, "<UNSET>"},
      {"RunState", 8, "CANCELLED"},
      {"RunState", 9, "<UNSET>"},
      {"EventLevel", 4, "BAD"},
      {"EventLevel", 5, "<UNSET>"},
      {"GitHubItemUnknown", 6, "<UNSET>"},
      {"WebhookDirection", -1, "<UNSET>"},
      {"SessionOpKind", 14, "<UNSET>"},
      {"SessionOpState", 8, "<UNSET>"},
      {"WorkStatus", 6, "<UNSET>"},
      {"LinkState", 5, "<UNSET>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Enum(c.enumeration).NameOf(c.number), c.text) << c.enumeration << " " << c.number;
  }
  for (int64_t n : {1, 2, 3, 4, 6, 7}) {
    EXPECT_EQ(Enum("InboxReason").NameOf(n), "<UNSET>") << n;
  }
}

// ---------------------------------------------------------------------------------------------
// From text

template <class E>
void ExpectFromString(E (*from)(std::string_view), std::string_view name,
                      const std::vector<std::pair<const char*, int64_t>>& known) {
  // Checks both directions: the text gives the number, and the number gives the text again. For
  // DeviceControl "DISCONNECTED" gives 3 and 3 gives "DISCONNECTED".
  for (const auto& [text, number] : known) {
    EXPECT_EQ(static_cast<int64_t>(from(text)), number) << text;
    EXPECT_EQ(String(static_cast<E>(number)), text);
  }
  std::string failure = fmt::format("not a valid {} string", name);
  // known must not be empty, as its last entry is the basis for the bad texts. That entry also
  // needs an upper-case letter, or its lower-case form would be the valid name itself.
  std::string lower = base::AsciiLower(known.back().first);
  // The match must be exact: case counts, and blanks before or after are not trimmed. "<UNSET>" is
  // refused as well, so the text printed for an undeclared number cannot be read back.
  for (std::string bad :
       {lower, std::string(known.back().first) + " ", " " + std::string(known.back().first),
        std::string(), std::string("<UNSET>")}) {
    try {
      from(bad);
      // Reached only when no exception came. It records the failure without throwing, so the
      // handler below does not swallow it and the remaining texts are still tried.
      ADD_FAILURE() << name << " took " << bad;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.what(), failure) << bad;
    }
  }
}

TEST(ModelFromStringTest, DeviceControlMemoryScopeWorkStatus) {
  // The number 2 is left out because DeviceControl has no name for it, as the table of enumeration
  // texts also expects.
  ExpectFromString(&DeviceControlFromString, "DeviceControl",
                   {{"UNSPECIFIED", 0}, {"NONE", 1}, {"DISCONNECTED", 3}});
  ExpectFromString(
      &MemoryScopeFromString, "MemoryScope",
      {{"UNSPECIFIED", 0}, {"PERSONAL", 1}, {"ORG", 2}, {"PROJECT", 3}, {"SUBJECT", 4}});
  ExpectFromString(&WorkStatusFromString, "WorkStatus",
                   {{"UNSPECIFIED", 0},
                    {"TODO", 1},
                    {"IN_PROGRESS", 2},
                    {"IN_REVIEW", 3},
                    {"DONE", 4},
                    {"CANCELLED", 5}});
}

// ---------------------------------------------------------------------------------------------
// Secrets

TEST(ModelSecretTest, TextFormMasksWhatJSONCarries) {
  SignInRequest r;
  r.Email = "a@b.c";
  r.Password = "hunter2";
  r.FactorCode = "123456";
  std::string text = r.String();
  EXPECT_NE(text.find("Email:a@b.c"), std::string::npos) << text;
  EXPECT_NE(text.find("Password:****"), std::string::npos) << text;
  EXPECT_NE(text.find("FactorCode:****"), std::string::npos) << text;
  // An optional secret that is unset shows as <nil>, not as the mask, so the text still tells
  // whether a value was given.
  EXPECT_NE(text.find("ResetCode:<nil>"), std::string::npos) << text;
  // Searches the whole text and not just the field's own place, so the value may not appear under
  // any other name either.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  // The wire form is untouched.
  std::string json = ToJSON(r);
  EXPECT_NE(json.find(R"("password":"hunter2")"), std::string::npos) << json;
  EXPECT_EQ(FromJSON<SignInRequest>(json).GetFactorCode(), "123456");

  // Empty text and empty lists show as they are: they reveal nothing.
  r.Password.clear();
  // Assigning empty text keeps the optional field set, unlike the <nil> case above. The blank
  // looked for below is the separator before the next field, so a match means that nothing stands
  // between the two.
  r.FactorCode = "";
  EXPECT_NE(r.String().find("Password: "), std::string::npos) << r.String();
  EXPECT_NE(r.String().find("FactorCode: "), std::string::npos) << r.String();

  SignInResult res;
  res.RecoveryCodes = std::vector<std::string>{"r1-secret", "r2-secret"};
  // One mask stands for the whole list, so the number of codes is not shown either. After
  // emplace() the list is present but empty and prints as [].
  EXPECT_NE(res.String().find("RecoveryCodes:****"), std::string::npos) << res.String();
  EXPECT_EQ(res.String().find("r1-secret"), std::string::npos);
  res.RecoveryCodes.emplace();
  EXPECT_NE(res.String().find("RecoveryCodes:[]"), std::string::npos) << res.String();

  ProfileDraft p;
  p.Env = std::map<std::string, std::string>{{"API_KEY", "sk-live"}};
  p.Auth = "token-xyz";
  p.Config = "plain";
  // The full text is compared, which also covers the map: its keys are masked along with its
  // values, so API_KEY does not appear. Config has no secret mark and is printed as it is.
  EXPECT_EQ(p.String(), "ProfileDraft({Settings:<nil> Auth:**** Config:plain Env:****})");

  // A secret nested in a result's record is masked too.
  SignInResult withstatus;
  auto deleting = std::make_shared<AccountDeleting>();
  deleting->Ticket = "restore-me";
  // The Deleting field itself is not in the list of secret fields; the mark is on
  // AccountDeleting.ticket. Masking therefore has to follow the nested record's own description.
  withstatus.Deleting = deleting;
  EXPECT_EQ(withstatus.String().find("restore-me"), std::string::npos) << withstatus.String();
}

// For a secret field the message names the field and the kind of value found but leaves out the
// value, since error texts can be logged or passed on.
TEST(ModelSecretTest, ReadFailuresDoNotQuoteSecrets) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {R"({"password":123456})", "SignInRequest.password: want a string, found a number"},
      {R"({"factor_code":987654})", "SignInRequest.factor_code: want a string, found a number"},
      // A field that is not secret still says what it found.
      {R"({"email":42})", "SignInRequest.email: want a string, found the number 42"},
  };
  for (const Case& c : cases) {
    try {
      FromJSON<SignInRequest>(c.in);
      ADD_FAILURE() << c.in;
    } catch (const base::Error& e) {
      // STREQ compares the characters. Both sides are C strings, and EXPECT_EQ would compare their
      // addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    // The list holds a valid text first, so the failure falls on the second element: the index in
    // the message counts from 0, and the secret mark of the list covers its elements, so 314159 is
    // not quoted.
    FromJSON<SignInResult>(R"({"recovery_codes":["ok",314159]})");
    ADD_FAILURE();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "SignInResult.recovery_codes[1]: want a string, found a number");
  }
}

}  // namespace
}  // namespace quav::api
