// What looks like a secret never reaches a prompt; ordinary code does, unchanged.

#include "internal/diff/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::diff {
namespace {

// Token-shaped texts are put together here, so this file holds none whole.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string section(const std::string& path, const std::string& body) {
  return "diff --git a/" + path + " b/" + path + "\nindex 1111111..2222222 100644\n--- a/" + path + "\n+++ b/" + path +
         "\n" + body;
}

const std::string kWithheld(kLineWithheld);
const std::string kContent(kContentWithheld);

TEST(Secrets, FileNames) {
  struct Case {
    const char* path;
    bool secret;
  };
  const Case cases[] = {
      {".env", true},
      {"app/.env", true},
      {".env.local", true},
      {"deploy/.env.production", true},
      {".ENV", true},
      {".env.example", false},
      {"x/.env.sample", false},
      {".env.example.local", true},
      {".envrc", false},
      {"env", false},
      {"certs/server.pem", true},
      {"tls.key", true},
      {"Client.P12", true},
      {"store.pfx", true},
      {"keys.go", false},
      {"monkey", false},
      {"pem/readme.md", false},
      {"id_rsa", true},
      {"home/.ssh/id_rsa.pub", true},
      {"id_ecdsa_sk", true},
      {"id_ed25519", true},
      {"my_id_rsa", false},
      {".netrc", true},
      {".npmrc", true},
      {"a/.pypirc", true},
      {"npmrc", false},
      {"credentials.json", true},
      {"gcp/credentials-prod.json", true},
      {"credentials.yaml", false},
      {"credentials/readme.json", false},
      {"src/credentials.ts", false},
      {".env/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeSecretFile(c.path), c.secret) << c.path;
}

TEST(Secrets, FileNamedLikeASecretKeepsOnlyItsHeader) {
  const std::string env =
      "diff --git a/.env b/.env\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n"
      "+++ b/.env\n@@ -0,0 +1,2 @@ APP=1\n+OPENAI_API_KEY=plain-words-only\n+DEBUG=1\n";
  const std::string code = section("src/main.go", "@@ -1 +1 @@\n-a\n+b\n");
  struct Case {
    const char* name;
    std::string diff;
    std::string expected;
    std::size_t lines;
  };
  const Case cases[] = {
      {"an added .env among other files", code + env + code,
       code + "diff --git a/.env b/.env\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b/.env\n" +
           kContent + "\n" + code,
       3},
      {"the last section, no final line feed", env.substr(0, env.size() - 1),
       "diff --git a/.env b/.env\nnew file mode 100644\nindex 0000000..3333333\n--- /dev/null\n+++ b/.env\n" + kContent,
       3},
      {"two hunks and git's note",
       section("id_rsa", "@@ -1 +1 @@\n-x\n+y\n\\ No newline at end of file\n@@ -9 +9 @@\n-z\n"),
       section("id_rsa", kContent + "\n"), 3},
      {"renamed away from a secret name",
       "diff --git a/.env b/settings.txt\nsimilarity index 90%\nrename from .env\nrename to settings.txt\n"
       "index 1..2 100644\n--- a/.env\n+++ b/settings.txt\n@@ -1 +1 @@\n-A=1\n+A=2\n",
       "diff --git a/.env b/settings.txt\nsimilarity index 90%\nrename from .env\nrename to settings.txt\n"
       "index 1..2 100644\n--- a/.env\n+++ b/settings.txt\n" +
           kContent + "\n",
       2},
      {"a quoted name with a space",
       "diff --git \"a/my dir/.env\" \"b/my dir/.env\"\n--- \"a/my dir/.env\"\t\n"
       "+++ \"b/my dir/.env\"\t\n@@ -1 +1 @@\n-A\n+B\n",
       "diff --git \"a/my dir/.env\" \"b/my dir/.env\"\n--- \"a/my dir/.env\"\t\n+++ \"b/my dir/.env\"\t\n" + kContent +
           "\n",
       2},
      {"binary key store",
       "diff --git a/a.p12 b/a.p12\nnew file mode 100644\nindex 0..1\nBinary files /dev/null and "
       "b/a.p12 differ\n",
       "diff --git a/a.p12 b/a.p12\nnew file mode 100644\nindex 0..1\nBinary files /dev/null and b/a.p12 differ\n", 0},
      {"hunk headers and notes hold nothing of the file",
       section(".env", "@@ -1 +1 @@\n\\ No newline at end of file\n"),
       section(".env", "@@ -1 +1 @@\n\\ No newline at end of file\n"), 0},
      {"a mode change only", "diff --git a/.npmrc b/.npmrc\nold mode 100644\nnew mode 100755\n",
       "diff --git a/.npmrc b/.npmrc\nold mode 100644\nnew mode 100755\n", 0},
      {"an example file is code", section(".env.example", "@@ -1 +1 @@\n-A=\n+A=changeme\n"),
       section(".env.example", "@@ -1 +1 @@\n-A=\n+A=changeme\n"), 0},
  };
  for (const auto& c : cases) {
    const Withheld got = WithholdSecrets(c.diff);
    EXPECT_EQ(got.text, c.expected) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
  }
}

TEST(Secrets, TokenShapesInAnyFile) {
  const std::string cases[] = {
      "AKIA" + repeated("IOSFODNN7EXAMPLE", 1),
      "ASIA" + repeated("Q3EGUWZQ7EXAMPL", 1) + "E",
      "ghp_" + repeated("aB3dE", 8),
      "gho_" + repeated("x9", 18),
      "github_pat_" + repeated("11ABCDEFG", 4),
      "xoxb-" + repeated("1234-", 4) + "abcdef",
      "xoxp-" + repeated("9", 12),
      "AIza" + repeated("SyA-1_b", 5),
      "sk-" + repeated("live", 4) + "0123",
      "sk-proj-" + repeated("Ab1", 7),
      "eyJhbGciOiJIUzI1NiJ9." + std::string("eyJzdWIiOiIxMjM0NTY3ODkwIn0.") +
          "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
  };
  for (const std::string& token : cases) {
    const std::string code =
        section("src/config.py", "@@ -1,3 +1,3 @@ class Config:\n key = \"" + token + "\"\n-old = 1\n+new = 1\n");
    const std::string added = section("app.js", "@@ -0,0 +1,2 @@\n+const k = '" + token + "';\n+ok();\n");
    const std::string hunk = section("b.go", "@@ -4,2 +4,2 @@ var key = \"" + token + "\"\n-a\n+b\n");
    const Withheld got = WithholdSecrets(code + added + hunk);
    EXPECT_EQ(got.text,
              section("src/config.py", "@@ -1,3 +1,3 @@ class Config:\n " + kWithheld + "\n-old = 1\n+new = 1\n") +
                  section("app.js", "@@ -0,0 +1,2 @@\n+" + kWithheld + "\n+ok();\n") +
                  section("b.go", "@@ -4,2 +4,2 @@ " + kWithheld + "\n-a\n+b\n"))
        << token;
    EXPECT_EQ(got.lines, 3U) << token;
  }
}

TEST(Secrets, PrivateKeyBlocks) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
    std::size_t lines;
  };
  const Case cases[] = {
      {"an added block and the lines around it",
       "@@ -1,2 +1,6 @@\n keep = 1\n+" + begin + "\n+b3BlbnNzaC1rZXktdjEAAAAA\n+QyNTUxOQAAACD\n+" + end + "\n after\n",
       "@@ -1,2 +1,6 @@\n keep = 1\n+" + kWithheld + "\n+" + kWithheld + "\n+" + kWithheld + "\n+" + kWithheld +
           "\n after\n",
       4},
      {"removed and in a hunk header", "@@ -1,3 +0,0 @@ " + begin + "\n-b3BlbnNz\n-" + end + "\n",
       "@@ -1,3 +0,0 @@ " + kWithheld + "\n-" + kWithheld + "\n-" + kWithheld + "\n", 3},
      {"cut short: the block runs to the section's end",
       "@@ -0,0 +1,3 @@\n+pem = \"\"\"" + begin + "\n+b3BlbnNz\n[... truncated after 200 lines ...]\n",
       "@@ -0,0 +1,3 @@\n+" + kWithheld + "\n+" + kWithheld + "\n" + kWithheld + "\n", 3},
      {"one line holding the whole block", "@@ -1 +1 @@\n+k = \"" + begin + "\\nAAA\\n" + end + "\"\n+next\n",
       "@@ -1 +1 @@\n+" + kWithheld + "\n+next\n", 1},
      {"a hunk header whose ranges are not numbers", "@@ x" + begin + " @@ y\n+AAA\n+" + end + "\n",
       kWithheld + "\n+" + kWithheld + "\n+" + kWithheld + "\n", 3},
      {"a public key is no secret", "@@ -0,0 +1 @@\n+-----BEGIN PUBLIC KEY-----\n+MFkwEwYH\n",
       "@@ -0,0 +1 @@\n+-----BEGIN PUBLIC KEY-----\n+MFkwEwYH\n", 0},
  };
  const std::string other = section("next.txt", "@@ -1 +1 @@\n-x\n+y\n");
  for (const auto& c : cases) {
    // The next file is untouched: a block never reaches past its section.
    const Withheld got = WithholdSecrets(section("keys.txt", c.body) + other);
    EXPECT_EQ(got.text, section("keys.txt", c.expected) + other) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
  }
}

