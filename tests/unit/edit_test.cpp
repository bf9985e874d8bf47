// The text an editor is given for a commit message, and what is read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/edit.hpp"

namespace korvel::cmd {
namespace {

TEST(EditTemplate, NoFileNameCanLeaveItsCommentLine) {
  const std::string text =
      editTemplate("feat(api): add x", "these changes",
                   {"plain.txt", "two\nlines: feat: injected", "tab\there", "q\"uote\\d", "\x1b[31m"});
  EXPECT_EQ(text,
            "feat(api): add x\n\n"
            "# The commit message for these changes.\n"
            "# Lines starting with '#' are dropped; an empty message skips this group.\n"
            "# A body after a blank line below the header is kept, as git keeps it:\n"
            "# runs of blank lines become one and trailing blanks go.\n"
            "#\n"
            "# Files (5):\n"
            "#   plain.txt\n"
            "#   \"two\\nlines: feat: injected\"\n"
            "#   \"tab\\there\"\n"
            "#   q\"uote\\d\n"
            "#   \"\\033[31m\"\n");
  // Read back untouched, the template gives the message it was made from.
  EXPECT_EQ(editedMessage(text), "feat(api): add x");
}

TEST(EditTemplate, LongListsAreCut) {
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) files.push_back("f" + std::to_string(i));
  const std::string text = editTemplate("m", "api", files);
  EXPECT_NE(text.find("#   f49\n#   ... and 10 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#   f50\n"), std::string::npos);
}

// What git itself keeps of a message given with -F: the body stays.
TEST(EditedMessage, KeptAsGitStoresItWithCommentsDropped) {
  struct Case {
    std::string edited;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fix: one\n# comment\n", "fix: one"},
      {"# first\n\nfix(core): two  \n\n# trailing\n", "fix(core): two"},
      {"# only comments\n#\n", ""},
      {"", ""},
      {"   \n\t\n", ""},
      // The body is kept, blank lines collapsed and trailing blanks cut as git does.
      {"feat: three\n\nbody line\n", "feat: three\n\nbody line"},
      {"feat: three\n\n\n\nfirst \t\n  indented stays\n\n\nRefs: #4\n\n\n",
       "feat: three\n\nfirst\n  indented stays\n\nRefs: #4"},
      {"\n\nfeat: x\nno blank before the body\n", "feat: x\nno blank before the body"},
      {"Tidy things\nsecond line\n", "Tidy things\nsecond line"},
      // Only lines that start with '#' are comments; leading blanks are git's to keep.
      {"fix: issue #4\n", "fix: issue #4"},
      {" # indented\n", " # indented"},
      {"fix: a\n# dropped inside\nbody\n", "fix: a\nbody"},
      // Control characters typed or pasted in the editor go, as from a reply.
      {"fix: a\x1b[31mred\x1b[0m b\r\n\r\n\x1b\nbody\r\n", "fix: a[31mred[0m b\n\nbody"},
      {"no line feed at the end", "no line feed at the end"},
  };
  for (const Case& c : cases) EXPECT_EQ(editedMessage(c.edited), c.message) << ::testing::PrintToString(c.edited);
}

}  // namespace
}  // namespace korvel::cmd
