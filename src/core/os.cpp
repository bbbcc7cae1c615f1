#include "core/os.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex {

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d != nullptr) return d;
  return "Unknown error " + std::to_string(err);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
  fd_ = fd;
}

Result<> writeAll(int fd, std::string_view data, const WriteGate* gate) {
  size_t written = 0;
  for (;;) {
    auto all = writeSome(fd, data, written, gate);
    if (!all) return std::unexpected(all.error());
    if (*all) return {};
    if (gate == nullptr) return fail("write: " + errnoText(EAGAIN));
    if (auto w = gate->wait(fd); !w) return w;
  }
}

Result<bool> writeSome(int fd, std::string_view data, size_t& written, const WriteGate* gate) {
  while (written < data.size()) {
    if (gate != nullptr) {
      if (auto c = gate->check(); !c) return std::unexpected(c.error());
    }
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // The gate closes before the reader goes away (a kill raises it first),
    // so a write that failed because of the gate reports the gate's reason.
    if (gate != nullptr) {
      if (auto c = gate->check(); !c) return std::unexpected(c.error());
    }
    if (err == EAGAIN) return false;
    return fail("write: " + errnoText(err));
  }
  return true;
}

Result<> readWholeFile(const std::string& path, std::string& into) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail("open " + path + ": " + errnoText(errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) return {};
    into.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tarvex
