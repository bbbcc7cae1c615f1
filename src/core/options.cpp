/*
 * Turns the argument vector into a CommandLine by looking each name up in one constant table,
 * which also drives the usage listing, so an entry added there is both parsed and documented. The
 * parser walks the arguments once from left to right and stores each value through the member
 * pointer of its table entry. The first help request or error ends the walk and returns an outcome
 * without options, built around the usage text.
 */
#include "core/options.hpp"

#include <array>
#include <string_view>

#include "core/quote.hpp"

namespace tarvex {
namespace {

// isBool has to agree with the pointers: the parser goes by it alone, writing through flag when it
// is true and through text otherwise, and tests neither for null.
struct Option {
  std::string_view name;
  bool isBool;
  std::string_view help;
  // Exactly one of these is set.
  std::string CommandLine::*text;
  bool CommandLine::*flag;
};

// In alphabetical order, the order of the usage listing.
const std::array<Option, 3> kOptions = {{
    {"config", false, "Path to the configuration file.", &CommandLine::config, nullptr},
    {"print-default-config", true, "Print the default config file and exit.", nullptr,
     &CommandLine::printDefaultConfig},
    {"sign-query", false,
     "Sign a \"$path?$query\" string and print the result (useful for debugging signed "
     "requests).",
     &CommandLine::signQuery, nullptr},
}};

const Option* findOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The boolean texts accepted after "=".
std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const Option& o : kOptions) {
    out += "  -";
    out += o.name;
    if (!o.isBool) out += " string";
    out += "\n    \t";
    out += o.help;
    out += '\n';
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? std::string() : argv[0];
  auto failure = [&](const std::string& message) {
    return ParseOutcome{std::nullopt, 2, message + "\n" + usageText(program)};
  };

  CommandLine cl;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone or a non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    // Only the first = splits, so config=a=b gives the name config and the value a=b.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Option* opt = findOption(name);
    if (!opt) {
      // Reached only when the table has no such name, so an entry called h or help would win. A
      // value, as in -h=1, is ignored.
      if (name == "h" || name == "help") return ParseOutcome{std::nullopt, 0, usageText(program)};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (opt->isBool) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return failure("invalid boolean value " + quoteQ(*value) + " for -" + std::string(name) +
                         ": parse error");
        }
        v = *b;
      }
      cl.*(opt->flag) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken unseen, even with a leading dash; the increment keeps the loop
      // from reading it again as an option.
      value = argv[++i];
    }
    cl.*(opt->text) = std::string(*value);
  }
  return ParseOutcome{cl, 0, std::string()};
}

}  // namespace tarvex
