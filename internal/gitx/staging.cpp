/*
 * Builds commit groups in a private copy of the git index and carries finished commits back into
 * the user's real index. Open records what the user had staged, makes the copy and points
 * GIT_INDEX_FILE at it; from then on stage brings the copy to HEAD plus one group. A commit is
 * bracketed by beginCommit and endCommit, and publish then rebuilds the copy as HEAD plus the
 * user's uncommitted entries and renames it over the real index under git's own lock. The mutex
 * guards the progress shared with the signal thread and is released before git runs, while user_
 * is filled in Open and only read afterwards, so it is read without the lock.
 */
#include "internal/gitx/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/core/cleanup.hpp"
#include "internal/core/os.hpp"
#include "internal/core/process.hpp"
#include "internal/gitx/git.hpp"

namespace korvel::gitx {
namespace {

constexpr const char* kIndexVariable = "GIT_INDEX_FILE";
// The copy sits in the same folder as the real index, which lets publish hard-link it to the lock
// name: a link cannot cross file systems.
constexpr const char* kCopySuffix = ".gh-korvel";
constexpr const char* kPreviewSuffix = ".gh-korvel-next";
constexpr const char* kMergeSuffix = ".gh-korvel-merge";
// Another git process holds an index lock only briefly: about two seconds in all.
constexpr int kLockTries = 20;
constexpr auto kLockPause = std::chrono::milliseconds(100);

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

/// `path`'s bytes into `to` (created or emptied), with `path`'s modification
/// time kept, so git's check for entries changed in the same instant still holds.
core::Result<> copyFile(const std::string& from, const std::string& to, int flags) {
  const core::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    if (errno == ENOENT) {
      // No index yet: none for the copy either.
      if (::unlink(to.c_str()) != 0 && errno != ENOENT) return core::Fail("removing {}: {}", to, std::strerror(errno));
      return {};
    }
    return core::Fail("reading {}: {}", from, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail("reading {}: {}", from, std::strerror(errno));
  // The callers' flags decide what an existing target means: O_TRUNC overwrites it, while O_EXCL
  // fails on it, which is how publish takes index.lock. The source's permission bits count only
  // when the file is created, and the umask still applies.
  const core::Fd out(::open(to.c_str(), flags | O_WRONLY | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return core::Fail("writing {}: {}", to, std::strerror(errno));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail("reading {}: {}", from, std::strerror(errno));
    if (n == 0) break;
    // One write may take less than it was offered. If 1048576 bytes were read and the first write
    // takes 400000, the next starts at offset 400000 with 648576 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return core::Fail("writing {}: {}", to, std::strerror(errno));
      done += w;
    }
  }
  // futimens wants the access time first and the modification time second. It has to come after
  // the last write, which would set the modification time anew.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  return {};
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

core::Result<std::unique_ptr<StagingArea>> StagingArea::Open() {
  // This must run before GIT_INDEX_FILE is changed below, because git answers with the file that
  // variable names. A value the user had set is thus respected as the real index.
  TRY_ASSIGN(const std::string indexPath, git({"rev-parse", "--git-path", "index"}));
  const std::string userIndex = absolute(chomp(indexPath));
  if (userIndex.empty() || userIndex == "/") return core::Fail("cannot locate the staging area");
  std::optional<std::string> previous;
  if (const char* value = std::getenv(kIndexVariable)) previous = value;
  // Built before the environment changes, so an early return below runs the destructor harmlessly:
  // it sets the variable back to the value it already has.
  std::unique_ptr<StagingArea> area(new StagingArea(userIndex, userIndex + kCopySuffix, previous));

  // What the user staged, read from the real index before anything changes.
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
  TRY_ASSIGN(const std::string out, git(visible));
  bool anyAdded = false;
  for (RawEntry& e : parseRaw(out)) {
    anyAdded = anyAdded || e.status == 'A';
    // A staged removal arrives here with mode "000000", which entriesFor and publish test for
    // later. Status A means HEAD lacks the path, hence not tracked.
    area->user_[e.path] = UserEntry{e.dstMode, e.dstOid, e.status != 'A', false};
  }
  if (anyAdded) {
    // Intent-to-add entries show only when asked for: the difference of the two listings.
    std::vector<std::string> invisible = diff;
    invisible.emplace_back("--ita-invisible-in-index");
    TRY_ASSIGN(const std::string plain, git(invisible));
    std::set<std::string> real;
    for (RawEntry& e : parseRaw(plain)) real.insert(e.path);
    // If the first listing shows new.txt and later.txt as added and the second only new.txt, then
    // later.txt is marked intent-to-add.
    for (auto& [path, entry] : area->user_) {
      if (!entry.tracked && !real.contains(path)) entry.intentToAdd = true;
    }
  }
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  // Stays empty in a repository without commits; settleAfterSignal then counts from the root
  // instead of from a starting commit.
  area->startHead_ = head ? chomp(*head) : "";

  // A run killed outright leaves its copy behind; the run lock says it is ours now.
  ::unlink((area->copy_ + ".lock").c_str());
  // Taken before the copy: a change while copying shows as one later.
  area->seen_ = identity(area->userIndex_);
  TRY(copyFile(area->userIndex_, area->copy_, O_CREAT | O_TRUNC));
  ::setenv(kIndexVariable, area->copy_.c_str(), 1);
  // The copy still holds whatever the user staged, so it differs from HEAD exactly when user_ has
  // entries. The first stage must then reset it.
  area->dirty_ = !area->user_.empty();
  return area;
}

StagingArea::~StagingArea() {
  ::unlink(copy_.c_str());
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
    auto reset = git({"reset", "-q", "HEAD", "--", "."}, core::Mode::kStatusOnly);
    if (reset) return {};
    // Only a failure with the copy's lock file still present is worth another try; without it the
    // cause lies elsewhere and is reported at once.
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
  }
  if (dirty) TRY(resetCopy());
  {
    std::lock_guard lock(mutex_);
    // Set before git writes to the copy, so if a later step fails halfway the next stage or
    // unstage still resets it.
    dirty_ = true;
  }

  // The user's own entries go in first and the work tree refresh follows. In the other order the
  // saved object ids would overwrite the refreshed content.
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

core::Result<> StagingArea::openPreview() const {
  const std::string index = previewIndex();
  ::unlink((index + ".lock").c_str());
  return copyFile(copy_, index, O_CREAT | O_TRUNC);
}

core::Result<std::string> StagingArea::previewDiff(const std::vector<std::string>& paths) const {
  const std::string index = previewIndex();
  // The variable is passed to these commands alone. Changing it for the whole process would
  // redirect the git commands the run is issuing on its own thread.
  const std::vector<std::string> env{std::string(kIndexVariable) + "=" + index};
  // One commit for both steps, since the run may commit meanwhile: the group's
  // paths are normally alike in both, and the caller compares the real diff anyway.
  auto head = git({"rev-parse", "-q", "--verify", "HEAD"});
  if (!head) return core::Fail("no commit yet to build on");
  const std::string base = chomp(*head);

  TRY(git({"reset", "-q", base, "--", "."}, core::Mode::kStatusOnly, nullptr, env));
  const GroupEntries group = entriesFor(paths);
  if (!group.entries.empty()) {
    TRY(git({"update-index", "-z", "--index-info"}, core::Mode::kStatusOnly, &group.entries, env));
  }
  if (!group.fromWorkTree.empty()) {
    const std::string input = StageInput(group.fromWorkTree);
    TRY(git({"update-index", "--add", "--remove", "--replace", "-z", "--stdin"}, core::Mode::kStatusOnly, &input, env));
  }
  std::vector<std::string> diff = StagedDiffArgs();
  // Naming the base commit makes the diff compare against it even if HEAD has moved since the
  // reset above.
  diff.push_back(base);
  TRY_ASSIGN(std::string out, git(diff, core::Mode::kCaptured, nullptr, env));
  TrimDiff(out);
  return out;
}

core::Result<> StagingArea::unstage() {
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
  }
  TRY(resetCopy());
  std::lock_guard lock(mutex_);
  // Cleared only once the reset has succeeded; after a failure the flag stays set and the next
  // call tries again.
  dirty_ = false;
  return {};
}

core::Result<std::vector<std::string>> StagedPaths() {
  // Without rename detection a moved file is listed under both its old and its new path.
  TRY_ASSIGN(const std::string out,
             git({"diff", "--cached", "--name-only", "-z", "--no-renames", "--ignore-submodules=none"}));
  return NulList(out);
}

void StagingArea::beginCommit(const std::vector<std::string>& paths, const std::string& label) {
  std::lock_guard lock(mutex_);
  // Recorded before the commit starts, so that settleAfterSignal knows which paths and label are
  // at stake if the commit is cut off.
  inFlight_ = InFlight{paths, label};
}

void StagingArea::endCommit(bool made) {
  std::lock_guard lock(mutex_);
  // A failed commit leaves committed_ and dirty_ alone: its paths stay pending, and the next stage
  // resets the copy.
  if (made && inFlight_) {
    committed_.insert(inFlight_->paths.begin(), inFlight_->paths.end());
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
      // Committed paths need no entry here, since the copy is at HEAD and so already holds what
      // the commit recorded.
      if (committed_.contains(path)) continue;
      // An --index-info record has no way to express intent-to-add, so these paths are marked
      // again with git add -N below.
      if (entry.intentToAdd) {
        intents.push_back(path);
      } else if (entry.mode == "000000") {
        // Mode 0 tells update-index to drop the path. The zeros match the length of the recorded
        // id, so the record fits either hash format of git.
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
    // Entries put on top of HEAD make the copy differ from it again, so the next stage has to
    // reset before building its group.
    dirty_ = dirty_ || !entries.empty() || !intents.empty();
  }

  // git's own lock protocol: hold index.lock, then rename it over the index.
  const std::string lock = userIndex_ + ".lock";
  for (int attempt = 1;; ++attempt) {
    // A hard link takes the lock and fills it at once; git never rewrites an index in place.
    if (::link(copy_.c_str(), lock.c_str()) == 0) break;
    // Where linking fails for another reason, such as a file system without hard links, an
    // exclusive create takes the lock instead and still refuses a lock that exists.
    if (errno != EEXIST) {
      TRY(copyFile(copy_, lock, O_CREAT | O_EXCL));
      break;
    }
    // Giving up leaves published_ as it was, so a later publish still counts these commits as not
    // yet shown in the real index.
    if (attempt == kLockTries) {
      return core::Fail("{} is held by another git process: the staging area does not show the commits yet", lock);
    }
    std::this_thread::sleep_for(kLockPause);
  }
  // Held now, so no other git process can change the real index until the rename.
  if (identity(userIndex_) != seen_) {
    if (auto merged = mergeIntoLock(lock); !merged) {
      ::unlink(lock.c_str());
      return merged;
    }
  }
  // One rename both installs the new index and releases the lock, as the lock name ceases to
  // exist. Readers see the old index or the new one, never a partial file.
  if (::rename(lock.c_str(), userIndex_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(lock.c_str());
    return core::Fail("updating {}: {}", userIndex_, std::strerror(saved));
  }
  seen_ = identity(userIndex_);
  std::lock_guard guard(mutex_);
  // mergeIntoLock subtracts this set from committed_ to find the paths the real index has not
  // received yet.
  published_ = committed_;
  return {};
}

// Called with the lock held, after another process has changed the real index. Instead of the
// copy, it takes that newer index, moves the newly committed paths to HEAD and puts the result in
// the lock file for publish to rename.
core::Result<> StagingArea::mergeIntoLock(const std::string& lock) {
  const std::string merged = userIndex_ + kMergeSuffix;
  ::unlink((merged + ".lock").c_str());
  TRY(copyFile(userIndex_, merged, O_CREAT | O_TRUNC));
  std::vector<std::string> fresh;
  {
    std::lock_guard guard(mutex_);
    for (const std::string& path : committed_) {
      // With a and b committed and a already published, only b is reset, so something another
      // process has since staged for a survives.
      if (!published_.contains(path)) fresh.push_back(path);
    }
  }
  // Never an empty list: reset would take it as every path.
  core::Result<std::string> reset;
  if (!fresh.empty()) {
    const std::string list = nulJoined(fresh);
    // Literal pathspecs make a file name containing * or [ match itself and not a pattern.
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
  // The rename replaces the lock file's content without its name ever disappearing, so the lock is
  // held throughout.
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
    // Each label stands for one commit made. With two labels, a count of 3 means the interrupted
    // commit landed and 2 means it did not. If git cannot count, it is taken as not made.
    const bool landed = count && std::strtoull(chomp(*count).c_str(), nullptr, 10) > made;
    std::lock_guard lock(mutex_);
    if (landed) {
      // Must precede publish, which would otherwise put the user's old entries for these paths
      // back over what was committed.
      committed_.insert(cut->paths.begin(), cut->paths.end());
      labels_.push_back(cut->label);
    }
    inFlight_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    dirty_ = true;  // whatever git was doing to the copy may be half done
  }
  (void)publish();
  ::unlink(copy_.c_str());
  ::unlink((copy_ + ".lock").c_str());
  return committedLabels();
}

}  // namespace korvel::gitx
