// sync: one GitHub label per scope, made or brought up to date through gh,
// after showing which labels change and asking.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/commands.hpp"
#include "cmd/scopes.hpp"
#include "cmd/session.hpp"
#include "internal/core/lines.hpp"
#include "internal/core/os.hpp"
#include "internal/core/process.hpp"
#include "internal/core/text.hpp"
#include "internal/db/store.hpp"
#include "internal/gitx/config.hpp"
#include "internal/ui/question.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/style.hpp"
#include "internal/ui/text.hpp"

namespace korvel::cmd {
namespace {

// Label colours go to gh as bare hex digits without a "#". Two digits come from each digest byte,
// so this must stay even and within the 32 digits an MD5 digest gives.
constexpr std::size_t kColorDigits = 6;
// More labels than any repository has scopes; gh lists 30 by default.
constexpr const char* kListLimit = "10000";

// The colour follows from the name alone, so a scope looks the same in every repository.
core::Result<std::string> labelColor(const std::string& name) {
  // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL produces, so the buffer would still
  // fit if the algorithm were changed. MD5 itself fills 16 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(name.data(), name.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    return core::Fail("computing the colour of label {}: MD5 failed", name);
  }
  // Only the first 3 bytes are used: a digest beginning 1f a0 7c gives the colour "1fa07c".
  // Another algorithm or byte range would make planLabels see a different colour on nearly every
  // existing label and offer to update it.
  return core::Hex(digest, kColorDigits / 2);
}

// The text is also what planLabels compares with the label on GitHub, so changing the wording, or
// the order of the prefixes, turns existing labels into updates. For the prefixes src/api and docs
// it gives "Changes to: src/api, docs".
std::string labelDescription(const std::vector<std::string>& prefixes) {
  return fmt::format("Changes to: {}", fmt::join(prefixes, ", "));
}

/// What one gh call did: nothing of it reaches the terminal unasked.
struct GhResult {
  bool ok = false;
  /// False when gh could not be started at all; `err` then holds why.
  bool started = true;
  // Filled only when the call succeeds; after a failure it stays empty.
  std::string out;
  std::string err;
};

// Runs gh with captured output and sorts the outcome into three cases: success with `out` filled,
// gh ran but reported failure with its own words in `err`, or gh never started. Callers pass the
// arguments without the leading "gh".
GhResult gh(std::vector<std::string> args) {
  args.insert(args.begin(), "gh");
  GhResult result;
  core::RunOptions options;
  options.mode = core::Mode::kCaptured;
  // Run writes gh's error output straight into the result, so `result` has to be declared before
  // the call and outlive it.
  options.errors = &result.err;
  auto ran = core::Run(args, options);
  result.ok = ran.has_value();
  if (ran) {
    result.out = std::move(*ran);
  } else if (const std::string why = ran.error().message(); !why.starts_with("exit status")) {
    // A message beginning "exit status" means gh ran and failed, and the captured error text is
    // kept. Other messages mean it did not run, so the reason replaces `err`. This depends on the
    // wording core::Run uses.
    result.started = false;
    result.err = why;
  }
  return result;
}

/// gh's own words, faint and indented below our line.
void showGhError(const std::string& err) {
  // The text comes from another program, so each line is quoted before it is printed, and lines
  // holding nothing but blanks are dropped.
  for (const std::string_view line : core::Lines(err)) {
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) ui::Dimf("  gh: %s", ui::Quote(line));
  }
}

// Options first and the name after "--", so a scope named like an option
// ("-n", "--repo=x") is still only a label name to gh.
GhResult labelCommand(const char* action, const std::string& name, const std::string& description,
                      const std::string& color) {
  // `action` is "create" or "edit"; both take the same options here, which lets one function serve
  // both. The arguments are passed as a list, so spaces in a description need no shell quoting.
  return gh({"label", action, "--description", description, "--color", color, "--", name});
}

