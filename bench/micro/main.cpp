// micro SUBCOMMAND [ARG...]: the C++ micro-benchmarks, run by hand. Each
// compares its variants side by side in one run; `micro` alone lists them,
// and each file's head says what its subcommand measures and takes.
#include <cstdio>
#include <cstring>

#include "micro.hpp"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(int, char**);
  const char* what;
};

constexpr Subcommand kSubcommands[] = {
    {"rrdtool", rrdtoolMain, "the pooled and one-shot rrdtool calls against rrdtool used bare"},
    {"urlcode", urlcodeMain, "the form decoder against a plain reference decoder"},
    {"wake", wakeMain, "a pipe round trip between two processes, on one CPU and across two"},
    {"spawn", spawnMain, "how long starting a child holds the thread that starts it"},
};

int usage(FILE* to) {
  std::fprintf(to, "usage: micro SUBCOMMAND [ARG...]\n");
  for (const Subcommand& s : kSubcommands) std::fprintf(to, "  %-8s %s\n", s.name, s.what);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) return usage(stdout);
  for (const Subcommand& s : kSubcommands) {
    if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "micro: no subcommand %s\n", argv[1]);
  return usage(stderr);
}
