/*
 * Writes a bash script to run in place of gh and reads back what it logged. The constructor fills
 * in the paths the script uses, setExit and setOutput leave files that the script looks up on each
 * run, and records() parses the log for calls() and streams(). Those files are the only state
 * shared with the script, so rules can be added between runs.
 */
#include "tests/support/fake_gh.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/testkit.hpp"

namespace korvel::testing {
namespace {

// A single quote closes the quoted text, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Bash takes everything else between single quotes literally.
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Each call appends one record of NUL-terminated fields: the argument count, the
// three stream targets, then the arguments. Arguments cannot hold NUL, so records
// split unambiguously. The script also writes to stdout and stderr, so any stream
// that is not the null device shows up in the caller's output too.
constexpr const char* kScript = R"(#!/bin/bash
in=$(/usr/bin/readlink /proc/$$/fd/0)
out=$(/usr/bin/readlink /proc/$$/fd/1)
err=$(/usr/bin/readlink /proc/$$/fd/2)
printf '%s\0' "$#" "$in" "$out" "$err" "$@" >> "$log"

name=${3-}
args=("$@")
for ((i = 0; i < $#; i++)); do
  if [ "${args[i]}" = "--" ]; then
    name=${args[i + 1]-}
    break
  fi
done

status=0
command="${1-} ${2-}"
if [ -f "$exits" ]; then
  while IFS= read -r -d '' c && IFS= read -r -d '' n && IFS= read -r -d '' s; do
    if [ "$c" = "$command" ] && { [ -z "$n" ] || [ "$n" = "$name" ]; }; then
      status=$s
    fi
  done < "$exits"
fi
said="$replies/${1-}_${2-}"
if [ -f "$said.out" ]; then cat "$said.out"; else echo "fake gh output: $command"; fi
if [ -f "$said.err" ]; then cat "$said.err" >&2; else echo "fake gh error output: $command" >&2; fi
exit "$status"
)";

}  // namespace

FakeGh::FakeGh(const std::string& dir)
    : binDir_(dir + "/bin"),
      logPath_(dir + "/gh-calls"),
      exitsPath_(dir + "/gh-exits"),
      repliesDir_(dir + "/gh-replies") {
  const std::string script = kScript;
  const std::string header = "#!/bin/bash\n";
  const std::string paths = "log=" + shellQuote(logPath_) + "\nexits=" + shellQuote(exitsPath_) +
                            "\nreplies=" + shellQuote(repliesDir_) + "\n";
  // The path assignments must come after the #! line and before the code that uses them, so the
  // script's own first line is cut off and header takes its place.
  writeFile(binDir_ + "/gh", header + paths + script.substr(header.size()));
  ::chmod((binDir_ + "/gh").c_str(), 0755);
  writeFile(logPath_, "");
}

void FakeGh::setExit(const std::string& command, const std::string& name, int status) {
  // Appending keeps the rules in call order. The script reads them all and overwrites its status
  // on each match, which is how the latest one wins.
  std::ofstream rules(exitsPath_, std::ios::binary | std::ios::app);
  rules << command << '\0' << name << '\0' << status << '\0';
}

void FakeGh::setOutput(const std::string& command, const std::string& out, const std::string& err) {
  std::string file = repliesDir_ + "/" + command;
  // "label list" becomes label_list, the name the script builds from its first two arguments. The
  // index starts where command begins in file, so spaces in the folder's path stay. The command
  // must contain a space.
  file[file.size() - command.size() + command.find(' ')] = '_';
  writeFile(file + ".out", out);
  writeFile(file + ".err", err);
}

std::vector<FakeGh::Record> FakeGh::records() const {
  const std::string log = readFile(logPath_);
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = log.find('\0', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "fake gh log ends inside a field";
      break;
    }
    fields.push_back(log.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Record> records;
  // The call "gh label list" logs 2, three streams, label and list: six fields, so i moves on by 4
  // + 2.
  for (std::size_t i = 0; i < fields.size();) {
    const std::size_t count = std::stoul(fields[i]);
    if (i + 4 + count > fields.size()) {
      ADD_FAILURE() << "fake gh log holds a truncated record";
      break;
    }
    Record record;
    record.streams = {fields[i + 1], fields[i + 2], fields[i + 3]};
    record.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i + 4),
                       fields.begin() + static_cast<std::ptrdiff_t>(i + 4 + count));
    records.push_back(std::move(record));
    i += 4 + count;
  }
  return records;
}

std::vector<std::vector<std::string>> FakeGh::calls() const {
  std::vector<std::vector<std::string>> calls;
  for (auto& record : records()) calls.push_back(std::move(record.args));
  return calls;
}

std::vector<GhStreams> FakeGh::streams() const {
  std::vector<GhStreams> streams;
  for (auto& record : records()) streams.push_back(std::move(record.streams));
  return streams;
}

}  // namespace korvel::testing