/// The host part of a remote URL (https://host/..., ssh://user@host/..., user@host:path); "" for a local path.
std::string hostOf(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  } else if (url.find(':') == std::string_view::npos || url.find('/') < url.find(':')) {
    // Without a scheme, a colon counts as the host separator only if no slash comes before it:
    // "./a:b" is a path, "host:a/b" is not.
    return "";
  }
  url = url.substr(0, url.find_first_of("/:"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return core::AsciiLower(url);
}

// The dot in ".github.com" lets "ssh.github.com" through but not "notgithub.com". An empty GH_HOST
// must not be compared, because hostOf gives "" for a local path and the two would match.
bool onGitHub(const std::string& host) {
  const std::string own = core::AsciiLower(core::EnvValue("GH_HOST"));
  return host == "github.com" || host.ends_with(".github.com") || (!own.empty() && host == own);
}

/// Why gh could not find the repository, in the user's terms.
void adviseOnRepoFailure(const std::string& err) {
  // Sign-in is checked first: without it gh fails whatever the remotes look like, and advice about
  // remotes would mislead.
  if (err.find("gh auth login") != std::string::npos) {
    ui::Errorf("Error: not signed in to GitHub — run 'gh auth login', then 'gh korvel sync' again");
    return;
  }
  // git config -z --get-regexp: "remote.NAME.url\nVALUE" per entry.
  std::vector<std::pair<std::string, std::string>> remotes;
  const std::string entries = gitx::ConfigEntries("^remote\\..*\\.url$");
  for (std::string_view rest = entries; !rest.empty();) {
    // An entry without a closing NUL runs to the end of the text, since npos is capped to the
    // size. The cap two lines below keeps the step past the NUL from overrunning, so the loop ends
    // with `rest` empty.
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t feed = entry.find('\n');
    if (feed == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, feed);
    // "remote." is 7 characters and ".url" is 4, hence 11. For "remote.origin.url", 17 long, this
    // takes 6 characters from position 7: "origin". The pattern given to ConfigEntries guarantees
    // both ends, so the two must change together.
    remotes.emplace_back(std::string(key.substr(7, key.size() - 11)), std::string(entry.substr(feed + 1)));
  }
  if (remotes.empty()) {
    ui::Errorf("Error: this repository has no remote — sync makes labels on its GitHub repository");
    return;
  }
  // One remote on GitHub is enough to rule out the "not on GitHub" explanation, so all are tried
  // before the first one is blamed.
  for (const auto& remote : remotes) {
    if (onGitHub(hostOf(remote.second))) {
      ui::Errorf("Error: gh could not open the GitHub repository of remote %s", ui::Quote(remote.first));
      return;
    }
  }
  const auto& [name, url] = remotes.front();
  ui::Errorf("Error: the remote %s (%s) is not on GitHub — sync makes labels on a GitHub repository", ui::Quote(name),
             ui::Quote(url));
}

/// A label as sync would leave it.
struct Label {
  std::string name;
  std::string description;
  std::string color;
};

// Each scope ends up in exactly one of the three: a label to create, a label to update, or the
// up-to-date count.
struct Plan {
  std::vector<Label> create;
  std::vector<Label> update;
  std::size_t upToDate = 0;
};

// Decides without writing anything, so a dry run and a real run show the same plan. Labels on
// GitHub that match no scope are not looked at further and stay as they are.
core::Result<Plan> planLabels(const core::ScopeMap& scopes, const nlohmann::json& existing) {
  Plan plan;
  for (const std::string& name : sortedScopeNames(scopes)) {
    TRY_ASSIGN(std::string color, labelColor(name));
    Label label{name, labelDescription(scopes.at(name)), std::move(color)};
    // GitHub compares label names without regard to case.
    const nlohmann::json* found = nullptr;
    for (const auto& entry : existing) {
      // `found` points into `existing`, which stays unchanged for the whole function. Entries that
      // are not objects are skipped, because value() throws on them.
      if (entry.is_object() && core::AsciiLower(entry.value("name", "")) == core::AsciiLower(name)) found = &entry;
    }
    // A label "API" serves the scope "api": it is updated if its description or colour differs and
    // otherwise counted as up to date. Only the colour from GitHub is lowered, so the comparison
    // relies on labelColor giving lower-case digits.
    if (found == nullptr) {
      plan.create.push_back(std::move(label));
    } else if (found->value("description", "") != label.description ||
               core::AsciiLower(found->value("color", "")) != label.color) {
      plan.update.push_back(std::move(label));
    } else {
      ++plan.upToDate;
    }
  }
  return plan;
}

void showPlan(const Plan& plan) {
  auto list = [](const char* heading, const std::vector<Label>& labels, const std::string& mark) {
    // An empty list prints no heading, so a plan with only updates does not show "Labels to create
    // (0)".
    if (labels.empty()) return;
    ui::Infof("%s (%d):", heading, static_cast<int>(labels.size()));
    for (const Label& label : labels) {
      ui::Printf("  %s %s — %s", mark, ui::Bold(ui::Quote(label.name)), ui::Quote(label.description));
    }
  };
  list("Labels to create", plan.create, ui::Green("+"));
  list("Labels to update", plan.update, ui::Yellow("~"));
  if (plan.upToDate > 0) ui::Dimf("%d label(s) already up to date", static_cast<int>(plan.upToDate));
}

}  // namespace

