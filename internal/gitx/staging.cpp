#include "internal/gitx/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/core/cleanup.hpp"
#include "internal/core/os.hpp"
#include "internal/core/process.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/runrecord.hpp"
#include "internal/gitx/scratch.hpp"

namespace korvel::gitx {
namespace {

constexpr const char* kIndexVariable = "GIT_INDEX_FILE";
// Another git process holds an index lock only briefly: about two seconds in all.
constexpr int kLockTries = 20;
constexpr auto kLockPause = std::chrono::milliseconds(100);
// How often a lock found at the start is looked at again, half a pause apart.
constexpr int kStaleChecks = 16;

/// git with `args`; a failure names the step.
core::Result<std::string> git(std::vector<std::string> args, core::Mode mode = core::Mode::kCaptured,
                              const std::string* input = nullptr, const std::vector<std::string>& env = {}) {
  // With "git" put in front, args[1] is the subcommand, so a failure reads "git reset failed
  // (...)". Callers must pass at least that one argument.
  args.insert(args.begin(), "git");
  auto ran = core::Run(args, {mode, input}, env);
  if (!ran) return core::Fail("git {} failed ({})", args[1], ran.error().message());
  return ran;
}

/// `git reset -q <commit> -- .` in the index `env` names. Without the
/// refresh, which would lstat every file of the work tree: only the reset
/// entries lose their stat data, and the next commit refreshes those anyway.
/// git before 2.38 has no --no-refresh: the plain reset then.
core::Result<std::string> resetAll(const std::string& commit, const std::vector<std::string>& env = {}) {
  auto fast = git({"reset", "-q", "--no-refresh", commit, "--", "."}, core::Mode::kStatusOnly, nullptr, env);
  if (fast) return fast;
  return git({"reset", "-q", commit, "--", "."}, core::Mode::kStatusOnly, nullptr, env);
}

std::string chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// lstat does not follow links, so a dangling symlink counts as present. A failure of any kind
// counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The index path goes into an environment variable, where a relative one would change meaning with
// the working directory. If getcwd fails, the path comes back as it was given.
std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

/// `from`'s bytes into `to`, made new (never an existing file written
/// through: it may be a link of the real index), with `from`'s modification
/// time kept, so git's check for entries changed in the same instant still
/// holds. EEXIST when `to` exists; a failed copy leaves no `to` behind.
inline constexpr core::Sentinel kFileExists{"file exists"};

core::Result<> copyFile(const std::string& from, const std::string& to) {
  const core::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) return {};  // no index yet: none for the copy either
    return core::Fail("reading {}: {}", from, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail("reading {}: {}", from, std::strerror(errno));
  core::Fd out(::open(to.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) {
    if (errno == EEXIST) return core::Fail(kFileExists);
    return core::Fail("writing {}: {}", to, std::strerror(errno));
  }
  auto failed = [&](const char* step, const std::string& path) {
    const int saved = errno;
    out.reset();
    ::unlink(to.c_str());
    return core::Fail("{} {}: {}", step, path, std::strerror(saved));
  };
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("reading", from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed("writing", to);
      done += w;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  return {};
}

/// Removes `path` (and its lock) and copies `from` there afresh.
core::Result<> copyAfresh(const std::string& from, const std::string& path) {
  ::unlink((path + ".lock").c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail("removing {}: {}", path, std::strerror(errno));
  return copyFile(from, path);
}

struct RawEntry {
  std::string dstMode;
  std::string dstOid;
  char status = 0;
  std::string path;
};

/// `git diff --raw -z` records: ":srcmode dstmode srcoid dstoid status\0path\0".
std::vector<RawEntry> parseRaw(const std::string& out) {
  // Fields are taken in twos, a header and its path. That holds only because the callers pass
  // --no-renames: a rename record carries two paths and would shift the pairs after it. A header
  // that does not parse ends the loop, and the entries read so far are returned.
  std::vector<RawEntry> entries;
  const std::vector<std::string> fields = NulList(out);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& head = fields[i];
    if (head.empty() || head[0] != ':') break;
    // ":100644 100644 <oid> <oid> M"
    std::vector<std::string> parts;
    // Starting at 1 skips the colon. ":100644 100755 aaa bbb M" splits into five parts, of which
    // parts[1] (100755), parts[3] (bbb) and the letter M are kept: the staged side and the kind of
    // change.
    std::size_t start = 1;
    while (start <= head.size()) {
      const std::size_t blank = head.find(' ', start);
      parts.push_back(head.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    if (parts.size() < 5 || parts[4].empty()) break;
    entries.push_back({parts[1], parts[3], parts[4][0], fields[i + 1]});
  }
  return entries;
}

struct Staged {
  RawEntry raw;
  bool intentToAdd = false;
};

/// The entries of the index that `env` names (or the one git is pointed at)
/// that differ from HEAD: staged changes, removals and intent-to-add.
core::Result<std::vector<Staged>> readStaged(const std::vector<std::string>& env) {
  const std::vector<std::string> diff{"diff",
                                      "--cached",
                                      "--raw",
                                      "-z",
                                      "--no-renames",
                                      "--no-abbrev",
                                      "--no-ext-diff",
                                      "--no-color",
                                      "--ignore-submodules=none"};
  std::vector<std::string> visible = diff;
  visible.emplace_back("--ita-visible-in-index");
  TRY_ASSIGN(const std::string out, git(visible, core::Mode::kCaptured, nullptr, env));
  std::vector<Staged> entries;
  bool anyAdded = false;
  for (RawEntry& e : parseRaw(out)) {
    anyAdded = anyAdded || e.status == 'A';
    entries.push_back({std::move(e), false});
  }
  if (anyAdded) {
    // Intent-to-add entries show only when asked for: the difference of the two listings.
    std::vector<std::string> invisible = diff;
    invisible.emplace_back("--ita-invisible-in-index");
    TRY_ASSIGN(const std::string plain, git(invisible, core::Mode::kCaptured, nullptr, env));
    std::set<std::string> real;
    for (RawEntry& e : parseRaw(plain)) real.insert(e.path);
    for (Staged& e : entries) e.intentToAdd = e.raw.status == 'A' && !real.contains(e.raw.path);
  }
  return entries;
}

/// What changes whenever git writes `path` (always a new file, renamed into place).
std::string identity(const std::string& path) {
  // The result is meant for comparing, not reading. A missing file gives a fixed word, so an index
  // absent both times counts as unchanged.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  return std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_ino);
}

// The last item gets its NUL too, as a terminator and not a separator. An empty list gives an
// empty string.
std::string nulJoined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    out += item;
    out += '\0';
  }
  return out;
}

}  // namespace

StagingArea::StagingArea(std::string userIndex, std::string copy, std::optional<std::string> previousEnv)
    : userIndex_(std::move(userIndex)), copy_(std::move(copy)), previousEnv_(std::move(previousEnv)) {}

core::Result<> CheckIndexUnlocked() {
  TRY_ASSIGN(const std::string indexPath, git({"rev-parse", "--git-path", "index"}));
  const std::string lock = absolute(chomp(indexPath)) + ".lock";
  if (!exists(lock)) return {};
  // git holds it for an instant in passing (a `git status` beside the run):
  // only a lock that stays as it is is refused.
  const std::string first = identity(lock);
  for (int check = 0; check < kStaleChecks; ++check) {
    std::this_thread::sleep_for(kLockPause / 2);
    if (identity(lock) != first) return {};
  }
  return core::Fail(
      "Unable to create '{}': File exists.\n\n"
      "Another git process seems to be running in this repository, e.g.\n"
      "an editor opened by 'git commit'. Please make sure all processes\n"
      "are terminated then try again. If it still fails, a git process\n"
      "may have crashed in this repository earlier:\n"
      "remove the file manually to continue.",
      lock);
}

core::Result<std::unique_ptr<StagingArea>> StagingArea::Open() {
  TRY_ASSIGN(const std::string indexPath, git({"rev-parse", "--git-path", "index"}));
  const std::string userIndex = absolute(chomp(indexPath));
  if (userIndex.empty() || userIndex == "/") return core::Fail("cannot locate the staging area");
  TRY(CheckIndexUnlocked());
  std::optional<std::string> previous;
  if (const char* value = std::getenv(kIndexVariable)) previous = value;
  std::unique_ptr<StagingArea> area(new StagingArea(userIndex, userIndex + kCopySuffix, previous));

  // What the user staged, read from the real index before anything changes.
  TRY_ASSIGN(const std::vector<Staged> staged, readStaged({}));
  for (const Staged& e : staged) {
    area->user_[e.raw.path] = UserEntry{e.raw.dstMode, e.raw.dstOid, e.raw.status != 'A', e.intentToAdd};
  }
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  area->startHead_ = head ? chomp(*head) : "";

  // A run killed outright leaves its files behind; the run lock says they are ours now.
  for (const char* suffix : {kPreviewSuffix, kMergeSuffix}) {
    ::unlink((userIndex + suffix).c_str());
    ::unlink((userIndex + suffix + ".lock").c_str());
  }
  // Taken before the copy: a change while copying shows as one later.
  area->seen_ = identity(area->userIndex_);
  TRY(copyAfresh(area->userIndex_, area->copy_));

  // A look ahead in a scratch index owes the repository nothing and writes nothing there.
  if (!ScratchIndex::Active()) area->recordPath_ = RunRecordPath();
  if (area->recordPath_.empty() && !ScratchIndex::Active()) {
    ::unlink(area->copy_.c_str());
    return core::Fail("cannot locate the git directory");
  }
  area->record_.pid = ::getpid();
  area->record_.startHead = area->startHead_;
  for (const auto& [path, entry] : area->user_) {
    area->record_.staged.push_back({path, entry.mode, entry.oid, entry.intentToAdd});
  }
  std::sort(area->record_.staged.begin(), area->record_.staged.end(),
            [](const StagedEntry& a, const StagedEntry& b) { return a.path < b.path; });
  if (auto written = area->recordPath_.empty() ? core::Result<>{} : WriteRunRecord(area->recordPath_, area->record_);
      !written) {
    ::unlink(area->copy_.c_str());
    return tl::unexpected(std::move(written).error());
  }

  ::setenv(kIndexVariable, area->copy_.c_str(), 1);
  area->dirty_ = !area->user_.empty();
  return area;
}

StagingArea::~StagingArea() {
  ::unlink(copy_.c_str());
  if (!recordPath_.empty()) {
    auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
    auto left = ReadStagedEntries(userIndex_);
    updateRecord([&](RunRecord& r) {
      r.endHead = head ? chomp(*head) : startHead_;
      if (left) r.left = std::move(*left);
    });
  }
  if (previousEnv_) {
    ::setenv(kIndexVariable, previousEnv_->c_str(), 1);
  } else {
    ::unsetenv(kIndexVariable);
  }
}

std::vector<std::string> StagingArea::pendingUserPaths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : user_) {
    if (!committed_.contains(path)) paths.push_back(path);
  }
  // user_ is unordered, so sorting gives callers the same order on every run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

bool StagingArea::trackedAtStart(const std::string& path) const {
  const auto it = user_.find(path);
  return it != user_.end() && it->second.tracked;
}

bool StagingArea::committed(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return committed_.contains(path);
}

core::Result<> StagingArea::resetCopy() const {
  const std::string lock = copy_ + ".lock";
  for (int attempt = 1;; ++attempt) {
    auto reset = resetAll("HEAD");
    if (reset) return {};
    if (attempt == kLockTries || !exists(lock)) {
      return tl::unexpected(std::move(reset).error().Wrap("resetting the staging area"));
    }
    std::this_thread::sleep_for(kLockPause);
  }
}

core::Result<> StagingArea::stage(const std::vector<std::string>& paths) {
  bool dirty = false;
  {
    std::lock_guard lock(mutex_);
    dirty = dirty_;
    prepared_.reset();
  }
  if (dirty) TRY(resetCopy());
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;
  }

