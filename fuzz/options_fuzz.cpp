// Command-line options (ParseCommandLine). The input is the argument list,
// arguments separated by NUL bytes; the first is the program name.
//
// Properties: the outcome agrees with a reference parser written from the
// parsing rules (options, exit status and the whole standard-error text);
// options that come back, given again in their "-name=value" forms, parse to
// the same options.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/quote.hpp"
#include "fuzz_util.hpp"

namespace {

using tarvex::CommandLine;
using tarvex::ParseOutcome;

// Both the comparison with the reference and the round trip go through here, so an option not
// compared here can differ without any check failing.
bool same(const CommandLine& a, const CommandLine& b) {
  return a.config == b.config && a.printDefaultConfig == b.printDefaultConfig &&
         a.signQuery == b.signQuery;
}

// Walks the arguments once from index 1 and returns at the first error or help request, so later
// arguments can't change the outcome. Values set before an error are discarded with it.
ParseOutcome reference(const std::vector<std::string>& argv) {
  std::string usage = tarvex::usageText(argv.empty() ? std::string() : argv[0]);
  auto error = [&](const std::string& m) {
    return ParseOutcome{std::nullopt, 2, m + "\n" + usage};
  };
  CommandLine cl;
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    // The first empty argument, lone "-" or argument without a dash ends the options; it and the
    // rest are ignored without an error.
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    // Strips one or two dashes. A third stays in the name, so "---x" becomes "-x" and is refused
    // below.
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b", and "-config=" gives an
    // empty value, which still counts as given.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    ++i;
    if (name == "print-default-config") {
      // The next argument is never taken as the value: in "-print-default-config false" the flag
      // becomes true and "false" ends the options.
      if (!value) {
        cl.printDefaultConfig = true;
      } else if (*value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
                 *value == "true" || *value == "True") {
        cl.printDefaultConfig = true;
      } else if (*value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                 *value == "false" || *value == "False") {
        cl.printDefaultConfig = false;
      } else {
        return error("invalid boolean value " + tarvex::quoteQ(*value) + " for -" + name +
                     ": parse error");
      }
    } else if (name == "config" || name == "sign-query") {
      if (!value) {
        if (i == argv.size()) return error("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, so "-config -h" sets config to "-h" and
        // shows no help.
        value = argv[i++];
      }
      (name == "config" ? cl.config : cl.signQuery) = *value;
    } else if (name == "h" || name == "help") {
      return ParseOutcome{std::nullopt, 0, usage};
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  return ParseOutcome{cl, 0, std::string()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  size_t start = 0;
  // Runs one step past the end to store the last piece, so even empty input yields one empty
  // argument and argv[0] below exists.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      argv.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }

  ParseOutcome got = tarvex::ParseCommandLine(argv);
  ParseOutcome want = reference(argv);
  FUZZ_CHECK(got.options.has_value() == want.options.has_value(), text);
  FUZZ_CHECK(got.exitStatus == want.exitStatus, text);
  FUZZ_CHECK(got.stderrText == want.stderrText, text);
  if (!got.options) return 0;
  FUZZ_CHECK(same(*got.options, *want.options), text);
  FUZZ_CHECK(got.stderrText.empty(), text);

  const CommandLine& cl = *got.options;
  // The two trailing words must end parsing without affecting the options.
  auto again = tarvex::ParseCommandLine(
      {argv[0], "-config=" + cl.config,
       std::string("--print-default-config=") + (cl.printDefaultConfig ? "true" : "false"),
       "-sign-query=" + cl.signQuery, "left", "over"});
  FUZZ_CHECK(again.options && same(*again.options, cl), text);
  return 0;
}
