#include "server/pipeline.hpp"

#include <gtest/gtest.h>

#include "state/scoped_config.hpp"
#include "support/counting_loop.hpp"
#include "support/log_capture.hpp"

namespace tarvex {
namespace {

Response run(Request req, int* offloaded = nullptr) {
  Response resp;
  testsupport::CountingLoop loop;
  loop.run(mainHandler(req, resp, loop));
  if (offloaded != nullptr) *offloaded = loop.offloaded;
  return resp;
}

Request make(std::string method, std::string path, std::string query = "", std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.connectionNumber = 1;
  r.requestNumber = 1;
  return r;
}

const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Credentials", "true"},
};

// Each test starts from the default configuration and no password table,
// and its changes to Config end with it.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.populated());
    passwords.reset();
  }
  ScopedConfig config_;
};

TEST_F(PipelineTest, FixedRoutes) {
  struct Case {
    std::string method, path;
    int status;
    std::optional<std::string> type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/ping", 200, "text/json; charset=utf8", "\"pong\""},
      {"POST", "/api/v1/ping", 200, "text/json; charset=utf8", "\"pong\""},
      {"HEAD", "/api/v1/ping", 200, "text/json; charset=utf8", "\"pong\""},
      {"DELETE", "/api/v1/ping", 200, "text/json; charset=utf8", "\"pong\""},
      {"OPTIONS", "/api/v1/ping", 0, std::nullopt, ""},
      {"OPTIONS", "/nowhere", 0, std::nullopt, ""},
      {"options", "/nowhere", 404, std::nullopt, "404"},
      {"GET", "/api/v1/ping/", 404, std::nullopt, "404"},
      {"GET", "/API/v1/ping", 404, std::nullopt, "404"},
      {"GET", "/index.html", 404, std::nullopt, "404"},
  };
  for (const auto& c : cases) {
    Response r = run(make(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.contentType, c.type) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(r.headers, kCors) << c.method << " " << c.path;
  }
}

TEST_F(PipelineTest, IndexPageOffersEveryForm) {
  Response r = run(make("GET", "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf8");
  for (const char* needle :
       {"<h1>tarvex</h1>", "action=\"/api/v1/ping\"", "action=\"/api/v1/xport\"",
        "action=\"/api/v1/graph\"", "action=\"/api/v1/list_metrics\"",
        "name=\"xport\" cols=\"80\" rows=\"3\"", "name=\"graph\" cols=\"80\" rows=\"3\"",
        "name=\"start\" value=\"now-1day\"", "name=\"end\" value=\"now\"",
        "name=\"glob\" value=\"**\"", "value=\"ping\"", "value=\"export\"", "value=\"graph\"",
        "value=\"list\"", "accept-charset=\"UTF-8\"", "text-decoration: none"}) {
    EXPECT_NE(r.body.find(needle), std::string::npos) << needle;
  }
}

// Which parameters count is seen through the expiry check, which refuses
// an "x" in the past wherever the parameters come from.
TEST_F(PipelineTest, PostTakesFormBodyAndIgnoresQuery) {
  const std::pair<std::string, std::string> form = {"Content-Type",
                                                    "application/x-www-form-urlencoded"};
  struct Case {
    Request req;
    int status;
  };
  Case cases[] = {
      {make("GET", "/api/v1/ping", "x=1"), 401},
      {make("POST", "/api/v1/ping", "x=1"), 200},
      {make("POST", "/api/v1/ping", "", "x=1", {form}), 401},
      {make("POST", "/api/v1/ping", "", "x=1",
            {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}}),
       401},
      {make("POST", "/api/v1/ping", "", "x=1", {{"Content-Type", "application/json"}}), 200},
      {make("post", "/api/v1/ping", "x=1", "", {form}), 401},
  };
  for (auto& c : cases) {
    Response r = run(c.req);
    EXPECT_EQ(r.effectiveStatus(), c.status)
        << c.req.method << " " << c.req.rawQuery << " " << c.req.body;
  }
}

// Large form bodies are decoded on a worker; small ones, other large
// bodies (never decoded) and OPTIONS stay where the request runs.
TEST_F(PipelineTest, OnlyLargeFormBodiesAreDecodedOnAWorker) {
  const std::pair<std::string, std::string> form = {"Content-Type",
                                                    "application/x-www-form-urlencoded"};
  const std::string large(16 * 1024 + 1, 'a'), small(16 * 1024, 'a');
  struct Case {
    Request req;
    int offloaded;
  };
  const Case cases[] = {
      {make("POST", "/api/v1/ping", "", large, {form}), 1},
      {make("POST", "/api/v1/ping", "", small, {form}), 0},
      {make("POST", "/api/v1/ping", "", large, {{"Content-Type", "text/plain"}}), 0},
      {make("PUT", "/api/v1/ping", "", large, {form}), 0},
      {make("OPTIONS", "/api/v1/ping", "", large, {form}), 0},
  };
  for (const auto& c : cases) {
    int offloaded = -1;
    Response r = run(c.req, &offloaded);
    EXPECT_EQ(offloaded, c.offloaded) << c.req.method << " " << c.req.body.size();
    EXPECT_EQ(r.effectiveStatus(), 200);
  }
}

// Each endpoint path reaches its own handler, seen in an answer that only
// that handler gives; none of them needs a child to give it.
TEST_F(PipelineTest, EndpointPathsReachTheirHandlers) {
  Config.ListRRDsCommand = "";  // the listing answers that it is disabled
  struct Case {
    std::string path, query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/v1/xport", "format=csv", 400, "invalid format: \"csv\""},
      {"/api/v1/graph", "format=csv", 400, "unknown query param: \"format\""},
      {"/api/v1/list_metrics", "", 501, "listing not enabled"},
  };
  for (const auto& c : cases) {
    Response r = run(make("GET", c.path, c.query));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.path << ": " << r.body;
  }
}

// The request log line names the request by its id: the connection number
// in the upper 32 bits, the request's number on it in the lower ones.
TEST_F(PipelineTest, LogLineCarriesTheRequestId) {
  struct Case {
    uint64_t connection, request;
    std::string id;
  };
  const Case cases[] = {
      {1, 1, "4294967297"},           // the first request of the first connection
      {1, 2, "4294967298"},           // the next one on it
      {2, 1, "8589934593"},           // the first of the next connection
      {1, 4294967295, "8589934591"},  // the last number still below connection 2
  };
  for (const auto& c : cases) {
    Request req = make("GET", "/api/v1/ping");
    req.connectionNumber = c.connection;
    req.requestNumber = c.request;
    Response resp;
    testsupport::LogCapture log;
    testsupport::CountingLoop loop;
    loop.run(logHandler(req, resp, loop));
    log.restore();
    EXPECT_NE(log.text().find(" id=" + c.id + " method=GET path=/api/v1/ping status=200 "),
              std::string::npos)
        << log.text();
  }
}

}  // namespace
}  // namespace tarvex
