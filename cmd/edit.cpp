#include "cmd/edit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "internal/ai/prompts.hpp"
#include "internal/core/cleanup.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/noncopyable.hpp"
#include "internal/core/process.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// A longer list helps nobody in an editor; the group is still committed whole.
constexpr std::size_t kListedFiles = 50;
// The name editors recognise as a commit message (syntax, line width).
constexpr const char* kFileName = "COMMIT_EDITMSG";
// An edited message is read back whole; anything bigger is not a message.
constexpr std::uintmax_t kMaxEditedBytes = 1024 * 1024;

/// A private folder for the message file, removed with everything in it.
class TempFolder : core::NonCopyable {
 public:
  static core::Result<TempFolder> create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gh-korvel-edit-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      return core::Fail("creating a folder for the message: {}", std::strerror(errno));
    return TempFolder(std::move(pattern));
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// SIGINT and SIGQUIT ignored for as long as it lives: Ctrl+C belongs to the
/// editor. Both the signal watcher and, where none runs, the disposition.
class InterruptsIgnored : core::NonCopyable {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &savedInt_);
    ::sigaction(SIGQUIT, &ignore, &savedQuit_);
  }
  ~InterruptsIgnored() {
    ::sigaction(SIGINT, &savedInt_, nullptr);
    ::sigaction(SIGQUIT, &savedQuit_, nullptr);
  }

 private:
  core::cleanup::InterruptsIgnored watcher_;
  struct sigaction savedInt_ {};
  struct sigaction savedQuit_ {};
};

core::Result<> writePrivate(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail("writing {}: {}", path, std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      ::close(fd);
      return core::Fail("writing {}: {}", path, std::strerror(saved));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return core::Fail("writing {}: {}", path, std::strerror(errno));
  return {};
}

core::Result<std::string> readBack(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // Editors that save by renaming may leave no file behind when they give up.
  if (ec) return core::Fail("reading the edited message: {}", ec.message());
  if (size > kMaxEditedBytes) return core::Fail("the edited message is larger than {} bytes", kMaxEditedBytes);
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail("reading the edited message: {}", std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string editTemplate(std::string_view message, std::string_view shown, const std::vector<std::string>& files) {
  std::string text(message);
  text += "\n\n";
  text += fmt::format("# The commit message for {}.\n", shown);
  text += "# Lines starting with '#' are dropped; an empty message skips this group.\n";
  text += "# A body after a blank line below the header is kept, as git keeps it:\n";
  text += "# runs of blank lines become one and trailing blanks go.\n";
  text += "#\n";
  text += fmt::format("# Files ({}):\n", files.size());
  for (std::size_t i = 0; i < files.size() && i < kListedFiles; ++i) text += "#   " + ui::Quote(files[i]) + "\n";
  if (files.size() > kListedFiles) text += fmt::format("#   ... and {} more\n", files.size() - kListedFiles);
  return text;
}

std::string editedMessage(std::string_view text) {
  // Controls first, so that a line of only a stray CR or escape counts as blank, as it shows.
  const std::string visible = ai::RemoveControls(text);
  std::string kept;
  bool blankBefore = false;
  for (const std::string_view line : core::LineList(visible)) {
    if (line.starts_with('#')) continue;
    const std::size_t end = line.find_last_not_of(" \t\v\f");
    if (end == std::string_view::npos) {
      blankBefore = !kept.empty();
      continue;
    }
    if (blankBefore) kept += '\n';
    blankBefore = false;
    if (!kept.empty()) kept += '\n';
    kept += line.substr(0, end + 1);
  }
  return kept;
}

core::Result<std::string> editMessage(std::string_view message, std::string_view shown,
                                      const std::vector<std::string>& files) {
  TRY_ASSIGN(const std::string edited, editText(editTemplate(message, shown, files), kFileName));
  return editedMessage(edited);
}

core::Result<std::string> editText(std::string_view text, std::string_view fileName) {
  TRY_ASSIGN(const std::string editor, gitx::EditorCommand());
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return core::Fail("no terminal for the editor: {}", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{tty};

  TRY_ASSIGN(const TempFolder folder, TempFolder::create());
  const std::string file = folder.path() + "/" + std::string(fileName);
  TRY(writePrivate(file, text));

  core::Result<std::string> ran;
  {
    const InterruptsIgnored interrupts;
    // As git runs it: the user's own command line, with the file as "$1".
    core::RunOptions options;
    options.mode = core::Mode::kTerminal;
    options.terminal = tty;
    ran = core::Run({"sh", "-c", editor + " \"$@\"", editor, file}, options);
  }
  if (!ran) {
    // sh's own status for a command it cannot find.
    if (ran.error().message() == "exit status 127") return core::Fail("'{}' was not found or could not run", editor);
    return core::Fail(std::move(ran).error().Wrap("'{}'", editor));
  }
  return readBack(file);
}

}  // namespace korvel::cmd
