/*
 * Checks the record a run keeps in the file gh-korvel-run and the recovery that works from it. The
 * first tests write and read records directly, cut-short and older ones included, and pin the
 * quoting of ResetCommand. The Interrupted fixture builds a real repository, and its tests bring
 * HEAD and the index into the state a killed run leaves, write the matching record and then call
 * FinishInterruptedRun. The fixture changes the working directory and environment of the whole
 * process, so TearDown has to undo both.
 */
#include "internal/gitx/runrecord.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/testkit.hpp"

namespace korvel::gitx {
namespace {

namespace fs = std::filesystem;
using korvel::testing::readFile;
using korvel::testing::Sandbox;
using korvel::testing::TempDir;
using korvel::testing::writeFile;

TEST(RunRecord, WrittenAtOnceAndReadBackByteForByte) {
  const TempDir dir;
  const std::string path = dir / "gh-korvel-run";
  RunRecord record;
  record.pid = 4242;
  record.startHead = std::string(40, 'a');
  // The line feed, the quotes and the byte 0xFF, which is not valid UTF-8, show that paths are
  // stored raw. Mode 000000 with a zero id is how git writes the missing side of a deleted path.
  record.staged = {{"odd\nname with \"quotes\"", "100644", std::string(40, 'b'), false},
                   {"gone.txt", "000000", std::string(40, '0'), false},
                   {"new\xff.bin", "100755", std::string(40, 'c'), true}};
  // Each pending entry pairs a path with either `mode id` or the marker kEntryAtParent, and both
  // forms must survive the round trip.
  record.pending = PendingCommit{"core",
                                 std::string(40, 'a'),
                                 std::string(40, 'd'),
                                 {{"src/a b.c", "100644 " + std::string(40, 'e')}, {"x", kEntryAtParent}}};
  ASSERT_TRUE(WriteRunRecord(path, record));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);

  // The result has two layers: a failed Result means the file is no valid record, while a success
  // with an empty optional means there is no file. That is why both are checked before the fields.
  auto read = ReadRunRecord(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->pid, 4242);
  EXPECT_EQ((*read)->startHead, record.startHead);
  EXPECT_FALSE((*read)->endHead);
  EXPECT_EQ((*read)->staged, record.staged);
  ASSERT_TRUE((*read)->pending);
  EXPECT_EQ((*read)->pending->label, "core");
  EXPECT_EQ((*read)->pending->tree, record.pending->tree);
  EXPECT_EQ((*read)->pending->entries, record.pending->entries);

  // Replaced by a new file, never rewritten in place; no temporary file stays.
  record.pending.reset();
  record.endHead = std::string(40, 'f');
  ASSERT_TRUE(WriteRunRecord(path, record));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number. Equal numbers would mean that the old file was written over, and a run killed then
  // could leave half a record.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  read = ReadRunRecord(path);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_FALSE((*read)->pending);
  EXPECT_EQ((*read)->endHead, record.endHead);

  // A record cut short or of another kind is not trusted.
  const std::string whole = readFile(path);
  // Taking off three bytes cuts into the last field, and the reader has to notice that from the
  // content alone.
  writeFile(path, whole.substr(0, whole.size() - 3));
  EXPECT_FALSE(ReadRunRecord(path));
  writeFile(path, "something else\n");
  EXPECT_FALSE(ReadRunRecord(path));
  fs::remove(path);
  read = ReadRunRecord(path);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// What the run left staged is kept apart from "not read": an empty list is
// not a missing one, and a record written before the list existed still reads.
TEST(RunRecord, TheEntriesLeftStagedRoundTripAndOlderRecordsStillRead) {
  const TempDir dir;
  const std::string path = dir / "gh-korvel-run";
  RunRecord record;
  record.pid = 7;
  record.startHead = std::string(40, 'a');
  record.endHead = std::string(40, 'b');
  record.staged = {{"s", "100644", std::string(40, 'c'), false}};
  const std::vector<std::vector<StagedEntry>> lists = {
      {}, {{"tab\tname", "100755", std::string(40, 'd'), false}, {"ita", "100644", std::string(40, 'e'), true}}};
  for (const auto& left : lists) {
    // Assigning even an empty vector fills the optional, and the comparison below tells that apart
    // from an optional without a value.
    record.left = left;
    ASSERT_TRUE(WriteRunRecord(path, record));
    auto read = ReadRunRecord(path);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->left, record.left);
    EXPECT_EQ((*read)->staged, record.staged);
  }

