#include "core/task.hpp"

#include <new>

namespace tarvex::task_detail {

namespace {

constexpr std::size_t kGrain = 64;     // sizes are rounded up to this
constexpr std::size_t kClasses = 64;   // frames up to 4 KiB are cached
constexpr std::size_t kPerClass = 64;  // frames kept per size

struct FreeFrame {
  FreeFrame* next;
};

// This thread's freed frames; given back to the allocator when it ends.
struct FrameCache {
  FreeFrame* heads[kClasses] = {};
  std::size_t counts[kClasses] = {};
  ~FrameCache() {
    for (std::size_t c = 0; c < kClasses; ++c) {
      while (FreeFrame* f = heads[c]) {
        heads[c] = f->next;
        ::operator delete(f);
      }
    }
  }
};

thread_local FrameCache cache;

std::size_t sizeClass(std::size_t n) { return (n + kGrain - 1) / kGrain; }

}  // namespace

void* allocateFrame(std::size_t n) {
  std::size_t c = sizeClass(n);
  if (c < kClasses) {
    if (FreeFrame* f = cache.heads[c]) {
      cache.heads[c] = f->next;
      --cache.counts[c];
      return f;
    }
    return ::operator new(c* kGrain);
  }
  return ::operator new(n);
}

void freeFrame(void* p, std::size_t n) noexcept {
  std::size_t c = sizeClass(n);
  if (c < kClasses && cache.counts[c] < kPerClass) {
    auto* f = static_cast<FreeFrame*>(p);
    f->next = cache.heads[c];
    cache.heads[c] = f;
    ++cache.counts[c];
    return;
  }
  ::operator delete(p);
}

}  // namespace tarvex::task_detail
