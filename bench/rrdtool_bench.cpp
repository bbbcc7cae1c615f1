// rrdtool_bench: the cost of the rrdtool layer against using rrdtool bare.
//
//   1. a command on a pooled child (RunOnPool, health check included) against
//      the same command line written to a raw `rrdtool -` pipe, each caller
//      waiting for its answer, at concurrency 1 and 8. Shown beside them: a
//      RemoteControl held by its thread (no pool, no check), the classic
//      check-then-command path (Get + RunCommand), and the raw pipe with
//      "pwd" written in front of the command in one write (what a pipelined
//      check would cost at best);
//   2. a one-shot run (RunRRDToolCommand: shell, quoting, deadline, bounded
//      stderr) against starting rrdtool directly and reading its output.
//
// It makes its own rrd file in a temporary directory. Rounds of the variants
// alternate so that drift in the machine's speed hits them alike; medians
// and ratios are printed. Run by hand on an otherwise idle machine:
//   rrdtool_bench [commands-per-thread-per-round] [rounds] [oneshot-runs]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "rrdtool/rrdtool.hpp"

using namespace tarvex::rrdtool;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "rrdtool_bench: %s\n", m.c_str());
  std::exit(1);
}

template <typename T>
T must(tarvex::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void must(tarvex::Result<> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

void run(const std::vector<std::string>& argv) {
  auto nul = must(openNullDevice(O_RDWR), "open");
  auto c = must(spawnProcess(SpawnSpec{argv, nul.get(), nul.get(), nul.get()}), "spawn");
  auto st = must(c.wait(), "wait");
  if (!st.success()) die(argv[0] + " " + argv[1] + ": " + st.text());
}

// A bare remote-control child: one write per command, read until "OK ".
class RawPipe {
 public:
  RawPipe() {
    auto in = must(makePipe(), "pipe");
    auto out = must(makePipe(), "pipe");
    auto nul = must(openNullDevice(O_WRONLY), "open");
    child_ = must(spawnProcess(SpawnSpec{{"rrdtool", "-"}, in.first.get(), out.second.get(),
                                         nul.get()}),
                  "spawn");
    w_ = std::move(in.second);
    r_ = std::move(out.first);
  }
  ~RawPipe() {
    w_.reset();
    (void)child_.wait();
  }
  // Writes line (may be empty: then only reads) and reads up to one "OK ".
  size_t command(const std::string& line) {
    if (!line.empty() && ::write(w_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      die("raw write");
    }
    size_t bytes = 0;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n', scan_)) != std::string::npos) {
        bool ok = buf_.compare(0, 3, "OK ") == 0;
        bool err = buf_.compare(0, 7, "ERROR: ") == 0;
        bytes += nl;
        buf_.erase(0, nl + 1);
        scan_ = 0;
        if (err) die("raw: rrdtool error");
        if (ok) return bytes;
      }
      scan_ = buf_.size();
      char tmp[65536];
      ssize_t n = ::read(r_.get(), tmp, sizeof tmp);
      if (n <= 0) die("raw read");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  Child child_;
  Fd w_, r_;
  std::string buf_;
  size_t scan_ = 0;
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1))];
}
double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

struct Round {
  std::vector<double> latencyUs;  // every command of the round
  double perSecond = 0;           // commands per second, all threads together
};

