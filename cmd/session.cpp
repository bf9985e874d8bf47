#include "cmd/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "cmd/commands.hpp"
#include "internal/ai/http.hpp"
#include "internal/ai/ollama.hpp"
#include "internal/ai/openai.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/gitx/env.hpp"
#include "internal/gitx/runrecord.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// The model layer's texts carry the server's words (pull statuses, model
// names): shown through Quote, the indentation kept outside the quotes.
std::string shown(std::string_view text) {
  const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
  return std::string(text.substr(0, indent)) + ui::Quote(text.substr(indent));
}

// Readiness questions and notes on the console.
ai::ReadyHooks consoleHooks() {
  return ai::ReadyHooks{
      .confirm = [](const std::string& question) { return ui::Confirm(shown(question)); },
      .warn = [](const std::string& text) { ui::Warnf("%s", shown(text)); },
      .note = [](const std::string& text) { ui::Dimf("%s", shown(text)); },
      .success = [](const std::string& text) { ui::Successf("%s", shown(text)); },
  };
}

}  // namespace

Session::Session(Settings settings, std::string version, const Command* command)
    : settings_(std::move(settings)), version_(std::move(version)), command_(command) {}

Session::~Session() { close(); }

void Session::close() {
  if (lockCleanup_) core::cleanup::RemoveStep(*lockCleanup_);
  lockCleanup_.reset();
  runLock_.reset();
  if (store_) {
    (void)store_->Close();
    store_.reset();
  }
}

core::Result<> Session::lockRepository() {
  if (runLock_) return {};
  TRY_ASSIGN(runLock_, gitx::RunLock::Take());
  // A signal ends the process without the exit path: the file goes with it.
  lockCleanup_ = core::cleanup::AddStep([this](int) { runLock_.reset(); });
  // What a killed run owed is settled before this run touches anything.
  TRY_ASSIGN(const gitx::Recovery recovery, gitx::FinishInterruptedRun());
  if (recovery.outcome == gitx::Recovery::Outcome::kOwed) {
    ui::Warnf("%s", ui::Quote(recovery.line));
  } else if (!recovery.line.empty()) {
    ui::Infof("%s", ui::Quote(recovery.line));
  }
  return {};
}

core::Result<std::string> Session::requireGit() {
  // Relative GIT_DIR and friends name places from here; after the chdir they would name others.
  gitx::MakeGitPathsAbsolute();
  auto found = gitx::WorkTreeRoot();
  if (!found) {
    ui::Errorf("%s", ui::Quote(found.error().message()));
    return core::Fail(core::ErrAborted);
  }
  const std::string root = std::move(*found);
  // Every later git run and file read is then relative to the root, wherever we started.
  if (::chdir(root.c_str()) != 0) return core::Fail("changing to {}: {}", root, std::strerror(errno));
  // The table says which commands change the repository: those hold its lock from here to the end.
  if (command_ != nullptr && command_->has(Needs::kRepoLock) && !settings_.DryRun) TRY(lockRepository());
  return root;
}

gitx::Untracked Session::untrackedFiles() {
  if (!untracked_) {
    untracked_ = gitx::UntrackedSetting();
    if (*untracked_ == gitx::Untracked::kHidden) {
      ui::Dimf("Untracked files are left out: status.showUntrackedFiles is no");
    }
  }
  return *untracked_;
}

std::string Session::gitignoreHash(const std::string& root) {
  gitx::GitignoreDigest digest = gitx::GitignoreHash(root);
  // Several steps of one run hash the file: one warning is enough.
  if (!digest.unreadable.empty() && !gitignoreWarned_) {
    gitignoreWarned_ = true;
    ui::Warnf("⚠ .gitignore cannot be read (%s)", ui::Quote(digest.unreadable));
  }
  return std::move(digest.hash);
}

core::Result<> Session::ensureAI() {
  // The table says which commands reach the model; a run step that disagrees is a fault here.
  if (command_ != nullptr && !command_->has(Needs::kModel)) {
    return core::Fail("{} asked for the model without declaring it", command_->usage);
  }
  if (model_) return {};
  std::unique_ptr<ai::Model> model;
  if (settings_.Server == Api::kOpenAI) {
    model = std::make_unique<ai::OpenAIModel>(ai::OpenAISettings{
        .url = settings_.Host,
        .model = settings_.Model,
        .timeout = settings_.Timeout,
        .apiKey = settings_.ApiKey,
        .context = settings_.Context,
    });
  } else {
    auto ollama = std::make_unique<ai::OllamaModel>(settings_.Host, settings_.Model, settings_.Timeout);
    // Beside the database: fetched once per model version, loaded in milliseconds after.
    ollama->setVocabularyCache(vocabularyCache());
    model = std::move(ollama);
  }
  TRY(model->EnsureReady(consoleHooks()));
  useModel(std::move(model));
  return {};
}

void Session::useModel(std::unique_ptr<ai::Model> model) {
  fitting_ = model ? std::make_unique<ai::Fitting>(*model) : nullptr;
  model_ = std::move(model);
}

std::string Session::serverName(bool capital) const {
  if (settings_.Server == Api::kOllama) return "Ollama";
  const std::string url = ai::http::WithoutCredentials(ai::OpenAIBase(settings_.Host));
  return (capital ? "The model server at " : "the model server at ") + url;
}

std::string Session::serverResponse() const {
  if (settings_.Server == Api::kOllama) return "Ollama's response";
  return "the response of " + serverName();
}

std::string Session::vocabularyCache() { return db::Dir() + "/vocabulary.bin"; }

std::string repoName(const std::string& root) {
  const auto slash = root.find_last_of('/');
  return slash == std::string::npos ? root : root.substr(slash + 1);
}

}  // namespace korvel::cmd
