#include "internal/gitx/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "internal/core/os.hpp"
#include "internal/core/process.hpp"
#include "internal/core/text.hpp"

namespace korvel::gitx {
namespace {

thread_local const std::string* tIndex = nullptr;

core::Result<std::string> runGit(const std::vector<std::string>& args, core::Mode mode,
                                 const std::string* input = nullptr) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  if (tIndex != nullptr) return core::Run(argv, {mode, input}, {"GIT_INDEX_FILE=" + *tIndex});
  return core::Run(argv, {mode, input});
}

/// A write that hands git the terminal; its failure names the step, since
/// git's own output above it may not say which command gave up.
core::Result<> passthrough(const std::vector<std::string>& args, const std::string* input = nullptr) {
  auto ran = runGit(args, core::Mode::kPassthrough, input);
  if (!ran) return core::Fail("git {} failed ({})", args.front(), ran.error().message());
  return {};
}

/// git's stdout untouched, or "" when it failed: path lists must keep every byte.
std::string raw(const std::vector<std::string>& args) {
  auto out = runGit(args, core::Mode::kCaptured);
  return out ? std::move(*out) : std::string();
}

bool succeeds(const std::vector<std::string>& args) { return runGit(args, core::Mode::kStatusOnly).has_value(); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// Trims in place, so a 100 MB diff is not copied to drop its final line feed.
void trim(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) --end;
  text.resize(end);
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  text.erase(0, start);
}

void appendNul(std::vector<std::string>& into, const std::vector<std::string>& args) {
  auto list = NulList(raw(args));
  into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

std::vector<std::string> sortedUnique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

const std::vector<std::string> kUntracked{"ls-files", "--others", "--exclude-standard", "-z"};
const std::vector<std::string> kStageArgs{"update-index", "--add", "--remove", "--replace", "-z", "--stdin"};
const std::vector<std::string> kUnstaged{"diff", "--name-only", "--no-renames", "-z"};
// Without --no-renames a staged rename hides its old path, and that deletion is never committed.
const std::vector<std::string> kStaged{"diff", "--cached", "--name-only", "--no-renames", "-z"};

/// `git rev-parse --git-path name` exists on disk.
bool gitPathExists(const std::string& name) {
  std::string path = raw({"rev-parse", "--git-path", name});
  if (!path.empty() && path.back() == '\n') path.pop_back();
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

/// git's error from `stderr`: the first line that says "fatal:" or "error:"
/// (else the first line), then the few lines after it, trimmed and indented,
/// which carry git's hints. "" when git printed nothing.
std::string firstErrorLines(std::string_view stderrText) {
  constexpr std::size_t kHintLines = 4;
  std::vector<std::string> lines;
  for (std::string& line : Lines(stderrText)) {
    trim(line);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (lines.empty()) return "";
  const auto isError = [](const std::string& line) {
    return line.rfind("fatal:", 0) == 0 || line.rfind("error:", 0) == 0;
  };
  auto first = std::find_if(lines.begin(), lines.end(), isError);
  if (first == lines.end()) first = lines.begin();
  std::string reason = *first;
  const auto end =
      lines.end() - first > static_cast<std::ptrdiff_t>(kHintLines) + 1 ? first + kHintLines + 1 : lines.end();
  for (auto it = first + 1; it != end; ++it) reason += "\n  " + *it;
  return reason;
}

bool refExists(const std::string& name) { return succeeds({"rev-parse", "-q", "--verify", name}); }

constexpr std::size_t kMaxGitignoreBytes = 1 << 20;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

IndexScope::IndexScope(std::string index) : index_(std::move(index)), previous_(tIndex) { tIndex = &index_; }

IndexScope::~IndexScope() { tIndex = previous_; }

std::string Git(const std::vector<std::string>& args) {
  std::string out = raw(args);
  trim(out);
  return out;
}

bool IsRepo() { return succeeds({"rev-parse", "--is-inside-work-tree"}); }

std::vector<std::string> Lines(std::string_view text) { return core::SplitNonEmpty(text, '\n'); }

std::vector<std::string> NulList(std::string_view text) { return core::SplitNonEmpty(text, '\0'); }

Untracked UntrackedSetting() {
  std::string value = Git({"config", "--get", "status.showUntrackedFiles"});
  for (char& c : value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool hidden = value == "no" || value == "false" || value == "off" || value == "0";
  return hidden ? Untracked::kHidden : Untracked::kListed;
}

std::vector<std::string> ChangedFiles(Untracked untracked) {
  std::vector<std::string> paths;
  appendNul(paths, kStaged);
  appendNul(paths, kUnstaged);
  if (untracked == Untracked::kListed) appendNul(paths, kUntracked);
  return sortedUnique(std::move(paths));
}

std::vector<std::string> StagedFiles() { return NulList(raw(kStaged)); }

std::vector<std::string> UnstagedFiles() { return NulList(raw(kUnstaged)); }

std::vector<std::string> TrackedFiles() { return NulList(raw({"ls-files", "-z"})); }

std::vector<std::string> UntrackedFiles(Untracked untracked) {
  if (untracked == Untracked::kHidden) return {};
  return NulList(raw(kUntracked));
}

bool HasStatus(Untracked untracked) {
  // Explicit, so that status.showUntrackedFiles=no hides new files only when we mean it to.
  return !Git({"status", "--porcelain",
               untracked == Untracked::kListed ? "--untracked-files=normal" : "--untracked-files=no"})
              .empty();
}

void ResetStaging() { (void)runGit({"reset", "HEAD", "--", "."}, core::Mode::kStatusOnly); }

std::vector<std::string> UnpushedCommits() {
  // Decorations and signature checks would change the one-line form we split.
  // HEAD too: commits on a detached HEAD belong to no branch, and would be lost from view.
  auto out = runGit({"log", "--branches", "HEAD", "--not", "--remotes", "--oneline", "--no-color", "--no-decorate",
                     "--no-show-signature"},
                    core::Mode::kCaptured);
  if (!out) {
    // No commit yet, so no HEAD to name.
    out = runGit(
        {"log", "--branches", "--not", "--remotes", "--oneline", "--no-color", "--no-decorate", "--no-show-signature"},
        core::Mode::kCaptured);
  }
  if (!out) return {};
  trim(*out);
  return Lines(*out);
}

std::string Filetree(Untracked untracked) {
  std::vector<std::string> paths;
  appendNul(paths, {"ls-files", "-z"});
  if (untracked == Untracked::kListed) appendNul(paths, kUntracked);
  paths = sortedUnique(std::move(paths));
  std::string joined;
  for (const auto& path : paths) {
    if (!joined.empty()) joined += '\n';
    joined += path;
  }
  return joined;
}

GitignoreDigest GitignoreHash(const std::string& root) {
  const std::string path = root.empty() ? ".gitignore" : root + "/.gitignore";
  // git itself does not follow a .gitignore link; neither do we, nor read a huge one.
  auto content = core::ReadFileBounded(path, kMaxGitignoreBytes);
  if (!content) {
    if (content.error().Is(core::ErrNoSuchFile)) return {};
    return {.hash = "", .unreadable = content.error().message()};
  }
  const std::string text = std::move(*content);
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    return {};
  }
  return {.hash = core::Hex(digest.data(), size), .unreadable = ""};
}

std::string RepoRoot() { return Git({"rev-parse", "--show-toplevel"}); }

core::Result<std::string> WorkTreeRoot() {
  static constexpr std::string_view kNotARepository = "Not in a git repository";
  std::string errors;
  auto probe = core::Run({"git", "rev-parse", "--is-inside-work-tree"}, {core::Mode::kStatusOnly, nullptr, &errors});
  if (!probe) {
    if (errors.empty() && !core::OnSearchPath("git")) return core::Fail("git was not found on PATH");
    std::string reason = firstErrorLines(errors);
    // The plain "not a repository" says no more than our own words do.
    if (reason.empty() || reason.rfind("fatal: not a git repository (or any", 0) == 0) {
      return core::Fail("{}", kNotARepository);
    }
    return core::Fail("{}", reason);
  }
  // Inside .git or a bare repository git says "not a work tree" with status 0: no root.
  std::string root = RepoRoot();
  if (root.empty()) return core::Fail("{}", kNotARepository);
  return root;
}

std::vector<std::string> FilesInScope(const std::vector<std::string>& files, const std::vector<std::string>& prefixes) {
  std::vector<std::string> matched;
  for (const auto& file : files) {
    const bool inScope = std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
      return file.compare(0, prefix.size(), prefix) == 0;
    });
    if (inScope) matched.push_back(file);
  }
  return matched;
}

std::string StageInput(const std::vector<std::string>& paths) {
  std::string input;
  std::size_t total = 0;
  for (const auto& path : paths) total += path.size() + 1;
  input.reserve(total);
  for (const auto& path : paths) {
    std::string_view name = path;
    // git lists an untracked nested repository as "nested/"; update-index skips
    // such a name, but takes "nested" as the gitlink `git add` would make.
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    input.append(name);
    input += '\0';
  }
  return input;
}

core::Result<> StageFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const std::string input = StageInput(paths);
  // Names go on stdin, never argv: no name is an option or a pattern, and
  // there is no limit on their number.
  return passthrough(kStageArgs, &input);
}

std::string GitPath(const std::string& name) {
  std::string path = raw({"rev-parse", "--git-path", name});
  if (!path.empty() && path.back() == '\n') path.pop_back();
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? path : (cwd / path).lexically_normal().string();
}

std::string StagedDiff(DiffForm form) {
  std::string out = raw(StagedDiffArgs(form));
  trim(out);
  return out;
}

std::vector<std::string> StagedDiffArgs(DiffForm form) {
  // Colour, external drivers and custom prefixes would hide the headers the filter reads;
  // quoted non-ASCII names would hide a file's kind from it and show the model octal escapes.
  std::vector<std::string> args{"-c",
                                "core.quotePath=false",
                                "diff",
                                "--cached",
                                "--no-color",
                                "--no-ext-diff",
                                "--src-prefix=a/",
                                "--dst-prefix=b/"};
  if (form == DiffForm::kCounts) args.insert(args.end(), {"--numstat", "-z"});
  return args;
}

void TrimDiff(std::string& text) { trim(text); }

core::Result<> Commit(const std::string& message) {
  // On stdin: one argument is capped at 128 KiB, and a NUL would end it early.
  return passthrough({"commit", "-F", "-"}, &message);
}

core::Result<std::string> EditorCommand() {
  const std::string editor = Git({"var", "GIT_EDITOR"});
  if (editor.empty()) return core::Fail("no editor is set (GIT_EDITOR, core.editor, VISUAL or EDITOR)");
  return editor;
}

std::string CurrentBranch() { return Git({"branch", "--show-current"}); }

core::Result<> Push(const std::string& branch) {
  // A bare name is a refspec: "+main" would force-push main. A full ref is just the branch.
  const std::string refspec = branch.empty() ? std::string() : "refs/heads/" + branch;
  return passthrough({"push", "origin", refspec});
}

std::optional<std::string> OperationInProgress() {
  if (gitPathExists("rebase-merge") || gitPathExists("rebase-apply")) return "rebase";
  if (refExists("CHERRY_PICK_HEAD")) return "cherry-pick";
  if (refExists("REVERT_HEAD")) return "revert";
  if (!raw({"ls-files", "-u", "-z"}).empty() || refExists("MERGE_HEAD")) return "merge";
  return std::nullopt;
}

}  // namespace korvel::gitx
