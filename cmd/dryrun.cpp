// The dry run: the commit run's walk hands each group here, to be sized
// instead of committed.

#include "cmd/dryrun.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/message.hpp"
#include "cmd/migrate.hpp"
#include "cmd/push.hpp"
#include "cmd/session.hpp"
#include "internal/ai/budget/fit.hpp"
#include "internal/ai/fitting.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/openai.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/text.hpp"
#include "internal/diff/secrets.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runrecord.hpp"
#include "internal/gitx/scratch.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

/// How large the commit prompt for a staged diff would be.
struct PromptSize {
  std::size_t tokens = 0;    ///< the prompt as it would be sent
  std::size_t window = 0;    ///< the context the request asks for
  bool shortened = false;    ///< the diff would be cut to fit
  bool tooLarge = false;     ///< it would not fit even shortened
  bool exact = false;        ///< counted with the model's vocabulary, not estimated
  std::size_t withheld = 0;  ///< diff lines kept off the prompt as secrets
  int reply = 0;             ///< the tokens kept for the reply
  bool body = false;         ///< a body is asked for, so the reply takes more
};

/// What a real run would migrate first, and leave out of its commits.
void noteLegacy(const std::string& root, std::set<std::string>& leftOut) {
  const std::optional<std::string> legacy = nextLegacyFile(root);
  std::error_code ec;
  if (!legacy || !std::filesystem::is_regular_file(root + "/" + *legacy, ec)) return;
  ui::Warnf("↻ A real run would first migrate %s into the database; this plan uses the stored scopes", *legacy);
  ui::Dimf("  It would leave %s and its .migrated.* archive out of every commit, for you to commit or delete", *legacy);
  // Not renamed here: the file itself stays out of the plan, as its removal would stay out of the run.
  leftOut.insert(*legacy);
}

[[nodiscard]] core::Result<> noteRefresh(Session& session, const std::string& root) {
  if (session.settings().NoAutoRefresh) return {};
  TRY_ASSIGN(const db::StoredHash stored, session.store().StoredGitignoreHash(root));
  if (stored.present && stored.hash != session.gitignoreHash(root)) {
    TRY_ASSIGN(const bool byHand, session.store().ScopesByHand(root));
    if (byHand) {
      ui::Warnf(
          "↻ .gitignore changed — the scopes were set by hand and are kept; run 'gh korvel refresh' to "
          "regenerate them");
      return {};
    }
    ui::Warnf(
        "↻ .gitignore changed — a real run would regenerate the scopes with %s first; this plan uses the "
        "stored ones",
        session.serverName());
  }
  return {};
}

void showPromptSize(const PromptSize& size) {
  std::string shortened = size.tooLarge    ? "; too large for the window even shortened"
                          : size.shortened ? "; the diff would be shortened to fit"
                                           : "";
  if (size.body) shortened = fmt::format(", {} more kept for the reply with its body", size.reply) + shortened;
  if (size.exact) {
    ui::Infof("  Prompt: %d of %d tokens%s", static_cast<long long>(size.tokens), static_cast<long long>(size.window),
              shortened);
  } else {
    ui::Infof("  Prompt: about %d of %d tokens (estimated)%s", static_cast<long long>(size.tokens),
              static_cast<long long>(size.window), shortened);
  }
  if (size.withheld > 0) {
    ui::Infof("  Withheld: %s %s", core::GroupedNumber(size.withheld),
              size.withheld == 1 ? "line that looks like a secret" : "lines that look like secrets");
  }
}

/// The model as a dry run knows it without asking the server: the vocabulary
/// a real run cached for the configured model, if any, and for an
/// OpenAI-style server the window it is assumed to have. Nothing here ever
/// reaches a server.
class OfflineModel final : public ai::Model {
 public:
  OfflineModel(std::optional<int> window, std::shared_ptr<const ai::budget::BpeCounter> counter)
      : window_(window), counter_(std::move(counter)) {}

  [[nodiscard]] core::Result<> EnsureReady(const ai::ReadyHooks& /*hooks*/) override {
    return core::Fail("a dry run asks no model");
  }
  [[nodiscard]] core::Result<ai::Generation> Generate(std::string_view /*prompt*/, int /*tokenLimit*/,
                                                      int /*contextSize*/) const override {
    return core::Fail("a dry run asks no model");
  }
  [[nodiscard]] std::optional<int> Window() const override { return window_; }
  [[nodiscard]] const ai::TokenCounter* Counter() const override { return counter_.get(); }

 private:
  std::optional<int> window_;
  std::shared_ptr<const ai::budget::BpeCounter> counter_;
};

/// The offline model and its fitting.
struct Sizing {
  explicit Sizing(OfflineModel offline) : model(std::move(offline)) {}
  OfflineModel model;
  ai::Fitting fitting{model};
};

void noteWindow(const Settings& settings) {
  if (settings.Server != Api::kOpenAI) return;
  const std::string tokens =
      core::GroupedNumber(static_cast<std::size_t>(settings.Context.value_or(ai::kDefaultOpenAIWindow)));
  if (settings.Context) {
    ui::Dimf("Window: %s tokens from %s (a dry run does not ask the server)", tokens, settings.ContextFrom);
  } else {
    ui::Dimf("Window: %s tokens, the default when the server is not asked (set GH_KORVEL_CONTEXT to change it)",
             tokens);
  }
}

