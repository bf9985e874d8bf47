/*
 * Keeps a NUL-separated record of one commit run in the git directory and uses it to finish that
 * run after it was killed, or to plan undoing it later. WriteRunRecord replaces the record in one
 * step and ReadRunRecord takes it whole or not at all. FinishInterruptedRun compares HEAD with the
 * commit the record calls pending, lets settle work out which index entries must change, applies
 * them, and only then rewrites the record without the pending part. The finished record, with its
 * end HEAD set, is what ReadLastRun hands to PlanUndo, which checks it against the repository and
 * changes nothing.
 */
#include "internal/gitx/runrecord.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/core/os.hpp"
#include "internal/core/process.hpp"
#include "internal/gitx/git.hpp"
#include "internal/gitx/staging.hpp"

namespace korvel::gitx {
namespace {

// decode demands exactly these bytes at the start, so a file with any other first line is rejected
// whole. A change to the field layout needs a change here too, or old records would be read by the
// new rules.
constexpr std::string_view kHeader = "gh-korvel run record 1\n";

// "git" is put in front, so args[1] is the subcommand that errors name, as in "git ls-tree failed
// (...)". `env` is how settle and FinishInterruptedRun point a single call at a chosen index.
core::Result<std::string> runGit(std::vector<std::string> args, const std::vector<std::string>& env = {},
                                 const std::string* input = nullptr) {
  args.insert(args.begin(), "git");
  auto ran = core::Run(args, {core::Mode::kCaptured, input}, env);
  if (!ran) return core::Fail("git {} failed ({})", args[1], ran.error().message());
  return ran;
}

// Strips line feeds only, so blanks at the end of a commit subject survive.
std::string chomped(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// git may answer with a relative path such as ".git/index", which stops being right once a command
// reads it from another folder. An empty path stays empty, so callers can still tell that git
// failed; when the current directory cannot be read the path comes back as it was.
std::string absolutePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

// The NUL ends each value rather than separating two, so an empty value, such as the start HEAD of
// a branch without commits, still counts as a field. A value must not contain a NUL itself.
void field(std::string& out, std::string_view value) {
  out += value;
  out += '\0';
}

// Each part is a key followed by a number of fields that decode knows by heart, so both functions
// must change together. Process 42 starting on a branch without commits gives, after the header,
// pid, 42, start and an empty field. Optional parts are left out altogether when unset, which
// decode turns back into an unset optional.
std::string encode(const RunRecord& record) {
  std::string out(kHeader);
  field(out, "pid");
  field(out, std::to_string(record.pid));
  field(out, "start");
  field(out, record.startHead);
  if (record.endHead) {
    field(out, "end");
    field(out, *record.endHead);
  }
  // The order mode, oid, flag, path is the one entryAt reads back by offset.
  auto entry = [&](const StagedEntry& e) {
    field(out, e.mode);
    field(out, e.oid);
    field(out, e.intentToAdd ? "i" : "-");
    field(out, e.path);
  };
  for (const StagedEntry& e : record.staged) {
    field(out, "staged");
    entry(e);
  }
  if (record.left) {
    // A count first: an empty list still says the staging area was read.
    field(out, "left");
    field(out, std::to_string(record.left->size()));
    for (const StagedEntry& e : *record.left) entry(e);
  }
  // The "entry" fields have to follow "pending": decode rejects an entry that comes before the
  // commit it belongs to.
  if (record.pending) {
    field(out, "pending");
    field(out, record.pending->label);
    field(out, record.pending->headBefore);
    field(out, record.pending->tree);
    for (const RecordedEntry& e : record.pending->entries) {
      field(out, "entry");
      field(out, e.entry);
      field(out, e.path);
    }
  }
  return out;
}

// All or nothing: an unknown key, too few fields after a key or a missing final NUL gives nullopt,
// so no caller ever acts on half a record.
std::optional<RunRecord> decode(std::string_view text) {
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;  // cut short: not ours to trust
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  RunRecord record;
  std::size_t i = 0;
  // Asks whether `count` more fields exist without consuming them. The key has already been
  // stepped over by then, so `i` points at its first value.
  auto take = [&](std::size_t count) { return i + count <= fields.size(); };
  auto entryAt = [&](std::size_t at) {
    return StagedEntry{std::string(fields[at + 3]), std::string(fields[at]), std::string(fields[at + 1]),
                       fields[at + 2] == "i"};
  };
  while (i < fields.size()) {
    const std::string_view key = fields[i++];
    if (key == "pid" && take(1)) {
      record.pid = std::strtol(std::string(fields[i++]).c_str(), nullptr, 10);
    } else if (key == "start" && take(1)) {
      record.startHead = fields[i++];
    } else if (key == "end" && take(1)) {
      record.endHead = std::string(fields[i++]);
    } else if (key == "staged" && take(4)) {
      record.staged.push_back(entryAt(i));
      i += 4;
    } else if (key == "left" && take(1)) {
      const std::size_t count = std::strtoul(std::string(fields[i++]).c_str(), nullptr, 10);
      // The division bounds `count` before it is multiplied: with 9 fields in all, a count above 2
      // is refused at once, so 4 * count cannot wrap around and slip past take.
      if (count > fields.size() / 4 || !take(4 * count)) return std::nullopt;
      record.left.emplace();
      for (std::size_t n = 0; n < count; ++n, i += 4) record.left->push_back(entryAt(i));
    } else if (key == "pending" && take(3)) {
      record.pending =
          PendingCommit{std::string(fields[i]), std::string(fields[i + 1]), std::string(fields[i + 2]), {}};
      i += 3;
    } else if (key == "entry" && take(2) && record.pending) {
      // The file holds the entry before the path while RecordedEntry takes the path first, hence
      // the swapped offsets.
      record.pending->entries.push_back({std::string(fields[i + 1]), std::string(fields[i])});
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return record;
}

/// `ls-files -s -z` or `ls-tree -r -z` records as path → "MODE OID".
std::map<std::string, std::string> entryMap(const std::string& out, bool tree) {
  std::map<std::string, std::string> entries;
  for (const std::string& record : NulList(out)) {
    const std::size_t tab = record.find('\t');
    const std::size_t first = record.find(' ');
    const std::size_t second = record.find(' ', first + 1);
    // Both blanks must come before the tab, because a path may hold blanks of its own. In "100644
    // blob abc\tmy file" the second blank is the one after "blob"; a record without two blanks
    // ahead of its tab is skipped.
    if (tab == std::string::npos || second == std::string::npos || second > tab) continue;
    std::string entry = record.substr(0, first);
    // ls-files: "mode oid stage"; ls-tree: "mode type oid". Conflicted entries never match a record.
    const std::string oid =
        tree ? record.substr(second + 1, tab - second - 1) : record.substr(first + 1, second - first - 1);
    // An unmerged path has a record for each of its stages, all under the same name. Each writes
    // the same word, which equals no "MODE OID", so settle leaves such a path alone.
    if (!tree && record.substr(second + 1, tab - second - 1) != "0") {
      entries[record.substr(tab + 1)] = "conflict";
      continue;
    }
    entry += ' ';
    entry += oid;
    entries[record.substr(tab + 1)] = std::move(entry);
  }
  return entries;
}

// An empty commit stands for the state before the first commit and gives an empty map instead of a
// git error. --full-tree keeps the paths relative to the root even when run from a subfolder.
core::Result<std::map<std::string, std::string>> treeEntries(const std::string& commit) {
  if (commit.empty()) return std::map<std::string, std::string>{};
  TRY_ASSIGN(const std::string out, runGit({"ls-tree", "-r", "-z", "--full-tree", commit}));
  return entryMap(out, true);
}

// Turns a missing path into a marker value, so that absence can be compared like any other entry.
std::string entryIn(const std::map<std::string, std::string>& entries, const std::string& path) {
  const auto it = entries.find(path);
  return it == entries.end() ? kEntryAbsent : it->second;
}

// An empty oid means there is no commit yet. When the details cannot be read, the oid is set and
// the rest stays empty, which settle does not take for the pending commit.
struct Head {
  std::string oid;
  std::vector<std::string> parents;
  std::string tree;
  std::string subject;
};

Head currentHead() {
  Head head;
  auto oid = runGit({"rev-parse", "-q", "--verify", "HEAD"});
  if (!oid) return head;
  head.oid = chomped(*oid);
  // Parents, tree and subject are split by NUL because a subject may contain nearly anything else.
  // --no-show-signature keeps a user's log.showSignature setting from putting extra lines in
  // front.
  auto info = runGit({"log", "-1", "--no-show-signature", "--format=%P%x00%T%x00%s", head.oid});
  if (!info) return head;
  const std::string text = chomped(*info);
  const std::size_t a = text.find('\0');
  const std::size_t b = a == std::string::npos ? a : text.find('\0', a + 1);
  if (b == std::string::npos) return head;
  // Lines drops empty pieces, so a first commit ends up with no parents; a merge gives one line
  // with several ids, split at the blanks below.
  for (const std::string& parent : Lines(std::string(text.substr(0, a)) + "\n")) {
    std::size_t start = 0;
    while (start < parent.size()) {
      std::size_t blank = parent.find(' ', start);
      if (blank == std::string::npos) blank = parent.size();
      if (blank > start) head.parents.push_back(parent.substr(start, blank - start));
      start = blank + 1;
    }
  }
  head.tree = text.substr(a + 1, b - a - 1);
  head.subject = text.substr(b + 1);
  return head;
}

/// The user's index file, absolute.
std::string userIndexPath() { return absolutePath(Git({"rev-parse", "--git-path", "index"})); }

void removeLeftovers(const std::string& index) {
  // Without this check an empty path would leave bare suffixes, naming files in the current
  // directory.
  if (index.empty()) return;
  // Unlinked, never opened: a leftover may be a link of the real index.
  for (const char* suffix : {kCopySuffix, kPreviewSuffix, kMergeSuffix}) {
    const std::string file = index + suffix;
    ::unlink(file.c_str());
    ::unlink((file + ".lock").c_str());
  }
}

/// The commit named in the lines: its type and scope when it has them, else the group's label.
std::string commitName(const Head& head, const std::string& label) {
  const std::size_t colon = head.subject.find(':');
  // The colon must come before the first blank: "fix(ui): align" gives "fix(ui)", while "Update
  // docs: more" has its blank first and falls back to the label.
  if (colon != std::string::npos && colon > 0 && head.subject.find(' ') > colon) return head.subject.substr(0, colon);
  return label.empty() ? "the group" : label;
}

std::vector<std::string> recordedPaths(const PendingCommit& pending) {
  std::vector<std::string> paths;
  paths.reserve(pending.entries.size());
  for (const RecordedEntry& e : pending.entries) paths.push_back(e.path);
  return paths;
}

/// What the record owes, and for kCommitted the real index entries to write.
struct Settlement {
  Recovery recovery;
  std::string updates;  // update-index --index-info input
};

// Decides what became of the pending commit and collects the index changes, but writes nothing
// itself. HEAD unmoved means it was not made; HEAD being exactly that commit means it was;
// anything else is left to the user as kOwed, with no updates.
core::Result<Settlement> settle(const RunRecord& record, const std::string& index) {
  Settlement out;
  if (!record.pending) return out;
  const PendingCommit& pending = *record.pending;
  const Head head = currentHead();
  const std::string who = "(process " + std::to_string(record.pid) + ")";
  // HEAD counts as the pending commit only with the recorded tree and the old HEAD as its sole
  // parent, or no parent when there was no old HEAD. A merge, or a further commit on top,
  // therefore does not pass.
  const bool made = !head.oid.empty() && head.oid != pending.headBefore && head.tree == pending.tree &&
                    (pending.headBefore.empty() ? head.parents.empty()
                                                : head.parents.size() == 1 && head.parents[0] == pending.headBefore);
  // Also true when both are empty: the branch had no commit before and has none now.
  if (head.oid == pending.headBefore) {
    out.recovery.outcome = Recovery::Outcome::kNotCommitted;
    out.recovery.line = "Finished an interrupted run " + who + ": " +
                        (pending.label.empty() ? "its group" : pending.label) +
                        " was not committed; the staging area is as it was";
    return out;
  }
  if (!made) {
    out.recovery.outcome = Recovery::Outcome::kOwed;
    out.recovery.line = "An interrupted run " + who + " was committing " +
                        (pending.label.empty() ? "a group" : pending.label) +
                        ", and HEAD has moved on since: if `git diff --cached` shows that commit undone, " +
                        ResetCommand(recordedPaths(pending)) + " puts it right";
    return out;
  }

  const std::vector<std::string> env{"GIT_INDEX_FILE=" + index};
  TRY_ASSIGN(const std::string listed, runGit({"ls-files", "-s", "-z"}, env));
  const std::map<std::string, std::string> real = entryMap(listed, false);
  TRY_ASSIGN(const auto before, treeEntries(pending.headBefore));
  TRY_ASSIGN(const auto after, treeEntries(head.oid));
  // --no-renames lists a renamed file under both its old and new name, so each gets an expected
  // entry. With no earlier commit, --root compares the single commit against an empty tree.
  std::vector<std::string> diff{"diff-tree", "-r", "-z", "--no-renames", "--name-only", "--no-commit-id"};
  if (pending.headBefore.empty()) {
    diff.emplace_back("--root");
  } else {
    diff.push_back(pending.headBefore);
  }
  diff.push_back(head.oid);
  TRY_ASSIGN(const std::string changedOut, runGit(diff));

  // Each path as the commit's parent had it, unless the record says otherwise.
  std::map<std::string, std::string> expected;
  for (const std::string& path : NulList(changedOut)) expected[path] = entryIn(before, path);
  // Recorded entries override the parent's, since they tell what the index held for that path at
  // the time. kEntryAtParent is resolved here to the parent's actual entry.
  for (const RecordedEntry& e : pending.entries) {
    expected[e.path] = e.entry == kEntryAtParent ? entryIn(before, e.path) : e.entry;
  }
  // As long as the repository's own object ids: 40 zeros for SHA-1, 64 for SHA-256.
  const std::string zeros(pending.tree.size(), '0');
  for (const auto& [path, wanted] : expected) {
    const std::string now = entryIn(real, path);
    // An intent-to-add entry is matched by its mere presence without conflict, not by a particular
    // id.
    const bool same = wanted == kEntryIntent ? now != kEntryAbsent && now != "conflict" : now == wanted;
    const std::string target = entryIn(after, path);
    // Tested before `same`, so a path that already shows the commit is neither rewritten nor
    // reported, and settling twice does no harm. Say the parent had aaa and the commit has bbb: an
    // index at aaa is moved to bbb, one at bbb is skipped here, and one at ccc was staged since
    // and goes to `untouched`.
    if (now == target) continue;
    if (!same) {
      out.recovery.untouched.push_back(path);
      continue;
    }
    // "MODE OID\tPATH", a zero mode removing the entry.
    out.updates += target == kEntryAbsent ? "0 " + zeros : target;
    out.updates += '\t';
    out.updates += path;
    out.updates += '\0';
  }
  out.recovery.outcome = Recovery::Outcome::kCommitted;
  out.recovery.line = "Finished an interrupted run " + who + ": " + commitName(head, pending.label) +
                      " was committed; the staging area now shows it";
  if (!out.recovery.untouched.empty()) {
    out.recovery.line +=
        " (staged anew since, left as they are: " + fmt::format("{}", fmt::join(out.recovery.untouched, ", ")) + ")";
  }
  return out;
}

/// The real index's staged entries, or nothing when they cannot be read.
std::optional<std::vector<StagedEntry>> leftEntries(const std::string& index) {
  // A failure is not passed on: it leaves `left` unset, which PlanUndo reports as kUnknown rather
  // than comparing against a made-up empty list.
  auto entries = ReadStagedEntries(index);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

}  // namespace

// Empty when git finds no repository; callers test for that before using the path, since a bare
// "/" plus the name would point at the filesystem root.
std::string RunRecordPath() {
  const std::string dir = Git({"rev-parse", "--absolute-git-dir"});
  return dir.empty() ? dir : dir + "/" + kRunRecordName;
}

// A missing file is a success holding nothing, while an unreadable or undecodable one is an error.
// FinishInterruptedRun turns that error into a note; ReadLastRun and PendingRunNote pass it on.
// Reading is bounded at 1 GiB.
core::Result<std::optional<RunRecord>> ReadRunRecord(const std::string& path) {
  auto text = core::ReadFileBounded(path, std::size_t{1} << 30);
  if (!text) {
    if (text.error().Is(core::ErrNoSuchFile)) return std::optional<RunRecord>{};
    return tl::unexpected(std::move(text).error());
  }
  std::optional<RunRecord> record = decode(*text);
  if (!record) return core::Fail("{} is not a run record gh-korvel can read", path);
  return record;
}

// Writes a temporary file beside the record and renames it over the old one, so a reader, or a run
// after a crash, finds either the old record or the new one complete. The same folder also keeps
// both on one filesystem, which rename requires.
core::Result<> WriteRunRecord(const std::string& path, const RunRecord& record) {
  const std::string temp = path + ".tmp";
  // Ours alone, made afresh: a leftover of a killed run is never written through.
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if anything, even a link, has taken the name since the unlink.
  core::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return core::Fail("writing {}: {}", temp, std::strerror(errno));
  auto failed = [&](const char* step, const std::string& name) {
    // Saved first, because closing and unlinking may overwrite errno before the message is built.
    const int saved = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return core::Fail("{} {}: {}", step, name, std::strerror(saved));
  };
  const std::string data = encode(record);
  for (std::string_view rest = data; !rest.empty();) {
    // write may take only part of the data, so the loop drops what was accepted and goes on with
    // the rest; a call interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("writing", temp);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced and closed by hand: only then is the record on the disk.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failed("writing", temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failed("replacing", path);
  // The rename itself reaches the disk with its folder.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  // A path without a slash gives an empty folder, meaning the current directory. Failing to open
  // or sync it is not an error, as the new record is already in place.
  const core::Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

core::Result<std::optional<LastRun>> ReadLastRun() {
  const std::string path = RunRecordPath();
  if (path.empty()) return core::Fail("not in a git repository");
  TRY_ASSIGN(std::optional<RunRecord> record, ReadRunRecord(path));
  // A record without an end HEAD belongs to a run that has not been closed yet, and is reported as
  // no last run.
  if (!record || !record->endHead) return std::optional<LastRun>{};
  return LastRun{record->pid, record->startHead, *record->endHead, std::move(record->staged), std::move(record->left)};
}

core::Result<> ClearLastRun() {
  const std::string path = RunRecordPath();
  if (path.empty()) return core::Fail("not in a git repository");
  // A record that is already gone counts as cleared.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Fail("removing {}: {}", path, std::strerror(errno));
  return {};
}

// The checks run in a fixed order and the first that applies sets the verdict, so the fields
// filled so far depend on it: `commits` is still empty for kHeadMoved but present from kUnknown
// on. Without a last run the plan is returned with its default verdict.
core::Result<UndoPlan> PlanUndo() {
  using Verdict = UndoPlan::Verdict;
  UndoPlan plan;
  TRY_ASSIGN(std::optional<LastRun> last, ReadLastRun());
  if (!last) return plan;
  plan.run = std::move(*last);
  const LastRun& run = plan.run;
  plan.head = currentHead().oid;
  if (run.startHead == run.endHead) {
    plan.verdict = Verdict::kNoCommits;
    return plan;
  }
  // The run's commits are those between its start and its end, on a line from the start.
  const bool onLine =
      run.startHead.empty() || runGit({"merge-base", "--is-ancestor", run.startHead, run.endHead}).has_value();
  // Undo is only planned while HEAD is still where the run left it. A failing merge-base, whatever
  // the reason, also ends here.
  if (plan.head != run.endHead || !onLine) {
    plan.verdict = Verdict::kHeadMoved;
    return plan;
  }
  // A run that began without any commit has no start to exclude, so its range is the whole history
  // of its end.
  const std::string range = run.startHead.empty() ? run.endHead : run.startHead + ".." + run.endHead;
  TRY_ASSIGN(const std::string listed,
             runGit({"log", "--no-show-signature", "--no-decorate", "--no-color", "--format=%h %s", range}));
  plan.commits = Lines(listed);
  if (!run.left) {
    plan.verdict = Verdict::kUnknown;
    return plan;
  }
  // Its first commit is in the history of every later one: a remote holding any holds that one.
  TRY_ASSIGN(const std::string oldest, runGit({"rev-list", "--reverse", range}));
  // rev-list --reverse prints the oldest first, so the first line is the run's earliest commit.
  const std::string first = oldest.substr(0, oldest.find('\n'));
  TRY_ASSIGN(const std::string refs,
             runGit({"for-each-ref", "--format=%(refname:short)", "--contains", first, "refs/remotes"}));
  plan.remotes = Lines(refs);
  if (!plan.remotes.empty()) {
    plan.verdict = Verdict::kPushed;
    return plan;
  }
  TRY_ASSIGN(const std::vector<StagedEntry> now, ReadStagedEntries(userIndexPath()));
  // Holds pointers into plan.run.left, which must stay unmodified while the map is in use. Entries
  // met again are erased, so what remains was staged then and is not now. With a and b left by the
  // run, and a restaged with new content plus c today, the result is a, b and c.
  std::map<std::string, const StagedEntry*> then;
  for (const StagedEntry& e : *run.left) then[e.path] = &e;
  for (const StagedEntry& e : now) {
    const auto it = then.find(e.path);
    if (it == then.end() || !(*it->second == e)) plan.changed.push_back(e.path);
    if (it != then.end()) then.erase(it);
  }
  for (const auto& [path, entry] : then) plan.changed.push_back(path);
  // The list comes from two passes, so it needs sorting as a whole.
  std::sort(plan.changed.begin(), plan.changed.end());
  plan.verdict = plan.changed.empty() ? Verdict::kReady : Verdict::kStagingChanged;
  return plan;
}

// The recorded process is not checked for life here, unlike in PendingRunNote, so the caller must
// have ruled out a run in progress: the leftovers deleted first would be that run's working files.
// An error leaves the pending record in place for another try.
core::Result<Recovery> FinishInterruptedRun() {
  const std::string path = RunRecordPath();
  if (path.empty()) return Recovery{};
  const std::string index = userIndexPath();
  removeLeftovers(index);
  ::unlink((path + ".tmp").c_str());
  auto read = ReadRunRecord(path);
  if (!read) {
    // Never a reason to refuse work: the next commit run writes a new one.
    return Recovery{Recovery::Outcome::kOwed, read.error().message() + ": ignored", {}};
  }
  std::optional<RunRecord> record = std::move(*read);
  if (!record) return Recovery{};
  if (!record->pending) {
    if (record->endHead) return Recovery{};
    // Killed between commits: over now, as far as the last run goes.
    record->endHead = currentHead().oid;
    record->left = leftEntries(index);
    TRY(WriteRunRecord(path, *record));
    return Recovery{};
  }
  TRY_ASSIGN(Settlement settlement, settle(*record, index));
  if (!settlement.updates.empty()) {
    // All changes go through a single update-index call, so the index gets them together or, on
    // failure, stays as it was.
    auto updated = runGit({"update-index", "-z", "--index-info"}, {"GIT_INDEX_FILE=" + index}, &settlement.updates);
    if (!updated) {
      return core::Fail("finishing the interrupted run (process {}): {}; the next gh-korvel run tries again, or {}",
                        record->pid, updated.error().message(), ResetCommand(recordedPaths(*record->pending)));
    }
  }
  // Cleared only after the index is right. Killed before the write below, the next run settles
  // again and finds the paths already at their target.
  record->pending.reset();
  record->endHead = currentHead().oid;
  // Owed work left alone is not a state undo may build on.
  record->left.reset();
  if (settlement.recovery.outcome != Recovery::Outcome::kOwed) record->left = leftEntries(index);
  TRY(WriteRunRecord(path, *record));
  return std::move(settlement.recovery);
}

// Only reads, so it can tell of unfinished work without touching the index or the record.
core::Result<std::string> PendingRunNote() {
  const std::string path = RunRecordPath();
  if (path.empty()) return std::string();
  TRY_ASSIGN(const std::optional<RunRecord> record, ReadRunRecord(path));
  // Signal 0 delivers nothing and only tests whether the process can be signalled. The check for a
  // positive id matters because kill takes 0 and negative numbers as process groups.
  if (!record || !record->pending) return std::string();
  // A run still going owes nothing yet.
  if (record->pid > 0 && ::kill(static_cast<pid_t>(record->pid), 0) == 0) return std::string();
  const std::string who = "(process " + std::to_string(record->pid) + ")";
  return "An interrupted run " + who + " left " +
         (record->pending->label.empty() ? "a group" : record->pending->label) +
         " unsettled: the next run without --dry-run finishes it";
}

// Builds a line to paste into a shell. Paths made up of the listed characters stay bare; others,
// the empty path included, are put in single quotes. The -- keeps a path starting with a dash from
// being read as an option.
std::string ResetCommand(const std::vector<std::string>& paths) {
  std::string command = "git reset -q HEAD --";
  for (const std::string& path : paths) {
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789/._-+=,:@%") == std::string::npos;
    if (plain) {
      command += " " + path;
      continue;
    }
    command += " '";
    for (const char c : path) {
      if (c == '\'') {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote added and the quoting reopened: it's becomes 'it'\''s'.
        command += "'\\''";
      } else {
        command += c;
      }
    }
    command += "'";
  }
  return command;
}

}  // namespace korvel::gitx
