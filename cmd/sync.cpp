// sync: one GitHub label per scope, created or else edited through gh.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/core/process.hpp"
#include "internal/core/text.hpp"
#include "internal/db/store.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

constexpr std::size_t kColorDigits = 6;

// The colour follows from the name alone, so a scope looks the same in every repository.
core::Result<std::string> labelColor(const std::string& name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return core::Fail("computing the colour of label {}: MD5 failed", name);
  }
  return core::Hex(digest, kColorDigits / 2);
}

std::string labelDescription(const std::vector<std::string>& prefixes) {
  return fmt::format("Changes to: {}", fmt::join(prefixes, ", "));
}

// Only gh's exit status counts; nothing of it may reach the terminal.
bool gh(std::vector<std::string> args) {
  args.insert(args.begin(), "gh");
  core::RunOptions options;
  options.mode = core::Mode::kStatusOnly;
  return core::Run(args, options).has_value();
}

// Options first and the name after "--", so a scope named like an option
// ("-n", "--repo=x") is still only a label name to gh.
bool labelCommand(const char* action, const std::string& name, const std::string& description,
                  const std::string& color) {
  return gh({"label", action, "--description", description, "--color", color, "--", name});
}

}  // namespace

core::Result<> runSync(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  TRY_ASSIGN(const bool configured, session.store().HasScopes(root));
  if (!configured) {
    ui::Errorf("Repository not configured — run 'gh korvel init' first");
    return core::Fail(core::ErrAborted);
  }
  if (!core::OnSearchPath("gh")) {
    ui::Errorf("Error: 'gh' command not found");
    return core::Fail(core::ErrAborted);
  }
  if (!gh({"repo", "view"})) {
    ui::Errorf("Error: Not a GitHub repository or not authenticated");
    return core::Fail(core::ErrAborted);
  }

  ui::MagentaBoldf("Syncing scopes → GitHub labels...");
  ui::Println();
  TRY_ASSIGN(const core::ScopeMap scopes, session.store().Scopes(root));

  int created = 0;
  int updated = 0;
  int failed = 0;
  for (const std::string& name : sortedScopeNames(scopes)) {
    const std::string description = labelDescription(scopes.at(name));
    TRY_ASSIGN(const std::string color, labelColor(name));
    // Creating fails for a label that already exists; editing then brings it up to date.
    if (labelCommand("create", name, description, color)) {
      ui::Printf("  %s Created: %s", ui::Green("✓"), ui::Quote(name));
      ++created;
    } else if (labelCommand("edit", name, description, color)) {
      ui::Printf("  %s Updated: %s", ui::Yellow("↻"), ui::Quote(name));
      ++updated;
    } else {
      ui::Printf("  %s Failed: %s", ui::Red("✗"), ui::Quote(name));
      ++failed;
    }
  }

  ui::Println();
  const std::string summary = fmt::format("Created: {} | Updated: {} | Failed: {}", created, updated, failed);
  ui::SuccessBoldf("Sync complete! %s", summary);
  return {};
}

}  // namespace korvel::cmd
