// The plain request and response records that the transport hands to the
// request pipeline. They know nothing of sockets; one request and its
// response belong to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/body.hpp"

namespace tarvex {

// Decoded (name, value) pairs in request order, duplicates kept.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string path = "/";  // normalised, percent-decoded
  std::string rawQuery;    // undecoded bytes after '?', before '#'
  std::string body;        // raw body, chunked framing removed
  // Request headers as received; look them up with header().
  std::vector<std::pair<std::string, std::string>> headers;
  uint64_t connectionNumber = 0;
  uint64_t requestNumber = 0;

  // (connection number << 32) | request number.
  uint64_t id() const { return (connectionNumber << 32) | requestNumber; }

  // The first header of that name, letter case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0: none set, sent as 200
  std::optional<std::string> contentType;
  // Handler headers in the order first set; names as given (the transport
  // writes them in canonical form).
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;

  int effectiveStatus() const { return status == 0 ? 200 : status; }

  // Replaces the value of a header already set (name compared without regard
  // to case), else appends it.
  void setHeader(std::string_view name, std::string_view value);

  // Makes the response as new (no status, content type, headers or body)
  // while keeping its storage for the next one: the strings of its headers
  // are reused by the next setHeader calls.
  void reset();

 private:
  std::vector<std::pair<std::string, std::string>> spareHeaders_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tarvex
