// completion bash|zsh|fish: the script, made from the parser's own description.

#include "cmd/completion.hpp"

#include <fmt/format.h>

#include "cmd/commands.hpp"
#include "internal/core/text.hpp"
#include "internal/ui/screen.hpp"

namespace korvel::cmd {
namespace {

// The separator goes in only once text has content, so an empty list gives "" and {"-a", "--all"}
// with "|" gives "-a|--all".
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ") {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += separator;
    text += word;
  }
  return text;
}

// With afterCommand set, flags marked rootOnly are left out; BashCompletion calls this once each
// way, for the words offered before and after a command.
std::vector<std::string> flagWords(const CliSpec& cli, bool afterCommand) {
  std::vector<std::string> words;
  for (const FlagSpec& flag : cli.flags) {
    if (afterCommand && flag.rootOnly) continue;
    if (!flag.shortName.empty()) words.push_back(flag.shortName);
    if (!flag.longName.empty()) words.push_back(flag.longName);
  }
  return words;
}

// Both spellings of each flag that takes a value, because the bash script must step over that
// value whichever one was typed. The long name is added unchecked, so a valued flag is expected to
// have one.
std::vector<std::string> valuedFlags(const CliSpec& cli) {
  std::vector<std::string> words;
  for (const FlagSpec& flag : cli.flags) {
    if (flag.value.empty()) continue;
    if (!flag.shortName.empty()) words.push_back(flag.shortName);
    words.push_back(flag.longName);
  }
  return words;
}

std::vector<std::string> commandNames(const CliSpec& cli) {
  std::vector<std::string> names;
  for (const CommandSpec& command : cli.commands) names.push_back(command.name);
  return names;
}

// Inside '…' in bash and zsh.
std::string singleQuoted(std::string_view text) { return core::ShellQuoted(text); }

// A zsh _arguments description, inside [ ].
std::string zshDescription(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The description ends at the first bare ']', so "a [b]" must become "a \[b\]"; a backslash is
    // doubled so that it does not escape what follows it.
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Inside '…' in fish, where \ and ' are escaped.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string BashCompletion(const CliSpec& cli) {
  std::string valueCases;
  // Joined with "|" this is a case pattern for the script's word loop. In "--model x scopes" the
  // loop jumps over x, so scopes is taken as the command and x is not.
  std::string skipValues = joined(valuedFlags(cli), "|");
  for (const FlagSpec& flag : cli.flags) {
    if (flag.value.empty()) continue;
    // A value without fixed choices gets an empty reply, which keeps command names from being
    // offered in its place.
    const std::string reply = flag.choices.empty() ? "COMPREPLY=()"
                                                   : fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\"))",
                                                                 singleQuoted(joined(flag.choices)));
    valueCases += fmt::format("    {}) {}; return ;;\n", flag.longName, reply);
  }
  std::string argumentCases;
  for (const CommandSpec& command : cli.commands) {
    if (command.argumentChoices.empty()) continue;
    // args counts the complete words between the command and the cursor, so the choices are
    // offered for the first argument only: at "completion bash " it is already 1.
    argumentCases += fmt::format("    {}) ((args == 0)) && COMPREPLY=($(compgen -W {} -- \"$cur\")) ;;\n", command.name,
                                 singleQuoted(joined(command.argumentChoices)));
  }
  // fmt turns each doubled brace into a single one and fills {0} to {5}. The case lines in {1} and
  // {5} bring their own newlines, and {5} must stand before "*)" because the shell takes the first
  // pattern that matches.
  return fmt::format(
      R"(# bash completion for gh-korvel, made by `gh-korvel completion bash`
_gh_korvel() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  # "--api=o" arrives as three words: --api, = and o.
  if [[ $cur == = ]]; then
    prev=${{COMP_WORDS[COMP_CWORD-1]}} cur=
  elif [[ $prev == = ]]; then
    prev=${{COMP_WORDS[COMP_CWORD-2]}}
  fi
  local i command= args=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      {0})
        [[ ${{COMP_WORDS[i+1]}} == = ]] && ((i++))
        ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=${{COMP_WORDS[i]}}; else ((args++)); fi ;;
    esac
  done
  case $prev in
{1}  esac
  if [[ $cur == -* ]]; then
    if [[ -z $command ]]; then
      COMPREPLY=($(compgen -W {2} -- "$cur"))
    else
      COMPREPLY=($(compgen -W {3} -- "$cur"))
    fi
    return
  fi
  case $command in
    '') COMPREPLY=($(compgen -W {4} -- "$cur")) ;;
{5}    *) COMPREPLY=() ;;
  esac
}}
complete -F _gh_korvel gh-korvel
)",
      skipValues, valueCases, singleQuoted(joined(flagWords(cli, false))), singleQuoted(joined(flagWords(cli, true))),
      singleQuoted(joined(commandNames(cli))), argumentCases);
}

