/*
 * Rewording takes two steps: personal finds the Described failure and the client::Error behind it,
 * then swaps the described text inside the full message for the wording describeForPerson builds.
 */
#include "app/ui/cli/personal.h"

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "app/pkg/client/error.h"
#include "app/ui/cli/failure.h"
#include "app/ui/cli/tables.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "server/api/model/common.h"

namespace quav::cli {

std::string describeForPerson(const client::Error& ce) {
  std::string text(base::TrimUnicodeSpace(ce.Message()));
  while (true) {
    // Each pass tries the removal on a copy, so one that would empty the text is dropped: "(a_b)
    // (c_d)" ends as "(a_b)".
    std::string shorter = text;
    if (!RE2::Replace(&shorter, reasonKeyPattern(), "") || shorter.empty()) break;
    text = std::move(shorter);
  }
  std::string kind = base::AsciiLower(api::String(ce.Code()));
  for (char& c : kind) {
    if (c == '_') c = ' ';
  }
  return kind + ": " + text;
}

std::exception_ptr personal(const std::exception_ptr& err) {
  const Described* described = base::As<Described>(err);
  if (described == nullptr) return err;
  const auto* ce = base::As<client::Error>(described->cause());
  if (ce == nullptr) return err;
  std::string text = base::TextOf(err);
  // A message that doesn't contain the described text is kept whole, yet still wrapped.
  if (size_t at = text.find(described->text()); at != std::string::npos) {
    text.replace(at, described->text().size(), describeForPerson(*ce));
  }
  return std::make_exception_ptr(forPerson(std::move(text), err));
}

}  // namespace quav::cli