  const GroupEntries group = entriesFor(paths);
  if (!group.entries.empty()) {
    TRY(git({"update-index", "-z", "--index-info"}, core::Mode::kPassthrough, &group.entries));
  }
  return StageFiles(group.fromWorkTree);
}

StagingArea::GroupEntries StagingArea::entriesFor(const std::vector<std::string>& paths) const {
  GroupEntries group;
  group.fromWorkTree.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto it = user_.find(path);
    // Paths the user had not staged, and intent-to-add ones, have no content of their own in the
    // index, so they come from the work tree alone.
    if (it == user_.end() || it->second.intentToAdd) {
      group.fromWorkTree.push_back(path);
      continue;
    }
    const UserEntry& entry = it->second;
    if (entry.mode == "000000") {
      // Removed from the index with the file kept: committed as a removal, never re-added.
      group.entries += "0 " + std::string(entry.oid.size(), '0') + "\t" + path + '\0';
      continue;
    }
    // An --index-info record is mode, object id, stage 0, a tab and the path, ended by NUL, such
    // as "100755 <oid> 0\tbin/run". The path also joins fromWorkTree, so its content is refreshed
    // while the recorded entry supplies the mode.
    group.entries += entry.mode + " " + entry.oid + " 0\t" + path + '\0';
    group.fromWorkTree.push_back(path);
  }
  return group;
}

