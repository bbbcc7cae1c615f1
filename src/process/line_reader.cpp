#include "process/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/os.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvex::process {

LineReader::LineReader() : buf_(std::make_unique<char[]>(kMaxLine + kSlack)) {}

std::optional<std::string_view> LineReader::buffered() {
  if (auto line = completeLine()) return line;
  if (eof_ && begin_ != end_) {
    size_t len = end_ - begin_;
    if (buf_[end_ - 1] == '\r') --len;
    std::string_view line(buf_.get() + begin_, len);
    begin_ = scanned_ = end_;
    return line;
  }
  return std::nullopt;
}

namespace {

bool marked(char c, std::string_view marks) {
  for (char m : marks) {
    if (c == m) return true;
  }
  return false;
}

}  // namespace

Result<> LineReader::joinLines(Body& out, std::string_view marks) {
  if (err_) return std::unexpected(*err_);
  const char* b = buf_.get();
  // The complete lines end at the last line feed held.
  const void* lastLf = ::memrchr(b + scanned_, '\n', end_ - scanned_);
  if (lastLf == nullptr) {
    scanned_ = end_;
    return {};
  }
  const char* p = b + begin_;
  const char* stop = static_cast<const char*>(lastLf) + 1;
  // Into out's room, less the room of one 16-byte store; a line that does
  // not fit is joined again once out has grown (to twice the room at
  // least).
  for (size_t least = 2 * kSlack; least != 0;) {
    bool full = false;
    out.appendInPlace(least, [&](char* d, size_t n) {
      char* w = d;
      char* last = d + n - kSlack;  // the last place a store fits
      while (p < stop && !marked(*p, marks)) {
        const char* lineAt = p;
        char* lineStart = w;
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the line feed (there is one before
        // stop); what is copied past it is written over or cut.
        const __m128i lf = _mm_set1_epi8('\n');
        for (;;) {
          if (w > last) {
            full = true;
            break;
          }
          __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
          if (mask == 0) {
            p += 16;
            w += 16;
            continue;
          }
          auto k = static_cast<size_t>(__builtin_ctz(mask));
          p += k;
          w += k;
          break;
        }
#else
        const char* at = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
        if (at - p > last + kSlack - w) {
          full = true;
        } else {
          std::memcpy(w, p, static_cast<size_t>(at - p));
          w += at - p;
          p = at;
        }
#endif
        if (full) {
          p = lineAt;
          w = lineStart;
          break;
        }
        if (w > lineStart && w[-1] == '\r') --w;
        ++p;  // the line feed
      }
      least = full ? 2 * n : 0;
      return static_cast<size_t>(w - d);
    });
  }
  begin_ = static_cast<size_t>(p - b);
  scanned_ = p == stop ? end_ : begin_;
  return {};
}

Result<std::optional<std::string_view>> LineReader::held() {
  needsBytes_ = false;
  if (err_) return std::unexpected(*err_);
  if (auto line = buffered()) return line;
  if (eof_) return std::nullopt;
  if (end_ - begin_ == kMaxLine) {
    err_ = Error{"line too long"};
    return std::unexpected(*err_);
  }
  needsBytes_ = true;
  return std::nullopt;
}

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

}  // namespace tarvex::process
