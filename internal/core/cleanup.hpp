#pragma once
// What a fatal signal must undo before the process ends: the terminal's
// settings, the running children, and whatever steps a run registers (the saved
// staging area, the repository lock). Process-wide by nature, so kept here in
// one place. SIGINT, SIGTERM, SIGHUP and SIGQUIT are taken by a watcher thread
// (never by an asynchronous handler), so the steps may run git and print.

#include <sys/types.h>
#include <termios.h>

#include <functional>

#include "internal/core/noncopyable.hpp"

namespace korvel::core::cleanup {

/// Blocks the four signals and starts the watcher. Call once, early in main,
/// before any other thread exists, so every later thread inherits the mask.
/// On a signal the watcher restores the terminal, clears a drawn line, sends
/// the signal on to the running children and waits for them, runs the steps (newest
/// first) and ends the process with status 128 plus the signal number.
void Install();

/// Puts terminal `fd` into `raw` and remembers `saved` for a signal, as one
/// step a signal cannot split. false when the terminal refuses the settings.
[[nodiscard]] bool EnterRawMode(int fd, const termios& saved, const termios& raw);
/// Puts the remembered settings back, if any.
void LeaveRawMode();
/// A question or spinner line is drawn on stderr (cleared on a signal).
void LineDrawn(bool drawn);

/// Held around starting a child and recording it, so a signal either finds the
/// child recorded or stops the start. While held, a signal waits.
class SpawnScope : NonCopyable {
 public:
  /// Parks the calling thread for good when a signal is being handled.
  SpawnScope();
  ~SpawnScope();
};
/// Records a child just started, inside its SpawnScope; several may run at once.
void ChildStarted(pid_t pid);
/// The child recorded by ChildStarted was reaped.
void ChildEnded(pid_t pid);
/// A child of the calling thread was ended by `sig`. When the same signal came
/// to this process too (Ctrl+C reaches the terminal's whole process group at
/// once), the calling thread parks for good rather than running ahead of the
/// watcher and tearing down what its steps use. Otherwise (or inside a
/// Critical section, or for an interrupt being ignored) it returns.
void ChildSignalled(int sig);

/// A step run on a signal, with the signal number, on the watcher thread.
using Step = std::function<void(int signal)>;
/// Registers a step; the returned id removes it again.
[[nodiscard]] int AddStep(Step step);
/// Removes a step. Once a signal is being handled the watcher may be running
/// it: then the caller (any thread but the watcher) parks for good, so what
/// the step uses is never destroyed under it.
void RemoveStep(int id);

/// Standard output or standard error is gone (EPIPE on our write, or a child
/// that wrote there killed by SIGPIPE): the run stops as on a signal, with
/// status 128 + SIGPIPE. The calling thread parks for good; on the watcher
/// thread (its own closing lines) nothing happens.
void OutputClosed();

/// Work that must not be cut in half (writing the staging area): a signal
/// waits until it ends, and its children are not signalled.
class Critical : NonCopyable {
 public:
  /// Parks the calling thread for good when a signal is already being handled.
  Critical();
  ~Critical();
};

/// While one lives, SIGINT and SIGQUIT are dropped: Ctrl+C then belongs to an
/// interactive child (the user's editor), which gets it from the terminal
/// itself. SIGTERM and SIGHUP still end the run.
class InterruptsIgnored : NonCopyable {
 public:
  InterruptsIgnored();
  ~InterruptsIgnored();
};

/// Whether a signal is being handled.
[[nodiscard]] bool Stopping();
/// Whether the calling thread is the signal watcher (running the steps).
[[nodiscard]] bool OnWatcherThread();
/// On any thread but the watcher: blocks for good once a signal is being
/// handled, so nothing more is written or started while the steps run.
void ParkIfStopping();

}  // namespace korvel::core::cleanup
