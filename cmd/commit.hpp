#pragma once
// The commit run: every group the walk finds committed on the user's word.

#include <optional>
#include <string>
#include <vector>

#include "cmd/groups.hpp"
#include "cmd/message.hpp"
#include "cmd/prefetch.hpp"
#include "internal/ai/fitting.hpp"
#include "internal/core/error.hpp"

namespace korvel::cmd {

class Session;

/// Commits each group on the user's word.
class CommitSink final : public GroupSink {
 public:
  /// Messages are asked for and cleaned as `recipe` says; it outlives the sink.
  CommitSink(Session& session, const MessageRecipe& recipe) : session_(session), recipe_(recipe) {}
  /// The prefetch that writes the next group's message meanwhile; null when prefetching is off.
  void usePrefetch(Prefetch* prefetch) { prefetch_ = prefetch; }

  /// At most one commit of exactly `paths` (no empty names), built from HEAD
  /// and the user's own entries refreshed from the work tree; true only when
  /// git committed. `summary` names the group in the line a signal prints.
  /// Errors from staging or committing (naming the group), and when another
  /// process staged something else meanwhile.
  [[nodiscard]] core::Result<bool> commit(RunState& run, const std::vector<std::string>& paths,
                                          const std::string& label, const std::string& summary);

  [[nodiscard]] bool took(const RunState& run, const std::string& path) const override {
    return run.area->committed(path);
  }
  [[nodiscard]] core::Result<> detachedHead() override;
  void scopeFiles(const std::vector<std::string>& /*files*/) override {}
  [[nodiscard]] bool accepts(const char* question) override;
  [[nodiscard]] bool remainderLeft(const GroupWalk& walk) override;
  [[nodiscard]] core::Result<> take(RunState& run, const std::vector<std::string>& files, const std::string& label,
                                    const std::string& summary) override;

  /// Groups left uncommitted because the model failed, and the first failure's text.
  [[nodiscard]] int modelSkipped() const { return modelSkipped_; }
  [[nodiscard]] const std::string& modelFailure() const { return modelFailure_; }
  /// The model went away or was too slow and no more groups were tried.
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  /// A group's first message failed: counted, and after a timeout or a lost
  /// connection the run stops asking (auto mode) or asks whether to go on.
  void modelFailed(const RunState& run, const core::Error& error, const std::vector<std::string>& paths);

  /// A message for the staged diff: the prefetched one when it was written for
  /// exactly this diff and label, else asked for under the spinner. A failure
  /// is reported here and returned, and so are the notes for before the
  /// message. The same diff and label give the same prompt; a `hint` (for a
  /// retry) adds a line to this prompt alone, and is never prefetched. An
  /// unusable reply is returned as it came.
  [[nodiscard]] core::Result<ai::CommitReply> generateMessage(const ai::StagedChange& diff, const std::string& label,
                                                              const std::string& hint = "");
  /// A message and the notes that go below its panel.
  struct Draft {
    std::string message;
    std::vector<std::string> after;
    bool usable = true;     // it holds a Conventional Commit header
    bool onScreen = false;  // its panel is still on screen, above git's words
  };
  /// The first message for the staged diff; starts the prefetch of the next
  /// group. A reply without a header is asked for once more in auto mode,
  /// then the group is skipped. Nothing when there is no message to show.
  [[nodiscard]] std::optional<Draft> firstDraft(const RunState& run, const ai::StagedChange& diff,
                                                const std::string& label, const std::string& shown,
                                                const std::vector<std::string>& paths);
  /// Asks about `draft` until the user takes a message: the panel (unless it
  /// is on screen; a reply without a header under a warning, Retry preset),
  /// the question, and Edit or Retry as often as asked. The group's
  /// untracked files named like secrets are named above the question.
  /// Nothing when the user says no or empties it in the editor.
  [[nodiscard]] std::optional<std::string> settleMessage(const RunState& run, const ai::StagedChange& diff,
                                                         const std::string& label, const std::string& shown,
                                                         const std::vector<std::string>& paths, Draft draft);
  /// The group's commit, once staged exactly and with a message taken: a
  /// commit refused on a terminal (a hook said no) goes back to the question
  /// with the group staged afresh; elsewhere the refusal is the error.
  [[nodiscard]] core::Result<bool> commitUntilSettled(RunState& run, const std::vector<std::string>& paths,
                                                      const std::string& label, const std::string& summary,
                                                      ai::StagedChange diff, std::optional<std::string> message);

  Session& session_;
  const MessageRecipe& recipe_;
  Prefetch* prefetch_ = nullptr;
  /// The group in hand's untracked files named like secrets.
  std::vector<std::string> secrets_;
  int modelSkipped_ = 0;
  std::string modelFailure_;
  bool stopped_ = false;
};

/// The commit run in `root` after the shared checks: scope set-up, one commit
/// per group, the unpushed list and the push.
[[nodiscard]] core::Result<> commitRun(Session& session, RunState& run, const std::string& root);

}  // namespace korvel::cmd
