// One-time migration of the legacy per-repository files into the store.
// A migrated file is renamed aside, so it is read only once.

#include "cmd/migrate.hpp"

#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/ai/parse.hpp"
#include "internal/core/controls.hpp"
#include "internal/core/os.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// Legacy files come with the repository: a link, a FIFO or a huge file is not read.
constexpr std::size_t kMaxLegacyBytes = 1 << 20;

template <class T>
std::string tomlText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// An array element as CoerceScopeMap takes it; dates keep their TOML spelling.
nlohmann::json elementToJSON(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  if (auto d = node.as_date()) return tomlText(d->get());
  if (auto t = node.as_time()) return tomlText(t->get());
  if (auto dt = node.as_date_time()) return tomlText(dt->get());
  if (auto array = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const toml::node& element : *array) out.push_back(elementToJSON(element));
    return out;
  }
  nlohmann::json out = nlohmann::json::object();
  if (auto table = node.as_table()) {
    for (const auto& [key, value] : *table) out[std::string(key.str())] = elementToJSON(value);
  }
  return out;
}

// A scope value: only arrays and strings make scopes; everything else becomes
// null, which CoerceScopeMap leaves out.
nlohmann::json scopeValueToJSON(const toml::node& node) {
  if (node.is_array_of_tables()) return nullptr;
  if (auto array = node.as_array()) return elementToJSON(*array);
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return i->get();
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  return nullptr;
}

// The top-level `scopes` table, matched exactly or else without regard to case.
const toml::table* findScopesTable(const toml::table& document) {
  const toml::node* found = document.get("scopes");
  if (!found) {
    for (const auto& [key, value] : document) {
      if (core::EqualsIgnoringCase(key.str(), "scopes")) {
        found = &value;
        break;
      }
    }
  }
  return found ? found->as_table() : nullptr;
}

}  // namespace

core::Result<core::ScopeMap> parseLegacyTOML(std::string_view content, const std::string& file,
                                             ai::DroppedEntries& dropped) {
  toml::table document;
  try {
    document = toml::parse(content, file);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return core::Fail("{}: {} (line {}, column {})", file, e.description(), begin.line, begin.column);
  }
  nlohmann::json loose = nlohmann::json::object();
  if (const toml::table* scopes = findScopesTable(document)) {
    for (const auto& [key, value] : *scopes) loose[std::string(key.str())] = scopeValueToJSON(value);
  }
  return ai::CoerceScopeMap(loose, &dropped).value_or(core::ScopeMap{});
}

namespace {

// scopes.json read as a stream of events, in one pass: an array of entries,
// each contributing its "scope" and "path" members. A member is matched
// exactly, or else the first key (in file order) equal to it without regard
// to case; a repeated key keeps its first place and its last value.
class ScopesJsonReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ScopesJsonReader(const std::string& file) : file_(file) {}

  /// The scopes, or the first fault in file order (a syntax error first of all).
  core::Result<core::ScopeMap> result(ai::DroppedEntries& dropped) && {
    if (syntax_) return core::Fail("{}: {}", file_, *syntax_);
    if (fault_) return core::Fail("{}: {}", file_, *fault_);
    dropped = dropped_;
    return std::move(scopes_);
  }

  bool null() override { return scalar(Kind::kNull, nullptr); }
  bool boolean(bool) override { return scalar(Kind::kOther, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::kOther, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::kOther, nullptr); }
  bool string(string_t& text) override { return scalar(Kind::kString, &text); }
  bool binary(binary_t&) override { return scalar(Kind::kOther, nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) fail("expected an array of {\"scope\", \"path\"} objects");
    if (depth_ == 1) entry_ = Entry{};
    if (depth_ == 2) member(Kind::kOther, nullptr);
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 2) key_ = std::move(name);
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) finishEntry();
    elementEnded();
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) fail(fmt::format("entry {} is not an object", index_));
    if (depth_ == 2) member(Kind::kOther, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    elementEnded();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    syntax_ = error.what();
    return false;
  }

 private:
  enum class Kind { kNull, kString, kOther };
  struct Member {
    std::string key;  // the key as written
    Kind kind = Kind::kNull;
    std::string text;
  };
  struct Slot {
    std::optional<Member> exact;
    std::optional<Member> folded;  // the first key equal without regard to case
  };
  struct Entry {
    Slot scope;
    Slot path;
  };

  bool scalar(Kind kind, std::string* text) {
    if (depth_ == 0 && kind != Kind::kNull) fail("expected an array of {\"scope\", \"path\"} objects");
    if (depth_ == 1) {
      if (kind == Kind::kNull) {
        add("", "");  // a null entry decodes as one with both members missing
      } else {
        fail(fmt::format("entry {} is not an object", index_));
      }
      ++index_;
    }
    if (depth_ == 2) member(kind, text);
    return true;
  }

  // A value of the top array ended with this container.
  void elementEnded() {
    if (depth_ == 1) ++index_;
  }

  void member(Kind kind, std::string* text) {
    for (auto [slot, name] :
         {std::pair{&entry_.scope, std::string_view("scope")}, std::pair{&entry_.path, std::string_view("path")}}) {
      std::optional<Member>* target = nullptr;
      if (key_ == name) {
        target = &slot->exact;
      } else if (slot->folded ? slot->folded->key == key_ : core::EqualsIgnoringCase(key_, name)) {
        target = &slot->folded;
      }
      if (target == nullptr) continue;
      *target = Member{key_, kind, text != nullptr ? *text : std::string()};
    }
  }

  // Missing or null gives the empty text; nothing when it is not a string.
  std::optional<std::string> text(const Slot& slot, std::string_view name) {
    const std::optional<Member>& chosen = slot.exact ? slot.exact : slot.folded;
    if (!chosen || chosen->kind == Kind::kNull) return std::string();
    if (chosen->kind == Kind::kString) return chosen->text;
    fail(fmt::format("entry {}: \"{}\" is not a string", index_, name));
    return std::nullopt;
  }

  void finishEntry() {
    const auto scope = text(entry_.scope, "scope");
    const auto path = scope ? text(entry_.path, "path") : std::nullopt;
    if (scope && path) add(*scope, *path);
  }

  void add(const std::string& scope, std::string path) {
    if (core::HasControl(scope)) {
      if (droppedNames_.insert(scope).second) ++dropped_.names;
    } else if (core::HasControl(path)) {
      ++dropped_.prefixes;
    } else {
      scopes_[scope].push_back(std::move(path));
    }
  }

  void fail(std::string what) {
    if (!fault_) fault_ = std::move(what);
  }

  const std::string& file_;
  std::size_t depth_ = 0;
  std::size_t index_ = 0;
  std::string key_;
  Entry entry_;
  core::ScopeMap scopes_;
  ai::DroppedEntries dropped_;
  std::set<std::string> droppedNames_;
  std::optional<std::string> syntax_;
  std::optional<std::string> fault_;
};

}  // namespace

