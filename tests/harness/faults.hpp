// What the fault tests share: the server's children seen through /proc,
// GETs on fresh connections (also on a thread of their own), a fake rrdtool
// that answers through the real one or misbehaves on a marker word, and the
// fixture that starts the server with it beside two rrd files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.hpp"

namespace tarvex::e2e {

using Clock = std::chrono::steady_clock;

// ---- the server seen through /proc ----

using testsupport::childrenOf;
using testsupport::eventually;
using testsupport::fdCount;
using testsupport::isChildOf;
using testsupport::openFilesLimit;
using testsupport::statusField;
using testsupport::zombiesOf;

// The first child of parent whose command name is comm, once there is one.
inline std::optional<pid_t> waitForChild(pid_t parent, const std::string& comm,
                                         Millis timeout = 20s) {
  std::optional<pid_t> found;
  eventually(
      [&] {
        for (const auto& c : childrenOf(parent))
          if (c.comm == comm && c.state != 'Z') found = c.pid;
        return found.has_value();
      },
      timeout);
  return found;
}

// ---- requests ----

struct Fetched {
  HttpResponse response;  // status 0 when no answer came
  std::string failure;    // what went wrong on the wire, if anything
  Clock::duration took{};
};

// One GET on a fresh connection.
inline Fetched fetch(int port, const std::string& target, Millis timeout = 60s) {
  Fetched f;
  auto start = Clock::now();
  RawConnection c(port);
  if (!c.ok()) {
    f.failure = c.error();
    return f;
  }
  Exchange ex = c.exchange(buildRequest("GET", target), 1, {}, timeout);
  f.took = Clock::now() - start;
  if (ex.responses.size() == 1) {
    f.response = ex.responses[0];
  } else {
    f.failure = ex.describe();
  }
  return f;
}

// A GET running on its own thread while the test does something else.
inline std::future<Fetched> fetchAsync(int port, const std::string& target, Millis timeout = 60s) {
  return std::async(std::launch::async, [=] { return fetch(port, target, timeout); });
}

// Waits for a request started by fetchAsync; a generous bound keeps a stuck
// server from stalling the test run.
inline Fetched await(std::future<Fetched>& f) {
  if (f.wait_for(120s) != std::future_status::ready) {
    ADD_FAILURE() << "request did not end";
    return {};
  }
  return f.get();
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- the fixture: rrd files, a fake rrdtool, listing commands ----

// Stands in for rrdtool. Without a marker word it hands each command to the
// real rrdtool (the remote-control mode one line at a time, noting the line
// and its own pid in the file "done" once answered). A command holding SLOW
// writes part of an answer and waits to be killed; one holding HANG waits
// without answering. Both wait as `sleep`, the process the server started.
inline std::string fakeRrdtool(const std::string& dir) {
  return "#!/bin/sh\n"
         "dir='" +
         dir +
         "'\n"
         "if [ \"$1\" != - ]; then\n"
         "  case \"$*\" in\n"
         "    *SLOW*) printf '<?xml version=\"1.0\"'; exec sleep 60 ;;\n"
         "    *HANG*) exec sleep 60 ;;\n"
         "  esac\n"
         "  exec rrdtool \"$@\"\n"
         "fi\n"
         "while IFS= read -r line; do\n"
         "  case \"$line\" in\n"
         "    *SLOW*) printf '%s\\n' '{ \"about\": \"partial\",'; exec sleep 60 ;;\n"
         "    *HANG*) exec sleep 60 ;;\n"
         "  esac\n"
         "  printf '%s\\n' \"$line\" | rrdtool -\n"
         "  printf '%s %s\\n' \"$$\" \"$line\" >> \"$dir/done\"\n"
         "done\n";
}

class FaultTest : public TwoRrdFilesTest {
 protected:
  void SetUp() override {
    TwoRrdFilesTest::SetUp();
    fake_ = dir_.write("fake-rrdtool", fakeRrdtool(dir_.path()), 0755);
    list_ = writeListing();
  }

  std::unique_ptr<ServerProcess> start(const std::string& config) {
    auto s = std::make_unique<ServerProcess>(dir_, config);
    EXPECT_TRUE(s->started()) << s->startFailure();
    return s;
  }
  // The server with the fake rrdtool and the listing command `list`.
  std::unique_ptr<ServerProcess> startFaked(const std::string& list,
                                            const std::string& extra = "") {
    return start("rrdtool_command = \"exec " + fake_ + "\"\nlist_rrds_command = \"" + list +
                 "\"\n" + extra);
  }

  // Waits until the fake has answered `line` and returns the pid that did.
  std::optional<pid_t> answeredBy(const std::string& line) {
    std::optional<pid_t> pid;
    eventually([&] {
      for (const auto& l : splitLines(readFile(dir_.file("done")))) {
        size_t sp = l.find(' ');
        if (sp != std::string::npos && l.substr(sp + 1) == line) pid = std::atoi(l.c_str());
      }
      return pid.has_value();
    });
    return pid;
  }

  std::string xportTarget(const std::string& extra = "") const {
    return "/api/v1/xport?start=1700000000&end=1700004000&xport=" +
           percentEncode("DEF:a=" + a_ + ":in:AVERAGE XPORT:a" + extra);
  }
  std::string graphTarget(const std::string& extra = "") const {
    return "/api/v1/graph?start=1700000000&end=1700004000&graph=" +
           percentEncode("DEF:a=" + a_ + ":in:AVERAGE LINE1:a#ff0000" + extra);
  }
  std::string metricsOf(const std::vector<std::string>& files) const {
    std::string s = "[";
    for (const auto& f : files) s += (s.size() > 1 ? ",\"" : "\"") + f + ":in\",\"" + f + ":out\"";
    return s + "]";
  }

  // After a short settle, the server has no child left unreaped.
  void expectNoZombies(ServerProcess& server) {
    EXPECT_TRUE(eventually([&] { return zombiesOf(server.pid()) == 0; }, 10s))
        << zombiesOf(server.pid()) << " zombie children of the server";
  }

  // Export, graph and listing all answer as they should.
  void expectEndpointsServe(ServerProcess& server, const std::string& wantXport) {
    Fetched x = fetch(server.port(), xportTarget());
    EXPECT_EQ(x.response.status, 200) << x.failure << x.response.body;
    EXPECT_EQ(x.response.body, wantXport);
    Fetched g = fetch(server.port(), graphTarget());
    EXPECT_EQ(g.response.status, 200) << g.failure << g.response.body;
    EXPECT_TRUE(g.response.body.starts_with("<?xml")) << g.response.body.substr(0, 80);
    Fetched l = fetch(server.port(), "/api/v1/list_metrics");
    EXPECT_EQ(l.response.status, 200) << l.failure << l.response.body;
    EXPECT_EQ(l.response.body, metricsOf({a_, b_}));
  }

  std::string fake_, list_;
};

}  // namespace tarvex::e2e
