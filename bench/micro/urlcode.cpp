// The form decoder (decodeParams) on large and typical inputs, against a
// plain character-by-character reference decoder, side by side in one run:
// rounds alternate which of the two goes first, and the figure is the median
// of the per-round ratios. Every input's two results are compared first, so
// the benchmark also checks that both decode alike.
//
//   micro urlcode [--rounds N] [--min-ms M]
//     N rounds (default 7); each side of a round repeats its input until M
//     milliseconds have passed (default 300), at least once.
#include "core/urlcode.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "micro.hpp"
#include "reference_urlcode.hpp"

namespace {

using tarvex::Params;
using Clock = std::chrono::steady_clock;

// Keeps the decoded sizes alive so that no call is optimised away.
volatile size_t keep;

struct Input {
  const char* name;
  std::string text;
};

std::string repeat(std::string_view piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

std::vector<Input> inputs() {
  constexpr size_t kMiB = 1 << 20;
  // A typical signed export query: a DEF/CDEF/XPORT text percent-encoded.
  std::string xport =
      "start=now-1d&end=now&step=300&maxrows=400&xport=DEF%3Aa%3D%2Fvar%2Flib%2Fcollectd%2Frrd%"
      "2Fhost%2F"
      "interface-eth0%2Fif_octets.rrd%3Arx%3AAVERAGE+DEF%3Ab%3D%2Fvar%2Flib%2Fcollectd%2Frrd%"
      "2Fhost%2F"
      "interface-eth0%2Fif_octets.rrd%3Atx%3AAVERAGE+CDEF%3Ac%3Da%2Cb%2C%2B+XPORT%3Aa%3A%22in%22+"
      "XPORT%3Ab%3A%22out%22+XPORT%3Ac%3A%22sum%22&expires=1900000000&signature=3f7a9c2e1b";
  return {
      {"4 MiB, 2M names 'x&'", repeat("x&", 4 * kMiB)},
      {"4 MiB, 1M pairs 'k=v&'", repeat("k=v&", 4 * kMiB)},
      {"4 MiB, 400k pairs 'name=value%2F+x&'", repeat("name=value%2F+x&", 4 * kMiB)},
      {"4 MiB, one value of %hh", "v=" + repeat("%41%2f", 4 * kMiB)},
      {"4 MiB, one plain value", "v=" + repeat("abcdefgh", 4 * kMiB)},
      {"4 MiB of '&'", repeat("&", 4 * kMiB)},
      {"export query, 470 bytes", xport},
  };
}

// Seconds per call of f, repeated until minMs have passed.
double secondsPerCall(const std::function<size_t()>& f, double minMs, size_t& sink) {
  size_t calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    sink += f();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed * 1000 < minMs);
  return elapsed / static_cast<double>(calls);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string human(double seconds) {
  char buf[32];
  if (seconds >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f us", seconds * 1e6);
  }
  return buf;
}

}  // namespace

int urlcodeMain(int argc, char** argv) {
  int rounds = 7;
  double minMs = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--min-ms") == 0 && i + 1 < argc) {
      minMs = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: micro urlcode [--rounds N] [--min-ms M]\n");
      return 2;
    }
  }

  size_t sink = 0;
  std::printf("%-40s %12s %12s %10s\n", "input", "decodeParams", "reference", "ratio");
  for (const Input& in : inputs()) {
    if (tarvex::decodeParams(in.text) != tarvex::reference::decodeParams(in.text)) {
      std::fprintf(stderr, "micro urlcode: the decoders disagree on \"%s\"\n", in.name);
      return 1;
    }
    auto ours = [&] { return tarvex::decodeParams(in.text).size(); };
    auto ref = [&] { return tarvex::reference::decodeParams(in.text).size(); };
    std::vector<double> tOurs, tRef, ratios;
    for (int r = 0; r < rounds; ++r) {
      double a, b;
      if (r % 2 == 0) {
        a = secondsPerCall(ours, minMs, sink);
        b = secondsPerCall(ref, minMs, sink);
      } else {
        b = secondsPerCall(ref, minMs, sink);
        a = secondsPerCall(ours, minMs, sink);
      }
      tOurs.push_back(a);
      tRef.push_back(b);
      ratios.push_back(a / b);
    }
    std::printf("%-40s %12s %12s %10.3f\n", in.name, human(median(tOurs)).c_str(),
                human(median(tRef)).c_str(), median(ratios));
  }
  std::printf("(medians of %d rounds; ratio: median of the per-round decodeParams/reference)\n",
              rounds);
  keep = sink;
  return 0;
}
