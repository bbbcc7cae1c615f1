// The whole request pipeline (mainHandler: cross-origin headers, OPTIONS,
// parameter choice, authorization, routing, endpoints) fed a raw HTTP
// request. The input is parsed here, leniently, into the transport-neutral
// Request the way the transport builds it (method, target split into
// normalised path and raw query, headers, body), and run under four access
// configurations: open, signed queries, basic authentication, both.
//
// Nothing is ever spawned: there is no rrdtool pool (exports fail before any
// child is asked for), the rrdtool time limit is negative (graphs fail before
// starting one), the listing command is empty (listing answers 501), and the
// shell is a path that does not exist. Log lines are discarded while the
// pipeline runs; reports of failed checks and sanitizers still go out (for a
// fault inside the pipeline only libFuzzer's own closing lines are lost with
// the log; the input is saved all the same).
//
// Properties: every answer starts with the four cross-origin headers;
// OPTIONS is answered empty; refusals are exactly the four of the
// authorization step, "forbidden" only with a secret alone and
// "unauthorized" (with its challenge) only with passwords; admitted requests get
// the answer of their route, the endpoints' refusals agreeing with their
// command builders; a query (or form body) signed with the secret is never
// refused for its signature, and good basic credentials are never refused as
// unauthorized.
#include <crypt.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/poll_loop.hpp"
#include "core/request.hpp"
#include "core/urlcode.hpp"
#include "endpoints/graph.hpp"
#include "endpoints/xport.hpp"
#include "fuzz_util.hpp"
#include "querysign/querysign.hpp"
#include "rrdtool/remote_control.hpp"
#include "server/pipeline.hpp"
#include "state/state.hpp"

