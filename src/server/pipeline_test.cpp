#include "server/pipeline.hpp"

#include <gtest/gtest.h>

#include "server/routes.hpp"
#include "state/scoped_config.hpp"

namespace tarvex {
namespace {

Response run(Request req) {
  Response resp;
  mainHandler(req, resp);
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

TEST_F(PipelineTest, BlockingRequests) {
  EXPECT_TRUE(requestMayBlock(make("GET", "/api/v1/graph")));
  // An export waits for its child on the event loop.
  EXPECT_FALSE(requestMayBlock(make("GET", "/api/v1/xport")));
  EXPECT_TRUE(requestMayBlock(make("GET", "/api/v1/list_metrics")));
  EXPECT_FALSE(requestMayBlock(make("OPTIONS", "/api/v1/graph")));
  EXPECT_FALSE(requestMayBlock(make("GET", "/api/v1/ping")));
  EXPECT_FALSE(requestMayBlock(make("GET", "/")));
  EXPECT_FALSE(
      requestMayBlock(make("GET", "/api/v1/ping", "", "", {{"Authorization", "Basic YTpi"}})));
  // Large form bodies are decoded off the event loops; other large bodies
  // are never decoded.
  const std::pair<std::string, std::string> form = {"Content-Type",
                                                    "application/x-www-form-urlencoded"};
  const std::string large(16 * 1024 + 1, 'a'), small(16 * 1024, 'a');
  EXPECT_TRUE(requestMayBlock(make("POST", "/api/v1/ping", "", large, {form})));
  EXPECT_FALSE(requestMayBlock(make("POST", "/api/v1/ping", "", small, {form})));
  EXPECT_FALSE(
      requestMayBlock(make("POST", "/api/v1/ping", "", large, {{"Content-Type", "text/plain"}})));
  EXPECT_FALSE(requestMayBlock(make("PUT", "/api/v1/ping", "", large, {form})));
  EXPECT_FALSE(requestMayBlock(make("OPTIONS", "/api/v1/ping", "", large, {form})));
}

TEST(RouteTable, PathsInOrderAndWhichMayBlock) {
  const std::vector<std::pair<std::string_view, bool>> want = {
      {"/api/v1/xport", false},
      {"/api/v1/graph", true},
      {"/api/v1/ping", false},
      {"/api/v1/list_metrics", true},
      {"/", false},
  };
  std::vector<std::pair<std::string_view, bool>> got;
  for (const Route& r : routes()) got.emplace_back(r.path, r.mayBlock);
  EXPECT_EQ(got, want);
  for (const auto& [path, mayBlock] : want) {
    ASSERT_NE(findRoute(path), nullptr) << path;
    EXPECT_EQ(findRoute(path)->path, path);
  }
  for (std::string_view other : {"/api/v1/ping/", "/API/v1/ping", "", "/index.html"}) {
    EXPECT_EQ(findRoute(other), nullptr) << other;
  }
}

TEST(RequestId, ShiftsConnectionNumber) {
  Request r;
  r.connectionNumber = 1;
  r.requestNumber = 1;
  EXPECT_EQ(r.id(), 4294967297u);
  r.connectionNumber = 2;
  EXPECT_EQ(r.id(), 8589934593u);
}

}  // namespace
}  // namespace tarvex
