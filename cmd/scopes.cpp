/*
 * Moves scope maps, which tie a scope name to its path prefixes, between the model, the terminal,
 * TOML text and the store. Maps come in through generateScopes, which leaves out entries holding
 * control characters and says how many, or through parseScopesToml, which refuses such entries
 * with an error. Output goes through sortedScopeNames, so the order of names is stable.
 * maybeAutoRefreshScopes ties these parts together: when the hash of .gitignore differs from the
 * stored one, it generates a new map, saves it and shows it.
 */
#include "cmd/scopes.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/session.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/parse.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// Whether TOML accepts the name as a key without quotes: "ui-core" passes, "ui/core" does not
// because of the slash. An empty name is refused too, so it gets written as a quoted key.
bool bareKey(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A TOML basic string; stored names and prefixes hold no control characters.
std::string tomlString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // A quote or backslash would end or alter the string, so each gets a backslash in front: a"b
    // comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool blankOrComment(std::string_view line) {
  // The carriage return counts as blank, so an empty line with a Windows line ending is still seen
  // as empty.
  const std::size_t first = line.find_first_not_of(" \t\r");
  return first == std::string_view::npos || line[first] == '#';
}

}  // namespace

void noteDropped(const ai::DroppedEntries& dropped) {
  if (dropped.total() == 0) return;
  ui::Dimf("  Left out %d scope name(s) and %d path prefix(es) holding control characters",
           static_cast<int>(dropped.names), static_cast<int>(dropped.prefixes));
}

std::vector<std::string> sortedScopeNames(const core::ScopeMap& scopes) {
  std::vector<std::string> names;
  names.reserve(scopes.size());
  for (const auto& entry : scopes) names.push_back(entry.first);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return core::ByteLess(a, b); });
  return names;
}

std::string quotedList(const std::vector<std::string>& entries, std::string_view separator) {
  std::string out;
  for (const std::string& entry : entries) {
    // Compares addresses, not texts, so a later entry equal to the first one still gets its
    // separator.
    if (&entry != &entries.front()) out += separator;
    out += ui::Quote(entry);
  }
  return out;
}

// An empty result means the error has already been printed, so callers need not explain it again.
// The session's store is not written here; saving the map is left to the caller.
std::optional<core::ScopeMap> generateScopes(Session& session, const core::ScopeMap* existing) {
  const std::string tree = gitx::Filetree(session.untrackedFiles());
  if (tree.empty()) {
    ui::Errorf("No tracked or untracked files to analyze");
    return std::nullopt;
  }

  // Written by the action, read only after Spin has returned.
  ai::Reply generated;
  std::optional<core::Error> failure;
  ui::Spin("Analyzing repository with " + session.serverName() + "...", [&] {
    auto raw = ai::ScopesRaw(session.model(), session.fitting(), tree, existing);
    if (raw) {
      generated = std::move(*raw);
    } else {
      failure = std::move(raw).error();
    }
  });
  for (const std::string& note : generated.before) ui::Dimf("  %s", note);
  for (const std::string& note : generated.after) ui::Dimf("  %s", note);
  const std::string reply = std::move(generated.text);

  if (failure) {
    ui::Errorf("%s failed: %s", session.serverName(true), ui::Quote(failure->message()));
    return std::nullopt;
  }
  ai::DroppedEntries dropped;
  auto scopes = ai::ParseScopesResponse(reply, &dropped);
  // Told before the result is looked at, so the user also learns of left-out entries when parsing
  // fails.
  noteDropped(dropped);
  if (scopes) return scopes;
  ui::Errorf("Could not parse scopes from %s", session.serverResponse());
  if (session.settings().Debug) ui::Dimf("%s", ui::QuoteLines(reply));
  return std::nullopt;
}

void displayScopes(const core::ScopeMap& scopes) {
  for (const std::string& name : sortedScopeNames(scopes)) {
    ui::Printf("  %s %s: %s", ui::Cyan("•"), ui::Bold(ui::Quote(name)), quotedList(scopes.at(name), ", "));
  }
}