// The flag specs are built twice, in full for the top level and without the rootOnly ones for use
// after a command; the script picks between the two arrays by its state.
std::string ZshCompletion(const CliSpec& cli) {
  auto flagSpecs = [&](bool afterCommand) {
    std::string lines;
    for (const FlagSpec& flag : cli.flags) {
      if (afterCommand && flag.rootOnly) continue;
      std::string value;
      if (!flag.value.empty()) {
        // This is the ":message:action" tail of an _arguments spec. Choices become a "(a b)" list;
        // a single space as the action shows the message and completes nothing.
        value = fmt::format(":{}:{}", flag.value,
                            flag.choices.empty() ? std::string(" ") : fmt::format("({})", joined(flag.choices)));
      }
      for (const std::string& name : {flag.shortName, flag.longName}) {
        if (name.empty()) continue;
        // "--model=" takes its value in the same word after "=" or as the next word.
        const std::string spelled = name + (flag.value.empty() || name.size() == 2 ? "" : "=");
        // A flag --model with the value NAME gives '--model=[help]:NAME: '. The quotes keep it one
        // array element although the help text and the tail hold spaces.
        lines +=
            fmt::format("    {}\n", singleQuoted(fmt::format("{}[{}]{}", spelled, zshDescription(flag.help), value)));
      }
    }
    return lines;
  };
  std::string commands;
  for (const CommandSpec& command : cli.commands) {
    // _describe splits at the first colon: the word to insert comes before it, its description
    // after.
    commands += "    " + singleQuoted(command.name + ":" + command.summary) + "\n";
  }
  std::string argumentCases;
  for (const CommandSpec& command : cli.commands) {
    if (command.argumentChoices.empty()) continue;
    // "1:" ties the choices to the first word after the command, since the '*::' spec in the
    // template narrows the words to those from the command on.
    argumentCases += fmt::format("        {}) _arguments $subflags {} ;;\n", command.name,
                                 singleQuoted("1:" + command.argument + ":(" + joined(command.argumentChoices) + ")"));
  }
  // The closing test serves two ways of loading: autoloaded through #compdef, the file runs as the
  // function itself and must call the new definition; sourced, it registers the function with
  // compdef.
  return fmt::format(
      R"(#compdef gh-korvel
# zsh completion for gh-korvel, made by `gh-korvel completion zsh`
_gh-korvel() {{
  local curcontext=$curcontext state line
  local -a flags subflags commands
  flags=(
{0}  )
  subflags=(
{1}  )
  commands=(
{2}  )
  _arguments -C $flags '1: :->command' '*:: :->args' && return
  case $state in
    command) _describe -t commands 'gh-korvel command' commands ;;
    args)
      case $line[1] in
{3}        *) _arguments $subflags ;;
      esac
      ;;
  esac
}}
if [[ $funcstack[1] == _gh-korvel ]]; then
  _gh-korvel "$@"
else
  compdef _gh-korvel gh-korvel
