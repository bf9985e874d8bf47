/*
 * Hands the arguments to Execute; whenever that returns, exit status is 0.
 */
#include "cmd/root.hpp"

int main(int argc, char** argv) {
  korvel::cmd::Execute("v3.0.0", argc, argv);
  return 0;
}