// Returns false, having printed nothing, when no scope differs; the caller then words that case
// itself.
bool displayScopeChanges(const core::ScopeMap& before, const core::ScopeMap& after) {
  // Compared and shown as the store keeps them: prefixes in byte order, each once.
  auto stored = [](const core::ScopeMap& scopes, const std::string& name) {
    const auto found = scopes.find(name);
    std::vector<std::string> prefixes;
    // A scope that is missing and one with an empty list both end up as an empty list here, so
    // gaining or losing an empty scope is not reported as a change.
    if (found != scopes.end()) prefixes = found->second;
    std::sort(prefixes.begin(), prefixes.end(), core::ByteLess);
    // unique removes only neighbouring repeats, so the sort has to come first: "b/", "a/", "b/"
    // becomes "a/", "b/".
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    return prefixes;
  };
  core::ScopeMap both = before;
  // This map serves only for its names. For a scope in both maps insert keeps the old prefixes,
  // which does no harm because stored looks each side up again.
  both.insert(after.begin(), after.end());
  std::size_t unchanged = 0;
  std::vector<std::string> lines;
  for (const std::string& name : sortedScopeNames(both)) {
    const std::vector<std::string> old = stored(before, name);
    const std::vector<std::string> now = stored(after, name);
    const std::string shown = ui::Bold(ui::Quote(name));
    if (old.empty() && now.empty()) continue;
    if (old.empty()) {
      lines.push_back(fmt::format("  {} added {}: {}", ui::Green("+"), shown, quotedList(now, ", ")));
    } else if (now.empty()) {
      lines.push_back(fmt::format("  {} removed {}: {}", ui::Red("-"), shown, quotedList(old, ", ")));
    } else if (old != now) {
      lines.push_back(fmt::format("  {} changed {}: {} → {}", ui::Yellow("~"), shown, quotedList(old, ", "),
                                  quotedList(now, ", ")));
    } else {
      ++unchanged;
    }
  }
  // Lines are gathered first, so the count of unchanged scopes appears only beside at least one
  // real change.
  if (lines.empty()) return false;
  for (const std::string& line : lines) ui::Write(line + "\n");
  if (unchanged > 0) ui::Dimf("  %d unchanged", static_cast<int>(unchanged));
  return true;
}

// Writes one line per scope in the form parseScopesToml reads, such as core = ["src/core/",
// "lib/"]. Names are sorted, but prefixes keep the order they have in the map.
std::string scopesToml(const core::ScopeMap& scopes) {
  std::string out;
  for (const std::string& name : sortedScopeNames(scopes)) {
    out += bareKey(name) ? name : tomlString(name);
    out += " = [";
    const std::vector<std::string>& prefixes = scopes.at(name);
    for (std::size_t i = 0; i < prefixes.size(); ++i) out += (i > 0 ? ", " : "") + tomlString(prefixes[i]);
    out += "]\n";
  }
  return out;
}

core::Result<> checkScope(const std::string& name, const std::vector<std::string>& prefixes) {
  const std::string shown = ui::Quote(name);
  // An empty name finds no character either, so it is refused together with names made of spaces
  // and tabs.
  if (name.find_first_not_of(" \t") == std::string::npos) return core::Fail("a scope needs a name");
  // The model's map goes through the same filter: what it would leave out is refused here.
  ai::DroppedEntries dropped;
  const auto kept = ai::CoerceScopeMap(nlohmann::json::object({{name, prefixes}}), &dropped);
  if (dropped.names > 0) return core::Fail("the scope name {} holds a control character", shown);
  if (dropped.prefixes > 0) return core::Fail("a prefix of scope {} holds a control character", shown);
  if (prefixes.empty()) return core::Fail("scope {} has no prefixes", shown);
  // Control characters and an empty list are ruled out by now, so a shorter list is put down to a
  // blank prefix: three given and two kept fails here.
  if (!kept || kept->at(name).size() != prefixes.size()) return core::Fail("scope {} has a blank prefix", shown);
  return {};
}