fi
)",
      flagSpecs(false), flagSpecs(true), commands, argumentCases);
}

// Fish needs no function: each line is an independent complete rule, and -f on the first turns
// file names off for the whole command.
std::string FishCompletion(const CliSpec& cli) {
  std::string text = "# fish completion for gh-korvel, made by `gh-korvel completion fish`\ncomplete -c gh-korvel -f\n";
  for (const CommandSpec& command : cli.commands) {
    // The name goes in unquoted, so it must be a single word; CompletionScript sees to that by
    // folding the verb rows first.
    text += fmt::format("complete -c gh-korvel -n __fish_use_subcommand -a {} -d {}\n", command.name,
                        fishQuoted(command.summary));
  }
  for (const FlagSpec& flag : cli.flags) {
    text += "complete -c gh-korvel";
    if (flag.rootOnly) text += " -n __fish_use_subcommand";
    // Fish adds the dashes itself, so "-m" is passed as "m" and, below, "--model" as "model".
    if (!flag.shortName.empty()) text += " -s " + flag.shortName.substr(1);
    if (!flag.longName.empty()) text += " -l " + flag.longName.substr(2);
    // -x says that the flag requires a value and that file names are not offered for it.
    if (!flag.value.empty()) text += " -x";
    if (!flag.choices.empty()) text += " -a " + fishQuoted(joined(flag.choices));
    text += " -d " + fishQuoted(flag.help) + "\n";
  }
  for (const CommandSpec& command : cli.commands) {
    if (command.argumentChoices.empty()) continue;
    // -n takes its condition as one argument, hence the quotes around the function and the command
    // name together.
    text +=
        fmt::format("complete -c gh-korvel -n {} -a {}\n", fishQuoted("__fish_seen_subcommand_from " + command.name),
                    fishQuoted(joined(command.argumentChoices)));
  }
  return text;
}

namespace {

// A verb row ("scopes edit") is completed as the word after its command.
CliSpec withVerbsAsArguments(const CliSpec& cli) {
  CliSpec out;
  out.flags = cli.flags;
  for (const CommandSpec& command : cli.commands) {
    // For "scopes edit" the space is at 6, so the parent is "scopes" and "edit" joins its choices.
    const std::size_t space = command.name.find(' ');
    if (space == std::string::npos) {
      out.commands.push_back(command);
      continue;
    }
    const std::string parent = command.name.substr(0, space);
    // Only rows already copied are searched, so a command must be listed before its verbs; a verb
    // with no parent so far is dropped.
    for (CommandSpec& owner : out.commands) {
      if (owner.name != parent) continue;
      // The zsh script shows this as the argument's label; a name the command already has is kept.
      if (owner.argument.empty()) owner.argument = "verb";
      owner.argumentChoices.push_back(command.name.substr(space + 1));
    }
  }
  return out;
}

}  // namespace

// Shell names are matched exactly, and nullopt for any other leaves the error wording to
// runCompletion.
std::optional<std::string> CompletionScript(const CliSpec& cli, std::string_view shell) {
  const CliSpec view = withVerbsAsArguments(cli);
  if (shell == "bash") return BashCompletion(view);
  if (shell == "zsh") return ZshCompletion(view);
  if (shell == "fish") return FishCompletion(view);
  return std::nullopt;
}

core::Result<> runCompletion(Session& /*session*/, const Invocation& call) {
  // Built first because both errors below list the shells. The names come from kShells, while
  // CompletionScript compares against its own literals, so a new shell must be added in both
  // places and here.
  const std::string shells = fmt::format("{}, {} or {}", kShells[0], kShells[1], kShells[2]);
  if (call.argument.empty()) return core::Fail("completion needs the name of a shell: {}", shells);
  const auto script = CompletionScript(DescribeCommandLine(), call.argument);
  if (!script) return core::Fail("no completion for the shell '{}': use {}", call.argument, shells);
  ui::Write(*script);
  return {};
}

}  // namespace korvel::cmd
