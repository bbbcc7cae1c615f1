// Loopback ports for tests: a port that was free a moment ago, and a port
// the test holds busy. Failures fail the current test.
#pragma once

namespace tarvex::testsupport {

// Binds 127.0.0.1:0, reads the port and closes the socket again; 0 on error.
int freePort();

// A listening socket on 127.0.0.1 that the test holds (to make an address
// busy). Closed by the destructor.
class HeldPort final {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvex::testsupport