  // The layout of the version before: no list of what was left.
  const std::string z(1, '\0');
  // After the header line, fields end in a NUL: a name, then its value. A staged entry is mode,
  // id, flag and path, where `-` reads back as false. The NUL comes from a string of its own
  // because one inside a literal would end it.
  writeFile(path, "gh-korvel run record 1\npid" + z + "7" + z + "start" + z + std::string(40, 'a') + z + "end" + z +
                      std::string(40, 'b') + z + "staged" + z + "100644" + z + std::string(40, 'c') + z + "-" + z +
                      "s" + z);
  auto old = ReadRunRecord(path);
  ASSERT_TRUE(old && old->has_value()) << (old ? "" : old.error().message());
  EXPECT_EQ((*old)->endHead, record.endHead);
  EXPECT_EQ((*old)->staged, record.staged);
  EXPECT_FALSE((*old)->left);

  // A count past the fields there are is a record cut short.
  writeFile(path, "gh-korvel run record 1\nleft" + z + "3" + z + "100644" + z);
  EXPECT_FALSE(ReadRunRecord(path));
}

TEST(RunRecord, ResetCommandQuotesWhatAShellWouldSplit) {
  EXPECT_EQ(ResetCommand({"src/a.c", "docs/READ-ME.md"}), "git reset -q HEAD -- src/a.c docs/READ-ME.md");
  // A single quote cannot stand inside single quotes, so it is written as '\'': close, escaped
  // quote, open again. The * is quoted against expansion, while -f can stay bare because -- has
  // already ended the options.
  EXPECT_EQ(ResetCommand({"a b", "it's", "-f", "*"}), "git reset -q HEAD -- 'a b' 'it'\\''s' -f '*'");
}

// Above any pid_max in use here: no such process.
constexpr long kGonePid = 4194301;

/// A repository whose HEAD may be the commit a killed run was making, and a
/// record of that run; the test process works inside it.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    for (const auto& [name, value] : box_.env()) setVariable(name, value);
    // Any of these inherited from outside, for example from a git hook that runs the tests, would
    // point git at another repository or index than the sandbox.
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"}) {
      setVariable(name, std::nullopt);
    }
    // The functions under test take no path and find the repository from the working directory.
    ASSERT_EQ(::chdir(box_.repo().c_str()), 0);

    box_.write("a", "a0\n");
    box_.write("b", "b0\n");
    box_.write("d", "d0\n");
    box_.commitAll("initial");
    parent_ = git({"rev-parse", "HEAD"});
    // Stored as an object without being staged; commitAndReverseIndex puts it into the index
    // later.
    userA_ = blob("a as the user staged it\n");
  }
  void TearDown() override {
    (void)::chdir(oldCwd_.c_str());
    // Goes backwards because a name may have been set twice, by box_.env() and by the clearing
    // loop; the value saved first is the real one and must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void setVariable(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Keeps an unset variable (nullopt) apart from an empty one, and copies the text before setenv
    // can invalidate the pointer.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // Drops the final line feeds so that an id can be used directly as an argument or inside a
  // longer string.
  std::string git(const std::vector<std::string>& args) {
    std::string out = box_.git(args);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string blob(const std::string& content) {
    writeFile(box_.root() + "/blob", content);
    return git({"hash-object", "-w", box_.root() + "/blob"});
  }

  /// The run's commit (a, and b added by a hook), made the way git makes it;
  /// the real index is left as the killed run left it: the user's a, the
  /// parent's b, and d staged anew since.
  std::string commitAndReverseIndex() {
    box_.write("a", "a1\n");
    box_.write("b", "b1\n");
    box_.git({"add", "a", "b"});
    box_.git({"commit", "-q", "-m", "feat(core): update core"});
    const std::string made = git({"rev-parse", "HEAD"});
    // Resets the whole index to the parent's tree without moving HEAD or touching the files. From
    // here on the index shows the commit undone, and the next two steps stage a and d on top.
    box_.git({"read-tree", parent_});
    // --cacheinfo takes mode, id and path and sets the entry without reading the file, so a in the
    // index can differ from both the commit and the working tree.
    box_.git({"update-index", "--cacheinfo", "100644," + userA_ + ",a"});
    box_.git({"update-index", "--cacheinfo", "100644," + blob("d staged anew\n") + ",d"});
    return made;
  }

  void record(const std::string& tree) {
    RunRecord r;
    r.pid = kGonePid;
    r.startHead = parent_;
    // The entries describe the index at the time of the commit: a as the user staged it, d as in
    // the parent. When the index later holds another d, the difference shows that it was staged
    // since. No end HEAD is set, as the run never finished.
    r.pending = PendingCommit{"core", parent_, tree, {{"a", "100644 " + userA_}, {"d", kEntryAtParent}}};
    ASSERT_TRUE(WriteRunRecord(box_.repo() + "/.git/gh-korvel-run", r));
  }

  Sandbox box_;
  std::string oldCwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string parent_;
  std::string userA_;
};

TEST_F(Interrupted, AMadeCommitIsShownInTheStagingAreaSparingWhatWasStagedSince) {
  const std::string made = commitAndReverseIndex();
  record(git({"rev-parse", made + "^{tree}"}));
  const std::string index = box_.repo() + "/.git/index";
  // A second hard link to the index, which raises its link count to 2. Writing through either name
  // would change both, so recovery must replace the index and remove this name.
  ASSERT_EQ(::link(index.c_str(), (index + ".gh-korvel").c_str()), 0);

  auto note = PendingRunNote();
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note,
            "An interrupted run (process 4194301) left core unsettled: the next run without --dry-run finishes it");
  // Taken after the note, which should just report, and before recovery; the later comparison
  // shows that recovery did change the index.
  const std::string staged = git({"ls-files", "-s"});

  auto done = FinishInterruptedRun();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->outcome, Recovery::Outcome::kCommitted);
  EXPECT_EQ(done->line,
            "Finished an interrupted run (process 4194301): feat(core) was committed; the staging area now shows it "
            "(staged anew since, left as they are: d)");
  // The commit is now reflected for a and b, so d alone still differs from HEAD. Its entry no
  // longer matched the recorded one and was spared.
  EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "d");
  // `:a` names the entry in the index and `HEAD:a` the one in the commit; equal ids mean equal
  // content.
  EXPECT_EQ(git({"rev-parse", ":a"}), git({"rev-parse", "HEAD:a"}));
  EXPECT_EQ(git({"rev-parse", ":b"}), git({"rev-parse", "HEAD:b"}));
  EXPECT_NE(staged, git({"ls-files", "-s"}));

  // The leftover copy went without a write through it; the record is of a finished run now.
  EXPECT_FALSE(fs::exists(index + ".gh-korvel"));
  struct stat st {};
  ASSERT_EQ(::stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  auto last = ReadLastRun();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->startHead, parent_);
  EXPECT_EQ((*last)->endHead, made);
  // The first call settled the record, so a second one has nothing to do and must stay silent.
  auto again = FinishInterruptedRun();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Recovery::Outcome::kNothing);
  EXPECT_EQ(again->line, "");
}

