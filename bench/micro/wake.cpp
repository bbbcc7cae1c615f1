// What a wake-up costs on this machine: two processes pass one byte back
// and forth over two pipes, as the server and a pooled rrdtool child do
// with each command and its reply, both on one CPU and on two CPUs of their
// own. An export takes a few such wake-ups more than a client of a raw
// rrdtool pipe, so where one across CPUs costs tens of microseconds (as on
// some virtual machines) that bounds the harness's export figures; check it
// before reading them.
//
//   micro wake [--trips N] [--rounds R]
//     R rounds (default 5) of N round trips each (default 20000), the two
//     placements alternating; prints the median microseconds per round trip
//     of each placement over the CPUs this process may use.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "micro.hpp"

namespace {

void pin(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

// Microseconds per round trip between this process on CPU a and a child
// on CPU b.
double roundTrips(int a, int b, int trips) {
  int there[2], back[2];
  must(::pipe(there) == 0 && ::pipe(back) == 0, "pipe");
  pid_t child = ::fork();
  must(child >= 0, "fork");
  char c = 'x';
  if (child == 0) {
    pin(b);
    for (int i = 0; i < trips; ++i) {
      if (::read(there[0], &c, 1) != 1 || ::write(back[1], &c, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  pin(a);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    must(::write(there[1], &c, 1) == 1 && ::read(back[0], &c, 1) == 1, "round trip");
  }
  auto t1 = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / trips;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int wakeMain(int argc, char** argv) {
  int trips = 20000, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--trips") == 0 && i + 1 < argc) {
      trips = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: micro wake [--trips N] [--rounds R]\n");
      return 2;
    }
  }
  if (trips < 1 || rounds < 1) {
    std::fprintf(stderr, "micro wake: --trips and --rounds take positive counts\n");
    return 2;
  }
  cpu_set_t allowed;
  must(::sched_getaffinity(0, sizeof allowed, &allowed) == 0, "sched_getaffinity");
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  const int a = cpus.front(), b = cpus.back();
  std::vector<double> same, across;
  for (int r = 0; r < rounds; ++r) {
    bool sameFirst = r % 2 == 0;
    double first = roundTrips(a, sameFirst ? a : b, trips);
    double second = roundTrips(a, sameFirst ? b : a, trips);
    same.push_back(sameFirst ? first : second);
    across.push_back(sameFirst ? second : first);
  }
  std::printf("pipe round trip, one CPU (%d):      %7.1f us\n", a, median(same));
  if (a != b) {
    std::printf("pipe round trip, two CPUs (%d, %d): %7.1f us\n", a, b, median(across));
  } else {
    std::printf("one usable CPU: no round trip across CPUs\n");
  }
  return 0;
}
