/*
 * Defines the option and format tables as constant hash containers keyed by exact, case-sensitive
 * text. Option names are stored without their leading dashes, which longOption adds to those with
 * a value. The Tables test checks the sizes, so a new entry here also needs new counts there.
 */
#include "endpoints/tables.hpp"

namespace tarvex::endpoints {

// The bool decides the form of the command word: start with value a gives --start=a, while the
// switch rigid gives a bare --rigid.
const StringMap<bool> graphFlagToWantArg = {
    // options with a value
    {"start", true},
    {"step", true},
    {"end", true},
    {"title", true},
    {"vertical-label", true},
    {"width", true},
    {"height", true},
    {"upper-limit", true},
    {"lower-limit", true},
    {"x-grid", true},
    {"week-fmt", true},
    {"y-grid", true},
    {"left-axis-formatter", true},
    {"left-axis-format", true},
    {"units-exponent", true},
    {"units-length", true},
    {"units", true},
    {"right-axis", true},
    {"right-axis-label", true},
    {"right-axis-formatter", true},
    {"right-axis-format", true},
    {"legend-position", true},
    {"legend-direction", true},
    {"daemon", true},
    {"imginfo", true},
    {"color", true},
    {"grid-dash", true},
    {"border", true},
    {"zoom", true},
    {"font", true},
    {"font-render-mode", true},
    {"font-smoothing-threshold", true},
    {"graph-render-mode", true},
    {"imgformat", true},
    {"tabwidth", true},
    {"base", true},
    {"watermark", true},
    // switches
    {"only-graph", false},
    {"full-size-mode", false},
    {"rigid", false},
    {"allow-shrink", false},
    {"alt-autoscale", false},
    {"alt-autoscale-min", false},
    {"alt-autoscale-max", false},
    {"no-gridfit", false},
    {"alt-y-grid", false},
    {"logarithmic", false},
    {"no-legend", false},
    {"force-rules-legend", false},
    {"lazy", false},
    {"dynamic-labels", false},
    {"pango-markup", false},
    {"slope-mode", false},
    {"interlaced", false},
    {"use-nan-for-all-missing-data", false},
};

// Keys match exactly, so png in lower case is not found.
const StringMap<std::string> imgFormatToContentType = {
    {"PNG", "image/png"},
    {"SVG", "image/svg+xml"},
};

// The parameters format and xport are absent because they do not become --name=value words.
const StringSet xportFlagArgs = {"start", "step", "end", "maxrows"};

}  // namespace tarvex::endpoints
