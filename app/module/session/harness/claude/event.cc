// The program's lines decoded into records, leniently, in one pass of a pull reader over the
// line: members nobody reads are skipped without being decoded, and raw members are the line's
// own text of the value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/module/session/harness/claude/run.h"
#include "base/json.h"

namespace quav::session::harness::claude {
namespace {

using base::json::Reader;
using base::json::Token;

// A strictly typed member of the wrong shape: the whole line (or payload) is refused.
struct Refused {};

// Each reader below is called with the member's key taken and its value next.

void ReadText(Reader& r, std::string& out) {
  if (r.Peek() == Token::kString) {
    r.Next();
    out = r.Str();
  } else {
    r.SkipValue();
    out.clear();
  }
}

void ReadFlag(Reader& r, bool& out) {
  Token t = r.Peek();
  if (t == Token::kTrue || t == Token::kFalse) {
    r.Next();
    out = t == Token::kTrue;
  } else {
    r.SkipValue();
    out = false;
  }
}

// A JSON number read as a double and truncated toward zero; 0 for anything else, or for a
// number beyond the double range.
void ReadNumber(Reader& r, int64_t& out) {
  out = 0;
  if (r.Peek() != Token::kNumber) {
    r.SkipValue();
    return;
  }
  r.Next();
  std::optional<double> d = base::json::ParseDouble(r.NumberText());
  if (!d || !std::isfinite(*d)) return;
  double v = std::trunc(*d);
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (v >= kTop) {
    out = std::numeric_limits<int64_t>::max();
  } else if (v < -kTop) {
    out = std::numeric_limits<int64_t>::min();
  } else {
    out = static_cast<int64_t>(v);
  }
}

// The string elements of a list in order; absent for anything but a list.
void ReadTexts(Reader& r, std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (r.Peek() != Token::kBeginArray) {
    r.SkipValue();
    return;
  }
  r.Next();
  std::vector<std::string> list;
  for (;;) {
    Token t = r.Peek();
    if (t == Token::kEndArray) break;
    if (t == Token::kString) {
      r.Next();
      list.push_back(r.Str());
    } else {
      r.SkipValue();
    }
  }
  r.Next();
  out = std::move(list);
}

// The UTF-16 unit of the escape \uXXXX at `at` of `s`; -1 when there is none.
int EscapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = s[i];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return -1;
    unit = unit << 4 | h;
  }
  return unit;
}

