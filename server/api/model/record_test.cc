// Field descriptions, generic access, accessors and text forms of generated records.
#include "server/api/model/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/api/model/access.h"
#include "server/api/model/codec.h"
#include "server/api/model/common.h"
#include "server/api/model/envelope.h"
#include "server/api/model/testdata/shapes.h"

namespace quav::api {
namespace {

using model::Binding;
using model::FieldDesc;
using model::Kind;

// The names keep the order in which fields() gives them, so comparing the result with a literal
// list checks order as well as spelling.
std::vector<std::string> WireNames(const model::RecordDesc& d) {
  std::vector<std::string> out;
  for (const FieldDesc& f : d.fields()) out.emplace_back(f.wire_name());
  return out;
}

TEST(DescriptionTest, FieldsInDeclarationOrderWithTheirIDs) {
  const auto& d = Status::kDescription;
  EXPECT_EQ(d.name(), "Status");
  EXPECT_EQ(WireNames(d), (std::vector<std::string>{"signed_in", "server", "display_name", "email",
                                                    "level", "sign_in_error", "owner"}));
  // The ids expected below are not ascending (21 is followed by 15), so a list sorted by id would
  // fail here.
  std::vector<int32_t> ids;
  for (const FieldDesc& f : d.fields()) {
    ids.push_back(f.id);
    EXPECT_EQ(f.owner(), &d);
    // Compares addresses, not contents: index must lead back to this very object in its record's
    // list, not to an equal copy.
    EXPECT_EQ(&d.fields()[f.index], &f);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 14, 20, 21, 15, 16}));
  EXPECT_TRUE(Nothing::kDescription.fields().empty());
}

