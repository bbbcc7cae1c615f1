// micro rrdtool: the cost of the rrdtool layer against using rrdtool bare.
//
//   1. a command on a pooled child (RemoteControlPool::Run: a "pwd" answered
//      before every command on a reused child) against the same command line
//      written to a raw `rrdtool -` pipe, each caller waiting for its answer,
//      at concurrency 1 and 8. Shown beside them: the raw pipe with "pwd"
//      answered before the command (the work the pooled
//      call must do), and a RemoteControl held by its thread (no
//      pool, no check);
//   2. a one-shot run (RunOneShot: shell, quoting, deadline, bounded
//      stderr) against starting rrdtool directly and reading its output.
//
// It makes its own rrd file in a temporary directory. The variants are
// interleaved command by command (one-shot runs alternate) so that drift in
// the machine's speed hits them alike; medians and ratios are printed. Run
// by hand on an otherwise idle machine:
//   micro rrdtool [commands-per-thread-and-variant] [oneshot-runs]
// Built with -DTARVEX_BENCH=ON (target micro).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/poll_loop.hpp"
#include "micro.hpp"
#include "rrdtool/oneshot.hpp"
#include "rrdtool/pool.hpp"
#include "rrdtool/remote_control.hpp"

using namespace tarvex::rrdtool;
using namespace tarvex::process;
using tarvex::Fd;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "micro rrdtool: %s\n", m.c_str());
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
  auto c = must(spawnProcess(SpawnOptions{argv, nul.get(), nul.get(), nul.get()}), "spawn");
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
    child_ = must(
        spawnProcess(SpawnOptions{{"rrdtool", "-"}, in.first.get(), out.second.get(), nul.get()}),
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
    if (!line.empty() &&
        ::write(w_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      die("raw write");
    }
    size_t bytes = 0;
    for (;;) {
      // Lines are scanned in place; what a reply consumed goes at its end.
      size_t nl;
      while ((nl = buf_.find('\n', scan_)) != std::string::npos) {
        std::string_view l(buf_.data() + begin_, nl - begin_);
        bytes += l.size();
        begin_ = scan_ = nl + 1;
        if (l.starts_with("ERROR: ")) die("raw: rrdtool error");
        if (l.starts_with("OK ")) {
          buf_.erase(0, begin_);
          begin_ = scan_ = 0;
          return bytes;
        }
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
  size_t begin_ = 0;  // first byte of the line being read
  size_t scan_ = 0;   // bytes before it hold no line feed
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1))];
}
double median(std::vector<double> v) { return quantile(std::move(v), 0.5); }

struct Variant {
  const char* name;
  std::function<void(int thread)> run;  // one command
  std::vector<double> latencyUs;        // every command, all threads
};