bool EndsInReplacement(const std::string& s) {
  return s.size() >= 3 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// A text of the program's that may be one piece of a longer one: as ReadText, and a surrogate
// half escaped alone at its start (a low one) or end (a high one), which the reader decodes as
// U+FFFD, is given as its unit with that U+FFFD left out of `out`; 0 when there is none.
void ReadPiece(Reader& r, std::string_view text, std::string& out, char16_t* low, char16_t& high) {
  if (low) *low = 0;
  high = 0;
  if (r.Peek() != Token::kString) {
    ReadText(r, out);
    return;
  }
  const size_t from = r.Offset();
  r.Next();
  out = r.Str();
  std::string_view lit = text.substr(from, r.Offset() - from);
  lit = lit.substr(lit.find('"') + 1);
  lit.remove_suffix(1);  // the closing quote
  if (lit.size() < 6) return;
  if (const int u = EscapedUnit(lit, 0);
      low && u >= 0xDC00 && u < 0xE000 && out.compare(0, 3, "\xEF\xBF\xBD") == 0) {
    *low = static_cast<char16_t>(u);
    out.erase(0, 3);
  }
  // The escape at the end is one only when an odd run of backslashes ends at its own.
  const size_t at = lit.size() - 6;
  size_t slashes = 0;
  while (slashes <= at && lit[at - slashes] == '\\') ++slashes;
  if (const int u = EscapedUnit(lit, at);
      slashes % 2 == 1 && u >= 0xD800 && u < 0xDC00 && EndsInReplacement(out)) {
    high = static_cast<char16_t>(u);
    out.resize(out.size() - 3);
  }
}

// The value's own text, from the line.
std::string_view ReadRaw(Reader& r, std::string_view text) {
  size_t from = r.Offset();
  r.SkipValue();
  std::string_view v = text.substr(from, r.Offset() - from);
  size_t i = 0;  // past the blanks and the colon in front of the value
  while (i < v.size() &&
         (v[i] == ' ' || v[i] == '\t' || v[i] == '\n' || v[i] == '\r' || v[i] == ':')) {
    ++i;
  }
  return v.substr(i);
}

// The members of an object whose "{" was taken: `member` is given each key (valid only until
// it reads the value) and must take the value.
template <typename F>
void Members(Reader& r, F&& member) {
  for (;;) {
    if (r.Next() == Token::kEndObject) return;
    member(std::string_view(r.Str()));
  }
}

// A member that must be an object: false for null (absent), true with its "{" taken for an
// object; any other value refuses.
bool Object(Reader& r) {
  Token t = r.Peek();
  if (t == Token::kNull) {
    r.Next();
    return false;
  }
  if (t != Token::kBeginObject) throw Refused{};
  r.Next();
  return true;
}

// The message record of an assistant line (also the "message" of a stream event). Its content
// must be a list of objects and its usage an object.
void ReadMessage(Reader& r, std::string_view text, AssistantMessage& m) {
  Members(r, [&](std::string_view k) {
    if (k == "id") {
      ReadText(r, m.ID);
    } else if (k == "model") {
      ReadText(r, m.Model);
    } else if (k == "stop_reason") {
      ReadText(r, m.StopReason);
    } else if (k == "content") {
      m.Content.clear();
      Token t = r.Peek();
      if (t == Token::kNull) {
        r.Next();
        return;
      }
      if (t != Token::kBeginArray) throw Refused{};
      r.Next();
      while (r.Peek() != Token::kEndArray) {
        ContentBlock& b = m.Content.emplace_back();
        if (!Object(r)) continue;
        Members(r, [&](std::string_view bk) {
          if (bk == "type") {
            ReadText(r, b.Type);
          } else if (bk == "text") {
            ReadText(r, b.Text);
          } else if (bk == "id") {
            ReadText(r, b.ID);
          } else if (bk == "name") {
            ReadText(r, b.Name);
          } else if (bk == "input") {
            b.Input = ReadRaw(r, text);
          } else {
            r.SkipValue();
          }
        });
      }
      r.Next();
    } else if (k == "usage") {
      m.Usage = MessageUsage{};
      if (!Object(r)) return;
      Members(r, [&](std::string_view uk) {
        if (uk == "input_tokens") {
          ReadNumber(r, m.Usage.Input);
        } else if (uk == "cache_creation_input_tokens") {
          ReadNumber(r, m.Usage.CacheCreate);
        } else if (uk == "cache_read_input_tokens") {
          ReadNumber(r, m.Usage.CacheRead);
        } else if (uk == "output_tokens") {
          ReadNumber(r, m.Usage.Output);
        } else {
          r.SkipValue();
        }
      });
    } else {
      r.SkipValue();
    }
  });
}

void ReadStream(Reader& r, std::string_view text, Event& e) {
  e.Stream.reset();
  if (!Object(r)) return;
  StreamEvent& s = e.Stream.emplace();
  Members(r, [&](std::string_view k) {
    if (k == "type") {
      ReadText(r, s.Type);
    } else if (k == "message") {
      AssistantMessage m;
      if (Object(r)) ReadMessage(r, text, m);
      s.MessageID = std::move(m.ID);
      s.MessageModel = std::move(m.Model);
    } else if (k == "index") {
      Token t = r.Peek();
      s.Index.reset();
      if (t == Token::kNull) {
        r.Next();
        return;
      }
      if (t != Token::kNumber) throw Refused{};
      r.Next();
      std::optional<int64_t> i = base::json::ParseInt64(r.NumberText());
      if (!i) throw Refused{};
      s.Index = *i;
    } else if (k == "content_block" || k == "delta") {
      const bool block = k == "content_block";
      std::string& type = block ? s.BlockType : s.DeltaType;
      std::string& body = block ? s.BlockText : s.DeltaText;
      char16_t* low = block ? nullptr : &s.DeltaLow;
      char16_t& high = block ? s.BlockHigh : s.DeltaHigh;
      type.clear();
      body.clear();
      if (low) *low = 0;
      high = 0;
      if (!Object(r)) return;
      Members(r, [&](std::string_view bk) {
        if (bk == "type") {
          ReadText(r, type);
        } else if (bk == "text") {
          ReadPiece(r, text, body, low, high);
        } else {
          r.SkipValue();
        }
      });
    } else {
      r.SkipValue();
    }
  });
}

void ReadUsage(Reader& r, std::string_view, Event& e) {
  e.Usage.reset();
  if (!Object(r)) return;
  ResultUsage& u = e.Usage.emplace();
  Members(r, [&](std::string_view k) {
    if (k == "input_tokens") {
      ReadNumber(r, u.Input);
    } else if (k == "cache_creation_input_tokens") {
      ReadNumber(r, u.CacheCreate);
    } else if (k == "cache_read_input_tokens") {
      ReadNumber(r, u.CacheRead);
    } else if (k == "output_tokens") {
      ReadNumber(r, u.Output);
    } else if (k == "output_tokens_details") {
      u.Thinking = 0;
      if (!Object(r)) return;
      Members(r, [&](std::string_view dk) {
        if (dk == "thinking_tokens") {
          ReadNumber(r, u.Thinking);
        } else {
          r.SkipValue();
        }
      });
    } else {
      r.SkipValue();
    }
  });
}

void ReadModelUsage(Reader& r, std::string_view, Event& e) {
  e.ContextWindows.clear();
  if (!Object(r)) return;
  Members(r, [&](std::string_view k) {
    int64_t& window = e.ContextWindows[std::string(k)];
    window = 0;
    if (!Object(r)) return;
    Members(r, [&](std::string_view mk) {
      if (mk == "contextWindow") {
        ReadNumber(r, window);
      } else {
        r.SkipValue();
      }
    });
  });
}

void ReadCompact(Reader& r, std::string_view, Event& e) {
  e.PreTokens = e.PostTokens = 0;
  if (!Object(r)) return;
  Members(r, [&](std::string_view k) {
    if (k == "pre_tokens") {
      ReadNumber(r, e.PreTokens);
    } else if (k == "post_tokens") {
      ReadNumber(r, e.PostTokens);
    } else {
      r.SkipValue();
    }
  });
}

void ReadPatch(Reader& r, std::string_view, Event& e) {
  e.PatchStatus.clear();
  if (!Object(r)) return;
  Members(r, [&](std::string_view k) {
    if (k == "status") {
      ReadText(r, e.PatchStatus);
    } else {
      r.SkipValue();
    }
  });
}

// A list of objects; null is absent, a null element an empty record.
void ReadTasks(Reader& r, std::string_view, Event& e) {
  e.Tasks.reset();
  Token t = r.Peek();
  if (t == Token::kNull) {
    r.Next();
    return;
  }
  if (t != Token::kBeginArray) throw Refused{};
  r.Next();
  std::vector<std::string> ids;
  while (r.Peek() != Token::kEndArray) {
    std::string& id = ids.emplace_back();
    if (!Object(r)) continue;
    Members(r, [&](std::string_view k) {
      if (k == "task_id") {
        ReadText(r, id);
      } else {
        r.SkipValue();
      }
    });
  }
  r.Next();
  e.Tasks = std::move(ids);
}

// Lenient: elements that are not objects are skipped; a non-list leaves the field absent.
void ReadCommands(Reader& r, std::string_view, Event& e) {
  e.Commands.reset();
  if (r.Peek() != Token::kBeginArray) {
    r.SkipValue();
    return;
  }
  r.Next();
  std::vector<harness::Command> list;
  while (r.Peek() != Token::kEndArray) {
    if (r.Peek() != Token::kBeginObject) {
      r.SkipValue();
      continue;
    }
    r.Next();
    harness::Command& c = list.emplace_back();
    Members(r, [&](std::string_view k) {
      if (k == "name") {
        ReadText(r, c.Name);
      } else if (k == "description") {
        ReadText(r, c.Description);
      } else if (k == "argumentHint") {
        ReadText(r, c.ArgumentHint);
      } else if (k == "aliases") {
        std::optional<std::vector<std::string>> a;
        ReadTexts(r, a);
        c.Aliases = a ? std::move(*a) : std::vector<std::string>{};
      } else {
        r.SkipValue();
      }
    });
  }
  r.Next();
  e.Commands = std::move(list);
}

void ReadRequestID(Reader& r, std::string_view, Event& e) {
  Token t = r.Peek();
  e.RequestID.clear();
  if (t == Token::kNull) {
    r.Next();
    return;
  }
  if (t != Token::kString) throw Refused{};
  r.Next();
  e.RequestID = r.Str();
}

void ReadRequest(Reader& r, std::string_view text, Event& e) {
  e.Request.reset();
  if (!Object(r)) return;
  ControlRequest& q = e.Request.emplace();
  Members(r, [&](std::string_view k) {
    if (k == "subtype") {
      ReadText(r, q.Subtype);
    } else if (k == "tool_name") {
      ReadText(r, q.ToolName);
    } else if (k == "tool_use_id") {
      ReadText(r, q.ToolUseID);
    } else if (k == "input") {
      q.Input = ReadRaw(r, text);
    } else if (k == "description") {
      ReadText(r, q.Description);
    } else if (k == "blocked_path") {
      ReadText(r, q.BlockedPath);
    } else if (k == "decision_reason") {
      ReadText(r, q.DecisionReason);
    } else if (k == "agent_id") {
      ReadText(r, q.AgentID);
    } else if (k == "requires_user_interaction") {
      ReadFlag(r, q.RequiresUserInteraction);
    } else if (k == "mcp_server_name") {
      ReadText(r, q.MCPServerName);
    } else if (k == "message") {
      ReadText(r, q.Message);
    } else {
      r.SkipValue();
    }
  });
}

void ReadResponse(Reader& r, std::string_view text, Event& e) {
  e.Response.reset();
  if (!Object(r)) return;
  Reply& p = e.Response.emplace();
  Members(r, [&](std::string_view k) {
    if (k == "subtype") {
      ReadText(r, p.Subtype);
    } else if (k == "request_id") {
      ReadText(r, p.RequestID);
    } else if (k == "response") {
      p.Response = ReadRaw(r, text);
    } else if (k == "error") {
      ReadText(r, p.Error);
    } else if (k == "error_code") {
      ReadText(r, p.Code);
    } else {
      r.SkipValue();
    }
  });
}

using MemberReader = void (*)(Reader&, std::string_view, Event&);

#define QUAV_TEXT(field) [](Reader& r, std::string_view, Event& e) { ReadText(r, e.field); }
#define QUAV_FLAG(field) [](Reader& r, std::string_view, Event& e) { ReadFlag(r, e.field); }
#define QUAV_NUMBER(field) [](Reader& r, std::string_view, Event& e) { ReadNumber(r, e.field); }
#define QUAV_TEXTS(field) [](Reader& r, std::string_view, Event& e) { ReadTexts(r, e.field); }

// The members of a line that anyone reads, by key.
const std::unordered_map<std::string_view, MemberReader>& EventMembers() {
  static const std::unordered_map<std::string_view, MemberReader> table = {
      {"type", QUAV_TEXT(Type)},
      {"subtype", QUAV_TEXT(Subtype)},
      {"session_id", QUAV_TEXT(SessionID)},
      {"parent_tool_use_id", QUAV_TEXT(Sidechain)},
      {"uuid", QUAV_TEXT(UUID)},
      {"message", [](Reader& r, std::string_view text, Event& e) { e.Message = ReadRaw(r, text); }},
      {"event", ReadStream},
      {"result", QUAV_TEXT(Result)},
      {"is_error", QUAV_FLAG(IsError)},
      {"errors", QUAV_TEXTS(Errors)},
      {"num_turns", QUAV_NUMBER(NumTurns)},
      {"usage", ReadUsage},
      {"modelUsage", ReadModelUsage},
      {"stop_reason", QUAV_TEXT(StopReason)},
      {"terminal_reason", QUAV_TEXT(TerminalReason)},
      {"error", QUAV_TEXT(Error)},
      {"api_error_status", QUAV_NUMBER(APIStatus)},
      {"isReplay", QUAV_FLAG(IsReplay)},
      {"isSynthetic", QUAV_FLAG(IsSynthetic)},
      {"commands", ReadCommands},
      {"cwd", QUAV_TEXT(Cwd)},
      {"model", QUAV_TEXT(Model)},
      {"permissionMode", QUAV_TEXT(PermissionMode)},
      {"slash_commands", QUAV_TEXTS(SlashCommands)},
      {"claude_code_version", QUAV_TEXT(Version)},
      {"status", QUAV_TEXT(Status)},
      {"compact_result", QUAV_TEXT(CompactResult)},
      {"compact_error", QUAV_TEXT(CompactError)},
      {"compact_metadata", ReadCompact},
      {"attempt", QUAV_NUMBER(Attempt)},
      {"max_retries", QUAV_NUMBER(MaxRetries)},
      {"error_status", QUAV_NUMBER(ErrorStatus)},
      {"tasks", ReadTasks},
      {"patch", ReadPatch},
      {"task_id", QUAV_TEXT(TaskID)},
      {"task_type", QUAV_TEXT(TaskType)},
      {"subagent_type", QUAV_TEXT(SubagentType)},
      {"description", QUAV_TEXT(Description)},
      {"tool_use_id", QUAV_TEXT(ToolUseID)},
      {"is_backgrounded", QUAV_FLAG(Background)},
      {"owned_by_subagent", QUAV_FLAG(OwnedBySubagent)},
      {"fallback_model", QUAV_TEXT(FallbackModel)},
      {"content", QUAV_TEXT(Content)},
      {"command_uuid", QUAV_TEXT(CommandUUID)},
      {"state", QUAV_TEXT(State)},
      {"request_id", ReadRequestID},
      {"request", ReadRequest},
      {"response", ReadResponse},
  };
  return table;
}

#undef QUAV_TEXT
#undef QUAV_FLAG
#undef QUAV_NUMBER
#undef QUAV_TEXTS

// Whether only blanks follow the top-level value.
bool Ends(Reader& r) { return r.Next() == Token::kEnd; }

}  // namespace

