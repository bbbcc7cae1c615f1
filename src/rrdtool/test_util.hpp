// Helpers shared by the rrdtool tests: temporary directories, fake programs
// written at run time, real rrd files made with the real rrdtool at fixed
// times, and counts of this process's descriptors and children.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rrdtool/process.hpp"

namespace tarvex::rrdtool::testing {

// The server ignores SIGPIPE; so do the tests (before any test runs).
inline const bool kSigpipeIgnored = (ignoreSigpipe(), true);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvex-rrd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes an executable /bin/sh script and returns its path.
inline std::string writeScript(const TempDir& dir, const std::string& name,
                               const std::string& body) {
  std::string p = dir.file(name);
  {
    std::ofstream f(p);
    f << "#!/bin/sh\n" << body;
  }
  ::chmod(p.c_str(), 0755);
  return p;
}

// The whole file, or what could be read of it: /proc files of a process
// that exits meanwhile fail mid-read, which is no error here.
inline std::string readFile(const std::string& path) {
  std::string out;
  (void)readWholeFile(path, out);
  return out;
}

// Runs argv to completion with the null device as its streams; fails the
// test unless it exits 0.
inline void runOrFail(const std::vector<std::string>& argv) {
  auto in = openNullDevice(O_RDONLY);
  auto out = openNullDevice(O_WRONLY);
  ASSERT_TRUE(in && out);
  auto child = spawnProcess(SpawnSpec{argv, in->get(), out->get(), out->get()});
  ASSERT_TRUE(child) << child.error().message;
  auto st = child->wait();
  ASSERT_TRUE(st && st->success()) << argv[0] << " " << (st ? st->text() : st.error().message);
}

// An rrd file with one data source "in", step 60 s, updated at fixed times
// 1700000060..1700000600 with the values 1..10.
inline std::string makeRrd(const TempDir& dir, const std::string& name = "test.rrd") {
  std::string p = dir.file(name);
  runOrFail({"rrdtool", "create", p, "--start", "1700000000", "--step", "60", "DS:in:GAUGE:120:U:U",
             "RRA:AVERAGE:0.5:1:100"});
  std::vector<std::string> update = {"rrdtool", "update", p};
  for (int i = 1; i <= 10; ++i) {
    update.push_back(std::to_string(1700000000 + 60 * i) + ":" + std::to_string(i));
  }
  runOrFail(update);
  return p;
}

// Open descriptors of this process.
inline size_t countOpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own descriptor
}

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> childPids() {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    // pid (comm) state ppid ...: comm may hold spaces, so parse after ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return pids;
}

// Waits (bounded) until pred holds; returns its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarvex::rrdtool::testing