// Each row finds one field by wire name and checks its whole description. For a list or map, kind
// names the container and elem the element, and the nested record or enumeration is the element's:
// "parts" is a kMap of kRecord whose nested description is Reason itself, a type that contains
// itself.
TEST(DescriptionTest, TypesAndMarks) {
  struct Case {
    const model::RecordDesc* record;
    const char* wire;
    Kind kind;
    Kind elem;
    bool optional;
    bool empty_written;
    Binding binding;
    const model::RecordDesc* nested;
    const model::EnumDesc* enumeration;
  } cases[] = {
      {&Error::kDescription, "code", Kind::kEnum, Kind::kNone, false, false, Binding::kNone,
       nullptr, &kCodeDescription},
      {&Error::kDescription, "reason", Kind::kRecord, Kind::kNone, true, false, Binding::kNone,
       &Reason::kDescription, nullptr},
      {&Error::kDescription, "retry_after_ms", Kind::kI64, Kind::kNone, true, false, Binding::kNone,
       nullptr, nullptr},
      {&Reason::kDescription, "parts", Kind::kMap, Kind::kRecord, true, false, Binding::kNone,
       &Reason::kDescription, nullptr},
      {&ErrorResponse::kDescription, "error", Kind::kRecord, Kind::kNone, false, false,
       Binding::kNone, &Error::kDescription, nullptr},
      {&Request::kDescription, "owner", Kind::kString, Kind::kNone, false, false, Binding::kPath,
       nullptr, nullptr},
      {&Request::kDescription, "wait_ms", Kind::kI32, Kind::kNone, true, false, Binding::kQuery,
       nullptr, nullptr},
      {&Request::kDescription, "ids", Kind::kList, Kind::kString, true, false, Binding::kQuery,
       nullptr, nullptr},
      {&Containers::kDescription, "kept", Kind::kList, Kind::kString, true, true, Binding::kNone,
       nullptr, nullptr},
      {&Containers::kDescription, "nothing", Kind::kRecord, Kind::kNone, true, true, Binding::kNone,
       &Nothing::kDescription, nullptr},
      {&Containers::kDescription, "levels", Kind::kList, Kind::kEnum, true, false, Binding::kNone,
       nullptr, &kLevelDescription},
      {&Containers::kDescription, "codes", Kind::kMap, Kind::kEnum, true, false, Binding::kNone,
       nullptr, &kCodeDescription},
      {&Containers::kDescription, "blobs", Kind::kList, Kind::kBinary, true, false, Binding::kNone,
       nullptr, nullptr},
      {&Scalars::kDescription, "data", Kind::kBinary, Kind::kNone, false, false, Binding::kNone,
       nullptr, nullptr},
      {&Scalars::kDescription, "small", Kind::kI8, Kind::kNone, false, false, Binding::kNone,
       nullptr, nullptr},
      {&Scalars::kDescription, "opt_real", Kind::kDouble, Kind::kNone, true, false, Binding::kNone,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const FieldDesc* f = c.record->FindWire(c.wire);
    // Stops the test here, since the checks below dereference f.
    ASSERT_NE(f, nullptr) << c.wire;
    EXPECT_EQ(f->kind, c.kind) << c.wire;
    EXPECT_EQ(f->elem, c.elem) << c.wire;
    EXPECT_EQ(f->optional, c.optional) << c.wire;
    EXPECT_EQ(f->required(), !c.optional) << c.wire;
    EXPECT_EQ(f->empty_written, c.empty_written) << c.wire;
    EXPECT_EQ(f->binding, c.binding) << c.wire;
    // Descriptions are compared by address, so a field must refer to the one shared description of
    // its type, or to null.
    EXPECT_EQ(f->record(), c.nested) << c.wire;
    EXPECT_EQ(f->enumeration(), c.enumeration) << c.wire;
  }
}

// A program name joins the wire name's words, each capitalized, with some words written wholly in
// capitals: "ttl_uri_id" gives TTL, URI and ID, hence "TTLURIID". The words "ms" and "sha256" get
// only a first capital.
TEST(DescriptionTest, ProgramNames) {
  struct Case {
    const model::RecordDesc* record;
    const char* wire;
    const char* program;
  } cases[] = {
      {&WriteMeta::kDescription, "command_id", "CommandID"},
      {&Error::kDescription, "retry_after_ms", "RetryAfterMs"},
      {&Request::kDescription, "inputs_json", "InputsJSON"},
      {&Request::kDescription, "sha256", "Sha256"},
      {&Request::kDescription, "callback_url", "CallbackURL"},
      {&Request::kDescription, "ttl_uri_id", "TTLURIID"},
      {&ErrorResponse::kDescription, "request_id", "RequestID"},
      {&Status::kDescription, "sign_in_error", "SignInError"},
  };
  for (const Case& c : cases) {
    const FieldDesc* by_wire = c.record->FindWire(c.wire);
    ASSERT_NE(by_wire, nullptr) << c.wire;
    EXPECT_EQ(by_wire->program_name(), c.program);
    // Both lookups must reach the same object, not just fields with equal names.
    EXPECT_EQ(c.record->FindProgram(c.program), by_wire) << c.program;
  }
  // Names are matched exactly: the folded match belongs to the JSON reader alone.
  EXPECT_EQ(WriteMeta::kDescription.FindWire("COMMAND_ID"), nullptr);
  // Differs from the real name only in the case of its last letter. The next line shows that a
  // wire name is not accepted as a program name either.
  EXPECT_EQ(WriteMeta::kDescription.FindProgram("CommandId"), nullptr);
  EXPECT_EQ(WriteMeta::kDescription.FindProgram("command_id"), nullptr);
}

TEST(DescriptionTest, Enumerations) {
  const auto& d = kSpreadDescription;
  EXPECT_EQ(d.name(), "Spread");
  ASSERT_EQ(d.values().size(), 5u);
  EXPECT_EQ(d.values().front().number, INT64_MIN);  // ascending
  EXPECT_EQ(d.values().back().number, INT64_MAX);
  EXPECT_TRUE(d.from_string);
  EXPECT_FALSE(kLevelDescription.from_string);
  EXPECT_FALSE(kWriteOutcomeDescription.from_string);
  EXPECT_TRUE(kCodeDescription.from_string);

  // Numbers 1 and 4 lie between the declared 0 and 5, and -2 between FLOOR and MINUS, so a number
  // in a gap must give "<UNSET>" and not a neighbour's name.
  struct Case {
    int64_t number;
    const char* name;
  } cases[] = {{INT64_MIN, "FLOOR"},   {-1, "MINUS"},  {0, "NONE"},    {5, "FIVE"},
               {INT64_MAX, "CEILING"}, {1, "<UNSET>"}, {4, "<UNSET>"}, {-2, "<UNSET>"}};
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<Spread>(c.number)), c.name) << c.number;
  }
  // Level declares no value 0, so a Level left at zero prints as "<UNSET>".
  EXPECT_EQ(String(static_cast<Level>(0)), "<UNSET>");
  EXPECT_EQ(String(Level::LOW), "LOW");
  EXPECT_EQ(SpreadFromString("CEILING"), Spread::CEILING);
  EXPECT_EQ(SpreadFromString("MINUS"), Spread::MINUS);
  try {
    SpreadFromString("five");
    // Reached only if "five" is accepted. The declared name is FIVE, so names are matched with
    // their case; without this line a missing exception would go unnoticed.
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "not a valid Spread string");
  }
  EXPECT_EQ(d.Find("NONE")->number, 0);
  // "<UNSET>" is only what String prints for an unnamed number; it is not a declared name and
  // cannot be looked up.
  EXPECT_EQ(d.Find("<UNSET>"), nullptr);
}

