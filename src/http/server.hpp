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
#include <thread>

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
  // Starts a thread that runs fn (an event loop's), or fails with the
  // system's reason (a task limit reached). Empty: a std::thread.
  std::function<Result<std::thread>(std::move_only_function<void()> fn)> StartThread;
};

// A listening server: its event loops, each on a thread of its own, the
// workers they share and the listener. It serves from Start() until Stop()
// or a permanent accept failure; the destructor stops it and releases
// everything, the children and descriptors of requests under way included.
// Stop() may be called from any thread; the rest belongs to the owner.
class Server final {
 public:
  // Opens the listener and starts serving. Errors: listening failures
  // ("listen tcp ADDRESS: ..."), or no event loop or worker at all.
  static Result<std::unique_ptr<Server>> Start(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Blocks until serving has ended: no error after Stop(), else the
  // permanent accept error that ended it.
  Result<> Wait();
  // Ends serving: the loops stop; the destructor then releases them.
  void Stop();
  // The port listened on.
  int port() const;

  struct State;  // the transport's own

 private:
  Server();
  std::unique_ptr<State> st_;
};

// Start, then Wait: the error that ended serving (listening failures
// included). The server is not released afterwards: its caller ends the
// process.
Result<> ListenAndServe(const ServerOptions& opts, Handler handler);

}  // namespace tarvex::http