std::string StagingArea::previewIndex() const { return userIndex_ + kPreviewSuffix; }

core::Result<> StagingArea::openPreview() const { return copyAfresh(copy_, previewIndex()); }

core::Result<std::string> StagingArea::previewDiff(const std::vector<std::string>& paths, DiffForm form) const {
  const std::string index = previewIndex();
  const std::vector<std::string> env{std::string(kIndexVariable) + "=" + index};
  // One commit for both steps, since the run may commit meanwhile: the group's
  // paths are normally alike in both, and the caller compares the real diff anyway.
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  if (!head) return core::Fail("no commit yet to build on");
  const std::string base = chomp(*head);

  TRY(resetAll(base, env));
  const GroupEntries group = entriesFor(paths);
  if (!group.entries.empty()) {
    TRY(git({"update-index", "-z", "--index-info"}, core::Mode::kStatusOnly, &group.entries, env));
  }
  if (!group.fromWorkTree.empty()) {
    const std::string input = StageInput(group.fromWorkTree);
    TRY(git({"update-index", "--add", "--remove", "--replace", "-z", "--stdin"}, core::Mode::kStatusOnly, &input, env));
  }
  std::vector<std::string> diff = StagedDiffArgs(form);
  diff.push_back(base);
  TRY_ASSIGN(std::string out, git(diff, core::Mode::kCaptured, nullptr, env));
  TrimDiff(out);
  return out;
}