// The checks come before any change: git repository, configured scopes, gh on the path, a
// repository gh can open, a readable label list. Each of the aborts here prints its own message
// first and then returns ErrAborted.
core::Result<> runSync(Session& session, const Invocation& /*call*/) {
  TRY_ASSIGN(const std::string root, session.requireGit());
  bool configured = false;
  // A dry run opens only an existing store.
  if (session.hasStore()) {
    TRY_ASSIGN(configured, session.store().HasScopes(root));
  }
  if (!configured) {
    ui::Errorf("Repository not configured — run 'gh korvel init' first");
    return core::Fail(core::ErrAborted);
  }
  if (!core::OnSearchPath("gh")) {
    ui::Errorf("Error: 'gh' command not found");
    return core::Fail(core::ErrAborted);
  }
  // A successful view is used only as proof that gh can reach the repository; its output is
  // ignored. The two failures are told apart because advice about remotes is no help when gh did
  // not start.
  if (const GhResult view = gh({"repo", "view"}); !view.ok) {
    if (!view.started) {
      ui::Errorf("Error: 'gh' could not be started: %s", ui::Quote(view.err));
      return core::Fail(core::ErrAborted);
    }
    showGhError(view.err);
    adviseOnRepoFailure(view.err);
    return core::Fail(core::ErrAborted);
  }
  const GhResult listed = gh({"label", "list", "--json", "name,description,color", "--limit", kListLimit});
  // With exceptions turned off, text that is not JSON, including the empty output of a failed
  // call, becomes a discarded value. is_array() is false for that, so one test covers both a
  // failed call and bad output.
  const nlohmann::json existing = nlohmann::json::parse(listed.out, nullptr, false);
  if (!listed.ok || !existing.is_array()) {
    showGhError(listed.err);
    ui::Errorf("Error: could not list the repository's labels with gh");
    return core::Fail(core::ErrAborted);
  }

  ui::MagentaBoldf("Syncing scopes → GitHub labels...");
  ui::Println();
  // The store is used without another hasStore() check, because `configured` can only be true if a
  // store was there.
  TRY_ASSIGN(const core::ScopeMap scopes, session.store().Scopes(root));
  TRY_ASSIGN(const Plan plan, planLabels(scopes, existing));
  if (plan.create.empty() && plan.update.empty()) {
    ui::Successf("✓ All %d label(s) are up to date", static_cast<int>(plan.upToDate));
    return {};
  }
  showPlan(plan);
  ui::Println();
  // This comes after the plan is shown and before the question, so a dry run never waits for an
  // answer.
  if (session.settings().DryRun) {
    ui::Dimf("Dry run: no labels were written");
    return {};
  }
  const std::string question =
      fmt::format("Create {} and update {} label(s) on GitHub?", plan.create.size(), plan.update.size());
  if (!ui::Confirm(question)) {
    ui::Dimf("Cancelled: no labels were written");
    return {};
  }

  int created = 0;
  int updated = 0;
  int failed = 0;
  // A label that fails is reported with gh's own words and counted, and the remaining labels are
  // still tried. `count` is the caller's tally for this action, while `failed` is shared by both
  // loops.
  auto apply = [&](const char* action, const Label& label, const char* done, const std::string& mark, int& count) {
    const GhResult result = labelCommand(action, label.name, label.description, label.color);
    if (result.ok) {
      ui::Printf("  %s %s: %s", mark, done, ui::Quote(label.name));
      ++count;
    } else {
      ui::Printf("  %s Failed: %s", ui::Red("✗"), ui::Quote(label.name));
      showGhError(result.err);
      ++failed;
    }
  };
  for (const Label& label : plan.create) apply("create", label, "Created", ui::Green("✓"), created);
  for (const Label& label : plan.update) apply("edit", label, "Updated", ui::Yellow("↻"), updated);

  ui::Println();
  const std::string summary = fmt::format("Created: {} | Updated: {} | Failed: {}", created, updated, failed);
  ui::SuccessBoldf("Sync complete! %s", summary);
  return {};
}

}  // namespace korvel::cmd
