// The yardstick of the command line's start: a C++ program that prints one line and exits.
#include <cstdio>

int main() {
  std::puts("quav v0.0.100+000000000000 headless");
  return 0;
}
