// One-time migration of the legacy per-repository files into the store.
// A migrated file is renamed aside, so it is read only once.

#include "cmd/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/initcmd.hpp"
#include "cmd/root.hpp"
#include "internal/ai/parse.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/ui.hpp"

namespace korvel::cmd {
namespace {

core::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("opening {}: {}", path, std::strerror(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int saved = errno;
      ::close(fd);
      return core::Fail("reading {}: {}", path, std::strerror(saved));
    }
  }
  ::close(fd);
  return content;
}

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

core::Result<core::ScopeMap> readTOML(const std::string& file) {
  TRY_ASSIGN(const std::string content, readWholeFile(file));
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
  return ai::CoerceScopeMap(loose).value_or(core::ScopeMap{});
}

// The member `key` of an entry, matched exactly or else without regard to case;
// missing or null gives the empty text.
core::Result<std::string> entryText(const nlohmann::ordered_json& entry, std::string_view key, std::size_t index) {
  auto member = entry.find(key);
  if (member == entry.end()) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      if (core::EqualsIgnoringCase(it.key(), key)) {
        member = it;
        break;
      }
    }
  }
  if (member == entry.end() || member->is_null()) return std::string();
  if (!member->is_string()) return core::Fail("entry {}: \"{}\" is not a string", index, key);
  return member->get<std::string>();
}

core::Result<core::ScopeMap> readJSON(const std::string& file) {
  TRY_ASSIGN(const std::string content, readWholeFile(file));
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail("{}: {}", file, e.what());
  }
  core::ScopeMap scopes;
  if (document.is_null()) return scopes;
  if (!document.is_array()) return core::Fail("{}: expected an array of {{\"scope\", \"path\"}} objects", file);
  for (std::size_t i = 0; i < document.size(); ++i) {
    const auto& entry = document[i];
    if (entry.is_null()) {
      scopes[""].emplace_back();  // a null entry decodes as one with both members missing
      continue;
    }
    if (!entry.is_object()) return core::Fail("{}: entry {} is not an object", file, i);
    auto scope = entryText(entry, "scope", i);
    if (!scope) return tl::unexpected(std::move(scope).error().Wrap("{}", file));
    auto path = entryText(entry, "path", i);
    if (!path) return tl::unexpected(std::move(path).error().Wrap("{}", file));
    scopes[*scope].push_back(std::move(*path));
  }
  return scopes;
}

using Reader = core::Result<core::ScopeMap> (*)(const std::string& file);

// Read, save and archive: the same steps for both formats.
bool migrate(const std::string& root, const std::string& name, const std::string& file, const char* heading,
             Reader read) {
  ui::Warnf("%s", heading);
  const auto scopes = read(file);
  if (!scopes) {
    ui::Errorf("Migration failed: %s", scopes.error().message());
    return false;
  }
  if (auto saved = store().SaveScopes(root, name, *scopes, gitx::GitignoreHash(root)); !saved) {
    ui::Errorf("Migration failed: %s", saved.error().message());
    return false;
  }
  auto archived = archiveMigrated(file);
  if (!archived) {
    // The scopes stay saved; the file stays too, so the next call migrates it again.
    ui::Errorf("Migration failed: %s", archived.error().message());
    return false;
  }
  ui::Dimf("  Archived: %s", *archived);
  return true;
}

}  // namespace

bool migrateLegacy(const std::string& root) {
  const std::string name = repoName(root);
  const std::string toml = root + "/.github/Repo.toml";
  // One file per call: with both present, the JSON file waits for the next call.
  if (fileExists(toml)) return migrateTOML(root, name, toml);
  const std::string json = root + "/.github/scopes.json";
  if (fileExists(json)) return migrateJSON(root, name, json);
  return false;
}

bool migrateTOML(const std::string& root, const std::string& name, const std::string& file) {
  return migrate(root, name, file, "↻ Migrating .github/Repo.toml → database", readTOML);
}

bool migrateJSON(const std::string& root, const std::string& name, const std::string& file) {
  return migrate(root, name, file, "↻ Migrating .github/scopes.json → database", readJSON);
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