core::Result<> StagingArea::unstage() {
  {
    std::lock_guard lock(mutex_);
    prepared_.reset();
    if (!dirty_) return {};
  }
  TRY(resetCopy());
  std::lock_guard lock(mutex_);
  dirty_ = false;
  return {};
}

core::Result<std::vector<std::string>> StagedPaths() {
  // Without rename detection a moved file is listed under both its old and its new path.
  TRY_ASSIGN(const std::string out,
             git({"diff", "--cached", "--name-only", "-z", "--no-renames", "--ignore-submodules=none"}));
  return NulList(out);
}

core::Result<std::vector<StagedEntry>> ReadStagedEntries(const std::string& index) {
  std::vector<std::string> env;
  if (!index.empty()) env.push_back(std::string(kIndexVariable) + "=" + index);
  TRY_ASSIGN(const std::vector<Staged> staged, readStaged(env));
  std::vector<StagedEntry> entries;
  entries.reserve(staged.size());
  for (const Staged& e : staged) entries.push_back({e.raw.path, e.raw.dstMode, e.raw.dstOid, e.intentToAdd});
  std::sort(entries.begin(), entries.end(), [](const StagedEntry& a, const StagedEntry& b) { return a.path < b.path; });
  return entries;
}

void StagingArea::prepareCommit() {
  auto tree = git({"write-tree"});
  if (!tree) return;
  auto paths = StagedPaths();
  if (!paths) return;
  // write-tree may have written the copy: its identity after both readings.
  Prepared prepared{chomp(*tree), std::move(*paths), identity(copy_)};
  std::lock_guard lock(mutex_);
  prepared_ = std::move(prepared);
}

