#pragma once
// One run of the program: its settings, the open store, the model and its
// fitting, the repository's run lock, and what the run reads only once.
// Execute makes one and hands it to the run step by reference.

#include <memory>
#include <optional>
#include <string>

#include "cmd/settings.hpp"
#include "internal/ai/fitting.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runlock.hpp"

namespace korvel::cmd {

struct Command;

/// Lives on the run's own thread; only the model and its fitting are lent
/// to the prefetch thread (see Prefetch).
class Session : core::NonCopyable {
 public:
  /// `command` is the row being run: it says whether requireGit takes the
  /// run lock and whether ensureAI may be called. Null in tests: neither is checked.
  explicit Session(Settings settings = {}, std::string version = "", const Command* command = nullptr);
  /// Releases the run lock and closes the store.
  ~Session();

  [[nodiscard]] const Settings& settings() const { return settings_; }
  /// The version text given to Execute.
  [[nodiscard]] const std::string& version() const { return version_; }

  /// Makes `store` the run's store (the pre-run step opens it).
  void useStore(std::unique_ptr<db::Store> store) { store_ = std::move(store); }
  /// Whether there is an open store: a dry run opens only an existing one.
  [[nodiscard]] bool hasStore() const { return store_ != nullptr; }
  /// The open store; only when hasStore().
  [[nodiscard]] db::Store& store() { return *store_; }

  /// The repository root, after making it the working directory (git's
  /// relative path variables made absolute first). Outside a work tree: prints
  /// why (gitx::WorkTreeRoot) and returns ErrAborted. For a command whose table
  /// entry needs the run lock, takes it: held by another run, an error naming
  /// that run's process id.
  [[nodiscard]] core::Result<std::string> requireGit();
  /// status.showUntrackedFiles, read once; when it hides untracked files, says
  /// so once, faint.
  [[nodiscard]] gitx::Untracked untrackedFiles();
  /// root/.gitignore's hash, "" when it is missing or cannot be read; the
  /// first file of the run that cannot be read is warned about.
  [[nodiscard]] std::string gitignoreHash(const std::string& root);

  /// Makes the model exist and be ready (once per successful check).
  [[nodiscard]] core::Result<> ensureAI();
  /// Makes `model` the run's model as it is, without a readiness check; a
  /// later ensureAI then does nothing.
  void useModel(std::unique_ptr<ai::Model> model);
  /// The model; only after a successful ensureAI or useModel.
  [[nodiscard]] const ai::Model& model() const { return *model_; }
  /// The model's prompt fitting; only after a successful ensureAI or useModel.
  [[nodiscard]] ai::Fitting& fitting() { return *fitting_; }

  /// How messages name the server: "Ollama", or "the model server at URL" for
  /// an OpenAI-style one; `capital` starts a sentence with it.
  [[nodiscard]] std::string serverName(bool capital = false) const;
  /// "Ollama's response", or "the response of the model server at URL".
  [[nodiscard]] std::string serverResponse() const;
  /// Where the Ollama model's vocabulary is kept between runs, beside the database.
  [[nodiscard]] static std::string vocabularyCache();

  /// Releases the run lock and closes the store; the exit path calls it before the last message.
  void close();

 private:
  [[nodiscard]] core::Result<> lockRepository();

  Settings settings_;
  std::string version_;
  const Command* command_;
  std::unique_ptr<db::Store> store_;
  std::unique_ptr<ai::Model> model_;
  // What the fitting learns about the model's counts; lives beside it.
  std::unique_ptr<ai::Fitting> fitting_;
  std::unique_ptr<gitx::RunLock> runLock_;
  std::optional<int> lockCleanup_;
  std::optional<gitx::Untracked> untracked_;
  bool gitignoreWarned_ = false;
};

/// The last element of a repository root.
[[nodiscard]] std::string repoName(const std::string& root);

}  // namespace korvel::cmd
