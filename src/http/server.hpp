// The HTTP/1.1 transport: listens on one IPv4 address, serves each
// connection on one of several event loops (an idle connection waits there
// as little more than its socket; a coroutine serves the requests that come)
// and hands every parsed request to the handler as plain records. It knows
// nothing of what the handler does: the handler runs on the connection's
// loop and waits there through the Loop it is given (core/loop.hpp), whose
// workers run processor work only, so no connection waits for another.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/loop.hpp"
#include "core/request.hpp"
#include "core/task.hpp"

namespace tarvex::http {

struct Handler {
  // Builds the response, on the event loop of the request's connection,
  // waiting with that loop's Loop. Must be safe to call from several loops
  // at once.
  std::function<Task<>(Request&, Response&, Loop&)> handle;
};

struct ServerOptions {
  std::string ServerName = "tarvex";
  std::string ListenAddress;  // host:port; empty host means every address
  size_t Threads = 0;         // event loops; 0: one per usable CPU, as descriptors allow
  size_t MaxConnections = 262144;
  size_t Workers = 0;  // worker threads; 0: from CPUs and task budget
};

// Opens the listener and serves until accepting fails for good. Returns the
// error that ended serving (listening failures included); never returns
// otherwise.
Result<> ListenAndServe(const ServerOptions& opts, Handler handler);

// Raises the soft limit of open descriptors to the hard limit.
void raiseOpenFileLimit();

}  // namespace tarvex::http
