// End-to-end test harness: runs the built tarvex binary on a free loopback
// port with a temporary configuration (server.hpp), speaks raw HTTP/1.x to it
// (http_client.hpp), and makes the real files tests need (fixtures.hpp: rrd
// files through rrdtool, password files through htpasswd). Other programs run
// through the test-support library. Meant for one test thread. Every process
// and descriptor it creates belongs to an RAII object that ends it (by its
// pid) and reaps it when the object goes.
#pragma once

#include <string>

#include "harness/fixtures.hpp"
#include "harness/http_client.hpp"
#include "harness/server.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/proc.hpp"
#include "support/programs.hpp"

namespace tarvex::e2e {

// From the test-support library, used by the tests as the harness's own.
using testsupport::ChildProcess;
using testsupport::describeWaitStatus;
using testsupport::freePort;
using testsupport::HeldPort;
using testsupport::ignoreSigpipeOnce;
using testsupport::processListensOn;
using testsupport::readFile;
using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

// The body of every ping answer.
inline const std::string kPong = "\"pong\"";

}  // namespace tarvex::e2e
