// A host for the tests of groups that end with their host: it starts its arguments as such a
// group, from a thread that ends before it says so, with /dev/null as the group's standard
// input, output and error, recorded in the ledger folder of its first argument ("-": none) and
// marked with its second ("-": no mark). It then writes the leader's pid and a line feed and
// waits until its standard input ends or something kills it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/internal/platform/groups.h"
#include "app/internal/platform/process.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: group_host <ledger folder|-> <mark|-> <program> [argument...]\n");
    return 2;
  }
  using namespace quav::platform;
  const std::string ledger = argv[1];
  const std::string mark = argv[2];
  SpawnSpec spec;
  spec.path = argv[3];
  spec.argv.assign(argv + 3, argv + argc);
  spec.env = Environ();
  if (mark != "-") {
    spec.mark = mark;
    spec.env.push_back(mark);
  }
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  spec.fds = {{0, nul}, {1, nul}, {2, nul}};
  spec.end_with_host = true;
  if (ledger != "-") spec.ledger = std::make_shared<GroupLedger>(ledger);
  std::unique_ptr<GroupProcess> proc;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    try {
      proc = GroupProcess::Spawn(spec);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "group_host: %s\n", e.what());
    }
  }).join();
  if (!proc) return 1;
  // Gone for good, not only joined: a death signal tied to that thread would have been sent.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  while (::access(task.c_str(), F_OK) == 0) ::usleep(1000);
  std::printf("%d\n", static_cast<int>(proc->pid()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
