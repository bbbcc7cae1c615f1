// The command line: options -config, -print-default-config and -sign-query,
// each with one or two leading dashes. Parsing is pure (it writes nothing and
// never exits): the caller prints stderrText and exits with exitStatus when
// no options come back. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex {

struct CommandLine {
  std::string config;
  bool printDefaultConfig = false;
  std::string signQuery;
};

struct ParseOutcome {
  // Set when the program should go on; arguments left after the options are
  // ignored.
  std::optional<CommandLine> options;
  // Without options: 0 after -h or -help (stderrText is the usage listing),
  // 2 after an error (stderrText is the message, a line break and the usage).
  int exitStatus = 0;
  std::string stderrText;
};

// Parses argv; argv[0] is the program name as typed, shown in the usage.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv);

// The usage listing: "Usage of <program>:" and one entry per option.
std::string usageText(const std::string& program);

}  // namespace tarvex
