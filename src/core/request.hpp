// The plain request and response records that the transport hands to the
// request pipeline. They know nothing of sockets; one request and its
// response belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Set by the transport when the handler runs on an event loop: work that
  // waits for a child may then be left in Response::deferred instead of
  // blocking the thread.
  bool onEventLoop = false;

  // (connection number << 32) | request number.
  uint64_t id() const { return (connectionNumber << 32) | requestNumber; }

  // The first header of that name, letter case ignored.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response;

// Work that a handler leaves for the event loop to finish without blocking
// it: steps that wait for a descriptor to become ready (up to a deadline),
// and blocking steps that the transport runs on a thread that may block.
// The transport calls advance() until it says done, then complete(); the
// response is sent after that. Used by one thread at a time.
class Deferred {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Next { done, readable, writable, blocking };

  virtual ~Deferred() = default;

  // Does what can be done now without waiting; says what to wait for.
  virtual Next advance() = 0;
  // After readable or writable: the descriptor and the deadline.
  virtual int fd() const = 0;
  virtual Clock::time_point deadline() const = 0;
  // The deadline passed while waiting; advance() follows.
  virtual void expire() = 0;
  // After blocking: the step that may block; advance() follows.
  virtual void runBlocking() = 0;

  // Finishes the response, then runs the actions added with then(), in
  // the order they were added.
  void complete(Response& resp) {
    finish(resp);
    for (auto& fn : then_) fn(resp);
  }
  // An action that runs once the response is finished (the request log
  // line, which needs the final status).
  void then(std::function<void(Response&)> fn) { then_.push_back(std::move(fn)); }

 protected:
  virtual void finish(Response& resp) = 0;

 private:
  std::vector<std::function<void(Response&)>> then_;
};

struct Response {
  int status = 0;  // 0: none set, sent as 200
  std::optional<std::string> contentType;
  // Handler headers in the order first set; names as given (the transport
  // writes them in canonical form).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set when the handler left work for the event loop (see Deferred); the
  // status, headers and body are final only once it has completed.
  std::unique_ptr<Deferred> deferred;

  int effectiveStatus() const { return status == 0 ? 200 : status; }

  // Replaces the value of a header already set (name compared without regard
  // to case), else appends it.
  void setHeader(std::string_view name, std::string_view value);
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tarvex