// Runs body(thread, i) for i < perThread on `threads` threads started together.
template <typename Body>
Round timed(int threads, int perThread, Body body) {
  std::vector<std::vector<double>> lat(threads);
  std::barrier start(threads + 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      lat[t].reserve(perThread);
      start.arrive_and_wait();
      for (int i = 0; i < perThread; ++i) {
        auto a = Clock::now();
        body(t, i);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  start.arrive_and_wait();
  auto a = Clock::now();
  for (auto& th : ts) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - a).count();
  Round r;
  for (auto& l : lat) r.latencyUs.insert(r.latencyUs.end(), l.begin(), l.end());
  r.perSecond = threads * perThread / secs;
  return r;
}

struct Series {
  const char* name;
  std::vector<double> latency, rate;
  void add(const Round& r) {
    latency.insert(latency.end(), r.latencyUs.begin(), r.latencyUs.end());
    rate.push_back(r.perSecond);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ignoreSigpipe();
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int oneShots = argc > 3 ? std::atoi(argv[3]) : 200;

  std::string dir = (std::filesystem::temp_directory_path() / "rrdtool-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  std::string rrd = dir + "/bench.rrd";
  run({"rrdtool", "create", rrd, "--start", "1700000000", "--step", "60", "DS:in:GAUGE:120:U:U",
       "RRA:AVERAGE:0.5:1:1000"});
  std::vector<std::string> update = {"rrdtool", "update", rrd};
  for (int i = 1; i <= 600; ++i) {
    update.push_back(std::to_string(1700000000 + 60 * i) + ":" + std::to_string(i % 37));
  }
  run(update);

  const std::vector<std::string> xport = {"xport", "--start=1700000000", "--end=1700036000",
                                          "--json", "--", "DEF:a=" + rrd + ":in:AVERAGE",
                                          "XPORT:a:in"};
  std::string line;
  must(rrdtoolFmtArgs(line, xport), "format");

  std::printf("xport of 600 rows, %d commands per thread per round, %d rounds\n", perThread,
              rounds);
  std::printf("%-28s %5s %10s %10s %14s %8s\n", "variant", "conc", "median us", "p90 us",
              "median cmd/s", "vs raw");
  for (int conc : {1, 8}) {
    std::vector<std::unique_ptr<RawPipe>> raws;
    for (int t = 0; t < conc; ++t) raws.push_back(std::make_unique<RawPipe>());
    PoolOptions po;
    po.RemoteControlOptions.LaunchCommand = {"/bin/sh", "-c", "exec rrdtool -"};
    po.MaxSize = 8;
    auto pool = NewPool(nullptr, po);
    {  // warm: conc children idle in the pool
      std::vector<std::unique_ptr<RemoteControl>> held;
      for (int t = 0; t < conc; ++t) held.push_back(must(pool->Get(), "get"));
      for (auto& rc : held) pool->Recycle(std::move(rc));
    }
    Series raw{"raw rrdtool - pipe", {}, {}};
    Series rawPwd{"raw pipe, pwd+command 1 write", {}, {}};
    const std::string pwdLine = "pwd\n" + line;
    Series pooled{"RunOnPool", {}, {}};
    Series classic{"Get (pwd check) + RunCommand", {}, {}};
    Series held{"RunCommand on a held child", {}, {}};
    std::vector<std::unique_ptr<RemoteControl>> owned;
    for (int t = 0; t < conc; ++t) {
      owned.push_back(must(StartRemoteControl(nullptr, po.RemoteControlOptions), "start"));
      owned.back()->OnStdout = [](std::string_view) {};
    }
    for (int r = 0; r < rounds; ++r) {
      held.add(timed(conc, perThread, [&](int t, int) { must(owned[t]->RunCommand(xport), "held"); }));
      raw.add(timed(conc, perThread, [&](int t, int) { raws[t]->command(line); }));
      rawPwd.add(timed(conc, perThread, [&](int t, int) {
        raws[t]->command(pwdLine);
        raws[t]->command("");
      }));
      pooled.add(timed(conc, perThread, [&](int, int) { must(RunOnPool(*pool, xport), "pool"); }));
      classic.add(timed(conc, perThread, [&](int, int) {
        auto rc = must(pool->Get(), "get");
        rc->OnStdout = [](std::string_view) {};
        must(rc->RunCommand(xport), "command");
        rc->OnStdout = nullptr;
        pool->Recycle(std::move(rc));
      }));
    }
    for (Series* s : {&raw, &rawPwd, &held, &pooled, &classic}) {
      // Throughput against the raw pipe's in the same round, median over
      // rounds: robust against drift in the machine's load.
      std::vector<double> ratio;
      for (size_t r = 0; r < s->rate.size(); ++r) ratio.push_back(s->rate[r] / raw.rate[r]);
      std::printf("%-28s %5d %10.1f %10.1f %14.0f %7.1f%%\n", s->name, conc,
                  median(s->latency), quantile(s->latency, 0.9), median(s->rate),
                  100.0 * median(ratio));
    }
    for (auto& rc : owned) (void)rc->Close();
    pool->Close();
  }

  // One-shot graph: through the runner against rrdtool started directly.
  const std::vector<std::string> graph = {"graph", "-", "--imgformat=PNG", "--start=1700000000",
                                          "--end=1700036000", "--",
                                          "DEF:a=" + rrd + ":in:AVERAGE", "LINE1:a#ff0000:in"};
  RunOptions ro{"exec rrdtool", std::chrono::seconds(60), "/bin/sh"};
  std::vector<std::string> direct = graph;
  direct.insert(direct.begin(), "rrdtool");
  std::vector<double> viaRunner, viaDirect;
  size_t pngBytes = 0;
  for (int i = 0; i < oneShots; ++i) {
    auto a = Clock::now();
    pngBytes = must(RunRRDToolCommand(ro, graph), "one-shot").size();
    viaRunner.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());

    a = Clock::now();
    auto p = must(makePipe(), "pipe");
    auto nul = must(openNullDevice(O_RDWR), "open");
    auto c = must(spawnProcess(SpawnSpec{direct, nul.get(), p.second.get(), nul.get()}), "spawn");
    p.second.reset();
    std::string png;
    char tmp[65536];
    ssize_t n;
    while ((n = ::read(p.first.get(), tmp, sizeof tmp)) > 0) png.append(tmp, n);
    if (!must(c.wait(), "wait").success() || png.size() != pngBytes) die("direct graph");
    viaDirect.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::printf("\none-shot graph (PNG, %zu bytes), %d runs each, alternating\n", pngBytes,
              oneShots);
  double d = median(viaDirect), o = median(viaRunner);
  std::printf("%-28s %12.1f us\n", "rrdtool started directly", d);
  std::printf("%-28s %12.1f us   %.1f%% of direct speed\n", "RunRRDToolCommand", o,
              100.0 * d / o);

  std::filesystem::remove_all(dir);
  return 0;
}
