// The session of one connection: its requests read one after another,
// each handed to the handler on the connection's loop, each answer written;
// between requests the connection waits idle as little more than its
// socket. Internal to the transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/os.hpp"
#include "http/event_loop.hpp"
#include "http/server.hpp"

namespace tarvex::http {

// What every session of one server shares: fixed after start-up, but for
// the counts.
struct Shared {
  ServerOptions opts;
  Handler handler;
  std::atomic<uint64_t> connections{0};  // connection numbers handed out
  std::atomic<size_t> active{0};         // connections being served
};

// Serves an accepted connection (non-blocking, counted in sh.active and in
// the loop's connections) on loop, from the loop's own thread, until it
// ends; the counts are lowered then.
void serveConnection(Shared& sh, EventLoop& loop, Fd sock, uint64_t connNo);

// Answers 503 on a connection over the limit, from loop's thread, and
// closes it once the peer's bytes are drained (at most a second later),
// without holding up the loop.
void refuseConnection(EventLoop& loop, Fd sock, const std::string& server);

}  // namespace tarvex::http