// A getter alone cannot tell an absent optional from one holding zero; IsSet can. The first half
// reads a fresh record, then a value of false shows that presence does not depend on the value.
TEST(AccessorTest, GettersGiveZeroesForAbsentValues) {
  Scalars s;
  EXPECT_EQ(s.GetOptS(), "");
  EXPECT_FALSE(s.GetOptB());
  EXPECT_EQ(s.GetOptSmall(), 0);
  EXPECT_EQ(s.GetOptLarge(), 0);
  EXPECT_EQ(s.GetOptReal(), 0);
  EXPECT_EQ(s.GetOptData(), "");
  EXPECT_EQ(static_cast<int64_t>(s.GetOptLevel()), 0);
  EXPECT_EQ(s.GetData(), "");
  EXPECT_FALSE(s.IsSetOptS() || s.IsSetOptB() || s.IsSetOptData() || s.IsSetOptLevel());

  s.OptB = false;
  s.OptLevel = Level::HIGH;
  EXPECT_TRUE(s.IsSetOptB());
  EXPECT_EQ(s.GetOptLevel(), Level::HIGH);

  Containers c;
  EXPECT_TRUE(c.GetNames().empty());
  EXPECT_TRUE(c.GetTags().empty());
  EXPECT_TRUE(c.GetByName().empty());
  // An absent record gives a null pointer, unlike the absent lists and maps above, which give
  // empty containers that can be used at once.
  EXPECT_EQ(c.GetOne(), nullptr);
  EXPECT_FALSE(c.IsSetOne());
  EXPECT_FALSE(c.IsSetTags());
  c.Tags.emplace();
  EXPECT_TRUE(c.IsSetTags());  // set but empty counts as set
  c.InitDefault();             // no field declares a default
  EXPECT_TRUE(c.IsSetTags());
  // The four fields shown are unset and come out as null, while Tags, set but empty, is left out
  // of the JSON.
  EXPECT_EQ(ToJSON(c), R"({"names":null,"counts":null,"items":null,"one":null})");
}

