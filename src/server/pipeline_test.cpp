#include "server/pipeline.hpp"

#include <gtest/gtest.h>

#include "server/routes.hpp"
#include "state/state.hpp"
#include "support/counting_loop.hpp"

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

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config = TarvexConfig{};
    ASSERT_TRUE(Config.PopulateMissing());
    passwords.reset();
  }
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

TEST(RouteTable, PathsInOrderAndWhichMayBlock) {
  const std::vector<std::string_view> want = {
      "/api/v1/xport", "/api/v1/graph", "/api/v1/ping", "/api/v1/list_metrics", "/",
  };
  std::vector<std::string_view> got;
  for (const Route& r : routes()) got.emplace_back(r.path);
  EXPECT_EQ(got, want);
  for (const auto& path : want) {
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