// Each of `threads` threads (started together) runs every variant once per
// iteration, in a fresh random order, timing each command: all variants see
// the same moments of the machine's load and the same mix of predecessors,
// so neither drift nor ordering can favour one.
void interleaved(int threads, int perThread, std::vector<Variant>& vs) {
  std::vector<std::vector<std::vector<double>>> lat(threads,
                                                    std::vector<std::vector<double>>(vs.size()));
  std::barrier start(threads);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      std::vector<size_t> order(vs.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      start.arrive_and_wait();
      for (int i = 0; i < perThread; ++i) {
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t v : order) {
          auto a = Clock::now();
          vs[v].run(t);
          lat[t][v].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  for (size_t v = 0; v < vs.size(); ++v) {
    for (int t = 0; t < threads; ++t) {
      vs[v].latencyUs.insert(vs[v].latencyUs.end(), lat[t][v].begin(), lat[t][v].end());
    }
  }
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

}  // namespace

int rrdtoolMain(int argc, char** argv) {
  ignoreSigpipe();
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int oneShots = argc > 2 ? std::atoi(argv[2]) : 200;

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

  const std::vector<std::string> xport = {
      "xport", "--start=1700000000",           "--end=1700036000", "--json",
      "--",    "DEF:a=" + rrd + ":in:AVERAGE", "XPORT:a:in"};
  std::string line;
  must(rrdtoolFmtArgs(line, xport), "format");

  std::printf("xport of 600 rows, %d commands per thread and variant, interleaved\n", perThread);
  std::printf("%-30s %4s %10s %10s %10s %9s %9s\n", "variant", "conc", "median us", "p90 us",
              "cmd/s", "median", "cmd/s");
  std::printf("%-30s %4s %10s %10s %10s %9s %9s\n", "", "", "", "", "", "vs raw", "vs raw");
  for (int conc : {1, 8}) {
    std::vector<std::unique_ptr<RawPipe>> raws;
    for (int t = 0; t < conc; ++t) raws.push_back(std::make_unique<RawPipe>());
    PoolOptions po;
    po.RemoteControlOptions.LaunchCommand = {"/bin/sh", "-c", "exec rrdtool -"};
    po.MaxSize = 8;
    auto pool = must(NewPool(po), "pool");
    {
      std::vector<std::unique_ptr<RemoteControl>> held;  // warm: conc idle children
      for (int t = 0; t < conc; ++t) held.push_back(must(pool->Get(), "get"));
      for (auto& rc : held) pool->Recycle(std::move(rc));
    }
    std::vector<std::unique_ptr<RemoteControl>> owned;
    for (int t = 0; t < conc; ++t) {
      tarvex::PollLoop here;
      owned.push_back(must(here.run(StartRemoteControl(here, po.RemoteControlOptions)), "start"));
      owned.back()->Park();
      owned.back()->OnStdout = [](std::string_view) {};
    }
    std::vector<Variant> vs = {
        {"raw rrdtool - pipe", [&](int t) { raws[t]->command(line); }, {}},
        {"raw pipe, pwd then command",
         [&](int t) {
           raws[t]->command("pwd\n");
           raws[t]->command(line);
         },
         {}},
        {"RunCommand on a held child",
         [&](int t) {
           tarvex::PollLoop here;
           must(owned[t]->Attach(here), "attach");
           must(here.run(owned[t]->Command(xport, nullptr)), "held");
           owned[t]->Park();
         },
         {}},
        {"pool->Run",
         [&](int) {
           tarvex::PollLoop here;
           must(here.run(pool->Run(here, xport)), "pool");
         },
         {}},
    };
    interleaved(conc, perThread, vs);
    const double rawMedian = median(vs[0].latencyUs), rawMean = mean(vs[0].latencyUs);
    for (const Variant& v : vs) {
      // Throughput of conc callers each waiting for its answer: conc / mean.
      double m = mean(v.latencyUs);
      std::printf("%-30s %4d %10.1f %10.1f %10.0f %8.1f%% %8.1f%%\n", v.name, conc,
                  median(v.latencyUs), quantile(v.latencyUs, 0.9), conc * 1e6 / m,
                  100.0 * rawMedian / median(v.latencyUs), 100.0 * rawMean / m);
    }
    for (auto& rc : owned) (void)rc->Close();
    pool->Close();
  }

  // One-shot graph: through the runner against rrdtool started directly.
  const std::vector<std::string> graph = {"graph",
                                          "-",
                                          "--imgformat=PNG",
                                          "--start=1700000000",
                                          "--end=1700036000",
                                          "--",
                                          "DEF:a=" + rrd + ":in:AVERAGE",
                                          "LINE1:a#ff0000:in"};
  RunOptions ro{"exec rrdtool", std::chrono::seconds(60), "/bin/sh"};
  std::vector<std::string> direct = graph;
  direct.insert(direct.begin(), "rrdtool");
  std::vector<double> viaRunner, viaDirect;
  size_t pngBytes = 0;
  for (int i = 0; i < oneShots; ++i) {
    auto a = Clock::now();
    tarvex::PollLoop here;
    pngBytes = must(here.run(RunOneShot(here, ro, graph)), "one-shot").size();
    viaRunner.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());

    a = Clock::now();
    auto p = must(makePipe(), "pipe");
    auto nul = must(openNullDevice(O_RDWR), "open");
    auto c =
        must(spawnProcess(SpawnOptions{direct, nul.get(), p.second.get(), nul.get()}), "spawn");
    p.second.reset();
    std::string png;
    char tmp[65536];
    ssize_t n;
    while ((n = ::read(p.first.get(), tmp, sizeof tmp)) > 0) png.append(tmp, n);
    if (!must(c.wait(), "wait").success() || png.size() != pngBytes) die("direct graph");
    viaDirect.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::printf("\none-shot graph (PNG, %zu bytes), %d runs each, alternating\n", pngBytes, oneShots);
  double d = median(viaDirect), o = median(viaRunner);
  std::printf("%-28s %12.1f us\n", "rrdtool started directly", d);
  std::printf("%-28s %12.1f us   %.1f%% of direct speed\n", "RunOneShot", o, 100.0 * d / o);

  std::filesystem::remove_all(dir);
  return 0;
}
