// libFuzzer target of the command line's text functions and its worded output. Any text keeps
// the bounds of clipWidth, clipLine, firstLine and wrapLines, loses every escape and control
// character through printable (printableText keeping its line feeds), is escaped alike at once and
// in two pieces with nothing left that acts on a terminal, and lays out through writeTable and
// writeTabbed; any body that reads as a record of the model (the first two bytes pick its type)
// is written by printHuman, and its JSON as --json writes it reads the same and acts on no
// terminal, and as the result of a rendered command (the same bytes pick it) by
// that command's renderer, without a failure and with nothing that acts on a terminal; any input
// read through the confirmation reader gives lines within its bound, and nothing else; any text is
// worded again in Chinese without a failure.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/cli/command.h"
#include "app/ui/cli/confirm.h"
#include "app/ui/cli/language.h"
#include "app/ui/cli/print.h"
#include "app/ui/cli/renderers.h"
#include "app/ui/cli/table.h"
#include "app/ui/cli/words.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/fuzz_testing.h"
#include "base/utf8.h"
#include "server/api/model/codec.h"
#include "server/api/model/record.h"
#include "server/api/model/registry.h"
#include "server/api/routes/routes.h"

namespace {

namespace cli = quav::cli;
namespace base = quav::base;
namespace model = quav::api::model;

// Whether the text holds a C0 or C1 control character or DEL other than the tab and, with
// lines, the line feed.
bool Controls(std::string_view s, bool lines) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    char32_t c = r.value;
    bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    if (control && c != '\t' && !(lines && c == '\n')) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// Whether the worded output could act on a terminal: a control it keeps, or a byte that is no
// UTF-8 (a bare C1 control among them).
bool ActsOnATerminal(std::string_view out) { return !base::ValidUTF8(out) || Controls(out, true); }

void Texts(std::string_view text) {
  for (int64_t n : {0, 1, 2, 7, 60}) {
    std::string clipped = cli::clipWidth(text, n);
    if (cli::textWidth(text) <= n)
      base::FuzzCheck(clipped == text, "clipWidth changed a text that fits");
    if (n >= 1) base::FuzzCheck(cli::textWidth(clipped) <= n, "clipWidth past its width");
    if (n >= 1) {
      base::FuzzCheck(base::RuneCount(cli::clipLine(text, n)) <= static_cast<size_t>(n),
                      "clipLine past its length");
    }
  }
  for (int64_t n : {1, 40, 60}) {
    base::FuzzCheck(cli::textWidth(cli::firstLine(text, n)) <= n, "firstLine past its width");
  }
  // Wrapped, a text keeps all it holds but its blanks, and no line is wider than the width but
  // for a wide character that the blanks a line begins with leave no room for.
  auto shown = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != ' ' && c != '\t' && c != '\n') out += c;
    }
    return out;
  };
  for (int64_t n : {4, 9, 40}) {
    std::string kept;
    for (const std::string& line : cli::wrapLines(text, n)) {
      base::FuzzCheck(cli::textWidth(line) <= n + 1, "wrapLines past its width");
      kept += shown(line);
    }
    base::FuzzCheck(kept == shown(text), "wrapLines lost or added a character");
  }
  // Only the tab, and in printableText the line feed, of the C0 and C1 controls are left.
  // Any text, a failure's or the host's, is worded again in Chinese within its bounds, and left
  // as it is in English.
  base::FuzzCheck(cli::inLanguage("en", text) == text, "inLanguage changed an English text");
  base::FuzzCheck(cli::settingRefusalIn("C", text) == text, "settingRefusalIn changed a text");
  (void)cli::inLanguage("zh", text);
  (void)cli::settingRefusalIn("zh", text);
  base::FuzzCheck(!Controls(cli::printable(text), false), "printable left a control character");
  base::FuzzCheck(!Controls(cli::printableText(text), true),
                  "printableText left a control character");
  // Escaped, any text acts on no terminal, and reads the same written at once or in two pieces.
  const std::string escaped = cli::escapeControls(text);
  base::FuzzCheck(!ActsOnATerminal(escaped), "escapeControls left a control character");
  std::ostringstream pieces;
  const size_t cut = text.size() / 2;
  cli::writeEscaped(pieces, [&](std::ostream& o) {
    o << text.substr(0, cut);
    o << text.substr(cut);
  });
  base::FuzzCheck(pieces.str() == escaped, "writeEscaped differs from escapeControls");
  std::ostringstream out;
  cli::writeTabbed(out, text);
  std::vector<std::vector<std::string>> rows(1);
  for (char c : text) {
    if (c == '\n') {
      rows.emplace_back();
    } else if (c == '\t' || rows.back().empty()) {
      rows.back().emplace_back(c == '\t' ? "" : std::string(1, c));
    } else {
      rows.back().back() += c;
    }
  }
  cli::writeTable(out, rows);
}

