// A harness program for the session service's tests: a line loop-back (each input line is
// written back on standard output), with steps that make it misbehave. Arguments:
//   crash-on:WORD:CODE   after echoing a line that holds WORD, write "boom: the agent fell over"
//                        to standard error and exit with CODE
//   mute-on:WORD         after echoing a line that holds WORD, answer nothing more and ignore
//                        both the end of input and SIGTERM, so that only the group kill ends it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  std::string crash_word, mute_word;
  int crash_code = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("crash-on:")) {
      std::string_view rest = a.substr(9);
      size_t colon = rest.find(':');
      crash_word = std::string(rest.substr(0, colon));
      if (colon != std::string_view::npos)
        crash_code = std::atoi(std::string(rest.substr(colon + 1)).c_str());
    } else if (a.starts_with("mute-on:")) {
      mute_word = std::string(a.substr(8));
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << line << '\n' << std::flush;
    if (!crash_word.empty() && line.find(crash_word) != std::string::npos) {
      std::cerr << "boom: the agent fell over\n" << std::flush;
      ::usleep(50 * 1000);  // lets the echoed line be read before the output ends
      std::_Exit(crash_code);
    }
    if (!mute_word.empty() && line.find(mute_word) != std::string::npos) {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
  }
  return 0;
}