namespace {

using tarvex::Params;
using tarvex::Request;
using tarvex::Response;

constexpr std::string_view kSecret = "fuzz-secret";
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "wonderland";

int savedStderr = -1;
int devNull = -1;

// Points standard error at the null device for its lifetime.
struct Quiet final {
  Quiet() { ::dup2(devNull, STDERR_FILENO); }
  ~Quiet() { ::dup2(savedStderr, STDERR_FILENO); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Request line, header lines up to the first empty line, then the body.
Request parseRequest(std::string_view raw) {
  Request req;
  size_t headEnd = raw.find("\r\n\r\n");
  size_t bodyStart = headEnd == std::string_view::npos ? raw.size() : headEnd + 4;
  if (headEnd == std::string_view::npos) {
    headEnd = raw.find("\n\n");
    bodyStart = headEnd == std::string_view::npos ? raw.size() : headEnd + 2;
  }
  std::string_view head = raw.substr(0, headEnd);
  req.body = std::string(raw.substr(bodyStart));

  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    head.remove_prefix(lf + 1);
  }
  std::string_view target = "/";
  if (!lines.empty()) {
    std::string_view rl = lines[0];
    size_t sp = rl.find(' ');
    req.method = std::string(rl.substr(0, sp));
    if (sp != std::string_view::npos) {
      std::string_view rest = rl.substr(sp + 1);
      target = rest.substr(0, rest.find(' '));
    }
  }
  if (req.method.empty()) req.method = "GET";
  std::string_view rawPath, rawQuery;
  tarvex::splitTarget(target, rawPath, rawQuery);
  req.path = tarvex::normalizePath(rawPath);
  req.rawQuery = std::string(rawQuery);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    req.headers.emplace_back(std::string(lines[i].substr(0, colon)),
                             std::string(trimOws(lines[i].substr(colon + 1))));
  }
  req.connectionNumber = 1;
  req.requestNumber = 1;
  return req;
}

enum Mode : unsigned { kOpen = 0, kSigned = 1, kBasic = 2 };

tarvex::auth::PasswordTable table;

void configure(unsigned mode) {
  tarvex::Config.signedQuerySecretBytes = (mode & kSigned) ? std::string(kSecret) : std::string();
  tarvex::Config.BasicAuthHtpasswdFile = (mode & kBasic) ? "htpasswd" : "";
  if (mode & kBasic) {
    tarvex::passwords = table;
  } else {
    tarvex::passwords.reset();
  }
}

Response run(Request req) {
  Response resp;
  Quiet quiet;
  tarvex::PollLoop loop;  // nothing waits but for its workers, which run here
  loop.run(tarvex::mainHandler(req, resp, loop));
  return resp;
}

bool isForm(const Request& req) {
  auto t = req.header("Content-Type");
  return t && t->starts_with("application/x-www-form-urlencoded");
}

// The parameters mainHandler decodes, less "x" and "s" as admission leaves
// them.
Params admittedParams(const Request& req) {
  Params p;
  if (req.method == "POST") {
    if (isForm(req)) p = tarvex::decodeParams(req.body);
  } else {
    p = tarvex::decodeParams(req.rawQuery);
  }
  std::erase_if(p, [](const auto& kv) { return kv.first == "x" || kv.first == "s"; });
  return p;
}

bool refused(const Response& r) { return r.status == 401 || r.status == 403; }

std::string describe(const Request& req, const Response& resp, unsigned mode) {
  return "mode " + std::to_string(mode) + " " + req.method + " " + req.path + "?" + req.rawQuery +
         " -> " + std::to_string(resp.status) + " " + resp.body.substr(0, 200);
}

void checkAnswer(const Request& req, const Response& resp, unsigned mode) {
  const std::string what = describe(req, resp, mode);
  static const std::pair<std::string_view, std::string_view> kCors[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  FUZZ_CHECK(resp.headers.size() >= 4, what);
  for (size_t i = 0; i < 4; ++i) {
    FUZZ_CHECK(resp.headers[i].first == kCors[i].first && resp.headers[i].second == kCors[i].second,
               what);
  }
  if (req.method == "OPTIONS") {
    FUZZ_CHECK(resp.effectiveStatus() == 200 && resp.body.empty() && !resp.contentType &&
                   resp.headers.size() == 4,
               what);
    return;
  }

  if (refused(resp)) {
    FUZZ_CHECK(!resp.contentType, what);
    if (resp.status == 403) {
      FUZZ_CHECK(resp.body == "forbidden" && mode == kSigned, what);
    } else if (resp.body == "unauthorized") {
      FUZZ_CHECK((mode & kBasic) && resp.headers.size() == 5 &&
                     resp.headers[4].first == "WWW-Authenticate" &&
                     resp.headers[4].second == "Basic",
                 what);
    } else {
      FUZZ_CHECK(resp.body == "request has expired" || resp.body == "signature failure", what);
    }
    return;
  }

  // Admitted: the route's answer.
  Params params = admittedParams(req);
  const std::string& path = req.path;
  if (path == "/api/v1/ping") {
    FUZZ_CHECK(resp.status == 200 && resp.body == "\"pong\"" &&
                   resp.contentType == "text/json; charset=utf8",
               what);
  } else if (path == "/") {
    FUZZ_CHECK(resp.status == 200 && resp.body == tarvex::indexHTML &&
                   resp.contentType == "text/html; charset=utf8",
               what);
  } else if (path == "/api/v1/list_metrics") {
    FUZZ_CHECK(resp.status == 501 && resp.body == "listing not enabled", what);
  } else if (path == "/api/v1/graph" || path == "/api/v1/xport") {
    bool graph = path == "/api/v1/graph";
    auto cmd = graph ? tarvex::endpoints::buildGraphCommand(params)
                     : tarvex::endpoints::buildXportCommand(params);
    FUZZ_CHECK(resp.status == 400 && resp.contentType == "text/plain; charset=utf8", what);
    if (!cmd) {
      FUZZ_CHECK(resp.body == cmd.error().message, what);
    } else {
      FUZZ_CHECK(resp.body == (graph ? "rrdtool timeout is not positive"
                                     : "rrdtool remote-control pool not started"),
                 what);
      FUZZ_CHECK(cmd->args.size() >= 2 && cmd->args[0] == (graph ? "graph" : "xport"), what);
      std::string line;
      (void)tarvex::rrdtool::rrdtoolFmtArgs(line, cmd->args);
    }
  } else {
    FUZZ_CHECK(resp.status == 404 && resp.body == "404" && !resp.contentType, what);
  }
}

std::string base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

bool holdsExpiry(const Request& req) {
  Params p = req.method == "POST" ? (isForm(req) ? tarvex::decodeParams(req.body) : Params())
                                  : tarvex::decodeParams(req.rawQuery);
  return std::any_of(p.begin(), p.end(), [](const auto& kv) { return kv.first == "x"; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(savedStderr >= 0 && devNull >= 0);
  tarvex::fuzz::reportFd() = savedStderr;
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(savedStderr)));

  FUZZ_CHECK(tarvex::Config.PopulateMissing().has_value());
  tarvex::Config.RRDToolTimeout.ns = -1;  // graphs fail before spawning
  tarvex::Config.ListRRDsCommand.clear();
  tarvex::Config.Shell = "/nonexistent/tarvex-fuzz-shell";

  table.addLine(std::string(kUser) + ":" + std::string(kPassword));
  table.addLine("bob:{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=");  // "test"
  // A cheap bcrypt entry, so that its path is reachable too.
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  FUZZ_CHECK(crypt_gensalt_rn("$2b$", 4, "0123456789abcdef", 16, setting, sizeof setting) !=
             nullptr);
  crypt_data cd{};
  const char* hash = crypt_rn("secret", setting, &cd, sizeof cd);
  FUZZ_CHECK(hash != nullptr && hash[0] == '$');
  table.addLine(std::string("carol:") + hash);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Request req = parseRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool post = req.method == "POST";

  for (unsigned mode :
       {unsigned{kOpen}, unsigned{kSigned}, unsigned{kBasic}, unsigned{kSigned | kBasic}}) {
    configure(mode);
    Response resp = run(req);
    checkAnswer(req, resp, mode);
    if (req.method == "OPTIONS") continue;

    if ((mode & kSigned) && (!post || isForm(req))) {
      Request s = req;
      std::string& bytes = post ? s.body : s.rawQuery;
      bytes = tarvex::querysign::SignQuery(kSecret, s.path, bytes);
      Response r = run(s);
      checkAnswer(s, r, mode);
      FUZZ_CHECK(r.body != "signature failure" && r.status != 403, describe(s, r, mode));
      if (!holdsExpiry(s)) FUZZ_CHECK(!refused(r), describe(s, r, mode));
    }
    if (mode & kBasic) {
      Request b = req;
      b.headers.insert(
          b.headers.begin(),
          {"Authorization", "Basic " + base64(std::string(kUser) + ":" + std::string(kPassword))});
      Response r = run(b);
      checkAnswer(b, r, mode);
      FUZZ_CHECK(r.body != "unauthorized" && r.status != 403, describe(b, r, mode));
    }
  }
  return 0;
}