const StagingArea::Prepared* StagingArea::prepared() const {
  // Only the run's thread prepares, stages and commits: no lock is needed to read it there.
  if (!prepared_ || identity(copy_) != prepared_->copy) return nullptr;
  return &*prepared_;
}

core::Result<std::vector<std::string>> StagingArea::stagedPaths() const {
  if (const Prepared* ready = prepared()) return ready->paths;
  return StagedPaths();
}

core::Result<> StagingArea::beginCommit(const std::vector<std::string>& paths, const std::string& label) {
  // What the commit will be, read before it exists, so the next run can tell whether it was made.
  std::string tree;
  if (const Prepared* ready = prepared()) {
    tree = ready->tree;
  } else {
    TRY_ASSIGN(const std::string written, git({"write-tree"}));
    tree = chomp(written);
  }
  {
    std::lock_guard lock(mutex_);
    prepared_.reset();
  }
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  const std::string headBefore = head ? chomp(*head) : "";
  PendingCommit pending{label, headBefore, tree, {}};
  pending.entries.reserve(paths.size());
  for (const std::string& path : paths) {
    const auto it = user_.find(path);
    std::string entry = kEntryAtParent;
    if (it != user_.end()) {
      const UserEntry& e = it->second;
      entry = e.intentToAdd ? kEntryIntent : e.mode == "000000" ? kEntryAbsent : e.mode + " " + e.oid;
    }
    pending.entries.push_back({path, std::move(entry)});
  }
  if (!recordPath_.empty()) {
    const core::cleanup::Critical critical;
    std::lock_guard lock(recordMutex_);
    record_.pending = std::move(pending);
    TRY(WriteRunRecord(recordPath_, record_));
  }
  std::lock_guard lock(mutex_);
  inFlight_ = InFlight{paths, label, headBefore};
  stagedTree_ = std::move(tree);
  return {};
}

std::string StagingArea::stagedTree() const {
  std::lock_guard lock(mutex_);
  return stagedTree_;
}

std::vector<std::string> StagingArea::changedByCommit(const std::string& headBefore) const {
  // Only the user's own entries could be put back over what the commit took.
  bool others = false;
  {
    std::lock_guard lock(mutex_);
    std::set<std::string> group;
    if (inFlight_) group.insert(inFlight_->paths.begin(), inFlight_->paths.end());
    for (const auto& [path, entry] : user_) {
      if (!committed_.contains(path) && !group.contains(path)) {
        others = true;
        break;
      }
    }
  }
  if (!others) return {};
  std::vector<std::string> args{"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--no-commit-id"};
  if (headBefore.empty()) {
    args.emplace_back("--root");
  } else {
    args.push_back(headBefore);
  }
  args.emplace_back("HEAD");
  auto out = git(args);
  if (!out) return {};
  std::vector<std::string> changed;
  for (std::string& path : NulList(*out)) {
    if (user_.contains(path)) changed.push_back(std::move(path));
  }
  return changed;
}

void StagingArea::endCommit(bool made) {
  std::vector<std::string> alsoTaken;
  std::string headBefore;
  {
    std::lock_guard lock(mutex_);
    if (inFlight_) headBefore = inFlight_->headBefore;
  }
  if (made) alsoTaken = changedByCommit(headBefore);
  if (!made) updateRecord([](RunRecord& r) { r.pending.reset(); });
  std::lock_guard lock(mutex_);
  if (made && inFlight_) {
    committed_.insert(inFlight_->paths.begin(), inFlight_->paths.end());
    // What a hook added to the commit is committed too.
    committed_.insert(alsoTaken.begin(), alsoTaken.end());
    labels_.push_back(inFlight_->label);
    // The commit took everything staged: the copy is HEAD again.
    dirty_ = false;
  }
  inFlight_.reset();
}

std::vector<std::string> StagingArea::committedLabels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

