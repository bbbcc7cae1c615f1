// The body of an answer: its bytes in one block, read into once and sent
// from there. A small body is an ordinary string whose room is kept from one
// answer to the next. One that outgrows kMappedFrom moves once to pages
// mapped for it alone: they grow in place, within address space reserved
// for them (1 GiB, so never moved or copied below that), only the pages
// written become resident, and clear() or the destructor unmaps them, so a
// big answer's memory goes back to the system as soon as it is sent. Copies
// are deep; used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex {

class Body final {
 public:
  // Bodies up to this size stay in the string.
  static constexpr size_t kMappedFrom = 256u << 10;
  static constexpr size_t npos = std::string_view::npos;

  Body() = default;
  Body(std::string s) noexcept : str_(std::move(s)) {}  // NOLINT: as a string
  Body(std::string_view s) : str_(s) {}                 // NOLINT: as a string
  Body(const char* s) : str_(s) {}                      // NOLINT: as a string
  ~Body() { unmap(); }
  Body(Body&& o) noexcept;
  Body& operator=(Body&& o) noexcept;
  Body(const Body& o) : Body() { append(o.view()); }
  Body& operator=(const Body& o);

  // Replaces the bytes. A string is taken over, its room with it.
  Body& operator=(std::string s) noexcept;
  Body& operator=(std::string_view s) { return assign(s); }
  Body& operator=(const char* s) { return assign(s); }
  Body& assign(std::string_view s);

  Body& append(std::string_view s);
  Body& append(const char* s, size_t n) { return append(std::string_view(s, n)); }
  Body& operator+=(std::string_view s) { return append(s); }
  Body& operator+=(char c) { return append(std::string_view(&c, 1)); }

  // Room for n bytes in all; mapped pages when that outgrows kMappedFrom
  // (none of them resident until written).
  void reserve(size_t n);
  // Grows the body in place: fill(at, room) gets at least `least` writable
  // bytes at the end (all the room there is, often more) and returns how
  // many it wrote; the body's size grows by that much.
  template <typename F>
  void appendInPlace(size_t least, F&& fill);

  // Size 0: mapped pages are given back to the system, a string keeps its
  // room.
  void clear();

  const char* data() const { return mapped_ != nullptr ? mapped_ : str_.data(); }
  char* data() { return mapped_ != nullptr ? mapped_ : str_.data(); }
  size_t size() const { return mapped_ != nullptr ? size_ : str_.size(); }
  size_t length() const { return size(); }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return mapped_ != nullptr ? capacity_ : str_.capacity(); }
  // True while the bytes are in mapped pages.
  bool mapped() const { return mapped_ != nullptr; }

  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: as a string
  std::string str() const { return std::string(view()); }

  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  char operator[](size_t i) const { return data()[i]; }
  char& operator[](size_t i) { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size() - 1]; }

  // As std::string's, over the bytes.
  template <typename... A>
  size_t find(A&&... a) const {
    return view().find(std::forward<A>(a)...);
  }
  template <typename... A>
  size_t rfind(A&&... a) const {
    return view().rfind(std::forward<A>(a)...);
  }
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool contains(std::string_view s) const { return view().find(s) != npos; }
  std::string substr(size_t pos = 0, size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }
  int compare(std::string_view s) const { return view().compare(s); }
  // Replaces the n bytes at pos (cut to the size) with s; insert and erase
  // are its two halves. pos beyond the size is clamped to it.
  Body& replace(size_t pos, size_t n, std::string_view s);
  Body& insert(size_t pos, std::string_view s) { return replace(pos, 0, s); }
  Body& erase(size_t pos = 0, size_t n = npos) { return replace(pos, n, {}); }

  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }

 private:
  // Makes room for `total` bytes in all.
  void grow(size_t total);
  // Makes pages resident ahead of the bytes once n bytes come near the end
  // of those that are: at most twice the bytes, or 1 MiB more, are.
  void populate(size_t n);
  void unmap() noexcept;

  std::string str_;         // the bytes while not mapped
  char* mapped_ = nullptr;  // the mapped pages, when in use
  size_t size_ = 0;         // bytes in mapped_
  size_t capacity_ = 0;     // bytes of the mapping usable now
  size_t resident_ = 0;     // bytes of them made resident ahead of need
  size_t reserved_ = 0;     // length of the mapping, most of it reserved only
};

std::ostream& operator<<(std::ostream& os, const Body& b);

template <typename F>
void Body::appendInPlace(size_t least, F&& fill) {
  size_t old = size();
  if (mapped_ == nullptr && old + least <= kMappedFrom) {
    str_.resize_and_overwrite(std::max(str_.capacity(), old + least),
                              [&](char* d, size_t n) { return old + fill(d + old, n - old); });
    return;
  }
  if (mapped_ == nullptr || capacity_ - size_ < least) grow(old + least);
  populate(size_ + least);
  size_ += fill(mapped_ + size_, capacity_ - size_);
}

}  // namespace tarvex
