#include "internal/gitx/scratch.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "internal/gitx/git.hpp"

namespace korvel::gitx {
namespace {

namespace fs = std::filesystem;

std::atomic<int> gActive{0};

std::optional<std::string> envValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An entry of GIT_ALTERNATE_OBJECT_DIRECTORIES: quoted when it holds the
// separator or starts with a quote, as git reads that list.
std::string alternateEntry(const std::string& path) {
  if (path.find(':') == std::string::npos && !path.starts_with('"')) return path;
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// git prints --git-path relative to the working directory unless it is absolute.
std::string absoluteGitPath(const std::string& name) {
  std::string path = Git({"rev-parse", "--git-path", name});
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

core::Result<std::unique_ptr<ScratchIndex>> ScratchIndex::Create() {
  const std::string index = absoluteGitPath("index");
  const std::string objects = absoluteGitPath("objects");
  if (index.empty() || objects.empty()) return core::Fail("git did not name the index and object folder");

  const std::optional<std::string> tmp = envValue("TMPDIR");
  std::string pattern = (tmp && !tmp->empty() ? *tmp : std::string("/tmp")) + "/gh-korvel-plan-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return core::Fail("creating a scratch folder: {}", std::strerror(errno));
  std::unique_ptr<ScratchIndex> scratch(new ScratchIndex(pattern));

  std::error_code ec;
  const std::string copy = pattern + "/index";
  // A repository without an index yet (nothing ever staged) starts from none here too.
  if (fs::exists(index, ec)) {
    fs::copy_file(index, copy, ec);
    if (ec) return core::Fail("copying the index: {}", ec.message());
  }
  const std::string privateObjects = pattern + "/objects";
  fs::create_directory(privateObjects, ec);
  if (ec) return core::Fail("creating a scratch object folder: {}", ec.message());

  std::string alternates = alternateEntry(objects);
  if (const auto existing = envValue("GIT_ALTERNATE_OBJECT_DIRECTORIES"); existing && !existing->empty()) {
    alternates += ":" + *existing;
  }
  scratch->set("GIT_INDEX_FILE", copy);
  scratch->set("GIT_OBJECT_DIRECTORY", privateObjects);
  scratch->set("GIT_ALTERNATE_OBJECT_DIRECTORIES", alternates);
  // `git status` and friends would otherwise refresh the real index in passing.
  scratch->set("GIT_OPTIONAL_LOCKS", "0");
  ++gActive;
  return scratch;
}

void ScratchIndex::set(const std::string& name, const std::string& value) {
  saved_.push_back({name, envValue(name)});
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool ScratchIndex::Active() { return gActive > 0; }

ScratchIndex::~ScratchIndex() {
  if (!saved_.empty()) --gActive;
  // Newest first, so a variable set twice ends as it was before the first.
  for (std::size_t i = saved_.size(); i-- > 0;) {
    const Saved& saved = saved_[i];
    if (saved.value) {
      ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
    } else {
      ::unsetenv(saved.name.c_str());
    }
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace korvel::gitx
