// Start-up reference for the benchmark: does nothing but print one line, yet
// loads the same shared libraries as gh-korvel.
#include <cstdio>

int main() {
  std::puts("noop");
  return 0;
}
