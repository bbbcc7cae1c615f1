// What the spine tests share: the exact head and request log line of an
// answer, request ids, log lines looked up by message or by address, and the
// fixture that starts a server with the default configuration.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {

inline const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "*"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Credentials", "true"},
};

inline const std::string kPingType = "text/json; charset=utf8";
inline const std::string kIndexType = "text/html; charset=utf8";
inline const std::string kDefaultType = "text/plain; charset=utf-8";

inline constexpr std::uint64_t kConn = std::uint64_t{1} << 32;

inline std::uint64_t requestId(std::uint64_t connection, std::uint64_t request) {
  return connection * kConn + request;
}

// The text as a regular expression that matches exactly it.
inline std::string regexQuote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The whole request log line for that request, or "" after the timeout.
inline std::string requestLogLine(ServerProcess& server, std::uint64_t id) {
  return server.waitForLogLine(" id=" + std::to_string(id) + " ").value_or("");
}

inline void expectRequestLogLine(const std::string& line, std::uint64_t id,
                                 const std::string& method, const std::string& path, int status) {
  std::regex want(std::string("^") + kLogPrefixPattern + "id=" + std::to_string(id) +
                  " method=" + regexQuote(method) + " path=" + regexQuote(path) +
                  " status=" + std::to_string(status) + " duration=" + kDurationPattern + "$");
  EXPECT_TRUE(std::regex_match(line, want)) << "log line: \"" << line << "\"";
}

// Checks the status line, the exact header names in order, and the values of
// Server, Date, Content-Type, Content-Length and the cross-origin headers.
// contentType: the Content-Type expected, or none. bodyLength: the announced
// length. connection: the Connection value expected at the end, or none.
inline void expectHead(const HttpResponse& r, const std::string& statusLine,
                       std::optional<std::string> contentType, size_t bodyLength, bool cors,
                       std::optional<std::string> connection) {
  EXPECT_EQ(r.statusLine, statusLine);
  std::vector<std::string> names{"Server", "Date"};
  if (contentType) names.push_back("Content-Type");
  names.push_back("Content-Length");
  if (cors)
    for (const auto& h : kCors) names.push_back(h.first);
  if (connection) names.push_back("Connection");
  EXPECT_EQ(r.headerNames(), names) << r.raw;
  EXPECT_EQ(r.header("Server").value_or(""), "tarvex");
  auto date = parseHttpDate(r.header("Date").value_or(""));
  EXPECT_TRUE(date.has_value()) << "Date: " << r.header("Date").value_or("(none)");
  if (date) {
    EXPECT_LE(std::llabs(static_cast<long long>(*date - std::time(nullptr))), 60);
  }
  if (contentType) {
    EXPECT_EQ(r.header("Content-Type").value_or(""), *contentType);
  }
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(bodyLength));
  if (cors) {
    for (const auto& [name, value] : kCors) EXPECT_EQ(r.header(name).value_or(""), value) << name;
  }
  if (connection) {
    EXPECT_EQ(r.header("Connection").value_or(""), *connection);
  }
}

// The message of a log line, or none when the line lacks the date and time.
inline std::optional<std::string> logMessage(const std::string& line) {
  static const std::regex prefix(std::string("^") + kLogPrefixPattern);
  std::smatch m;
  if (!std::regex_search(line, m, prefix)) return std::nullopt;
  return line.substr(static_cast<size_t>(m.length(0)));
}

// The first log line that names this address (not as the prefix of a longer
// port number), waiting up to the timeout for it.
inline std::optional<std::string> lineNaming(ServerProcess& server, const std::string& address,
                                             Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& line : server.logLines()) {
      for (size_t at = line.find(address); at != std::string::npos;
           at = line.find(address, at + 1)) {
        size_t end = at + address.size();
        if (end == line.size() || !std::isdigit(static_cast<unsigned char>(line[end]))) return line;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(dir_);
    ASSERT_TRUE(server_->started()) << server_->startFailure();
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
};

}  // namespace tarvex::e2e