// Text holding nothing but blank lines and comments is no error: it sets empty and returns an
// empty map. The flag is set before parsing, so it is valid on the error paths too.
core::Result<core::ScopeMap> parseScopesToml(std::string_view text, bool& empty) {
  const core::Lines lines(text);
  empty = std::all_of(lines.begin(), lines.end(), blankOrComment);
  if (empty) return core::ScopeMap{};

  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // toml++ reports bad syntax by throwing; it is turned into an error with the line number here,
    // so callers see a plain Result.
    return core::Fail("line {}: {}", e.source().begin.line, e.description());
  }
  core::ScopeMap scopes;
  for (const auto& [key, value] : document) {
    const std::string name(key.str());
    const auto line = key.source().begin.line;
    const toml::array* array = value.as_array();
    if (array == nullptr) {
      return core::Fail("line {}: scope {} needs a list of prefixes in brackets, like core = [\"src/core/\"]", line,
                        ui::Quote(name));
    }
    std::vector<std::string> prefixes;
    for (const toml::node& element : *array) {
      const auto* prefix = element.as_string();
      if (prefix == nullptr)
        return core::Fail("line {}: the prefixes of scope {} must be quoted", line, ui::Quote(name));
      prefixes.push_back(prefix->get());
    }
    // Runs before prefixes is moved into the map, and on the list as written, repeats included.
    // checkScope knows nothing of positions, so the line number is put in front here.
    if (auto checked = checkScope(name, prefixes); !checked) {
      return core::Fail(std::move(checked).error().Wrap("line {}", line));
    }
    // As the store keeps them, so that an unchanged map compares equal.
    std::sort(prefixes.begin(), prefixes.end(), core::ByteLess);
    prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
    scopes[name] = std::move(prefixes);
  }
  return scopes;
}

// A failed generation does not fail the caller's run, which goes on with the scopes it has; only
// errors from the store are returned.
core::Result<> maybeAutoRefreshScopes(Session& session, const std::string& root, const std::string& name) {
  if (session.settings().NoAutoRefresh) return {};
  // Taken once, before the model is asked, and this same value is saved later. If .gitignore is
  // edited during the generation, the next run still sees a difference.
  const std::string current = session.gitignoreHash(root);
  db::Store& store = session.store();
  TRY_ASSIGN(const db::StoredHash stored, store.StoredGitignoreHash(root));

  if (!stored.present) {
    // First run since the hash column came into use: record it, change nothing else.
    TRY_ASSIGN(const core::ScopeMap scopes, store.Scopes(root));
    // Saves the scopes just read back unchanged, so that only the hash is new and the next run has
    // something to compare with.
    return store.SaveScopes(root, name, scopes, current);
  }
  if (stored.hash == current) return {};

  // The old hash stays: the note comes again until a refresh answers the change.
  TRY_ASSIGN(const bool byHand, store.ScopesByHand(root));
  if (byHand) {
    ui::Warnf(
        "↻ .gitignore changed — the scopes were set by hand and are kept; run 'gh korvel refresh' to regenerate "
        "them");
    ui::Println();
    return {};
  }
  ui::Warnf("↻ .gitignore changed — regenerating scopes with %s...", session.serverName());
  TRY_ASSIGN(const core::ScopeMap existing, store.Scopes(root));
  if (auto fresh = generateScopes(session, &existing)) {
    // Scopes and hash are saved in one call, and shown only after that has succeeded.
    TRY(store.SaveScopes(root, name, *fresh, current));
    ui::Successf("✓ Scopes updated:");
    displayScopes(*fresh);
  } else {
    // The old hash stays, so the next run tries again.
    ui::Dimf("  Keeping existing scopes (regeneration failed)");
  }
  ui::Println();
  return {};
}

}  // namespace korvel::cmd
