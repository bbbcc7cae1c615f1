#include "server/pipeline.hpp"

namespace tarvex {

// The API's own documentation, with a form for every endpoint. Each form's
// placeholder is a working example; its rrd path is relative to rrdtool's
// working directory, as the demo serves its files.
const std::string_view indexHTML = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tarvex</title>
<style>a { text-decoration: none; }</style>
</head>
<body>
<h1>tarvex</h1>
<p>tarvex is an API server for <a href="https://oss.oetiker.ch/rrdtool/">rrdtool</a> that exports a subset of its commands over HTTP.</p>
<p>API:</p>
<ul>
<li>
<p><code>/api/v1/ping</code>: API test endpoint.</p>
<form action="/api/v1/ping" method="get" accept-charset="UTF-8">
<input type="submit" value="ping">
</form>
</li>
<li>
<p><code>/api/v1/xport?xport=$xport[&amp;format=$format&amp;...$opts]</code>: runs the equivalent of <code>rrdtool xport $opts -- $xport</code>, with three exceptions: short options are disabled; a new <code>format</code> option with the values <code>json</code> or <code>xml</code> replaces rrdtool's <code>--json</code> switch; JSON output is the default.</p>
<form action="/api/v1/xport" method="get" accept-charset="UTF-8">
<textarea name="xport" cols="80" rows="3" placeholder="DEF:in=hosts/web1.rrd:in:AVERAGE XPORT:in:in"></textarea><br>
start: <input type="text" name="start" value="now-1day">
end: <input type="text" name="end" value="now">
<a href="https://oss.oetiker.ch/rrdtool/doc/rrdxport.en.html">more options</a><br>
<input type="submit" value="export">
</form>
</li>
<li>
<p><code>/api/v1/graph?graph=$graph[&amp;...$opts]</code>: runs the equivalent of <code>rrdtool graph $opts -- $graph</code>, with three exceptions: short options are disabled; SVG output is the default; only PNG and SVG are supported in the <code>imgformat</code> option.</p>
<form action="/api/v1/graph" method="get" accept-charset="UTF-8">
<textarea name="graph" cols="80" rows="3" placeholder="DEF:in=hosts/web1.rrd:in:AVERAGE LINE2:in#ff0000:in"></textarea><br>
start: <input type="text" name="start" value="now-1day">
end: <input type="text" name="end" value="now">
<a href="https://oss.oetiker.ch/rrdtool/doc/rrdgraph.en.html">more options</a><br>
<input type="submit" value="graph">
</form>
</li>
<li>
<p><code>/api/v1/list_metrics?[glob=$glob]</code>: runs the configured <code>list_rrds_command</code>, extracts the matching data-source metrics from the returned rrd files, and matches the resulting <code>$path:$ds</code> pairs against the given glob pattern.</p>
<form action="/api/v1/list_metrics" method="get" accept-charset="UTF-8">
glob: <input type="text" name="glob" value="**" placeholder="**:in">
<input type="submit" value="list">
</form>
</li>
</ul>
</body>
</html>
)html";

}  // namespace tarvex
