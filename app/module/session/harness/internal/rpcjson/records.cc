/*
 * Reads and writes the number and tree forms that record member tables name. Each Read takes its
 * value off the token reader and reports a wrong kind through Mismatch; the optional overloads
 * wrap the plain ones and differ in what null means.
 */
#include "app/module/session/harness/internal/rpcjson/records.h"

#include <cmath>
#include <utility>

#include "base/json.h"
#include "base/number.h"

namespace quav::session::harness::rpcjson {

namespace rj = base::record_json;

void Whole::Write(rj::Out& out, int64_t v) { out.w.Int(v); }

void Whole::Write(rj::Out& out, const std::optional<int64_t>& v) {
  if (!v) {
    out.w.Null();
    return;
  }
  out.w.Int(*v);
}

void Whole::Read(rj::In& in, int64_t& v, std::string_view path) {
  base::json::Token t = in.r.Next();
  if (rj::internal::NullLeaves(in, t, path, kWant)) return;
  if (t != base::json::Token::kNumber) rj::internal::Mismatch(in, path, kWant, t);
  // Tried before the double so that large integers stay exact: 9007199254740993 would become
  // 9007199254740992 as a double.
  if (std::optional<int64_t> i = base::json::ParseInt64(in.r.NumberText())) {
    v = *i;
    return;
  }
  std::optional<double> d = base::json::ParseDouble(in.r.NumberText());
  // Mismatch must not return, since *d is read next.
  if (!d || !std::isfinite(*d)) rj::internal::Mismatch(in, path, kWant, t);
  v = base::SaturatedWhole(*d);
}

void Whole::Read(rj::In& in, std::optional<int64_t>& v, std::string_view path) {
  // Null is taken here because the plain overload has no way to report absence through an int64_t.
  if (in.r.Peek() == base::json::Token::kNull) {
    in.r.Next();
    v.reset();
    return;
  }
  int64_t n = 0;
  Read(in, n, path);
  v = n;
}

void Real::Write(rj::Out& out, double v) { out.w.Double(v); }

void Real::Read(rj::In& in, double& v, std::string_view path) {
  base::json::Token t = in.r.Next();
  if (rj::internal::NullLeaves(in, t, path, kWant)) return;
  if (t != base::json::Token::kNumber) rj::internal::Mismatch(in, path, kWant, t);
  std::optional<double> d = base::json::ParseDouble(in.r.NumberText());
  if (!d || !std::isfinite(*d)) rj::internal::Mismatch(in, path, kWant, t);
  v = *d;
}

void Tree::Write(rj::Out& out, const Json& v) { out.w.Raw(Encode(v)); }

void Tree::Write(rj::Out& out, const std::optional<Json>& v) {
  if (!v) {
    out.w.Null();
    return;
  }
  Write(out, *v);
}

void Tree::Read(rj::In& in, Json& v, std::string_view path) {
  std::string text;
  rj::Raw::Read(in, text, path);
  // Text that Parse refuses becomes a null tree.
  v = Parse(text).value_or(Json());
}

void Tree::Read(rj::In& in, std::optional<Json>& v, std::string_view path) {
  Json tree;
  // No test for null here: a null member gives a present optional holding a null tree, unlike the
  // optional Whole.
  Read(in, tree, path);
  v = std::move(tree);
}

}  // namespace quav::session::harness::rpcjson
