// Build-time generator of the man page and the completion scripts:
//   korvel_docgen README.md OUT            the man page
//   korvel_docgen --completion SHELL OUT   the completion script for SHELL

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cmd/clispec.hpp"
#include "cmd/completion.hpp"
#include "cmd/manpage.hpp"

namespace {

// Returns the process exit status, so main can pass it straight on.
int written(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, is still caught. A failed open is caught here too.
  out.close();
  if (!out) {
    std::cerr << "korvel_docgen: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Exit status 2 means a wrong command line or an unknown shell, 1 a failure to read, build or
// write.
int main(int argc, char** argv) {
  using namespace korvel::cmd;
  if (argc == 4 && std::string(argv[1]) == "--completion") {
    const auto script = CompletionScript(DescribeCommandLine(), argv[2]);
    if (!script) {
      std::cerr << "korvel_docgen: no completion for " << argv[2] << "\n";
      return 2;
    }
    return written(argv[3], *script);
  }
  if (argc != 3) {
    std::cerr << "usage: korvel_docgen README OUT | korvel_docgen --completion SHELL OUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream readme;
  readme << in.rdbuf();
  // The check is on `in`, which stays failed after a failed open. An empty README sets only
  // `readme` to failed and goes on as empty text.
  if (!in) {
    std::cerr << "korvel_docgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  const auto page = ManPage(DescribeCommandLine(), readme.str(), KORVEL_VERSION, KORVEL_DATE);
  if (!page) {
    std::cerr << "korvel_docgen: " << page.error().message() << "\n";
    return 1;
  }
  return written(argv[2], *page);
}
