#include "cmd/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/clispec.hpp"
#include "cmd/commands.hpp"
#include "internal/ai/openai.hpp"
#include "internal/db/store.hpp"
#include "internal/ui/screen.hpp"
#include "internal/ui/terminal.hpp"

namespace korvel::cmd {
namespace {

/// The parser and the variables it fills.
struct Parser {
  explicit Parser(const std::string& version);
  CLI::App app;
  FlagValues flags;
  std::string argument;
  std::vector<std::string> arguments;
};

/// The parser of `name` ("parent verb" for a verb), nullptr for the root.
CLI::App* subcommandOf(CLI::App& app, std::string_view name) {
  CLI::App* found = nullptr;
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t space = std::min(name.find(' ', start), name.size());
    found = (found != nullptr ? found : &app)->get_subcommand(std::string(name.substr(start, space - start)));
    start = space + 1;
  }
  return found;
}

// "--model=" followed by a word must not swallow that word as the value.
std::vector<std::string> splitEmptyAssignments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model=" || arg == "--host=" || arg == "--api=" || arg == "--language=" || arg == "--hint=") {
      args.push_back(arg.substr(0, arg.size() - 1));
      args.emplace_back();
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

// A blank line between a description and the usage line below it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    std::string text = CLI::Formatter::make_description(app);
    return text.empty() ? text : text + "\n";
  }
};

/// The parser's wording for arguments nobody takes, in the order given.
std::string notExpected(const std::vector<std::string>& words) {
  std::string text =
      words.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
  for (const std::string& word : words) text += " " + word;
  return text;
}

// The root's flags as every subcommand's help lists them below its own options.
std::string globalFlagsFooter(const CLI::App& root) {
  std::string footer = "\nGlobal flags:";
  for (const CLI::Option* option : root.get_options()) {
    if (option == root.get_help_ptr() || option == root.get_version_ptr()) continue;
    std::string name = option->get_name();
    if (const std::string type = option->get_type_name(); !type.empty()) name += " " + type;
    footer += fmt::format("\n  {:<18}{}", name, option->get_description());
  }
  return footer;
}

Parser::Parser(const std::string& version) : app("", "gh-korvel") {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-v,--version", "gh-korvel " + version, "version for gh-korvel");
  app.set_help_flag("-h,--help", "help for gh-korvel");
  app.add_flag("--auto", flags.autoFlag, "skip all confirmation prompts");
  app.add_flag("--push", flags.pushFlag, "auto-push after committing");
  app.add_option("--model", flags.model, "override the Ollama model tag")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--host", flags.host, "override the Ollama server URL")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--dry-run", flags.dryRunFlag, "show what a commit run would do, changing nothing");
  app.add_option("--api", flags.api, "model server kind: ollama or openai")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--body", flags.bodyFlag, "ask the model for a body below the header");
  app.add_option("--language", flags.language, "the language of descriptions and bodies, e.g. German or de")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--hint", flags.hint, "one line of context (why) for every group's prompt")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Persistent flags: a subcommand passes what it does not know up to the root.
  app.fallthrough();
  app.require_subcommand(0, 1);
  for (const Command& command : Commands()) {
    if (command.isRoot()) continue;
    const std::string_view full = command.name;
    const std::size_t space = full.rfind(' ');
    CLI::App* parent = space == std::string_view::npos ? &app : subcommandOf(app, full.substr(0, space));
    const std::string name(space == std::string_view::npos ? full : full.substr(space + 1));
    CLI::App* sub = parent->add_subcommand(name, std::string(command.summary));
    sub->fallthrough();
    // A command with verbs runs alone too (`scopes`), and takes one verb at most.
    sub->require_subcommand(0, 1);
    sub->set_help_flag("-h,--help", "help for " + std::string(full));
    if (command.argument.empty()) continue;
    if (command.arity == Arguments::kMany) {
      sub->add_option(std::string(command.argument), arguments, std::string(command.argumentHelp));
    } else {
      sub->add_option(std::string(command.argument), argument, std::string(command.argumentHelp));
    }
  }
}

const Command& parsedCommand(CLI::App& app) {
  std::string name;
  for (CLI::App* level = &app;;) {
    const std::vector<CLI::App*> parsed = level->get_subcommands();
    if (parsed.empty()) break;
    level = parsed.back();
    name += (name.empty() ? "" : " ") + level->get_name();
  }
  return *FindCommand(name);
}

std::string pageOf(CLI::App& app, const Command& command) {
  // The long description and the flags' footer are made only for a page that is shown.
  CLI::App* target = &app;
  if (command.isRoot()) {
    app.description(longHelp());
  } else {
    target = subcommandOf(app, command.name);
    target->footer(globalFlagsFooter(app));
  }
  // App::help() would describe whichever subcommand was parsed (`help` itself): render directly.
  return target->get_formatter()->make_help(target, std::string(command.usage), CLI::AppFormatMode::Normal);
}