/// The size of the commit prompt for `diff` and `scope`.
PromptSize commitPromptSize(const Sizing& sized, const ai::StagedChange& diff, std::string_view scope,
                            const ai::CommitShape& shape) {
  // Fitted as a real run's first request fits it, with no model to ask.
  const int window = ai::EffectiveWindow(sized.model, ai::kCommitContext);
  const int reply = ai::CommitTokenLimit(shape);
  const std::size_t room = sized.fitting.budget(window, reply);
  PromptSize size;
  ai::budget::CommitFit fit;
  if (diff.numstat.empty()) {
    const diff::Withheld sent = ai::PromptDiff(diff.patch);
    fit = ai::budget::FitCommitPrompt(sent.text, diff.patch, scope, room, sized.fitting.counter(), shape);
    size.withheld = sent.lines;
  } else {
    fit = ai::budget::FitCommitListing(diff.numstat, scope, room, sized.fitting.counter(), shape);
  }
  size.tokens = fit.tokens;
  size.window = static_cast<std::size_t>(window);
  size.shortened = fit.shortened;
  size.tooLarge = fit.tokens > room;
  size.exact = sized.fitting.counter().Exact();
  size.reply = reply;
  size.body = shape.body;
  return size;
}

/// A dry run's steps before the first file is looked at: says what a real run
/// would migrate or regenerate first, without doing it. False when the
/// repository has no scopes (said, with how to create them): nothing to plan.
[[nodiscard]] core::Result<bool> preparePlan(Session& session, RunState& run, const std::string& root) {
  ui::Infof("Dry run: showing what a commit run would do; nothing is staged, committed, pushed or stored");
  ui::Println();
  noteLegacy(root, run.leftOut);
  bool has = false;
  // Without a database file there is nothing stored, and a dry run creates none.
  if (session.hasStore()) {
    TRY_ASSIGN(has, session.store().HasScopes(root));
  }
  if (!has) {
    ui::WarnBoldf("⚠ No scopes configured for this repository");
    ui::Println();
    ui::Dimf("Run 'gh korvel init' to configure scopes (a commit run without --dry-run offers to generate them)");
    return false;
  }
  TRY(noteRefresh(session, root));
  noteWindow(session.settings());
  return true;
}

/// The offline model and its fitting in `slot`, made from the settings when it is empty.
const Sizing& offlineSizing(const Session& session, std::optional<Sizing>& slot) {
  if (!slot) {
    const Settings& settings = session.settings();
    if (settings.Server == Api::kOpenAI) {
      // No vocabulary of such a server is cached: counts are estimated.
      slot.emplace(OfflineModel(settings.Context.value_or(ai::kDefaultOpenAIWindow), nullptr));
    } else {
      slot.emplace(OfflineModel(std::nullopt, ai::CachedCounter(session.vocabularyCache(), settings.Model)));
    }
  }
  return *slot;
}

/// Sizes each group and records what a real run would commit.
class PlanSink final : public GroupSink {
 public:
  explicit PlanSink(const Session& session) : session_(session) {}

  /// Prompts are sized as `recipe` shapes them; it outlives the sink.
  void useRecipe(const MessageRecipe* recipe) { recipe_ = recipe; }

  /// How many groups a real run would commit.
  [[nodiscard]] std::size_t groups() const { return groups_; }

  [[nodiscard]] bool took(const RunState& /*run*/, const std::string& path) const override {
    return planned_.contains(path);
  }
  [[nodiscard]] core::Result<> detachedHead() override {
    ui::Dimf("A real run would ask before the first commit");
    return {};
  }
  void scopeFiles(const std::vector<std::string>& files) override {
    for (const std::string& file : files) ui::Dimf("  %s", ui::Quote(file));
  }
  // A plan asks nothing.
  [[nodiscard]] bool accepts(const char* /*question*/) override { return true; }
  // After a real run's commits, git would show nothing left.
  [[nodiscard]] bool remainderLeft(const GroupWalk& walk) override {
    return walk.gitShowsChanges() &&
           !(walk.remainingTracked().empty() && walk.remainingUntracked(NestedNote::kSilent).empty());
  }
  /// Stages the group as a real run would (in the scratch index the dry run
  /// works in), prints its prompt size, and records its paths when a real
  /// run would commit it.
  [[nodiscard]] core::Result<> take(RunState& run, const std::vector<std::string>& files, const std::string& label,
                                    const std::string& /*summary*/) override {
    if (auto staged = run.area->stage(files); !staged) {
      ui::Errorf("  Staging these files would fail: %s", ui::Quote(staged.error().message()));
      ui::Println();
      return {};
    }
    const ai::StagedChange diff = readStagedChange(sizing().model, sizing().fitting, files);
    if (auto unstaged = run.area->unstage(); !unstaged) {
      ui::Errorf("  %s", ui::Quote(unstaged.error().message()));
    }
    if (diff.empty()) {
      // A real run drops such a group without a word; its files stay for later groups.
      ui::Dimf("  Nothing to commit: these files do not differ from the last commit");
      ui::Println();
      return {};
    }
    showPromptSize(commitPromptSize(sizing(), diff, label, recipe_ ? recipe_->shape : ai::CommitShape{}));
    ui::Println();
    planned_.insert(files.begin(), files.end());
    ++groups_;
    return {};
  }

