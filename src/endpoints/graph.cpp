/*
 * Turns the parameters of a request into one rrdtool graph command and passes it, or the refusal,
 * to runAndAnswer. buildGraphCommand runs nothing itself: options go straight into the command,
 * while the format and the specification are held back, checked once the parameters have been
 * visited, and appended last.
 */
#include "endpoints/graph.hpp"

#include "core/quote.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/run_and_answer.hpp"
#include "endpoints/split.hpp"
#include "endpoints/tables.hpp"

namespace tarvex::endpoints {

Result<Command> buildGraphCommand(const Params& params) {
  Command cmd{{"graph", "-"}, {}, RunRRDToolCommand};
  std::string spec, format;
  auto err =
      visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
        if (auto it = graphFlagToWantArg.find(name); it != graphFlagToWantArg.end()) {
          if (!it->second) {
            if (value == "on") cmd.args.push_back("--" + name);
          } else if (name == "imgformat") {
            // A repeated imgformat replaces the earlier one, so a single --imgformat reaches
            // rrdtool.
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
  auto words = parameterWords(spec, "graph");
  if (!words) return std::unexpected(words.error());
  if (format.empty()) format = "SVG";
  auto type = imgFormatToContentType.find(format);
  if (type == imgFormatToContentType.end()) {
    return fail("graph api does not support the " + quoteQ(format) + " format");
  }
  cmd.contentType = type->second;
  cmd.args.push_back("--imgformat=" + format);
  // Ends the options, so that a specification word starting with a dash is not read as one.
  cmd.args.push_back("--");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin()),
                  std::make_move_iterator(words->end()));
  return cmd;
}

Task<> graphHandler(const Request& req, Response& resp, const Params& params, Loop& loop) {
  co_await runAndAnswer(req, resp, buildGraphCommand(params), loop);
}

}  // namespace tarvex::endpoints
