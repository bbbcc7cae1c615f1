/*
 * Turns request parameters into one rrdtool xport command and hands it to runAndAnswer, which
 * calls the runner stored in the command. The chosen format decides three things that must agree:
 * the --json switch, the content type and the runner, whose mend fits only that format's output.
 */
#include "endpoints/xport.hpp"

#include "core/quote.hpp"
#include "endpoints/rrd.hpp"
#include "endpoints/run_and_answer.hpp"
#include "endpoints/split.hpp"
#include "endpoints/tables.hpp"
#include "endpoints/xport_mend.hpp"

namespace tarvex::endpoints {
namespace {

Task<Result<Body>> runJSONExport(Loop& loop, const std::vector<std::string>& args) {
  Result<Body> out = co_await RunRRDToolCommandOnPool(loop, args);
  if (out) mendJSONExport(*out);
  co_return out;
}

// The XML mend reads the head line by line, as rrdtool wrote it.
Task<Result<Body>> runXMLExport(Loop& loop, const std::vector<std::string>& args) {
  // The pooled run joins lines without separators, so their ends must be recorded during the run;
  // the body alone no longer shows them.
  rrdtool::LineEnds ends{kXMLExportHeadEnd, {}};
  Result<Body> out = co_await RunRRDToolCommandOnPool(loop, args, &ends);
  if (out) mendXMLExport(*out, ends.at);
  co_return out;
}

}  // namespace

Result<Command> buildXportCommand(const Params& params) {
  Command cmd{{}, {}, nullptr};
  cmd.args.reserve(16);  // the options and the specification's words, as a rule
  cmd.args.emplace_back("xport");
  std::string spec;
  bool json = true;
  auto err =
      visitParams(params, [&](const std::string& name, const std::string& value) -> Result<> {
        if (xportFlagArgs.contains(name)) {
          cmd.args.push_back(longOption(name, value));
          return {};
        }
        if (name == "xport") {
          // Only kept here and split after the walk; a repeated parameter overwrites it, so the
          // last one counts.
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
  auto words = parameterWords(spec, "xport");
  if (!words) return std::unexpected(words.error());
  if (json) cmd.args.push_back("--json");
  // Ends the options, so a specification word that begins with a dash is not read as one. For the
  // specification "DEF:a XPORT:a" alone, the args are xport, --json, --, DEF:a, XPORT:a.
  cmd.args.push_back("--");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin()),
                  std::make_move_iterator(words->end()));
  cmd.contentType = json ? "application/json; charset=utf8" : "application/xml; charset=utf8";
  cmd.run = json ? runJSONExport : runXMLExport;
  return cmd;
}

Task<> xportHandler(const Request& req, Response& resp, const Params& params, Loop& loop) {
  co_await runAndAnswer(req, resp, buildXportCommand(params), loop);
}

}  // namespace tarvex::endpoints