  /// The offline model and its fitting, made from the settings at the first use.
  const Sizing& sizing() { return offlineSizing(session_, sizing_); }

 private:
  const Session& session_;
  const MessageRecipe* recipe_ = nullptr;
  std::optional<Sizing> sizing_;
  // The paths the groups so far would have committed.
  std::set<std::string> planned_;
  std::size_t groups_ = 0;
};

/// The recipe a real run would use, with what it takes from the repository said.
MessageRecipe planRecipe(const Settings& settings, const std::string& root, const Sizing& sized) {
  const int window = ai::EffectiveWindow(sized.model, ai::kCommitContext);
  const Instructions instructions = readInstructions(settings, root, sized.fitting.counter(), window);
  if (!instructions.text.empty()) {
    const std::string tokens = core::GroupedNumber(instructions.tokens);
    ui::Dimf("Instructions: %s, %s tokens%s, in every prompt", ui::Quote(instructions.file),
             sized.fitting.counter().Exact() ? tokens : "about " + tokens,
             sized.fitting.counter().Exact() ? "" : " (estimated)");
  }
  MessageRecipe recipe = messageRecipe(settings, instructions, gitx::CurrentBranch());
  if (!recipe.trailer.empty()) ui::Dimf("Every message would end with the trailer %s", ui::Quote(recipe.trailer));
  if (!instructions.text.empty() || !recipe.trailer.empty()) ui::Println();
  return recipe;
}

/// The unpushed commits and what a real run would do about pushing.
void showPlannedPush(const Session& session, std::size_t plannedGroups) {
  const std::vector<std::string> unpushed = gitx::UnpushedCommits();
  ui::Println();
  if (unpushed.empty() && plannedGroups == 0) {
    ui::Dimf("No unpushed commits");
    return;
  }
  ui::MagentaBoldf("Unpushed Commits");
  ui::Infof("%d commit(s) ready to push now, and %d more from the groups above", static_cast<int>(unpushed.size()),
            static_cast<int>(plannedGroups));
  if (!unpushed.empty()) {
    ui::Println();
    printUnpushed(unpushed);
  }
  ui::Println();
  const std::string branch = gitx::CurrentBranch();
  if (branch.empty()) {
    ui::Dimf("HEAD is detached: a real run would push nothing");
  } else if (session.settings().NoPush) {
    ui::Dimf("A real run would not push: the push is switched off (GH_KORVEL_PUSH or korvel.push)");
  } else if (session.settings().Push || ui::AutoMode()) {
    ui::Dimf("A real run would push to origin/%s", ui::Quote(branch));
  } else {
    ui::Dimf("A real run would ask before pushing to origin/%s", ui::Quote(branch));
  }
}

/// The dry run's last line.
[[nodiscard]] core::Result<> finishPlan() {
  ui::Println();
  ui::SuccessBoldf("Dry run: nothing was changed");
  return {};
}

}  // namespace

void planMessage(const Session& session, const std::string& root, const std::vector<std::string>& paths,
                 const std::string& scope) {
  ui::Infof("Dry run: showing the prompt a message would be written from; no server is asked");
  ui::Println();
  std::optional<Sizing> slot;
  const Sizing& sized = offlineSizing(session, slot);
  noteWindow(session.settings());
  const MessageRecipe recipe = planRecipe(session.settings(), root, sized);
  ui::Infof("Scope: %s", scope.empty() ? std::string("none") : ui::Quote(scope));
  showPromptSize(commitPromptSize(sized, readStagedChange(sized.model, sized.fitting, paths), scope, recipe.shape));
}

core::Result<> planRun(Session& session, RunState& run, const std::string& root) {
  // Groups are staged only in a scratch copy of the index, to size their prompts.
  if (auto note = gitx::PendingRunNote(); note && !note->empty()) ui::Warnf("%s", ui::Quote(*note));
  TRY_ASSIGN(const std::unique_ptr<gitx::ScratchIndex> scratch, gitx::ScratchIndex::Create());
  TRY_ASSIGN(const bool scoped, preparePlan(session, run, root));
  if (!scoped) return finishPlan();

  TRY_ASSIGN(const std::unique_ptr<gitx::StagingArea> area, gitx::StagingArea::Open());
  run.area = area.get();
  const InterruptNote note(*area);
  PlanSink sink(session);
  const MessageRecipe recipe = planRecipe(session.settings(), root, sink.sizing());
  sink.useRecipe(&recipe);
  GroupWalk walk(run, sink);
  TRY(walk.walk(session.store(), root));
  showPlannedPush(session, sink.groups());
  return finishPlan();
}

}  // namespace korvel::cmd
