// For tests and fuzz targets of the export mend: rrdtool 1.7's export
// output, JSON or XML, with its lines joined as the pooled call joins them,
// built from legends and printed values written as given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::endpoints::testing {

using Texts = std::vector<std::string>;

// The --json output: one data row. rrdtool doubles the backslashes of
// printed values, so pass them as it writes them. `mended` writes the
// commas around "prints" where they belong, as the mend does.
inline std::string jsonExport(const Texts& legends, const Texts& prints, bool mended = false) {
  std::string s =
      "{ \"about\": \"RRDtool graph JSON output\",  \"meta\": {    \"start\": 1700000040,"
      "    \"end\": 1700000160,    \"step\": 60,    \"legend\": [";
  for (size_t i = 0; i < legends.size(); ++i) {
    s += "      \"" + legends[i] + "\"" + (i + 1 < legends.size() ? "," : "");
  }
  s += "          ]";
  if (!prints.empty()) {
    if (mended) s += ",";
    s += "    \"prints\": [";
    for (size_t i = 0; i < prints.size(); ++i) {
      s += "        { \"print\": \"" + prints[i] + "\" }" + (i + 1 < prints.size() ? "," : "");
    }
    s += mended ? "        ]" : "        ],";
  }
  return s + "     },  \"data\": [    [ 1.0000000000e+00 ]  ]}";
}

// The XML output's lines, declaring the given encoding: one data row.
inline Texts xmlExportLines(const Texts& legends, const Texts& prints,
                            const std::string& encoding = "ISO-8859-1") {
  Texts lines = {"<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>",
                 "",
                 "<xport>",
                 "  <meta>",
                 "    <start>1700000040</start>",
                 "    <end>1700000160</end>",
                 "    <step>60</step>",
                 "    <rows>1</rows>",
                 "    <columns>" + std::to_string(legends.size()) + "</columns>",
                 "    <legend>"};
  for (const auto& l : legends) lines.push_back("      <entry>" + l + "</entry>");
  lines.push_back("    </legend>");
  if (!prints.empty()) {
    lines.push_back("    <prints>");
    for (const auto& p : prints) lines.push_back("        <print>" + p + "</print>");
    lines.push_back("    </prints>");
  }
  for (const char* l : {"  </meta>", "  <data>", "    <row><v>1.0000000000e+00</v></row>",
                        "  </data>", "</xport>"}) {
    lines.emplace_back(l);
  }
  return lines;
}

// Lines joined as the pooled call joins them, and where each one ends.
inline std::string joinLines(const Texts& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}
inline std::vector<size_t> lineEnds(const Texts& lines) {
  std::vector<size_t> ends;
  size_t at = 0;
  for (const auto& l : lines) ends.push_back(at += l.size());
  return ends;
}

// The XML output joined.
inline std::string xmlExport(const Texts& legends, const Texts& prints,
                             const std::string& encoding = "ISO-8859-1") {
  return joinLines(xmlExportLines(legends, prints, encoding));
}

}  // namespace tarvex::endpoints::testing
