/*
 * Turns a logging call into a finished line and hands it to a write function. Logger::Log asks its
 * handler whether the level is enabled, stamps the time, puts the logger's own attributes before
 * the call's and passes the record to Handle. FuncHandler formats the record as JSON or text, adds
 * the newline and writes the line in one call. The process's logger sits in an atomic slot, made
 * on first use, from which Default copies and which SetDefault replaces.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>

#include "base/ascii.h"
#include "base/float.h"
#include "base/json.h"

namespace quav::base::log {
namespace {

// Writes one value after its key, picking the writer's call by the type the variant holds. The
// last branch has no type test and takes whatever is left, which is Time; a new alternative in
// Value would land there too.
void WriteJSONValue(json::Writer& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities; write them as text rather than lose the record.
          try {
            w.Double(x);
          } catch (const std::exception&) {
            w.String(FormatFloatG(x));
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Duration>) {
          w.Int(x.count());
        } else {
          w.String(FormatRFC3339Milli(x));
        }
      },
      v);
}

// The plain text form of a value, without quotes; FormatText decides on those afterwards. As in
// WriteJSONValue, the last branch stands for Time.
std::string TextValue(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatG(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(x);
        } else {
          return FormatRFC3339Milli(x);
        }
      },
      v);
}

// Tells whether a text value would blur the key=value form if written bare. An empty value is
// quoted so that it shows as "", and so is one with a space, a control byte, '=', '"', DEL or any
// byte outside ASCII. Thus /a stays bare and "/a b" gets quotes.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c >= 0x7f) return true;
  }
  return false;
}

// The handler behind both JSONHandler and TextHandler; json_ alone tells them apart. Its members
// are not changed after construction, and Handle takes no lock, so a write function used from
// several threads must do its own locking.
class FuncHandler : public Handler {
 public:
  FuncHandler(std::function<void(std::string_view)> write, int min_level, bool json)
      : write_(std::move(write)), min_level_(min_level), json_(json) {}
  bool Enabled(int level) const override { return level >= min_level_; }
  void Handle(const Record& r) override {
    // Formatting is inside the try as well as the write, so a record that fails to format is
    // dropped in the same way as one that fails to write.
    try {
      std::string line = json_ ? FormatJSON(r) : FormatText(r);
      line.push_back('\n');
      write_(line);
    } catch (const std::exception&) {
      // A logger never takes its caller down.
    }
  }

 private:
  static std::string FormatText(const Record& r) {
    // Rounds down to the whole second, also for times before 1970, where a plain cast would round
    // towards zero and give the next second.
    auto secs = std::chrono::floor<std::chrono::seconds>(r.time);
    std::time_t tt = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
    std::tm tm{};
    localtime_r(&tt, &tm);
    // tm counts years from 1900 and months from 0, hence the two additions. The time is local, as
    // localtime_r gives it.
    std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} {}",
                                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, LevelName(r.level), r.msg);
    for (const Attr& a : r.attrs) {
      std::string v = TextValue(a.value);
      out += fmt::format(" {}={}", a.key, NeedsQuotes(v) ? Quote(v) : v);
    }
    return out;
  }
  static std::string Quote(std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
  }

  std::function<void(std::string_view)> write_;
  int min_level_;
  bool json_;
};

class Discard : public Handler {
 public:
  bool Enabled(int) const override { return false; }
  void Handle(const Record&) override {}
};

std::shared_ptr<Handler> StderrText() {
  return TextHandler([](std::string_view line) {
    // write may take only part of the line, so the loop goes on from what was accepted. On an
    // error or a count of zero the rest of the line is given up.
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  });
}

// The slot is allocated once and never freed, so code that logs while static objects are being
// destroyed still finds it.
std::atomic<std::shared_ptr<Logger>>& DefaultSlot() {
  static auto* slot =
      new std::atomic<std::shared_ptr<Logger>>(std::make_shared<Logger>(StderrText()));
  return *slot;
}

}  // namespace

std::string LevelName(int level) {
  // The sign is always written with an offset, so 2 becomes "INFO+2" and -6, two below kDebug,
  // becomes "DEBUG-2". An offset of zero leaves the bare name.
  auto named = [](const char* name, int off) {
    return off == 0 ? std::string(name) : fmt::format("{}{:+d}", name, off);
  };
  // Each test is against the next higher name, so a level takes the nearest name at or below it;
  // -1 is "DEBUG+3", not "INFO-1". Levels under kDebug have no lower name and get a negative
  // offset.
  if (level < kInfo) return named("DEBUG", level - kDebug);
  if (level < kWarn) return named("INFO", level - kInfo);
  if (level < kError) return named("WARN", level - kWarn);
  return named("ERROR", level - kError);
}

// Splits at the first sign into a name and a number, then adds the number to the name's level:
// "Info+2" gives 0 + 2 and "ERROR-1" gives 8 - 1 = 7. Without a sign the offset stays 0.
std::optional<int> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int off = 0;
  size_t sign = text.find_first_of("+-");
  if (sign != std::string_view::npos) {
    name = text.substr(0, sign);
    std::string_view num = text.substr(sign + 1);
    if (num.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), off);
    // The whole rest must be digits that from_chars used up; "INFO+2x" stops at the x and is
    // refused.
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    if (text[sign] == '-') off = -off;
  }
  std::string lower = AsciiLower(name);
  int base;
  if (lower == "debug") {
    base = kDebug;
  } else if (lower == "info") {
    base = kInfo;
  } else if (lower == "warn") {
    base = kWarn;
  } else if (lower == "error") {
    base = kError;
  } else {
    return std::nullopt;
  }
  return base + off;
}

Attr Err(std::string key, const std::exception& e) {
  return Attr(std::move(key), std::string(e.what()));
}

std::string FormatJSON(const Record& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("time");
  w.String(FormatRFC3339Milli(r.time));
  w.Key("level");
  w.String(LevelName(r.level));
  w.Key("msg");
  w.String(r.msg);
  for (const Attr& a : r.attrs) {
    w.Key(a.key);
    WriteJSONValue(w, a.value);
  }
  w.EndObject();
  return out;
}

std::shared_ptr<Handler> JSONHandler(std::function<void(std::string_view)> write, int min_level) {
  return std::make_shared<FuncHandler>(std::move(write), min_level, true);
}

std::shared_ptr<Handler> TextHandler(std::function<void(std::string_view)> write, int min_level) {
  return std::make_shared<FuncHandler>(std::move(write), min_level, false);
}

// One shared handler serves every caller, since Discard has no state. Like the default slot, it is
// never freed.
std::shared_ptr<Handler> DiscardHandler() {
  static auto* discard = new std::shared_ptr<Handler>(std::make_shared<Discard>());
  return *discard;
}

Logger::Logger() : handler_(DiscardHandler()) {}

// A null handler is replaced by the discarding one, so that Log and Enabled can use handler_
// without testing it.
Logger::Logger(std::shared_ptr<Handler> handler, std::vector<Attr> with)
    : handler_(handler ? std::move(handler) : DiscardHandler()), with_(std::move(with)) {}

// Checks the level before copying the list into a vector, so a disabled call costs no allocation
// here.
void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(int level, std::string_view msg, std::vector<Attr> attrs) const {
  if (!handler_->Enabled(level)) return;
  Record r{Now(), level, std::string(msg), {}};
  if (with_.empty()) {
    r.attrs = std::move(attrs);
  } else {
    // with_ is copied, as the logger is const and needs it for later records, while the call's own
    // attributes are moved. A key present in both stays in the record twice.
    r.attrs = with_;
    r.attrs.insert(r.attrs.end(), std::make_move_iterator(attrs.begin()),
                   std::make_move_iterator(attrs.end()));
  }
  handler_->Handle(r);
}

// The new logger shares this one's handler but has its own copy of the attributes, older ones
// first; this logger is unchanged.
Logger Logger::With(std::vector<Attr> attrs) const {
  std::vector<Attr> all = with_;
  all.insert(all.end(), std::make_move_iterator(attrs.begin()),
             std::make_move_iterator(attrs.end()));
  return Logger(handler_, std::move(all));
}

// Returns a copy, which keeps its handler alive and in use even if SetDefault replaces the slot's
// logger afterwards.
Logger Default() { return *DefaultSlot().load(); }

void SetDefault(Logger logger) { DefaultSlot().store(std::make_shared<Logger>(std::move(logger))); }

}  // namespace quav::base::log