/// The command the arguments select; nullptr after --help or --version.
core::Result<const Command*> parse(Parser& line, const std::vector<std::string>& args) {
  // Words after "--" are positional arguments, which no command takes; they are
  // refused with the parser's leftovers, all in the order given.
  const auto separator = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> extras(separator == args.end() ? args.end() : separator + 1, args.end());
  std::vector<std::string> reversed(std::make_reverse_iterator(separator), args.rend());  // CLI11 takes them in reverse
  // Leftovers are refused here: CLI11's own message would list them back to front.
  line.app.allow_extras();
  try {
    line.app.parse(reversed);
    const std::vector<std::string> leftovers = line.app.remaining(true);
    extras.insert(extras.begin(), leftovers.begin(), leftovers.end());
    if (!extras.empty()) return core::Fail("{}", notExpected(extras));
  } catch (const CLI::CallForHelp&) {
    ui::Write(pageOf(line.app, parsedCommand(line.app)));
    return nullptr;
  } catch (const CLI::CallForVersion& e) {
    // Subcommands pass unknown flags up to the root, but the version flag is the root's alone.
    if (const Command& command = parsedCommand(line.app); !command.isRoot()) {
      std::string flag = "--version";
      for (const auto& arg : args) {
        if (arg == "-v" || arg == "--version") flag = arg;
      }
      return core::Fail("unknown flag for {}: {}", command.name, flag);
    }
    ui::Write(std::string(e.what()) + "\n");
    return nullptr;
  } catch (const CLI::ParseError& e) {
    return core::Fail("{}", e.what());
  }
  return &parsedCommand(line.app);
}

}  // namespace

core::Result<CommandLine> parseCommandLine(const std::string& version, int argc, char** argv) {
  // A switch on the command line is its name alone: "--auto=yes" is refused, not read as CLI11 would.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    const std::string_view arg = argv[i];
    for (const std::string_view name : {"--auto", "--push", "--dry-run", "--body"}) {
      if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
        return core::Fail("{} takes no value: give it alone to turn it on", name);
      }
    }
  }
  Parser line(version);
  TRY_ASSIGN(const Command* command, parse(line, splitEmptyAssignments(argc, argv)));
  return CommandLine{command, std::move(line.flags), std::move(line.argument), std::move(line.arguments)};
}

std::string longHelp() {
  return fmt::format(
      "AI-powered scoped git commits driven by a local Ollama model.\n"
      "\n"
      "Scopes map Conventional Commit scope names to path prefixes. They are\n"
      "generated from the repository file tree by the model, stored in a local\n"
      "SQLite database, and auto-regenerate whenever .gitignore changes unless\n"
      "they were set by hand ('gh korvel scopes edit', 'add', 'rm').\n"
      "Legacy .github/Repo.toml or scopes.json files are auto-migrated on first run.\n"
      "\n"
      "Database:\n"
      "  {}\n"
      "\n"
      "Environment (switches take 1, true, yes, on or 0, false, no, off):\n"
      "  GH_KORVEL_OLLAMA_HOST      Ollama server URL (default {})\n"
      "  GH_KORVEL_MODEL            Model tag (default {})\n"
      "  GH_KORVEL_TIMEOUT          Per-request timeout in seconds (default {})\n"
      "  GH_KORVEL_AUTO             Skip all confirmation prompts\n"
      "  GH_KORVEL_PUSH             Auto-push after commits\n"
      "  GH_KORVEL_NO_AUTO_REFRESH  Don't auto-regenerate scopes on .gitignore change\n"
      "  GH_KORVEL_NO_PREFETCH      Don't write the next group's message while one is read\n"
      "  GH_KORVEL_DEBUG            Print raw model output on parse failure\n"
      "  GH_KORVEL_DRY_RUN          Show what a commit run would do, changing nothing\n"
      "  GH_KORVEL_BODY             Ask the model for a body below the header (--body)\n"
      "  GH_KORVEL_LANGUAGE         Language of descriptions and bodies (--language)\n"
      "\n"
      "OpenAI-style servers (llama.cpp's llama-server, vLLM, LM Studio):\n"
      "  GH_KORVEL_API              Server kind: ollama or openai (default ollama; --api)\n"
      "  GH_KORVEL_OPENAI_URL       Server URL (default {}; --host)\n"
      "  GH_KORVEL_API_KEY          Key sent to that server as a bearer token\n"
      "  GH_KORVEL_CONTEXT          Window in tokens when the server does not say (default {})\n"
      "\n"
      "Git configuration (git config [--global] korvel.KEY VALUE; the environment\n"
      "and the flags come first):\n"
      "  korvel.model, korvel.host, korvel.api, korvel.openaiUrl, korvel.timeout,\n"
      "  korvel.context, korvel.push, korvel.body, korvel.language\n"
      "                             as the variables above\n"
      "  korvel.autoRefresh         Regenerate scopes on .gitignore change (default true)\n"
      "  korvel.prefetch            Write the next group's message while one is read (default true)\n"
      "  korvel.instructions        The team's conventions for the prompt (default {})\n"
      "  korvel.types               More commit types, comma-separated\n"
      "  korvel.ticket              Add a Refs: trailer with the ticket id in the branch name\n"
      "  korvel.ticketPattern       The regular expression (one group) that finds it",
      db::Path(), kDefaultHost, kDefaultModel, kDefaultTimeout.count(), kDefaultOpenAIUrl, ai::kDefaultOpenAIWindow,
      kDefaultInstructions);
}

std::string helpPage(const Command& command, const std::string& version) {
  // A parser of its own: the pages do not depend on what was parsed.
  Parser line(version);
  return pageOf(line.app, command);
}

CliSpec DescribeCommandLine() {
  // The version is not part of what completions and the man page describe.
  const Parser parser("");
  return Describe(parser.app);
}

}  // namespace korvel::cmd
