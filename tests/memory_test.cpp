// The server under an address-space limit (RLIMIT_AS, as prlimit --as sets
// it; memory that is not overcommitted takes the same path): an export whose
// answer cannot be held fails alone, with a 500 that says so, while the
// server lives and serves every other connection, exports included.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.hpp"

namespace tarvex::e2e {
namespace {

// The server through prlimit, its address space limited to `bytes`.
class MemoryLimitedServer : public WrappedServer {
 public:
  MemoryLimitedServer(const TempDir& dir, const std::string& config, long long bytes) {
    start(dir, config, "memory-limited-tarvex",
          "#!/bin/sh\nexec prlimit --as=" + std::to_string(bytes) + " taskset -c 0 '" +
              serverBinary() + "' \"$@\"\n");
  }
};

// 400,000 rows a second apart, each a number: exported in 40 columns, about
// 290 MB of JSON.
constexpr int kRows = 400000;
constexpr int kColumns = 40;

TEST(MemoryLimit, AnExportTooBigToHoldFailsAloneAndTheServerServesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reserves more address space than the limit";
#endif
  TempDir dir;
  const std::string rrd = dir.file("seconds.rrd");
  const testsupport::RrdLayout layout{.step = 1, .dataSources = {"a"}, .rows = kRows};
  ASSERT_TRUE(testsupport::makeRrd(rrd, layout, {}));
  MemoryLimitedServer server(dir, "", 400ll << 20);
  ASSERT_TRUE(server->started()) << server->startFailure();

  const std::string def = "DEF:a=" + rrd + ":a:AVERAGE";
  auto exportBody = [&](const std::string& spec, int rows) {
    return "xport=" + percentEncode(spec) +
           "&start=1700000000&end=" + std::to_string(1700000000 + rows) +
           "&maxrows=" + std::to_string(rows);
  };
  std::string big = def + " CDEF:b=a,UN,1,a,IF";
  for (int i = 0; i < kColumns; ++i) big += " XPORT:b:c" + std::to_string(i);
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  // A connection opened before stays served after.
  RawConnection kept = server->connect();
  ASSERT_TRUE(kept.ok()) << kept.error();
  Exchange before = kept.exchange(buildRequest("GET", "/api/v1/ping"), 1);
  ASSERT_EQ(before.responses.size(), 1u) << before.describe();

  for (int round = 0; round < 2; ++round) {
    HttpResponse r = server->request("POST", "/api/v1/xport", {form}, exportBody(big, kRows));
    EXPECT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body == "unable to hold the answer in memory") << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin").value_or(""), "*");
    ASSERT_TRUE(server->alive()) << server->log();

    Exchange ping = kept.exchange(buildRequest("GET", "/api/v1/ping"), 1);
    ASSERT_EQ(ping.responses.size(), 1u) << ping.describe();
    EXPECT_EQ(ping.responses[0].body, "\"pong\"");
    HttpResponse small =
        server->request("POST", "/api/v1/xport", {form}, exportBody(def + " XPORT:a:x", 20));
    EXPECT_EQ(small.status, 200) << small.body.substr(0, 200);
    EXPECT_TRUE(small.body.starts_with("{ \"about\"")) << small.body.substr(0, 200);
  }
  EXPECT_EQ(
      server->logLinesWith("error serving request: unable to hold the answer in memory").size(), 2u)
      << server->log();
  EXPECT_EQ(server->logLinesWith("status=500").size(), 2u) << server->log();
}

}  // namespace
}  // namespace tarvex::e2e