TEST_F(Interrupted, WithoutItsCommitOrPastItTheStagingAreaIsLeftAlone) {
  struct Case {
    const char* name;
    bool commit;  // the run's commit was made
    bool moveOn;  // and another one after it
    Recovery::Outcome outcome;
    const char* line;
  };
  const Case cases[] = {
      {"no commit made", false, false, Recovery::Outcome::kNotCommitted,
       "Finished an interrupted run (process 4194301): core was not committed; the staging area is as it was"},
      {"HEAD moved on", true, true, Recovery::Outcome::kOwed,
       "An interrupted run (process 4194301) was committing core, and HEAD has moved on since: if `git diff --cached` "
       "shows that commit undone, git reset -q HEAD -- a d puts it right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one repository, so this drops the commits, index entries and file changes
    // of the case before.
    box_.git({"reset", "-q", "--hard", parent_});
    // Without a commit, the recorded tree is the parent's own. HEAD has that tree as well, so an
    // equal tree alone must not count as proof that the commit was made.
    std::string tree = git({"rev-parse", parent_ + "^{tree}"});
    if (c.commit) tree = git({"rev-parse", commitAndReverseIndex() + "^{tree}"});
    if (c.moveOn) {
      // Another commit on top, the index as it is.
      const std::string later = git({"commit-tree", "HEAD^{tree}", "-p", "HEAD", "-m", "later"});
      // commit-tree creates the commit from HEAD's tree without using the index, and update-ref
      // then moves HEAD to it, so the staged state stays as the killed run left it.
      box_.git({"update-ref", "HEAD", later});
    }
    record(tree);
    const std::string staged = git({"ls-files", "-s"});
    auto done = FinishInterruptedRun();
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->outcome, c.outcome);
    EXPECT_EQ(done->line, c.line);
    // Compares mode, id and path of the staged entries with the list taken before, as neither
    // outcome may touch the index.
    EXPECT_EQ(git({"ls-files", "-s"}), staged);
    auto record = ReadRunRecord(box_.repo() + "/.git/gh-korvel-run");
    ASSERT_TRUE(record && record->has_value());
    // The pending part is cleared even when the outcome is kOwed, so the next call does not take
    // up the same commit again.
    EXPECT_FALSE((*record)->pending);
  }
}

}  // namespace
}  // namespace korvel::gitx