// Goes through one record by field description: first the state of a new record, then Set, then
// the same values seen through both the generated accessors and generic access, and last Clear.
TEST(GenericAccessTest, ReadTestAndSetByName) {
  Request r;
  const auto& d = Request::kDescription;
  const FieldDesc& owner = *d.FindWire("owner");
  const FieldDesc& wait = *d.FindProgram("WaitMs");
  const FieldDesc& ids = *d.FindWire("ids");
  const FieldDesc& meta = *d.FindWire("write_meta");

  EXPECT_TRUE(model::IsSet(owner, &r));  // a required scalar always holds a value
  EXPECT_FALSE(model::IsSet(wait, &r));
  EXPECT_FALSE(model::IsSet(ids, &r));
  EXPECT_FALSE(model::IsSet(meta, &r));
  // Reading an absent optional gives zero and not a failure, so a caller that must know the
  // difference asks IsSet first.
  EXPECT_EQ(model::Get<int32_t>(wait, &r), 0);
  EXPECT_TRUE(model::Get<std::vector<std::string>>(ids, &r).empty());

  // The value type is spelled out because a string literal would not be deduced as std::string,
  // and the type must match the field's exactly.
  model::Set<std::string>(owner, &r, "me");
  // Zero here and the empty list below still make their fields present, which the IsSet checks
  // further down rely on.
  model::Set<int32_t>(wait, &r, 0);
  model::Set(ids, &r, std::vector<std::string>{});
  auto wm = std::make_shared<WriteMeta>();
  wm->CommandID = "c1";
  model::Set(meta, &r, wm);

  EXPECT_EQ(r.GetOwner(), "me");
  EXPECT_TRUE(r.IsSetWaitMs());
  EXPECT_TRUE(r.IsSetIds());
  EXPECT_EQ(model::Get<std::string>(owner, &r), "me");
  EXPECT_TRUE(model::IsSet(wait, &r));
  EXPECT_TRUE(model::IsSet(ids, &r));
  EXPECT_EQ(model::Get<std::shared_ptr<WriteMeta>>(meta, &r)->GetCommandID(), "c1");

  // Generic code reads a nested record's fields through its description alone.
  const void* nested = model::GetRecord(meta, &r);
  ASSERT_NE(nested, nullptr);
  // This field belongs to WriteMeta's description, so it is used with the nested record's pointer
  // and not with &r.
  const FieldDesc* cid = meta.record()->FindProgram("CommandID");
  EXPECT_EQ(model::Get<std::string>(*cid, nested), "c1");

  // The present wait_ms is written although it is 0, the empty ids is left out although it is set,
  // and sha256 is written empty without ever having been set.
  EXPECT_EQ(ToJSON(r),
            R"({"owner":"me","wait_ms":0,"sha256":"","write_meta":{"command_id":"c1"}})");

  model::Clear(wait, &r);
  model::Clear(meta, &r);
  // A required field has no absent state, so clearing it brings back the empty string.
  model::Clear(owner, &r);
  EXPECT_FALSE(r.IsSetWaitMs());
  EXPECT_FALSE(r.IsSetWriteMeta());
  EXPECT_EQ(r.GetOwner(), "");
  EXPECT_EQ(model::GetRecord(meta, &r), nullptr);
}

