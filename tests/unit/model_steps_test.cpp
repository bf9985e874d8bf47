// The command steps that ask the model, run in-process against the fake model
// in a real repository: what the model is sent, and what becomes of its reply.

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commit.hpp"
#include "cmd/groups.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/gitx/staging.hpp"
#include "internal/ui/terminal.hpp"
#include "tests/support/fake_model.hpp"
#include "tests/support/testkit.hpp"

namespace korvel::cmd {
namespace {

using testing::FakeModel;

// A sandbox repository as the current directory, git in-process seeing only
// its configuration, and auto mode, all put back after; the steps run in a
// session of their own whose model is the fake.
class ModelSteps : public ::testing::Test {
 protected:
  // The order matters: the old directory and variables are saved before they are changed, so that
  // TearDown can put them back.
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    auto env = box_.env();
    // Such variables, if inherited, would point git at another repository or index. Empty means
    // unset in the loop below.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_CONFIG"}) {
      env[name] = "";
    }
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      // No value records that the variable was not set, which is different from set but empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ASSERT_EQ(::chdir(box_.repo().c_str()), 0);
    ui::SetAutoMode(true);
    auto fake = std::make_unique<FakeModel>();
    // The session takes ownership of the fake. The plain pointer is kept for queueing replies and
    // reading calls, and is good only while the session holds the fake.
    model_ = fake.get();
    session_.useModel(std::move(fake));
  }
  // Runs before the members are destroyed, so the process has left the sandbox's directory by the
  // time box_ goes.
  void TearDown() override {
    ui::SetAutoMode(false);
    (void)::chdir(oldCwd_.c_str());
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // The last commit's whole message, as git stored it.
  std::string head() {
    // The raw commit is header lines, a blank line and the message, so the message starts after
    // the first empty line.
    const std::string object = box_.git({"cat-file", "commit", "HEAD"});
    return object.substr(object.find("\n\n") + 2);
  }
  std::string staged() { return box_.git({"diff", "--cached", "--name-only"}); }
  // One group, committed the way the commit run does it: from a private copy of the index.
  core::Result<bool> commit(const std::vector<std::string>& files, const std::string& label) {
    // If the staging area cannot be opened, the error is returned from here and nothing is
    // committed.
    TRY_ASSIGN(const std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
    RunState run;
    // Only a pointer is lent to the run; the area stays owned here and outlives the commit.
    run.area = area.get();
    // Without instructions and a branch name, no conventions and no ticket trailer get into the
    // message.
    const MessageRecipe recipe = messageRecipe(session_.settings(), {}, "");
    CommitSink sink(session_, recipe);
    return sink.commit(run, files, label, label);
  }

  // Declared before the session, so it is destroyed after it and the repository outlasts the
  // session.
  testing::Sandbox box_;
  Session session_;
  FakeModel* model_ = nullptr;

 private:
  std::string oldCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Both files have changes but only one is in the group, so the other must show up neither in the
// prompt nor in the commit.
TEST_F(ModelSteps, CommitGroupSendsOnlyTheGroupsDiffAndCommitsTheCleanedMessage) {
  box_.write("src/api/a.go", "package api\n");
  box_.write("src/db/b.go", "package db\n");
  box_.commitAll("chore: start");
  box_.write("src/api/a.go", "package api\n\nfunc Login() {}\n");
  box_.write("src/db/b.go", "package db\n\nfunc Close() {}\n");
  model_->queueReply("<think>\nplan\n</think>\n```\nfeat(api): add login\n```\n");

  const auto committed = commit({"src/api/a.go"}, "api");
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_TRUE(*committed);
  // The reasoning and the fence are gone; the line feed at the end is part of the stored message.
  EXPECT_EQ(head(), "feat(api): add login\n");

  const auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].prompt.find("+func Login() {}"), std::string::npos) << calls[0].prompt;
  EXPECT_EQ(calls[0].prompt.find("src/db/b.go"), std::string::npos) << "another group's file was sent";
  EXPECT_EQ(calls[0].tokenLimit, 96);
  EXPECT_EQ(calls[0].contextSize, 8192);
}

// Goes through the ways to end up without a message. Each gives false rather than an error, leaves
// the last commit in place and empties the index again.
TEST_F(ModelSteps, CommitGroupCommitsNothingWithoutAMessage) {
  box_.write("a.txt", "one\n");
  box_.commitAll("chore: start");
  const struct {
    const char* name;
    std::function<void(FakeModel&)> script;
  } cases[] = {
      {"request failed",
       [](FakeModel& m) { m.queueFailure(core::Error("ollama request failed: timed out", &ai::ErrModelRequest)); }},
      {"prompt too long", [](FakeModel& m) { m.queueOverflow(); }},
      // No header: asked once more in auto mode, then skipped.
      {"only reasoning",
       [](FakeModel& m) {
         m.queueReply("<think>nothing to say</think>");
         m.queueReply("<think>still nothing</think>");
       }},
      {"no header twice",
       [](FakeModel& m) {
         m.queueReply("Sure! I'd be happy to help.");
         m.queueReply("Here is the message:\n```\nUpdated a.txt\n```");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new change for each case, so there is something to commit and the missing message is what
    // stops it.
    box_.write("a.txt", std::string("changed for ") + c.name + "\n");
    c.script(*model_);
    const auto committed = commit({"a.txt"}, "");
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_FALSE(*committed);
    EXPECT_EQ(head(), "chore: start\n");
    EXPECT_EQ(staged(), "") << "the group is unstaged again";
  }
  // The fake keeps its calls across the cases: one each for the two failures, which are not
  // repeated, and two each for the two cases without a header, 1 + 1 + 2 + 2 = 6.
  EXPECT_EQ(model_->calls().size(), 6u);
}

// Asks first without scopes and then twice with existing ones. A reply that holds no map and an
// overflow both give no value, so a caller cannot mistake them for an empty map.
TEST_F(ModelSteps, ScopeGenerationSendsTheTreeAndParsesTheReply) {
  box_.write("src/api/a.go", "package api\n");
  box_.write("src/db/b.go", "package db\n");
  box_.commitAll("chore: start");
  const core::ScopeMap existing{{"api", {"src/api/"}}};

  model_->queueReply("<think>two areas</think>\n{\"api\":[\"src/api/\"],\"db\":[\"src/db/\"]}");
  const auto fresh = generateScopes(session_, nullptr);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (core::ScopeMap{{"api", {"src/api/"}}, {"db", {"src/db/"}}}));

  model_->queueReply("I cannot tell.");
  EXPECT_FALSE(generateScopes(session_, &existing).has_value());
  model_->queueOverflow();
  EXPECT_FALSE(generateScopes(session_, &existing).has_value());

  const auto calls = model_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    // The tree is sent as one path on a line, the same for a first map and for a refresh.
    EXPECT_NE(call.prompt.find("src/api/a.go\nsrc/db/b.go"), std::string::npos) << call.prompt;
    EXPECT_EQ(call.tokenLimit, 1024);
    EXPECT_EQ(call.contextSize, 16384);
  }
  EXPECT_NE(calls[1].prompt, calls[0].prompt) << "the refresh prompt names the existing scopes";
}

}  // namespace
}  // namespace korvel::cmd
