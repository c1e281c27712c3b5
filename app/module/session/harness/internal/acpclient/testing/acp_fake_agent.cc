// acp_fake_agent: an ACP agent program for tests that plays a script and logs every line it
// receives, so that a test can order replies, errors, notifications and the agent's own
// requests as it likes and afterwards check what the host sent.
//
//   acp_fake_agent [<script> [<log>]]
//
// The script is $ACP_FAKE_SCRIPT when set, else the first argument; the log is $ACP_FAKE_LOG
// when set, else the second argument, else none. When $ACP_FAKE_ARGV is set, the program's
// arguments are written to that file, one a line (an adapter's test checks its command line).
//
// The script holds one step a line; blank lines and lines beginning "#" are passed over.
//
//   expect <method> [as <name>]  the next message received must have that method (else the
//                                program leaves with status 3); its id is kept as $id, and as
//                                $<name> too
//   wait <method> [as <name>]    as expect, passing over the messages before it
//   wait-reply <id>              passes over messages until the reply (no method) whose id is
//                                the JSON <id>; its "result" is kept as $result, its "error"
//                                as $error (null when absent)
//   send <line>                  writes the line, with $id, $<name>, $result and $error
//                                replaced by their JSON texts
//   reply <line>                 the same as send, for a reply
//   close-stdout                 ends the program's output; it goes on reading
//   exit <status>                leaves at once with that status
//   sleep-until-stdin-closes     reads (and logs) until its input ends, then leaves with 0
//   wait-file <path>             waits until a file is at the path (a test makes it once it has
//                                seen what the steps before did), reading nothing meanwhile;
//                                leaves with status 6 when none is there within a minute
//
// After the last step the program reads until its input ends, then leaves with 0; when its
// input ends during a step that waits for a message, it leaves with status 4.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

constexpr size_t kMaxLine = 64 << 20;  // a longer line is a fault of the host

FILE* g_log = nullptr;

[[noreturn]] void Leave(int status, const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "acp_fake_agent: %s\n", why.c_str());
  std::fflush(stdout);
  if (g_log) std::fclose(g_log);
  std::_Exit(status);
}

// The next line of standard input (without its line feed), logged; none at its end.
std::optional<std::string> ReadLine() {
  static std::string buf;
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (g_log) {
        std::fwrite(line.data(), 1, line.size(), g_log);
        std::fputc('\n', g_log);
        std::fflush(g_log);
      }
      return line;
    }
    if (buf.size() > kMaxLine) Leave(5, "a line of over 64 MiB");
    char chunk[65536];
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct State {
  std::map<std::string, std::string> vars;  // name -> JSON text
};

std::string Substitute(const std::string& text, const State& st) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '$') {
      size_t j = i + 1;
      while (j < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) {
        ++j;
      }
      auto it = st.vars.find(text.substr(i + 1, j - i - 1));
      if (j > i + 1 && it != st.vars.end()) {
        out += it->second;
        i = j;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The next message; non-JSON lines are passed over.
json NextMessage(const std::string& step) {
  for (;;) {
    std::optional<std::string> line = ReadLine();
    if (!line) Leave(4, "the input ended at: " + step);
    json j = json::parse(*line, nullptr, false);
    if (j.is_object()) return j;
  }
}

std::string MethodOf(const json& j) {
  auto it = j.find("method");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

void Keep(State& st, const json& m, const std::string& name) {
  auto it = m.find("id");
  std::string id = it == m.end() ? "null" : it->dump();
  st.vars["id"] = id;
  if (!name.empty()) st.vars[name] = id;
}

void Run(const std::vector<std::string>& steps) {
  State st;
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::string op;
    words >> op;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    if (op == "expect" || op == "wait") {
      std::istringstream w(rest);
      std::string method, as, name;
      w >> method >> as >> name;
      for (;;) {
        json m = NextMessage(step);
        if (MethodOf(m) == method) {
          Keep(st, m, as == "as" ? name : "");
          break;
        }
        if (op == "expect") Leave(3, "expected " + method + ", got: " + m.dump());
      }
    } else if (op == "wait-reply") {
      json want = json::parse(rest, nullptr, false);
      if (want.is_discarded()) Leave(2, "not a JSON id: " + step);
      for (;;) {
        json m = NextMessage(step);
        auto id = m.find("id");
        if (!MethodOf(m).empty() || id == m.end() || *id != want) continue;
        st.vars["result"] = m.contains("result") ? m["result"].dump() : "null";
        st.vars["error"] = m.contains("error") ? m["error"].dump() : "null";
        break;
      }
    } else if (op == "send" || op == "reply") {
      Write(Substitute(rest, st));
    } else if (op == "close-stdout") {
      std::fflush(stdout);
      ::close(1);
    } else if (op == "exit") {
      Leave(std::atoi(rest.c_str()), "");
    } else if (op == "wait-file") {
      // Polled: the test's side of the wait is the test's own event, not this program's.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (::access(rest.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > until) Leave(6, "no file came at: " + rest);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (op == "sleep-until-stdin-closes") {
      while (ReadLine()) {
      }
      Leave(0, "");
    } else {
      Leave(2, "unknown step: " + step);
    }
  }
  while (ReadLine()) {
  }
  Leave(0, "");
}

}  // namespace

int main(int argc, char** argv) {
  const char* script = std::getenv("ACP_FAKE_SCRIPT");
  if (!script && argc > 1) script = argv[1];
  if (!script) Leave(2, "no script: set ACP_FAKE_SCRIPT or give its path");
  const char* log = std::getenv("ACP_FAKE_LOG");
  if (!log && argc > 2) log = argv[2];
  if (log) {
    g_log = std::fopen(log, "a");
    if (!g_log) Leave(2, std::string("cannot open the log ") + log);
  }
  if (const char* argv_log = std::getenv("ACP_FAKE_ARGV")) {
    std::ofstream out(argv_log);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  std::ifstream in(script);
  if (!in) Leave(2, std::string("cannot read the script ") + script);
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    steps.push_back(line.substr(b));
  }
  Run(steps);
}
