// The structured logger: records of a time, a level, a message and ordered attributes, handed
// to a handler that writes them (as JSON lines for the host log, as text on standard error by
// default). Levels are numbers: DEBUG -4, INFO 0, WARN 4, ERROR 8; a level between two names
// is written as the lower name and an offset ("INFO+2").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/time.h"

namespace quav::base::log {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or the lower name and a signed offset ("INFO+2",
// "DEBUG-1").
std::string LevelName(int level);
// The reverse of LevelName, ignoring case ("warn", "Info+2", "ERROR-1"); nothing for other text.
std::optional<int> ParseLevel(std::string_view text);

struct Null {};
// An attribute's value. Durations are written as nanoseconds in JSON and as Go's text form in
// plain text; times as RFC 3339.
using Value = std::variant<Null, bool, int64_t, uint64_t, double, std::string, Duration, Time>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attr(std::string k, I v)
      : key(std::move(k)),
        value(std::is_signed_v<I> ? Value(static_cast<int64_t>(v))
                                  : Value(static_cast<uint64_t>(v))) {}
};

// An error's text as an attribute value.
Attr Err(std::string key, const std::exception& e);

struct Record {
  Time time;
  int level = kInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(int level) const = 0;
  // Must not throw; a handler that cannot write drops the record.
  virtual void Handle(const Record& r) = 0;
};

// One JSON object per record, with a trailing newline, handed whole to `write`: "time" (RFC 3339
// with milliseconds), "level", "msg", then the attributes in their order.
std::shared_ptr<Handler> JSONHandler(std::function<void(std::string_view line)> write,
                                     int min_level = kInfo);
// "2026/12/15 07:55:00 INFO message key=value ..." lines, as the default logger writes them.
std::shared_ptr<Handler> TextHandler(std::function<void(std::string_view line)> write,
                                     int min_level = kInfo);
// Writes nothing.
std::shared_ptr<Handler> DiscardHandler();

// The JSON line a JSONHandler writes for the record (without the newline).
std::string FormatJSON(const Record& r);

class Logger {
 public:
  // A logger that writes nothing.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler, std::vector<Attr> with = {});

  bool Enabled(int level) const { return handler_->Enabled(level); }
  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(int level, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(kError, msg, attrs);
  }

  // A logger that puts these attributes before each record's own.
  Logger With(std::vector<Attr> attrs) const;
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
  std::vector<Attr> with_;
};

// The process's logger: text on standard error at INFO until SetDefault replaces it. Safe to
// call from any thread; a replacement is seen by later calls.
Logger Default();
void SetDefault(Logger logger);

}  // namespace quav::base::log
