// How long starting a child holds the thread that starts it. glibc's
// posix_spawn clones with CLONE_VFORK: the caller waits until the child has
// exec'd its program (here the shell, which then execs rrdtool), so for that
// time an event loop calling it would serve none of its connections. This
// starts the server's children the way the server does (process::spawnProcess:
// the three standard streams, every other descriptor closed, default signal
// dispositions, an empty mask), each `/bin/sh -c COMMAND` with standard input
// the null device and standard output a pipe, and times the call alone; the
// child's output is then read to its end and the child reaped, untimed.
//
//   micro spawn [--runs N] [--rounds R] [--threads T] [--rss MIB] [COMMAND ...]
//     R rounds (default 5) of N starts (default 200) of each COMMAND (default
//     "exec rrdtool -", what the pool starts; it ends at once on its empty
//     input), the commands' order alternating each round. With --threads T,
//     T threads start children at the same time (as workers do under load).
//     With --rss, this process first touches MIB mebibytes of memory, as a
//     server with a large heap would have. Prints, per command, the median,
//     90th percentile and maximum microseconds that the calling thread spent
//     in the call, and its CPU time in the call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "micro.hpp"
#include "process/process.hpp"

namespace {

using tarvex::process::makePipe;
using tarvex::process::openNullDevice;
using tarvex::process::SpawnOptions;
using tarvex::process::spawnProcess;

struct Sample {
  double wallUs;
  double cpuUs;
};

double threadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "micro spawn: %s\n", what.c_str());
  std::exit(1);
}

// Starts `/bin/sh -c command` once; returns the time spent in the call.
Sample startOnce(const std::string& command, int nullIn, int nullErr) {
  auto out = makePipe();
  if (!out) die(out.error().message);
  SpawnOptions options{{"/bin/sh", "-c", command}, nullIn, out->second.get(), nullErr};
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCpuUs();
  auto child = spawnProcess(options);
  double c1 = threadCpuUs();
  auto t1 = std::chrono::steady_clock::now();
  if (!child) die(child.error().message);
  out->second.reset();
  char buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(out->first.get(), buf, sizeof buf);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto status = child->wait();
  if (!status || !status->success()) {
    die("\"" + command + "\" ended with " + (status ? status->text() : status.error().message));
  }
  (void)total;
  return {std::chrono::duration<double, std::micro>(t1 - t0).count(), c1 - c0};
}

double at(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int spawnMain(int argc, char** argv) {
  int runs = 200, rounds = 5, threads = 1;
  long rssMib = 0;
  std::vector<std::string> commands;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rss") == 0 && i + 1 < argc) {
      rssMib = std::atol(argv[++i]);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr,
                   "usage: micro spawn [--runs N] [--rounds R] [--threads T] [--rss MIB] "
                   "[COMMAND ...]\n");
      return 2;
    } else {
      commands.emplace_back(argv[i]);
    }
  }
  if (runs < 1 || rounds < 1 || threads < 1 || rssMib < 0) {
    std::fprintf(stderr, "micro spawn: counts must be positive\n");
    return 2;
  }
  if (commands.empty()) commands.emplace_back("exec rrdtool -");
  if (rssMib > 0) {
    size_t bytes = static_cast<size_t>(rssMib) << 20;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) die("mmap failed");
    std::memset(p, 1, bytes);  // kept mapped until the end
  }
  auto nullIn = openNullDevice(O_RDONLY);
  auto nullErr = openNullDevice(O_WRONLY);
  if (!nullIn || !nullErr) die("cannot open the null device");

  std::vector<std::vector<Sample>> samples(commands.size());
  for (size_t k = 0; k < commands.size(); ++k) {
    startOnce(commands[k], nullIn->get(), nullErr->get());  // warm: caches, page cache
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t j = 0; j < commands.size(); ++j) {
      size_t k = r % 2 == 0 ? j : commands.size() - 1 - j;
      std::vector<std::vector<Sample>> got(threads);
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
          for (int n = 0; n < runs; ++n) {
            got[t].push_back(startOnce(commands[k], nullIn->get(), nullErr->get()));
          }
        });
      }
      for (auto& th : pool) th.join();
      for (auto& g : got) samples[k].insert(samples[k].end(), g.begin(), g.end());
    }
  }
  std::printf("%d rounds x %d starts, %d thread(s)%s\n", rounds, runs, threads,
              rssMib > 0 ? (", " + std::to_string(rssMib) + " MiB touched").c_str() : "");
  for (size_t k = 0; k < commands.size(); ++k) {
    std::vector<double> wall, cpu;
    for (const Sample& s : samples[k]) {
      wall.push_back(s.wallUs);
      cpu.push_back(s.cpuUs);
    }
    std::string shown = commands[k].size() > 60 ? commands[k].substr(0, 57) + "..." : commands[k];
    std::printf(
        "sh -c \"%s\"\n  blocked in spawnProcess: median %.0f us, p90 %.0f us, max %.0f us; "
        "caller CPU median %.0f us\n",
        shown.c_str(), at(wall, 0.5), at(wall, 0.9), at(wall, 1.0), at(cpu, 0.5));
  }
  return 0;
}
