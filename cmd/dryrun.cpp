// The dry run's own steps; the commit run's loop in commit.cpp walks the
// groups, and hands each one here instead of committing it.

#include "cmd/dryrun.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cmd/root.hpp"
#include "internal/ai/budget/fit.hpp"
#include "internal/ai/fitting.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/model.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/openai.hpp"
#include "internal/ai/prompts.hpp"
#include "internal/core/text.hpp"
#include "internal/diff/filter.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

void noteLegacy(const std::string& root) {
  for (const char* legacy : {".github/Repo.toml", ".github/scopes.json"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(root + "/" + legacy, ec)) {
      ui::Warnf("↻ A real run would first migrate %s into the database; this plan uses the stored scopes", legacy);
      return;
    }
  }
}

[[nodiscard]] core::Result<> noteRefresh(const std::string& root) {
  if (settings().NoAutoRefresh) return {};
  TRY_ASSIGN(const db::StoredHash stored, store().StoredGitignoreHash(root));
  if (stored.present && stored.hash != gitx::GitignoreHash(root)) {
    ui::Warnf(
        "↻ .gitignore changed — a real run would regenerate the scopes with %s first; this plan uses the "
        "stored ones",
        serverName());
  }
  return {};
}

void showPromptSize(const PromptSize& size) {
  const std::string shortened = size.tooLarge    ? "; too large for the window even shortened"
                                : size.shortened ? "; the diff would be shortened to fit"
                                                 : "";
  if (size.exact) {
    ui::Infof("  Prompt: %d of %d tokens%s", static_cast<long long>(size.tokens), static_cast<long long>(size.window),
              shortened);
  } else {
    ui::Infof("  Prompt: about %d of %d tokens (estimated)%s", static_cast<long long>(size.tokens),
              static_cast<long long>(size.window), shortened);
  }
}

/// The model as a dry run knows it without asking the server: the vocabulary
/// a real run cached for the configured model, if any, and for an
/// OpenAI-style server the window it is assumed to have. Nothing here ever
/// reaches a server.
class OfflineModel final : public ai::Model {
 public:
  OfflineModel(std::string name, std::optional<int> window, std::shared_ptr<const ai::budget::BpeCounter> counter)
      : name_(std::move(name)), window_(window), counter_(std::move(counter)) {}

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
  std::string name_;
  std::optional<int> window_;
  std::shared_ptr<const ai::budget::BpeCounter> counter_;
};

/// The offline model and its fitting, made once from the settings.
struct Sizing {
  OfflineModel model;
  ai::Fitting fitting{model};
};

const Sizing& sizing() {
  static const Sizing made = [] {
    if (settings().Server == Api::kOpenAI) {
      // No vocabulary of such a server is cached: counts are estimated.
      return Sizing{OfflineModel(serverName(), settings().Context.value_or(ai::kDefaultOpenAIWindow), nullptr)};
    }
    return Sizing{OfflineModel(serverName(), std::nullopt, ai::CachedCounter(vocabularyCache(), settings().Model))};
  }();
  return made;
}

void noteWindow() {
  if (settings().Server != Api::kOpenAI) return;
  const std::string tokens =
      core::GroupedNumber(static_cast<std::size_t>(settings().Context.value_or(ai::kDefaultOpenAIWindow)));
  if (settings().Context) {
    ui::Dimf("Window: %s tokens from GH_KORVEL_CONTEXT (a dry run does not ask the server)", tokens);
  } else {
    ui::Dimf("Window: %s tokens, the default when the server is not asked (set GH_KORVEL_CONTEXT to change it)",
             tokens);
  }
}

}  // namespace

PromptSize commitPromptSize(std::string_view diff, std::string_view scope) {
  // Fitted as a real run's first request fits it, with no model to ask.
  const Sizing& sized = sizing();
  const int window = ai::effectiveWindow(sized.model, ai::kCommitContext);
  const std::string filtered = diff::Filter(diff);
  const std::size_t room = sized.fitting.budget(window, ai::kCommitTokenLimit);
  const ai::budget::CommitFit fit = ai::budget::FitCommitPrompt(filtered, diff, scope, room, sized.fitting.counter());
  PromptSize size;
  size.tokens = fit.tokens;
  size.window = static_cast<std::size_t>(window);
  size.shortened = fit.shortened;
  size.tooLarge = fit.tokens > room;
  size.exact = sized.fitting.counter().Exact();
  return size;
}

core::Result<bool> preparePlan(const std::string& root) {
  ui::Infof("Dry run: showing what a commit run would do; nothing is staged, committed, pushed or stored");
  ui::Println();
  noteLegacy(root);
  bool has = false;
  // Without a database file there is nothing stored, and a dry run creates none.
  if (hasStore()) {
    TRY_ASSIGN(has, store().HasScopes(root));
  }
  if (!has) {
    ui::WarnBoldf("⚠ No scopes configured for this repository");
    ui::Println();
    ui::Dimf("Run 'gh korvel init' to configure scopes (a commit run without --dry-run offers to generate them)");
    return false;
  }
  TRY(noteRefresh(root));
  noteWindow();
  return true;
}

void planGroup(RunState& run, const std::vector<std::string>& files, const std::string& label) {
  if (auto staged = run.area->stage(files); !staged) {
    ui::Errorf("  Staging these files would fail: %s", ui::Quote(staged.error().message()));
    ui::Println();
    return;
  }
  const std::string diff = gitx::StagedDiff();
  if (auto unstaged = run.area->unstage(); !unstaged) {
    ui::Errorf("  %s", ui::Quote(unstaged.error().message()));
  }
  if (diff.empty()) {
    // A real run drops such a group without a word; its files stay for later groups.
    ui::Dimf("  Nothing to commit: these files do not differ from the last commit");
    ui::Println();
    return;
  }
  showPromptSize(commitPromptSize(diff, label));
  ui::Println();
  run.planned.insert(files.begin(), files.end());
  ++run.plannedGroups;
}

void showPlannedPush(const RunState& run) {
  const std::vector<std::string> unpushed = gitx::UnpushedCommits();
  ui::Println();
  if (unpushed.empty() && run.plannedGroups == 0) {
    ui::Dimf("No unpushed commits");
    return;
  }
  ui::MagentaBoldf("Unpushed Commits");
  ui::Infof("%d commit(s) ready to push now, and %d more from the groups above", static_cast<int>(unpushed.size()),
            static_cast<int>(run.plannedGroups));
  if (!unpushed.empty()) {
    ui::Println();
    printUnpushed(unpushed);
  }
  ui::Println();
  const std::string branch = gitx::CurrentBranch();
  if (branch.empty()) {
    ui::Dimf("HEAD is detached: a real run would push nothing");
  } else if (settings().Push || ui::AutoMode()) {
    ui::Dimf("A real run would push to origin/%s", ui::Quote(branch));
  } else {
    ui::Dimf("A real run would ask before pushing to origin/%s", ui::Quote(branch));
  }
}

core::Result<> finishPlan() {
  ui::Println();
  ui::SuccessBoldf("Dry run: nothing was changed");
  return {};
}

}  // namespace korvel::cmd
