// The HTTP/1.1 transport: listens on one IPv4 address, serves each
// connection on one of several event loops (an idle connection waits there
// as little more than its socket; a coroutine serves the requests that come)
// and hands every parsed request to the handler as plain records. It knows
// nothing of what the handler does; the handler only says whether a request
// may block, and such requests run on a bounded pool of worker threads so
// the event loops never stall.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "core/request.hpp"

namespace tarvex::http {

struct Handler {
  // True when handling may block (child processes, slow hash checks); such
  // requests run off the event loop. Called on an event-loop thread.
  std::function<bool(const Request&)> mayBlock;
  // Builds the response. Called on an event-loop thread or a worker thread;
  // must be safe to call from several threads at once.
  std::function<void(Request&, Response&)> handle;
};

struct ServerOptions {
  std::string serverName = "tarvex";
  std::string listenAddress;  // host:port; empty host means every address
  size_t threads = 0;         // event loops; 0: one per usable CPU, as descriptors allow
  size_t maxConnections = 262144;
  size_t blockingWorkers = 0;  // bound of the blocking executor; 0: from CPUs and task budget
};

// Opens the listener and serves until accepting fails for good. Returns the
// error that ended serving (listening failures included); never returns
// otherwise.
Result<> ListenAndServe(const ServerOptions& opts, Handler handler);

// Raises the soft limit of open descriptors to the hard limit.
void raiseOpenFileLimit();

}  // namespace tarvex::http