void Record(std::string_view input) {
  if (input.size() < 2) return;
  auto records = model::Records();
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  const model::RecordDesc& desc = *records[(bytes[0] | bytes[1] << 8) % records.size()];
  std::shared_ptr<void> rec = model::NewRecord(desc);
  try {
    model::ReadJSON(input.substr(2), desc, rec.get());
  } catch (const base::Error&) {
    return;
  }
  // Its JSON as --json writes it holds no control a terminal acts on, and reads as the same.
  const std::string wire = model::WriteJSON(desc, rec.get());
  const std::string shown = cli::escapeJSONControls(wire);
  base::FuzzCheck(!ActsOnATerminal(shown), "escapeJSONControls left a control character");
  std::shared_ptr<void> plain = model::NewRecord(desc);
  std::shared_ptr<void> again = model::NewRecord(desc);
  bool reads = true;
  try {
    model::ReadJSON(wire, desc, plain.get());
  } catch (const base::Error&) {
    reads = false;  // a record whose JSON does not read back is the codec's to answer for
  }
  if (reads) {
    model::ReadJSON(shown, desc, again.get());
    base::FuzzCheck(model::WriteJSON(desc, again.get()) == model::WriteJSON(desc, plain.get()),
                    "escapeJSONControls changed what the JSON reads as");
  }
  std::ostringstream out;
  cli::printHuman(out, desc, rec.get());
  base::FuzzCheck(!ActsOnATerminal(out.str()), "printHuman wrote a control character");
}

// The rendered commands, in table order, with their operations.
struct Rendered {
  std::string words;
  const quav::routes::Op* op;
};
const std::vector<Rendered>& RenderedCommands() {
  static const std::vector<Rendered> all = [] {
    std::vector<Rendered> out;
    auto add = [&](const std::string& words) {
      for (auto services : {quav::routes::HostServices, quav::routes::ServerServices}) {
        for (const quav::routes::Service& s : services) {
          for (const quav::routes::Op& op : s.Ops) {
            if (op.CLI == words) out.push_back({words, &op});
          }
        }
      }
    };
    for (const auto& [words, fn] : cli::sayers()) add(words);
    for (const auto& [words, fn] : cli::readers()) add(words);
    return out;
  }();
  return all;
}

void Rendering(std::string_view input) {
  if (input.size() < 2) return;
  const std::vector<Rendered>& commands = RenderedCommands();
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  const Rendered& c = commands[(bytes[0] | bytes[1] << 8) % commands.size()];
  cli::result res;
  res.desc = c.op->result_type;
  res.v = model::NewRecord(*res.desc);
  try {
    model::ReadJSON(input.substr(2), *res.desc, res.v.get());
  } catch (const base::Error&) {
    return;
  }
  cli::rec request{c.op->request_type, model::NewRecord(*c.op->request_type)};
  std::ostringstream out;
  if (auto it = cli::readers().find(c.words); it != cli::readers().end()) {
    // No host, and a context already ended: nothing waits.
    std::stop_source ended;
    ended.request_stop();
    it->second(cli::reader{base::Context(ended.get_token()), nullptr, {}}, out, request, res);
  } else {
    cli::sayers().at(c.words)(out, request, res);
  }
  base::FuzzCheck(!ActsOnATerminal(out.str()), "a renderer wrote a control character");
}

void Answers(std::string_view input) {
  if (input.size() > 32 * 1024) return;  // within a pipe's buffer: written whole before reading
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  base::Fd read_end(fds[0]);
  {
    base::Fd write_end(fds[1]);
    if (::write(write_end.get(), input.data(), input.size()) !=
        static_cast<ssize_t>(input.size())) {
      return;
    }
  }
  cli::ConfirmationInput in(base::Context{}, read_end.get());
  while (std::optional<std::string> line = in.ReadLine()) {
    base::FuzzCheck(line->size() <= cli::ConfirmationInput::kMaxLine, "an answer past its bound");
    base::FuzzCheck(line->find('\n') == std::string::npos, "a line end inside an answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Texts(input);
  Record(input);
  Rendering(input);
  Answers(input);
  return 0;
}