TEST(Secrets, OrdinaryCodePassesUnchanged) {
  const std::string diff = section("src/auth.py",
                                   "@@ -1,12 +1,14 @@ def login(token, password):\n"
                                   "-    token = os.environ[\"GITHUB_TOKEN\"]\n"
                                   "+    token = os.environ.get(\"OPENAI_API_KEY\", \"\")\n"
                                   "+    password: str = settings.password\n"
                                   "+    api_key = getenv('AWS_SECRET_ACCESS_KEY')\n"
                                   "+    if key.startswith(\"sk-\") or key.startswith(\"ghp_\"):\n"
                                   "+        pattern = r\"AKIA[0-9A-Z]{16}\"\n"
                                   "+    task-runner-configuration-file = 1\n"
                                   "+    classes = \"sk-spinner-double-bounce-container\"\n"
                                   "+    ghp_token_name = 'xoxb-'\n"
                                   "+    jwt = 'eyJhbGciOi'  # a prefix only\n"
                                   "+    # BEGIN RSA PRIVATE KEY without its dashes\n"
                                   "+    AKIAIOSFODNN7EXAMPLEX = 1\n"
                                   " return sign(token)\n");
  const Withheld got = WithholdSecrets(diff);
  EXPECT_EQ(got.text, diff);
  EXPECT_EQ(got.lines, 0U);
  EXPECT_EQ(WithholdSecrets("").text, "");
  EXPECT_EQ(WithholdSecrets("no diff at all\n").text, "no diff at all\n");
}

// A header names the file: a token spelled in a path is not content.
TEST(Secrets, HeaderLinesStay) {
  const std::string token = "ghp_" + repeated("aB3dE", 8);
  const std::string diff = section("docs/" + token + ".md", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(WithholdSecrets(diff).text, diff);
}

}  // namespace
}  // namespace korvel::diff
