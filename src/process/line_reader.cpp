/*
 * Cuts a byte stream into lines inside one fixed buffer, returning views into it rather than
 * copies. Bytes arrive in two ways: next blocks in fill until a line is ready, while held never
 * reads and sets needsBytes_, so the caller fills space() and reports the result to received().
 * Both share the buffer positions, eof_ and err_, and an error once stored is returned by every
 * later call.
 */
#include "process/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::process {

LineReader::LineReader(int fd, const Wake* wake)
    : fd_(fd), wake_(wake), buf_(std::make_unique<char[]>(kMaxLine)) {}

// For "a\nb\r\n" the first call finds the newline at 1, returns "a" and sets begin_ and scanned_
// to 2; the second finds it at 4 and drops the '\r', returning "b". Without a newline, scanned_
// moves to end_ so that the next search covers new bytes only.
std::optional<std::string_view> LineReader::buffered() {
  if (const void* lf = std::memchr(buf_.get() + scanned_, '\n', end_ - scanned_)) {
    size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
    size_t len = at - begin_;
    if (len > 0 && buf_[at - 1] == '\r') --len;
    std::string_view line(buf_.get() + begin_, len);
    begin_ = scanned_ = at + 1;
    return line;
  }
  scanned_ = end_;
  // The last line may lack its newline; begin_ != end_ keeps len at least 1 here.
  if (eof_ && begin_ != end_) {
    size_t len = end_ - begin_;
    if (buf_[end_ - 1] == '\r') --len;
    std::string_view line(buf_.get() + begin_, len);
    begin_ = scanned_ = end_;
    return line;
  }
  return std::nullopt;
}

Result<std::optional<std::string_view>> LineReader::next() { return read(true); }

Result<std::optional<std::string_view>> LineReader::held() { return read(false); }

std::span<char> LineReader::space() {
  makeRoom();
  return {buf_.get() + end_, kMaxLine - end_};
}

// Takes a byte count, 0 for end of stream, or a negated errno; a cancelled read changes nothing,
// and the first error is kept.
void LineReader::received(ssize_t n) {
  if (n > 0) {
    end_ += static_cast<size_t>(n);
  } else if (n == 0) {
    eof_ = true;
  } else if (n != -ECANCELED && !err_) {
    err_ = Error{std::string("read: ") + errnoText(static_cast<int>(-n))};
  }
}

Result<std::optional<std::string_view>> LineReader::read(bool wait) {
  needsBytes_ = false;
  for (;;) {
    if (err_) return std::unexpected(*err_);
    // Checked before the buffer, so an abort wins over lines already received.
    if (wake_ != nullptr && wake_->raised()) {
      err_ = Error{std::string(kReadAborted)};
      continue;
    }
    if (auto line = buffered()) return line;
    if (eof_) return std::nullopt;
    // The unread part fills the whole buffer without a newline, so moving it could free no room.
    if (end_ - begin_ == kMaxLine) {
      err_ = Error{"line too long"};
      continue;
    }
    if (!wait) {
      needsBytes_ = true;
      return std::nullopt;
    }
    if (auto r = fill(); !r) err_ = r.error();
  }
}

// Moves the unread part to the front when little room is left behind it.
void LineReader::makeRoom() {
  // Moving bytes invalidates views returned earlier.
  if (begin_ > 0 && kMaxLine - end_ < 4096) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  } else if (begin_ == end_) {
    begin_ = scanned_ = end_ = 0;
  }
}

// Reads once into the free space, blocking until bytes or end-of-stream
// come (or the wake is raised).
Result<> LineReader::fill() {
  makeRoom();
  for (;;) {
    if (wake_ != nullptr) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("poll: ") + errnoText(errno));
      }
      if (p[1].revents != 0 || wake_->raised()) return fail(std::string(kReadAborted));
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, kMaxLine - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return {};
    }
    if (n == 0) {
      eof_ = true;
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wake_ != nullptr) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return fail(std::string("read: ") + errnoText(errno));
  }
}

}  // namespace tarvex::process
