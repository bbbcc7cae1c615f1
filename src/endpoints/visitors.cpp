#include "endpoints/visitors.hpp"

#include <fmt/format.h>

#include "core/quote.hpp"
#include "endpoints/split.hpp"
#include "endpoints/tables.hpp"

namespace tarvex::endpoints {
namespace {

std::unexpected<Error> unknownParam(std::string_view name) {
  return fail("unknown query param: " + quoteQ(name));
}

std::string longOption(std::string_view name, std::string_view value) {
  return fmt::format("--{}={}", name, value);
}

}  // namespace

Result<Command> buildGraphCommand(const Params& params) {
  Command cmd{{"graph", "-"}, {}};
  std::string spec, format;
  auto err = visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
    if (auto it = graphFlagToWantArg.find(name); it != graphFlagToWantArg.end()) {
      if (!it->second) {
        if (value == "on") cmd.args.push_back("--" + name);
      } else if (name == "imgformat") {
        format = value;
      } else {
        cmd.args.push_back(longOption(name, value));
      }
      return {};
    }
    if (name == "graph") {
      spec = value;
      return {};
    }
    return unknownParam(name);
  });
  if (err) return std::unexpected(std::move(*err));
  if (spec.empty()) return fail("empty graph specification");
  auto words = SplitSpecification(spec);
  if (!words) return std::unexpected(words.error().wrap("unable to perform arg splitting on graph specification"));
  if (format.empty()) format = "SVG";
  auto type = imgFormatToContentType.find(format);
  if (type == imgFormatToContentType.end()) {
    return fail("graph api does not support the " + quoteQ(format) + " format");
  }
  cmd.contentType = type->second;
  cmd.args.push_back("--imgformat=" + format);
  cmd.args.push_back("--");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin()),
                  std::make_move_iterator(words->end()));
  return cmd;
}

Result<Command> buildXportCommand(const Params& params) {
  Command cmd{{"xport"}, {}};
  std::string spec;
  bool json = true;
  auto err = visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
    if (xportFlagArgs.contains(name)) {
      cmd.args.push_back(longOption(name, value));
      return {};
    }
    if (name == "xport") {
      spec = value;
      return {};
    }
    if (name == "format") {
      if (value == "xml") {
        json = false;
      } else if (value == "json") {
        json = true;
      } else {
        return fail("invalid format: " + quoteQ(value));
      }
      return {};
    }
    return unknownParam(name);
  });
  if (err) return std::unexpected(std::move(*err));
  if (spec.empty()) return fail("empty xport specification");
  auto words = SplitSpecification(spec);
  if (!words) return std::unexpected(words.error().wrap("unable to perform arg splitting on xport specification"));
  if (json) cmd.args.push_back("--json");
  cmd.args.push_back("--");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin()),
                  std::make_move_iterator(words->end()));
  cmd.contentType = json ? "application/json; charset=utf8" : "application/xml; charset=utf8";
  return cmd;
}

Result<std::optional<std::string>> visitListingParams(const Params& params) {
  std::optional<std::string> glob;
  auto err = visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
    if (name != "glob") return unknownParam(name);
    glob = value;
    return {};
  });
  if (err) return std::unexpected(std::move(*err));
  return glob;
}

}  // namespace tarvex::endpoints
