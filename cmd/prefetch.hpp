#pragma once
// The next group's message, asked for while the user reads the current one:
// with a local model the run's time is the model's, and it would otherwise
// sit idle during every reading. A prefetched message is used only when the
// group turns out to have exactly the diff and label it was written for, so
// every message shown comes from the prompt the run would have sent anyway.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/message.hpp"
#include "internal/ai/fitting.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/model.hpp"
#include "internal/core/error.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/gitx/staging.hpp"

namespace korvel::cmd {

/// A group as the run will offer it.
struct GroupGuess {
  std::vector<std::string> files;
  std::string label;
};

/// The group that comes after the one being committed, if that one is
/// committed as shown (its files are `committing`); nullopt when none follows.
/// Runs on the prefetch thread: it may run git, never print.
using NextGroup = std::function<std::optional<GroupGuess>(const std::vector<std::string>& committing)>;

/// One request ahead at most, and never beside the run's own: the run calls
/// take() before it asks the model for anything.
class Prefetch : core::NonCopyable {
 public:
  /// Registers the removal of the preview index for a signal. The thread
  /// asks `model` through `fitting`; the run's thread does not use them while
  /// a request of the prefetch may be running (it calls take() or drop() first).
  /// Messages are asked for and cleaned as `recipe` says, which outlives the prefetch.
  Prefetch(const gitx::StagingArea& area, const ai::Model& model, ai::Fitting& fitting, const MessageRecipe& recipe);
  /// Cancels what is running and removes the preview index.
  ~Prefetch();

  /// Starts working out the next group's diff and message on a thread of its
  /// own; whatever was prefetched before is dropped first.
  void start(const NextGroup& next, std::vector<std::string> committing);

  /// At a group's turn, with its real staged diff and label: the reply
  /// written for exactly these (waited for under the spinner while still being
  /// written), the model's error included. nullopt when nothing matching was
  /// prefetched; anything else is dropped, the request cancelled, and what the
  /// fitting learned from it forgotten, so the caller asks as it would have.
  /// An unusable reply comes as it came, for the caller to judge.
  [[nodiscard]] std::optional<core::Result<ai::CommitReply>> take(const ai::StagedChange& diff,
                                                                  const std::string& label);

  /// Drops what was prefetched, cancelling its request.
  void drop();

 private:
  void work(const NextGroup& next, const std::vector<std::string>& committing);
  void removeIndex() const;

  const gitx::StagingArea& area_;
  const ai::Model& model_;
  ai::Fitting& fitting_;
  const MessageRecipe& recipe_;
  int cleanupId_;

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  ai::Fitting::Learned learned_;  // the fitting's state when the prefetch started

  std::mutex mutex_;
  std::condition_variable changed_;
  bool diffed_ = false;                   // the diff step has ended (with or without a diff)
  std::optional<ai::StagedChange> diff_;  // the diff the request was made for
  std::string label_;
  bool sent_ = false;  // the request may have reached the model
  std::optional<core::Result<ai::CommitReply>> reply_;
};

}  // namespace korvel::cmd