TEST(GenericAccessTest, EveryKindThroughItsValueType) {
  Scalars s;
  const auto& d = Scalars::kDescription;
  model::Set<std::string>(*d.FindWire("data"), &s, std::string("\x01\x02", 2));
  model::Set<std::string>(*d.FindWire("opt_data"), &s, "");
  // The exact slot type is named: a plain -5 would be deduced as int.
  model::Set<int8_t>(*d.FindWire("opt_small"), &s, -5);
  model::Set<double>(*d.FindWire("real"), &s, 2.5);
  model::Set<Level>(*d.FindWire("level"), &s, Level::HIGH);
  // The number is stored as given and must come back as 7, which is why the check below compares
  // integers.
  model::Set<Level>(*d.FindWire("opt_level"), &s, static_cast<Level>(7));
  model::Set<bool>(*d.FindWire("opt_b"), &s, true);
  EXPECT_EQ(s.GetData(), std::string("\x01\x02", 2));
  EXPECT_TRUE(s.IsSetOptData());
  EXPECT_EQ(s.GetOptSmall(), -5);
  EXPECT_EQ(s.GetReal(), 2.5);
  EXPECT_EQ(model::Get<Level>(*d.FindWire("level"), &s), Level::HIGH);
  EXPECT_EQ(static_cast<int64_t>(model::Get<Level>(*d.FindWire("opt_level"), &s)), 7);
  EXPECT_TRUE(model::Get<bool>(*d.FindWire("opt_b"), &s));

  Containers c;
  const auto& cd = Containers::kDescription;
  model::Set(*cd.FindWire("counts"), &c, std::map<std::string, int64_t>{{"a", 1}});
  model::Set(*cd.FindWire("levels"), &c, std::vector<Level>{Level::LOW});
  EXPECT_EQ(c.GetCounts().at("a"), 1);
  // A list of enumerations is read as a vector of the enumeration type itself, not of integers.
  EXPECT_EQ(model::Get<std::vector<Level>>(*cd.FindWire("levels"), &c).size(), 1u);
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run, and
// matches the message as a regular expression. wait_ms is a 32-bit field: reading it as int64_t is
// not widened, and the text "5" is not parsed.
TEST(GenericAccessDeathTest, AWrongTypeIsAProgrammingFault) {
  Request r;
  const FieldDesc& wait = *Request::kDescription.FindWire("wait_ms");
  EXPECT_DEATH(model::Get<int64_t>(wait, &r), "Request.wait_ms accessed as a type");
  EXPECT_DEATH(model::Set<std::string>(wait, &r, "5"), "Request.wait_ms accessed as a type");
  const FieldDesc& meta = *Request::kDescription.FindWire("write_meta");
  // For a record field the check covers which record the pointer refers to, not just that it is a
  // shared pointer.
  EXPECT_DEATH(model::Get<std::shared_ptr<Reason>>(meta, &r), "Request.write_meta accessed");
}

TEST(TextFormTest, EveryKind) {
  Scalars s;
  // Absent optional scalars print as <nil>, but absent binary data prints as [], the same as the
  // set but empty OptData further down.
  EXPECT_EQ(s.String(),
            "Scalars({S: B:false Small:0 Medium:0 Large:0 Real:0 Data:[] Level:<UNSET> "
            "OptS:<nil> OptB:<nil> OptSmall:<nil> OptMedium:<nil> OptLarge:<nil> OptReal:<nil> "
            "OptData:[] OptLevel:<nil>})");
  s.S = "two words";
  s.B = true;
  s.Small = -8;
  s.Medium = 32;
  s.Large = INT64_MIN;
  s.Real = 1234567.5;
  // Binary data prints as decimal byte values: 'h' is 104 and 'i' is 105.
  s.Data = "hi";
  s.Level = Level::LOW;
  // A present empty string prints as nothing after the colon, where an absent one prints <nil>.
  s.OptS = "";
  s.OptReal = 0.25;
  s.OptData = "";
  // Present but without a declared name, so it prints <UNSET> and not the <nil> of an absent
  // value.
  s.OptLevel = static_cast<Level>(99);
  EXPECT_EQ(s.String(),
            "Scalars({S:two words B:true Small:-8 Medium:32 Large:-9223372036854775808 "
            "Real:1.2345675e+06 Data:[104 105] Level:LOW OptS: OptB:<nil> OptSmall:<nil> "
            "OptMedium:<nil> OptLarge:<nil> OptReal:0.25 OptData:[] OptLevel:<UNSET>})");

  Containers c;
  c.Names = std::vector<std::string>{"a", "b"};
  // Given as z then y, but std::map keeps its keys sorted, so the text has y first.
  c.Counts = std::map<std::string, int64_t>{{"z", 1}, {"y", 2}};
  // A null element is allowed in the list and prints as <nil> in its place.
  c.Items = std::vector<std::shared_ptr<Scalars>>{nullptr, std::make_shared<Scalars>()};
  c.Nothing = std::make_shared<Nothing>();
  c.Codes = std::map<std::string, Code>{{"c", Code::INTERNAL}};
  // Checked as a beginning and an end only, since the Scalars text between them is covered above.
  std::string text = c.String();
  EXPECT_TRUE(
      text.starts_with("Containers({Names:[a b] Counts:map[y:2 z:1] Tags:[] Labels:map[] "
                       "Kept:[] KeptMap:map[] Items:[<nil> Scalars({S: B:false"))
      << text;
  EXPECT_NE(text.find("One:<nil> Nothing:Nothing({}) Smalls:[] Codes:map[c:INTERNAL] Next:<nil>})"),
            std::string::npos)
      << text;
  EXPECT_EQ(model::Text(Containers::kDescription, nullptr), "<nil>");
  EXPECT_EQ(Nothing{}.String(), "Nothing({})");
}

}  // namespace
}  // namespace quav::api