std::optional<Event> DecodeEvent(std::string_view line) {
  try {
    Reader r(line);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    const auto& table = EventMembers();
    Event e;
    Members(r, [&](std::string_view k) {
      auto it = table.find(k);
      if (it == table.end()) {
        r.SkipValue();
      } else {
        it->second(r, line, e);
      }
    });
    if (!Ends(r)) return std::nullopt;
    return e;
  } catch (const base::json::SyntaxError&) {
  } catch (const Refused&) {
  }
  return std::nullopt;
}

std::optional<AssistantMessage> DecodeAssistant(std::string_view raw) {
  try {
    Reader r(raw);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    AssistantMessage m;
    ReadMessage(r, raw, m);
    if (!Ends(r)) return std::nullopt;
    return m;
  } catch (const base::json::SyntaxError&) {
  } catch (const Refused&) {
  }
  return std::nullopt;
}

std::optional<UserContent> DecodeUser(std::string_view raw) {
  try {
    Reader r(raw);
    if (r.Next() != Token::kBeginObject) return std::nullopt;
    UserContent out;
    Members(r, [&](std::string_view k) {
      if (k != "content") {
        r.SkipValue();
        return;
      }
      out = UserContent{};
      Token t = r.Peek();
      if (t == Token::kString) {
        r.Next();
        out.IsText = true;
        out.Text = r.Str();
        return;
      }
      if (t == Token::kNull) {
        r.Next();
        return;
      }
      if (t != Token::kBeginArray) throw Refused{};
      r.Next();
      while (r.Peek() != Token::kEndArray) {
        UserBlock& b = out.Blocks.emplace_back();
        if (!Object(r)) continue;
        Members(r, [&](std::string_view bk) {
          if (bk == "type") {
            ReadText(r, b.Type);
          } else if (bk == "text") {
            ReadText(r, b.Text);
          } else if (bk == "tool_use_id") {
            ReadText(r, b.ToolUseID);
          } else if (bk == "is_error") {
            ReadFlag(r, b.IsError);
          } else if (bk == "content") {
            b.Content = ReadRaw(r, raw);
          } else {
            r.SkipValue();
          }
        });
      }
      r.Next();
    });
    if (!Ends(r)) return std::nullopt;
    return out;
  } catch (const base::json::SyntaxError&) {
  } catch (const Refused&) {
  }
  return std::nullopt;
}

}  // namespace quav::session::harness::claude
