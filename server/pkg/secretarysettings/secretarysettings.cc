/*
 * Defines the secretary's settings as a list of fields, each with its default, limits, labels and
 * help in English and Chinese, and reads the text form of a watched chat or topic. Shared builds
 * the whole list and applies the caller's options to it, while Handover gives only the hand-over
 * part from the same builder. The Check functions hold the rules that a plain range or choice list
 * cannot express, and they refuse a value by throwing. The watch list's check goes through
 * ParsePlace, so an entry is valid there exactly when it parses as a place and repeats none before
 * it.
 */
#include "server/pkg/secretarysettings/secretarysettings.h"

#include <re2/re2.h>

#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "base/duration.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "server/pkg/handover/handover.h"

namespace quav::secretarysettings {
namespace {

using namespace settings;

// The refusal in CheckStallAfter and the help of stall_after both spell this out as 5m, so a new
// value has to be written there too.
constexpr base::Duration kStallFloor = 5 * base::kMinute;

// A colon is not among the allowed characters, which is what lets ParsePlace split a place at its
// first colon without ambiguity. The pattern has no anchors and relies on FullMatch to cover the
// whole id. It is compiled once, on first use.
const RE2& ChatID() {
  static const RE2 re("[A-Za-z0-9._-]{1,128}");
  return re;
}

// Counts characters and not bytes, so Chinese instructions get the same allowance as English ones.
// The help of the instructions field states the limit in words and has to follow a change of the
// constant.
void CheckInstructions(const SettingValue& v, const Lookup&) {
  size_t n = base::RuneCount(TextOf(v));
  if (n > kMaxInstructions)
    throw invalidf("at most {} characters (this is {})", kMaxInstructions, n);
}

// Closes the gap that the field's range of 0 to 24h leaves open: 0 passes as never, 5m passes, and
// 4m is refused because it lies between the two. A value that holds no duration is let through.
void CheckStallAfter(const SettingValue& v, const Lookup&) {
  const base::Duration* d = std::get_if<base::Duration>(&v);
  if (d == nullptr || *d == base::Duration::zero() || *d >= kStallFloor) return;
  throw invalidf("0 (never), or at least 5m (this is {})", base::FormatDuration(*d));
}

// Refuses a list that is too long before parsing its entries, which bounds the work done below. A
// malformed entry is refused by the exception that ParsePlace throws, and that passes through here
// unchanged.
void CheckWatch(const SettingValue& v, const Lookup&) {
  const auto* list = std::get_if<std::vector<std::string>>(&v);
  if (list == nullptr) return;
  if (list->size() > kMaxWatch) {
    throw invalidf("at most {} places (this is {})", kMaxWatch, list->size());
  }
  std::set<Place> seen;
  for (const std::string& entry : *list) {
    // Duplicates are found on the parsed place and not on the text, so "team:7" and "team:007"
    // count as the same topic. The message quotes the later of the two as it was written.
    if (!seen.insert(ParsePlace(entry)).second) {
      throw invalidf("{} is named twice", base::Quote(entry));
    }
  }
}

// The rules parser hands its error back in the result instead of throwing, so it is turned into a
// refusal here; otherwise a bad rule list would pass the check unnoticed.
void CheckRules(const SettingValue& v, const Lookup&) {
  handover::Parsed p = handover::ParseRules(TextOf(v));
  if (p.Err) throw invalidf("{}", p.Err->Text());
}

// Shared by the hand_ choices of all kinds, so the wording must not depend on any one of them.
const Text kHandHelp{
    "hand: it goes to your secretary as it comes; keep: it stays yours. Rules in "
    "secretary.hand_rules are read first. Applies at once.",
    "hand：到达时即交给你的秘书；keep：留给你自己。先读 secretary.hand_rules 中的规则。立即"
    "生效。"};

// Makes the choice for one kind, for example the key hand_mention for "mention", with keep as the
// default so that nothing is handed over until someone chooses it. The lookup uses at(), which
// throws std::out_of_range for a kind without a label: a kind added to handover::kKinds needs an
// entry in KindLabels too.
Field HandField(const std::string& kind) {
  const Text& label = KindLabels().at(kind);
  return Enum("hand_" + kind, "keep", {"keep", "hand"}, Label(label.En, label.Zh),
              Help(kHandHelp.En, kHandHelp.Zh));
}

// Puts one choice per kind first, in the order of kKinds, and the rule list after them. The help
// of hand_rules speaks of "the four choices", so that text depends on the number of kinds.
std::vector<Field> HandoverFields() {
  std::vector<Field> out;
  for (const char* kind : handover::kKinds) out.push_back(HandField(kind));
  out.push_back(String(
      "hand_rules", "", Check(CheckRules), Label("Hand-over rules", "移交规则"),
      ZeroMeans("no rules", "没有规则"),
      Help("Rules read before the four choices, top to bottom, the first that matches deciding: "
           "a JSON list, each rule matching kinds, from, org, project, agent and words and "
           "saying then: hand or keep. Applies at once.",
           "在四个选择之前自上而下读取的规则，第一条匹配的规则决定：一个 JSON 列表，每条规则按 "
           "kinds、from、org、project、agent 和 words 匹配，并以 then 指明 hand 或 keep。立即"
           "生效。")));
  return out;
}

// Keys are written here without the "secretary." that the help texts put before them. Limits that
// a help text mentions, such as 50 places or 5m, are typed by hand and do not follow the
// constants. The default of an Enum also appears in its choices, which is why mode lists the empty
// string. A duration range starts at zero just where ZeroMeans gives zero the meaning never;
// brief_wait and compact_idle have no such meaning and start at 1m and 5m.
std::vector<Field> Fields() {
  const base::Duration h = base::kHour;
  const base::Duration m = base::kMinute;
  std::vector<Field> out = {
      Bool("enabled", false, Label("Secretary", "秘书"),
           Help("Whether the secretary runs; off by default. Applies at once.",
                "是否运行秘书；默认关闭。立即生效。")),
      String("model", "", Label("Secretary model", "秘书模型"),
             ZeroMeans("local default", "本机默认"),
             Help("The model name that the agent program on the hosting device accepts. Applies "
                  "at the secretary's next start, a resumed conversation included.",
                  "托管设备上的智能体程序接受的模型名称。在秘书下次启动时生效，包括恢复的对话。")),
      String("effort", "", Label("Secretary thinking effort", "秘书思考强度"),
             ZeroMeans("local default", "本机默认"),
             Help("A thinking effort of the selected agent program. Applies at the next start; a "
                  "level it does not support makes the secretary unavailable.",
                  "所选智能体程序的思考强度。下次启动时生效；不支持的强度会使秘书不可用。")),
      Bool("start_with_host", false, Label("Start with the host", "随主机启动"),
           Help("On: the secretary's conversation starts as the hosting host starts, which a UI "
                "opening does. Off: it starts only when there is something for it (an entry "
                "handed to it, a chat message to it, news of a session it follows) or when you "
                "open it, so opening a UI costs no turn.",
                "开启：托管主机启动时（打开界面即会启动）秘书对话随之开始。关闭：只有在有事要它处理"
                "（交给它的条目、发给它的聊天消息、它关注的会话的消息）或你打开它时才开始，因此打开"
                "界面不花费一轮。")),
      String(
          "harness", "", Label("Secretary harness", "秘书智能体程序"),
          ZeroMeans("claude, else codex", "claude，否则 codex"),
          Help("The harness that runs the secretary on a structured channel (no terminal); "
               "empty chooses claude, else codex, else the first harness that can. One the "
               "hosting device lacks makes the secretary unavailable, saying why; a change "
               "starts a new secretary conversation at its next start.",
               "在结构化通道（无终端）上运行秘书的智能体程序；留空时选择 claude，其次 codex，再次"
               "第一个能运行的。托管设备没有的程序会使秘书不可用并说明原因；更改后在下次启动时开始"
               "新的秘书对话。")),
      Enum(
          "allow", "read", {"read", "local", "all"},
          Label("What the secretary does without asking", "秘书无需询问即可做的事"),
          Help(
              "Which of its tools its harness runs without asking: read (reading, taking on and "
              "handing back its own entries, drafting hand-over rules, flows and chat replies), "
              "local (also starting, messaging and archiving sessions on the hosting device), "
              "all (also answering sessions' requests, changing skills, memory and automations, "
              "starting, changing, publishing and scheduling flows, commanding their runs, and "
              "sending what others read). Anything else is asked of you in its conversation "
              "unless secretary.mode asks nothing. Applies at the next start.",
              "其智能体程序无需询问即可运行哪些工具：read（读取、接手和交还它自己的条目，起草移交"
              "规则、流程和聊天回复），local（还可在托管设备上启动、发消息给和归档会话），all（还可"
              "回答会话的请求，更改技能、记忆和自动化，启动、更改、发布和安排流程，指挥其运行，并发"
              "送他人会读到的内容）。其他操作会在它的对话中询问你，除非 secretary.mode 不作询问。"
              "下次启动时生效。")),
      Enum("mode", "", {"", "plan", "ask", "edits", "auto", "dont_ask", "bypass"},
           Label("Secretary mode", "秘书模式"), ZeroMeans("as a new chat", "与新对话相同"),
           Help("The mode its runs start in, with the meanings of an agent's modes; a mode the "
                "hosting device's harness has no run mode for makes the secretary unavailable. "
                "Applies at the next start, while a mode chosen in its conversation applies at "
                "once.",
                "其运行启动时的模式，含义与智能体的模式相同；托管设备的智能体程序没有对应运行模式时"
                "秘书不可用。下次启动时生效，而在对话中选择的模式立即生效。")),
      String(
          "instructions", "", Check(CheckInstructions), Label("Secretary instructions", "秘书指令"),
          ZeroMeans("the built-in instructions", "内置指令"),
          Help("What the secretary is told at each start, after its program's own "
               "instructions; empty, or reset, uses the built-in ones. At most 20000 "
               "characters. Applies at the next start.",
               "每次启动时告诉秘书的内容，在其程序自身的指令之后；留空或重置则使用内置指令。最多 "
               "20000 个字符。下次启动时生效。")),
      Duration(
          "rotate_idle", 8 * h, Range(base::Duration::zero(), 720 * h),
          Label("Rotate after idle", "空闲后轮换"), ZeroMeans("never", "从不"),
          Help("Once its conversation has been idle this long, the next turn starts a new "
               "secretary session, the old one handing over what is open; someone working "
               "late is never rotated mid-way.",
               "对话空闲这么久后，下一轮开始新的秘书会话，旧会话交接未完成的事；深夜仍在工作时绝"
               "不会中途轮换。")),
      Duration("recap_after", base::Duration::zero(), Range(base::Duration::zero(), 168 * h),
               Label("Recap after an absence", "离开后回顾"), ZeroMeans("never", "从不"),
               Help("After this long with no UI open on the hosting device, the secretary tells "
                    "you on your return, in a few lines, what happened meanwhile.",
                    "托管设备上这么久没有打开界面后，你回来时秘书用几行告诉你期间发生了什么。")),
      Duration(
          "brief_wait", 10 * m, Range(base::kMinute, 24 * h),
          Label("Wait to brief a new session", "等待向新会话交代"),
          Help("A session the secretary starts is answered at once and its brief goes when "
               "that session's agent is first ready; not sent within this long, or refused, "
               "the secretary is told to send it itself. Applies at once, to briefs waiting "
               "too.",
               "秘书启动的会话立即得到答复，其交代在该会话的智能体首次就绪时发出；这么久内未发出"
               "或被拒绝时，会告诉秘书自己发送。立即生效，对正在等待的交代也是。")),
      Int("batch_items", 20, Range(int64_t{1}, int64_t{50}),
          Label("Arrivals in one turn", "一轮中的到达项"),
          Help(
              "At most this many arrivals (handed entries, chat messages, news of followed "
              "sessions, the recap) go to the secretary in one turn, a card each; the rest come "
              "first in its next turn.",
              "一轮中最多交给秘书这么多到达项（交给它的条目、聊天消息、关注会话的消息、回顾），每项"
              "一张卡片；其余的在下一轮最先到达。")),
      Int("batch_chars", 12000, Range(int64_t{2000}, int64_t{48000}),
          Label("Characters in one turn", "一轮中的字符数"),
          Help("At most this many characters of cards go in one turn; the rest come first next "
               "turn, and a card alone longer is cut to it.",
               "一轮中卡片最多这么多字符；其余的下一轮最先到达，单张更长的卡片截断到此长度。")),
      Enum(
          "compact", "harness", {"harness", "idle", "never"}, Label("Compaction", "压缩"),
          Help("harness: the harness compacts its context as it does; idle: the host also asks "
               "it to compact once idle for compact_idle with its context over compact_over "
               "tokens; never: the host never asks.",
               "harness：智能体程序按其自身方式压缩上下文；idle：主机还会在空闲 compact_idle 且上下"
               "文超过 compact_over 个 token 时要求压缩；never：主机从不要求。")),
      Duration("compact_idle", 30 * m, Range(5 * m, 24 * h),
               Label("Compact after idle", "空闲后压缩"),
               Help("With compact set to idle, how long the conversation is idle before the host "
                    "asks it to compact.",
                    "compact 为 idle 时，对话空闲多久后主机要求压缩。")),
      Int("compact_over", 120000, Range(int64_t{10000}, int64_t{2000000}),
          Label("Compact over", "超过时压缩"),
          Help("With compact set to idle, the context size in tokens (as its harness reports "
               "them) over which the host asks it to compact.",
               "compact 为 idle 时，上下文超过多少 token（按其智能体程序报告）主机要求压缩。")),
      Duration(
          "stall_after", 30 * m, Range(base::Duration::zero(), 24 * h), Check(CheckStallAfter),
          Label("Stalled after", "停滞判定"), ZeroMeans("never", "从不"),
          Help("A followed session that is working or starting with nothing new in its "
               "conversation this long is reported to the secretary as stalled, once until "
               "the conversation moves again; a message passed to a session owning its group "
               "topic, asking you for a reply, that the session leaves unanswered this long "
               "goes back to the secretary. At least 5m. Checked every 30 seconds.",
               "关注的会话在工作或启动中且对话这么久没有新内容时，作为停滞报告给秘书，在对话再次"
               "推进前只报告一次；转给拥有其群话题的会话、请你回复的消息，该会话这么久未回答时退"
               "回秘书。至少 5m。每 30 秒检查一次。")),
      List(
          "watch", {}, Check(CheckWatch), Label("Group chats it watches", "关注的群聊"),
          ZeroMeans("none", "无"),
          Help("The group chats (or single topics, as <chat>:<topic>) whose messages to nobody "
               "in particular the secretary may see as candidates: a message from a person "
               "there, not to you and not a secretary's, a bot's or a session's. At most 50, "
               "none twice. Applies at once.",
               "秘书可将其中不针对特定人的消息视为候选的群聊（或单个话题，写作 <chat>:<topic>）：那"
               "里某人发的、不是发给你的，也不是秘书、机器人或会话发的消息。最多 50 个，不可重复。"
               "立即生效。")),
      Enum("candidates", "off", {"off", "observe", "auto"},
           Label("Group chat candidates", "群聊候选"),
           Help("off: none is made; observe: each goes to the secretary last in its turn and it "
                "only records whether it would act and why; auto: it may act on one with its own "
                "tools when your instructions clearly ask for it. It never replies to one "
                "directly. Applies at once.",
                "off：不产生候选；observe：每条在其一轮的最后交给秘书，它只记录是否会处理及原因；"
                "auto：当你的指令明确要求时，它可以用自己的工具处理。它从不直接回复候选。立即生效"
                "。")),
      Int("candidate_budget", 50, Range(int64_t{1}, int64_t{500}),
          Label("Candidates a day", "每天的候选数"),
          Help("At most this many candidates go to the secretary in any 24 hours; the rest are "
               "recorded as past the budget and never given. Applies at once.",
               "任意 24 小时内最多交给秘书这么多候选；其余的记为超出预算且永不交给它。立即生效。")),
  };
  // The hand-over fields come last, after candidate_budget. They can be moved out because the list
  // being walked is a temporary that lives until the loop ends.
  for (Field& f : HandoverFields()) out.push_back(std::move(f));
  return out;
}

}  // namespace

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference. The std::less<> comparator lets find take a string_view or a literal without building
// a std::string.
const std::map<std::string, settings::Text, std::less<>>& KindLabels() {
  static const std::map<std::string, settings::Text, std::less<>> labels = {
      {"direct", {"Chats of two asking you to reply", "请你回复的双人聊天"}},
      {"mention", {"Groups @mentioning you for a reply", "@你请你回复的群聊"}},
      {"finished", {"Your sessions that finished a turn", "你完成一轮的会话"}},
      {"card", {"GitHub and other cards", "GitHub 及其他卡片"}},
  };
  return labels;
}

// Builds a new list on each call, so options given by one caller do not show up in the list of
// another. The options run on every field, the hand-over ones included, in the order given; where
// two set the same thing, the later one wins. With no options the fields come back as defined.
std::vector<Field> Shared(const std::vector<Option>& opts) {
  std::vector<Field> out = Fields();
  for (Field& f : out) {
    for (const Option& o : opts) o(f);
  }
  return out;
}

// The same definitions that Shared ends with, but with no options applied.
std::vector<Field> Handover() { return HandoverFields(); }

// Reads "<chat>" or "<chat>:<topic>". For example " team-1:007 " is trimmed, split into "team-1"
// and "007", and gives that chat with Topic 7. A Topic of 0 stands for the whole chat, which is
// why a written topic of 0 is refused instead of being read as no topic.
Place ParsePlace(std::string_view text) {
  // Only the outer space goes. A space beside the colon is refused, since neither the id pattern
  // nor from_chars accepts one.
  std::string_view s = base::TrimUnicodeSpace(text);
  size_t colon = s.find(':');
  // Without a colon find gives npos, and substr then takes the whole text as the chat.
  std::string_view chat = s.substr(0, colon);
  if (!RE2::FullMatch(chat, ChatID())) {
    throw invalidf("{} is not a chat's id, or <chat>:<topic>", base::Quote(text));
  }
  // The id is copied into a string because chat is only a view into the caller's text.
  Place p{std::string(chat), 0};
  if (colon == std::string_view::npos) return p;
  // Takes everything after the first colon, so "a:1:2" leaves "1:2" here. The number then stops at
  // the second colon, short of the end, and the text is refused.
  std::string_view topic = s.substr(colon + 1);
  // Plain decimal digits (leading zeros allowed), within 64 bits.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(topic.data(), topic.data() + topic.size(), n);
  // The empty test has to come before front(), which is undefined on an empty view. A number
  // beyond 64 bits is reported through ec and leaves n at 0, trailing characters show as end
  // falling short, and a plus sign fails because from_chars does not take one.
  if (topic.empty() || topic.front() == '-' || ec != std::errc() ||
      end != topic.data() + topic.size() || n <= 0) {
    throw invalidf("{}: a topic is its first message's number, above 0", base::Quote(text));
  }
  p.Topic = n;
  return p;
}

}  // namespace quav::secretarysettings