core::Result<core::ScopeMap> parseLegacyJSON(std::string_view content, const std::string& file,
                                             ai::DroppedEntries& dropped) {
  ScopesJsonReader reader(file);
  (void)nlohmann::json::sax_parse(content, &reader);
  return std::move(reader).result(dropped);
}

namespace {

core::Result<core::ScopeMap> readTOML(const std::string& file, ai::DroppedEntries& dropped) {
  TRY_ASSIGN(const std::string content, core::ReadFileBounded(file, kMaxLegacyBytes));
  return parseLegacyTOML(content, file, dropped);
}

core::Result<core::ScopeMap> readJSON(const std::string& file, ai::DroppedEntries& dropped) {
  TRY_ASSIGN(const std::string content, core::ReadFileBounded(file, kMaxLegacyBytes));
  return parseLegacyJSON(content, file, dropped);
}

using Reader = core::Result<core::ScopeMap> (*)(const std::string& file, ai::DroppedEntries& dropped);

// Read, save and archive: the same steps for both formats. The archive's path.
std::optional<std::string> migrate(Session& session, const std::string& root, const std::string& name,
                                   const std::string& file, const char* heading, Reader read) {
  ui::Warnf("%s", heading);
  ai::DroppedEntries dropped;
  const auto scopes = read(file, dropped);
  if (!scopes) {
    ui::Errorf("Migration failed: %s", ui::Quote(scopes.error().message()));
    return std::nullopt;
  }
  noteDropped(dropped);
  if (auto saved = session.store().SaveScopes(root, name, *scopes, session.gitignoreHash(root)); !saved) {
    ui::Errorf("Migration failed: %s", ui::Quote(saved.error().message()));
    return std::nullopt;
  }
  auto archived = archiveMigrated(file);
  if (!archived) {
    // The scopes stay saved; the file stays too, so the next call migrates it again.
    ui::Errorf("Migration failed: %s", ui::Quote(archived.error().message()));
    return std::nullopt;
  }
  ui::Dimf("  Archived: %s", ui::Quote(*archived));
  return *archived;
}

/// Keeps the migrated file and its archive out of the run's commits: pushed,
/// the removal would take the shared file away from everyone.
void leaveOut(const std::string& root, const std::string& file, const std::string& archive,
              std::set<std::string>& leftOut) {
  const auto relative = [&](const std::string& path) { return path.substr(root.size() + 1); };
  const std::string legacy = relative(file);
  const std::string kept = relative(archive);
  leftOut.insert(legacy);
  leftOut.insert(kept);
  // A file git never tracked leaves no removal behind, only the archive.
  if (gitx::Git({"ls-files", "--", legacy}).empty()) {
    ui::Dimf("  Left out of every commit: the archive %s; commit or delete it yourself", ui::Quote(kept));
  } else {
    ui::Dimf("  Left out of every commit: %s (now removed) and its archive %s; commit or delete them yourself",
             ui::Quote(legacy), ui::Quote(kept));
  }
}

}  // namespace

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> nextLegacyFile(const std::string& root) {
  // One file per migration: with both present, the JSON file waits for the next one.
  for (const char* legacy : {".github/Repo.toml", ".github/scopes.json"}) {
    if (fileExists(root + "/" + legacy)) return legacy;
  }
  return std::nullopt;
}

bool migrateLegacy(Session& session, const std::string& root, std::set<std::string>* leftOut) {
  const std::optional<std::string> legacy = nextLegacyFile(root);
  if (!legacy) return false;
  const bool toml = *legacy == ".github/Repo.toml";
  const std::string file = root + "/" + *legacy;
  const std::optional<std::string> archive =
      migrate(session, root, repoName(root), file,
              toml ? "↻ Migrating .github/Repo.toml → database" : "↻ Migrating .github/scopes.json → database",
              toml ? readTOML : readJSON);
  if (archive && leftOut != nullptr) leaveOut(root, file, *archive, *leftOut);
  return archive.has_value();
}

core::Result<std::string> archiveMigrated(const std::string& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = {};
  if (::localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local) == 0) {
    return core::Fail("reading the local time: {}", std::strerror(errno));
  }
  const std::string archive = file + ".migrated." + stamp;
  if (std::rename(file.c_str(), archive.c_str()) != 0) {
    return core::Fail("renaming {} to {}: {}", file, archive, std::strerror(errno));
  }
  return archive;
}

}  // namespace korvel::cmd
