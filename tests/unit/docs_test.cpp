// The pieces behind the man page, the completion's values and the CA lookup.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmd/clispec.hpp"
#include "cmd/manpage.hpp"
#include "cmd/settings.hpp"
#include "internal/ai/cabundle.hpp"

namespace korvel::cmd {
namespace {

// Each case compares RoffText's whole result. Hyphens inside a code span become \- and the span is
// set in bold, while a backtick without its partner stays as text. A dot or a quote that opens a
// line would be read by roff as a request, so \& goes before it. The last case would be 91 columns
// wide on one line (70 + 1 + 20), so its blank becomes a line feed.
TEST(ManPageText, MarkdownBecomesRoff) {
  struct Case {
    std::string markdown;
    std::string roff;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"run `gh-korvel db-path` now", "run \\fBgh\\-korvel db\\-path\\fR now"},
      {"a [link](https://x.example/y) here", "a link here"},
      {"back\\slash", "back\\eslash"},
      {"dash — and …", "dash \\[u2014] and \\[u2026]"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'quote", "\\&'quote"},
      {"an `unclosed code span", "an `unclosed code span"},
      {std::string(70, 'a') + " " + std::string(20, 'b'), std::string(70, 'a') + "\n" + std::string(20, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(RoffText(c.markdown), c.roff) << c.markdown;
}

// ManPage takes the settings table and the exit status sentence from the readme text. Each failing
// call leaves out just one of the two, so the error must name that part.
TEST(ManPageText, NamesWhatTheReadmeLacks) {
  const CliSpec cli = DescribeCommandLine();
  const std::string table = "| Variable | Key | Flag | Meaning |\n|---|---|---|---|\n| `X` | `k.x` | | y |\n";
  const std::string exit = "The exit status is 0.\n";
  const std::string intro = "# t\n\nIntro.\n\n## Next\n";
  EXPECT_TRUE(ManPage(cli, intro + table + "\n" + exit, "1", "2027-01-01"));
  const auto noTable = ManPage(cli, intro + exit, "1", "2027-01-01");
  ASSERT_FALSE(noTable);
  EXPECT_NE(noTable.error().message().find("table of settings"), std::string::npos);
  const auto noExit = ManPage(cli, intro + table, "1", "2027-01-01");
  ASSERT_FALSE(noExit);
  EXPECT_NE(noExit.error().message().find("exit status"), std::string::npos);
}

// The completion offers for --api exactly what the settings accept.
TEST(CliSpec, ApiChoicesAreWhatChooseApiAccepts) {
  const CliSpec cli = DescribeCommandLine();
  std::set<std::string> names;
  for (const FlagSpec& flag : cli.flags) {
    // Recorded before the skip below, so that the set compared at the end holds every flag and not
    // just --api.
    names.insert(flag.longName);
    if (flag.longName != "--api") continue;
    ASSERT_EQ(flag.choices.size(), 2U);
    for (const std::string& kind : flag.choices) {
      FlagValues flags;
      flags.api = kind;
      // The lookup answers each variable with an empty string, so the flag alone decides the
      // outcome.
      EXPECT_TRUE(ChooseApi(flags, [](const std::string&) { return std::string(); })) << kind;
    }
  }
  // A flag added to or dropped from the command line fails here until this list agrees. Order and
  // duplicates don't show in a set.
  EXPECT_EQ(names, (std::set<std::string>{"--version", "--help", "--auto", "--push", "--model", "--host", "--dry-run",
                                          "--api", "--body", "--language", "--hint"}));
  FlagValues other;
  other.api = "llama";
  EXPECT_FALSE(ChooseApi(other, [](const std::string&) { return std::string(); }));
}

TEST(CaSource, EnvironmentFirstThenTheUsualPlaces) {
  struct Case {
    std::string name;
    std::string certFile, certDir;
    std::set<std::string> present;
    ai::http::CaSource want;
  };
  // In the Fedora case both a bundle file and the folder exist, and the file wins. Paths from the
  // two variables are returned though `present` lacks them, so they are taken as given, and
  // setting either one keeps the usual places out of the result.
  const std::vector<Case> cases = {
      {"Debian",
       "",
       "",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
       {"/etc/ssl/certs/ca-certificates.crt", ""}},
      {"Fedora",
       "",
       "",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs"},
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"Alpine", "", "", {"/etc/ssl/cert.pem"}, {"/etc/ssl/cert.pem", ""}},
      {"openSUSE", "", "", {"/etc/ssl/ca-bundle.pem"}, {"/etc/ssl/ca-bundle.pem", ""}},
      {"a folder only", "", "", {"/etc/ssl/certs"}, {"", "/etc/ssl/certs"}},
      {"nothing", "", "", {}, {"", ""}},
      {"SSL_CERT_FILE", "/my/ca.pem", "", {"/etc/ssl/certs/ca-certificates.crt"}, {"/my/ca.pem", ""}},
      {"SSL_CERT_DIR", "", "/my/certs", {"/etc/ssl/certs/ca-certificates.crt"}, {"", "/my/certs"}},
      {"both", "/my/ca.pem", "/my/certs", {}, {"/my/ca.pem", "/my/certs"}},
  };
  for (const Case& c : cases) {
    // Both the environment and the file system are passed in as functions, so the result doesn't
    // depend on the machine that runs the test.
    const auto found = ai::http::FindCaSource(
        [&](const char* name) {
          return std::string(name) == "SSL_CERT_FILE"  ? c.certFile
                 : std::string(name) == "SSL_CERT_DIR" ? c.certDir
                                                       : "";
        },
        [&](const std::string& path) { return c.present.contains(path); });
    EXPECT_EQ(found, c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::cmd
