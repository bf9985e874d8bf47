#include "cmd/scopes.hpp"

#include <algorithm>
#include <utility>

#include "cmd/session.hpp"
#include "internal/ai/messages.hpp"
#include "internal/ai/parse.hpp"
#include "internal/core/text.hpp"
#include "internal/gitx/git.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/spinner.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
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
    if (&entry != &entries.front()) out += separator;
    out += ui::Quote(entry);
  }
  return out;
}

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

core::Result<> maybeAutoRefreshScopes(Session& session, const std::string& root, const std::string& name) {
  if (session.settings().NoAutoRefresh) return {};
  const std::string current = session.gitignoreHash(root);
  db::Store& store = session.store();
  TRY_ASSIGN(const db::StoredHash stored, store.StoredGitignoreHash(root));

  if (!stored.present) {
    // First run since the hash column came into use: record it, change nothing else.
    TRY_ASSIGN(const core::ScopeMap scopes, store.Scopes(root));
    return store.SaveScopes(root, name, scopes, current);
  }
  if (stored.hash == current) return {};

  ui::Warnf("↻ .gitignore changed — regenerating scopes with %s...", session.serverName());
  TRY_ASSIGN(const core::ScopeMap existing, store.Scopes(root));
  if (auto fresh = generateScopes(session, &existing)) {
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
