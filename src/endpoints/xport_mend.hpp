// Mends rrdtool's xport output (its lines joined without line ends) where
// rrdtool writes it malformed, so that every export parses and its legends
// and printed values read back as the texts rrdtool was given. Only the head
// (everything before the data rows) is read; the data rows, numbers only, are
// neither read nor copied unless the head changes length, and an output that
// needs no mend is left byte for byte. An output of any other shape is left
// as it is. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/body.hpp"

namespace tarvex::endpoints {

// rrdtool's --json output. Legends, which rrdtool writes raw, have their
// backslashes and control bytes escaped; printed values, whose backslashes
// rrdtool already doubles, have their control bytes escaped. In both, a byte
// that is not part of valid UTF-8 becomes U+FFFD. With printed values, the
// comma missing between the legend array and "prints" is put in and the one
// after the prints array, before the closing brace, taken out. Returns
// whether body changed.
bool mendJSONExport(Body& body);

// The last line of the head of rrdtool's XML output: mendXMLExport needs
// the line ends up to it.
inline constexpr std::string_view kXMLExportHeadEnd = "  </meta>";

// rrdtool's XML output, with where its lines ended (the offset behind each
// line, at least up to kXMLExportHeadEnd), so that each legend and printed
// value is read from its own line, whatever it holds. In legends and printed values "&" and "<"
// become entity references, as does the ">" of "]]>"; a carriage return becomes
// "&#13;" (a parser would read it as a line feed); control bytes that XML
// cannot hold, bytes that are not part of valid UTF-8, and U+FFFE and U+FFFF
// become U+FFFD. When a text then holds a byte above 0x7F, the declared
// encoding ISO-8859-1 becomes UTF-8, which is what the bytes are (and what
// the answer's content type says). Returns whether body changed.
bool mendXMLExport(Body& body, std::span<const size_t> lineEnds);

}  // namespace tarvex::endpoints
