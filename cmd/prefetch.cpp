#include "cmd/prefetch.hpp"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "internal/ai/http.hpp"
#include "internal/ai/messages.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/spinner.hpp"

namespace korvel::cmd {

Prefetch::Prefetch(const gitx::StagingArea& area, const ai::Model& model, ai::Fitting& fitting,
                   const MessageRecipe& recipe)
    : area_(area),
      model_(model),
      fitting_(fitting),
      recipe_(recipe),
      cleanupId_(core::cleanup::AddStep([index = area.previewIndex()](int) {
        // The thread's git child has been stopped and waited for by now.
        ::unlink(index.c_str());
        ::unlink((index + ".lock").c_str());
      })) {}

Prefetch::~Prefetch() {
  drop();
  core::cleanup::RemoveStep(cleanupId_);
}

void Prefetch::removeIndex() const {
  const std::string index = area_.previewIndex();
  ::unlink(index.c_str());
  ::unlink((index + ".lock").c_str());
}

void Prefetch::start(const NextGroup& next, std::vector<std::string> committing) {
  drop();
  if (!next) return;
  cancel_ = false;
  diffed_ = false;
  diff_.reset();
  label_.clear();
  sent_ = false;
  reply_.reset();
  // The run does not ask the model again before take(): the state is the one its next request would see.
  learned_ = fitting_.learned();
  thread_ = std::thread([this, next, files = std::move(committing)] { work(next, files); });
}

void Prefetch::work(const NextGroup& next, const std::vector<std::string>& committing) {
  auto finishDiff = [this](std::optional<ai::StagedChange> diff, std::string label) {
    std::lock_guard lock(mutex_);
    diffed_ = true;
    sent_ = diff.has_value();
    diff_ = std::move(diff);
    label_ = std::move(label);
    changed_.notify_all();
  };
  std::optional<core::Result<std::string>> diff;
  std::optional<GroupGuess> guess;
  // Read as the run will read the group's change, so that equal changes compare equal.
  bool counts = false;
  if (area_.openPreview()) {
    // Listing files may refresh the index it reads: never the run's own.
    const gitx::IndexScope own(area_.previewIndex());
    guess = next(committing);
    if (guess && !guess->files.empty() && !cancel_) {
      counts = ai::ListsOnly(model_, fitting_, guess->files);
      diff = area_.previewDiff(guess->files, counts ? gitx::DiffForm::kCounts : gitx::DiffForm::kPatch);
    }
  }
  removeIndex();
  // No group follows, no commit yet to build on, or git refused: the run asks at the group's turn.
  if (!diff || !*diff || (*diff)->empty() || cancel_) return finishDiff(std::nullopt, "");
  ai::StagedChange change;
  (counts ? change.numstat : change.patch) = std::move(**diff);
  finishDiff(change, guess->label);

  core::Result<ai::CommitReply> reply = [&] {
    const ai::http::AbortScope abort(cancel_);
    return ai::AskCommitMessage(model_, fitting_, change, groupCommitRules(recipe_, guess->label), recipe_.shape);
  }();
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
  changed_.notify_all();
}

std::optional<core::Result<ai::CommitReply>> Prefetch::take(const ai::StagedChange& diff, const std::string& label) {
  if (!thread_.joinable()) return std::nullopt;
  bool match = false;
  {
    std::unique_lock lock(mutex_);
    // The diff step is git only, short beside a generation.
    changed_.wait(lock, [&] { return diffed_; });
    match = diff_ && *diff_ == diff && label_ == label;
  }
  if (!match) {
    drop();
    return std::nullopt;
  }
  // Under the spinner even when it is in: the run reads as it would without a prefetch.
  ui::Spin("Generating commit message...", [&] {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reply_.has_value(); });
  });
  thread_.join();
  std::optional<core::Result<ai::CommitReply>> reply = std::move(reply_);
  reply_.reset();
  diff_.reset();
  return reply;
}

void Prefetch::drop() {
  if (!thread_.joinable()) return;
  cancel_ = true;
  thread_.join();
  // What the fitting learned from a reply nobody sees would change the next prompt.
  if (sent_) fitting_.restore(learned_);
  removeIndex();
  diff_.reset();
  reply_.reset();
  sent_ = false;
}

}  // namespace korvel::cmd
