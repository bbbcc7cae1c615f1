#include "core/body.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <ostream>

namespace tarvex {

namespace {

// The string's room that a body keeps while its bytes are mapped.
constexpr size_t kKeptRoom = 64u << 10;
constexpr size_t kPage = 4096;
// The address space reserved for a body's pages, made usable as it grows:
// they stay where they are for as long as the body lives.
constexpr size_t kReserve = size_t{1} << 30;
// How far ahead of the bytes pages are made resident, in one call each
// time (a fault per page written costs more than one call for many): as far
// as the body is long, within these bounds.
constexpr size_t kLeastAhead = 64u << 10;
constexpr size_t kMostAhead = 1u << 20;

size_t roundUp(size_t n) { return (n + kPage - 1) / kPage * kPage; }

}  // namespace

Body::Body(Body&& o) noexcept
    : str_(std::move(o.str_)),
      mapped_(std::exchange(o.mapped_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      resident_(std::exchange(o.resident_, 0)),
      reserved_(std::exchange(o.reserved_, 0)) {}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    unmap();
    str_ = std::move(o.str_);
    mapped_ = std::exchange(o.mapped_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    resident_ = std::exchange(o.resident_, 0);
    reserved_ = std::exchange(o.reserved_, 0);
  }
  return *this;
}

Body& Body::operator=(const Body& o) {
  if (this != &o) assign(o.view());
  return *this;
}

Body& Body::operator=(std::string s) noexcept {
  unmap();
  str_ = std::move(s);
  return *this;
}

Body& Body::assign(std::string_view s) {
  if (mapped_ != nullptr && s.data() >= mapped_ && s.data() < mapped_ + capacity_) {
    std::memmove(mapped_, s.data(), s.size());  // a part of itself
    size_ = s.size();
    return *this;
  }
  if (mapped_ == nullptr && s.size() <= kMappedFrom) {
    str_.assign(s.data(), s.size());  // which may be a part of itself
    return *this;
  }
  // s is not in this body: the string holds no more than kMappedFrom bytes.
  clear();
  return append(s);
}

Body& Body::append(std::string_view s) {
  if (s.empty()) return *this;
  if (mapped_ == nullptr && str_.size() + s.size() <= kMappedFrom) {
    str_.append(s);
    return *this;
  }
  // s may lie in this body's own bytes, which growing may move.
  size_t from = npos;
  if (s.data() >= data() && s.data() < data() + capacity()) {
    from = static_cast<size_t>(s.data() - data());
  }
  if (mapped_ == nullptr || capacity_ - size_ < s.size()) grow(size() + s.size());
  populate(size_ + s.size());
  std::memmove(mapped_ + size_, from == npos ? s.data() : mapped_ + from, s.size());
  size_ += s.size();
  return *this;
}

void Body::reserve(size_t n) {
  if (n <= capacity()) return;
  if (mapped_ == nullptr && n <= kMappedFrom) {
    str_.reserve(n);
    return;
  }
  grow(n);
}

Body& Body::replace(size_t pos, size_t n, std::string_view s) {
  size_t len = size();
  pos = std::min(pos, len);
  n = std::min(n, len - pos);
  if (mapped_ == nullptr && len - n + s.size() <= kMappedFrom) {
    str_.replace(pos, n, s);
    return *this;
  }
  std::string copy(s);  // s may lie in the bytes that move
  size_t total = len - n + copy.size();
  if (mapped_ == nullptr || capacity_ < total) grow(total);
  std::memmove(mapped_ + pos + copy.size(), mapped_ + pos + n, len - pos - n);
  std::memcpy(mapped_ + pos, copy.data(), copy.size());
  size_ = total;
  return *this;
}

void Body::clear() {
  unmap();
  str_.clear();
}

void Body::grow(size_t total) {
  size_t cap = roundUp(std::max({total, 2 * capacity(), 2 * kMappedFrom}));
  if (mapped_ != nullptr && cap <= reserved_) {
    if (::mprotect(mapped_ + capacity_, cap - capacity_, PROT_READ | PROT_WRITE) != 0) {
      throw std::bad_alloc();
    }
    capacity_ = cap;
    return;
  }
  // A new reservation: the first, or one past the end of the last, whose
  // bytes are then copied (once per GiB).
  size_t reserve = std::max(cap, kReserve);
  void* p = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED && reserve > cap) {  // little address space (RLIMIT_AS)
    reserve = cap;
    p = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (::mprotect(p, cap, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(p, reserve);
    throw std::bad_alloc();
  }
  char* oldMapped = std::exchange(mapped_, static_cast<char*>(p));
  size_t oldReserved = std::exchange(reserved_, reserve);
  size_ = oldMapped != nullptr ? size_ : str_.size();
  capacity_ = cap;
  resident_ = 0;
  populate(size_);
  if (oldMapped != nullptr) {
    std::memcpy(mapped_, oldMapped, size_);
    ::munmap(oldMapped, oldReserved);
    return;
  }
  std::memcpy(mapped_, str_.data(), size_);
  str_.clear();
  if (str_.capacity() > kKeptRoom) std::string().swap(str_);
}

void Body::populate(size_t n) {
  size_t ahead = std::clamp(size_, kLeastAhead, kMostAhead);
  if (resident_ >= capacity_ || n + ahead / 2 <= resident_) return;
  size_t upTo = std::min(capacity_, roundUp(n + ahead));
  // Where the kernel cannot (before Linux 5.14), pages come by faults.
  if (::madvise(mapped_ + resident_, upTo - resident_, MADV_POPULATE_WRITE) != 0) {
    resident_ = capacity_;
    return;
  }
  resident_ = upTo;
}

void Body::unmap() noexcept {
  if (mapped_ == nullptr) return;
  ::munmap(mapped_, reserved_);
  mapped_ = nullptr;
  size_ = capacity_ = resident_ = reserved_ = 0;
}

std::ostream& operator<<(std::ostream& os, const Body& b) { return os << b.view(); }

}  // namespace tarvex