core::Result<> StagingArea::publish() {
  const core::cleanup::Critical critical;
  std::string entries;
  std::vector<std::string> intents;
  bool dirty = false;
  {
    std::lock_guard lock(mutex_);
    if (committed_.empty()) return {};  // the user's index was never touched
    dirty = dirty_;
    for (const auto& [path, entry] : user_) {
      if (committed_.contains(path)) continue;
      if (entry.intentToAdd) {
        intents.push_back(path);
      } else if (entry.mode == "000000") {
        entries += "0 " + std::string(entry.oid.size(), '0') + "\t" + path + '\0';
      } else {
        entries += entry.mode + " " + entry.oid + " 0\t" + path + '\0';
      }
    }
  }
  if (dirty) TRY(resetCopy());
  if (!entries.empty()) TRY(git({"update-index", "-z", "--index-info"}, core::Mode::kPassthrough, &entries));
  if (!intents.empty()) {
    // A file gone from the work tree cannot be marked again; its empty entry held nothing.
    const std::string list = nulJoined(intents);
    (void)git({"add", "-N", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"}, core::Mode::kStatusOnly, &list,
              {"GIT_LITERAL_PATHSPECS=1"});
  }
  {
    std::lock_guard lock(mutex_);
    dirty_ = dirty_ || !entries.empty() || !intents.empty();
  }

  // git's own lock protocol: hold index.lock, then rename it over the index.
  // A copy, never a link: the copy must not share its inode with the real index.
  const std::string lock = userIndex_ + ".lock";
  for (int attempt = 1;; ++attempt) {
    auto taken = copyFile(copy_, lock);
    if (taken) break;
    if (!taken.error().Is(kFileExists)) return taken;
    if (attempt == kLockTries) return lockHeld(lock);
    std::this_thread::sleep_for(kLockPause);
  }
  // Held now, so no other git process can change the real index until the rename.
  if (identity(userIndex_) != seen_) {
    if (auto merged = mergeIntoLock(lock); !merged) {
      ::unlink(lock.c_str());
      return merged;
    }
  }
  if (::rename(lock.c_str(), userIndex_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(lock.c_str());
    return core::Fail("updating {}: {}", userIndex_, std::strerror(saved));
  }
  seen_ = identity(userIndex_);
  {
    std::lock_guard guard(mutex_);
    published_ = committed_;
  }
  updateRecord([](RunRecord& r) { r.pending.reset(); });
  return {};
}

core::Result<> StagingArea::lockHeld(const std::string& lock) {
  std::lock_guard guard(recordMutex_);
  if (!record_.pending) {
    return core::Fail("{} is held by another git process: the staging area does not show the commits yet", lock);
  }
  std::vector<std::string> paths;
  for (const RecordedEntry& e : record_.pending->entries) paths.push_back(e.path);
  return core::Fail(
      "{} is held by another git process: the staging area does not show the commit of {} yet; the next gh-korvel "
      "run finishes it (or {})",
      lock, record_.pending->label.empty() ? std::string("the group") : record_.pending->label, ResetCommand(paths));
}

core::Result<> StagingArea::mergeIntoLock(const std::string& lock) {
  const std::string merged = userIndex_ + kMergeSuffix;
  TRY(copyAfresh(userIndex_, merged));
  std::vector<std::string> fresh;
  {
    std::lock_guard guard(mutex_);
    for (const std::string& path : committed_) {
      if (!published_.contains(path)) fresh.push_back(path);
    }
  }
  // Never an empty list: reset would take it as every path.
  core::Result<std::string> reset;
  if (!fresh.empty()) {
    const std::string list = nulJoined(fresh);
    reset = git({"reset", "-q", "HEAD", "--pathspec-from-file=-", "--pathspec-file-nul"}, core::Mode::kStatusOnly,
                &list, {std::string(kIndexVariable) + "=" + merged, "GIT_LITERAL_PATHSPECS=1"});
  }
  static constexpr std::string_view kChanged =
      "another git process changed the staging area during the run, and it could not be brought up to date with the "
      "commits";
  if (!reset) {
    ::unlink(merged.c_str());
    return core::Fail("{}: {}", kChanged, reset.error().message());
  }
  if (::rename(merged.c_str(), lock.c_str()) != 0) {
    const int saved = errno;
    ::unlink(merged.c_str());
    return core::Fail("{}: {}", kChanged, std::strerror(saved));
  }
  return {};
}

std::vector<std::string> StagingArea::settleAfterSignal() {
  std::optional<InFlight> cut;
  std::size_t made = 0;
  {
    std::lock_guard lock(mutex_);
    cut = inFlight_;
    made = labels_.size();
  }
  if (cut) {
    // The commit was cut off: it landed if HEAD moved on by one more commit.
    auto count = git({"rev-list", "--count", startHead_.empty() ? std::string("HEAD") : startHead_ + "..HEAD"});
    const bool landed = count && std::strtoull(chomp(*count).c_str(), nullptr, 10) > made;
    const std::vector<std::string> alsoTaken = landed ? changedByCommit(cut->headBefore) : std::vector<std::string>{};
    if (!landed) updateRecord([](RunRecord& r) { r.pending.reset(); });
    std::lock_guard lock(mutex_);
    if (landed) {
      committed_.insert(cut->paths.begin(), cut->paths.end());
      committed_.insert(alsoTaken.begin(), alsoTaken.end());
      labels_.push_back(cut->label);
    }
    inFlight_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;  // whatever git was doing to the copy may be half done
  }
  (void)publish();
  for (const std::string& file : {copy_, previewIndex(), userIndex_ + kMergeSuffix}) {
    ::unlink(file.c_str());
    ::unlink((file + ".lock").c_str());
  }
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  auto left = ReadStagedEntries(userIndex_);
  updateRecord([&](RunRecord& r) {
    r.endHead = head ? chomp(*head) : startHead_;
    if (left) r.left = std::move(*left);
  });
  return committedLabels();
}

namespace {

/// `ls-tree -r -z` of `commit` as path -> "MODE OID"; none for "".
core::Result<std::map<std::string, std::string>> treeOf(const std::string& commit) {
  std::map<std::string, std::string> entries;
  if (commit.empty()) return entries;
  TRY_ASSIGN(const std::string out, git({"ls-tree", "-r", "-z", "--full-tree", commit}));
  for (const std::string& record : NulList(out)) {
    // "mode type oid\tpath"
    const std::size_t tab = record.find('\t');
    const std::size_t first = record.find(' ');
    const std::size_t second = record.find(' ', first + 1);
    if (tab == std::string::npos || second == std::string::npos || second > tab) continue;
    entries[record.substr(tab + 1)] = record.substr(0, first) + " " + record.substr(second + 1, tab - second - 1);
  }
  return entries;
}

/// The paths whose entry may differ between the index the run left and the one before it.
core::Result<std::set<std::string>> pathsToRestore(const LastRun& run) {
  std::set<std::string> paths;
  if (run.startHead.empty()) {
    TRY_ASSIGN(const auto end, treeOf(run.endHead));
    for (const auto& [path, entry] : end) paths.insert(path);
  } else {
    TRY_ASSIGN(const std::string out, git({"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--no-commit-id",
                                           run.startHead, run.endHead}));
    for (std::string& path : NulList(out)) paths.insert(std::move(path));
  }
  for (const StagedEntry& e : run.staged) paths.insert(e.path);
  if (run.left) {
    for (const StagedEntry& e : *run.left) paths.insert(e.path);
  }
  return paths;
}

/// Builds in `copy` (a copy of the real index) the index of before the run.
core::Result<> rebuildIndex(const LastRun& run, const std::string& copy) {
  TRY_ASSIGN(const auto start, treeOf(run.startHead));
  TRY_ASSIGN(const std::set<std::string> paths, pathsToRestore(run));
  std::map<std::string, const StagedEntry*> staged;
  for (const StagedEntry& e : run.staged) staged[e.path] = &e;

  // Every such path out first, so a file may take a folder's place and the reverse.
  const std::string removal = "0 " + std::string(run.endHead.size(), '0') + "\t";
  std::string removals;
  std::string entries;
  std::vector<std::string> intents;
  for (const std::string& path : paths) {
    removals += removal;
    removals += path;
    removals += '\0';
    if (const auto it = staged.find(path); it != staged.end()) {
      const StagedEntry& e = *it->second;
      if (e.intentToAdd) {
        intents.push_back(path);
      } else if (e.mode != "000000") {
        entries += e.mode + " " + e.oid + " 0\t" + path + '\0';
      }
    } else if (const auto at = start.find(path); at != start.end()) {
      entries += at->second + " 0\t" + path + '\0';
    }
  }
  const std::vector<std::string> env{std::string(kIndexVariable) + "=" + copy};
  for (const std::string* input : {&removals, &entries}) {
    if (!input->empty()) TRY(git({"update-index", "-z", "--index-info"}, core::Mode::kStatusOnly, input, env));
  }
  if (!intents.empty()) {
    // A file gone from the work tree cannot be marked again; its empty entry held nothing.
    const std::string list = nulJoined(intents);
    std::vector<std::string> intentEnv = env;
    intentEnv.emplace_back("GIT_LITERAL_PATHSPECS=1");
    (void)git({"add", "-N", "-f", "--pathspec-from-file=-", "--pathspec-file-nul"}, core::Mode::kStatusOnly, &list,
              intentEnv);
  }
  // The rewritten entries carry no file times: read them again, as git status would.
  (void)git({"update-index", "-q", "--refresh"}, core::Mode::kStatusOnly, nullptr, env);
  return {};
}

/// A file of ours that goes however the function ends.
struct RemovedAtEnd : core::NonCopyable {
  explicit RemovedAtEnd(std::string path) : file(std::move(path)) {}
  ~RemovedAtEnd() { ::unlink(file.c_str()); }
  std::string file;
};

constexpr std::string_view kChangedSince = "the staging area changed since the run ended";

}  // namespace

core::Result<> TakeBackRun(const LastRun& run) {
  if (run.endHead.empty() || run.startHead == run.endHead) return core::Fail("the last run made no commits");
  if (!run.left) return core::Fail("the record does not say how the run left the staging area");
  TRY_ASSIGN(const std::string indexPath, git({"rev-parse", "--git-path", "index"}));
  const std::string userIndex = absolute(chomp(indexPath));
  TRY(CheckIndexUnlocked());
  // Taken before the check: any write of the index since shows as another identity under the lock.
  const std::string seen = identity(userIndex);
  TRY_ASSIGN(const std::vector<StagedEntry> now, ReadStagedEntries(userIndex));
  if (now != *run.left) return core::Fail("{}", kChangedSince);

  const std::string copy = userIndex + kCopySuffix;
  TRY(copyAfresh(userIndex, copy));
  const RemovedAtEnd removeCopy{copy};
  TRY(rebuildIndex(run, copy));

  const core::cleanup::Critical critical;
  const std::string lock = userIndex + ".lock";
  for (int attempt = 1;; ++attempt) {
    auto taken = copyFile(copy, lock);
    if (taken) break;
    if (!taken.error().Is(kFileExists)) return taken;
    if (attempt == kLockTries) return core::Fail("{} is held by another git process: nothing was undone", lock);
    std::this_thread::sleep_for(kLockPause);
  }
  if (identity(userIndex) != seen) {
    ::unlink(lock.c_str());
    return core::Fail("{} meanwhile: nothing was undone", kChangedSince);
  }
  // HEAD first: cut off here, the index shows the run's changes staged, never their reverse.
  const std::string reason = "gh-korvel undo: moving to " + (run.startHead.empty() ? "no commit" : run.startHead);
  auto moved = run.startHead.empty() ? git({"update-ref", "-m", reason, "-d", "HEAD", run.endHead})
                                     : git({"update-ref", "-m", reason, "HEAD", run.startHead, run.endHead});
  if (!moved) {
    ::unlink(lock.c_str());
    return tl::unexpected(std::move(moved).error().Wrap("moving HEAD back: nothing was undone"));
  }
  if (::rename(lock.c_str(), userIndex.c_str()) != 0) {
    const int saved = errno;
    ::unlink(lock.c_str());
    const std::string back = "gh-korvel undo: back to " + run.endHead;
    (void)git({"update-ref", "-m", back, "HEAD", run.endHead, run.startHead.empty() ? std::string() : run.startHead});
    return core::Fail("updating {}: {}: nothing was undone", userIndex, std::strerror(saved));
  }
  return {};
}

}  // namespace korvel::gitx
