// Splits what its caller reads from a descriptor into lines: at each line
// feed, with one carriage return before it removed; bytes after the last
// line feed at end-of-stream form one last line. At most kMaxLine bytes of
// one line are held (line feed included), so a longer line is a read error.
// End-of-stream and errors are sticky. The reader never reads by itself: its
// caller (a coroutine on an event loop) reads into space() when needsBytes()
// says so and reports the count with received(). Used by one thread at a
// time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"

namespace tarvex::process {

class LineReader final {
 public:
  static constexpr size_t kMaxLine = 65536;
  // How far past its lines joinLines() may write into its output, and read
  // past the held bytes.
  static constexpr size_t kSlack = 16;

  LineReader();
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next complete line held, valid until the next call; std::nullopt
  // at end-of-stream, and also when no complete line is held (needsBytes()
  // then tells it apart: the caller reads more). An error once a read
  // failed: the OS text ("read: ..."), or "line too long".
  Result<std::optional<std::string_view>> held();
  bool needsBytes() const { return needsBytes_; }
  // The complete lines held now, appended to out one after another (each
  // without its line feed and the one carriage return before it) and
  // consumed, up to the first line that begins with one of marks' bytes:
  // that one and the rest stay held for held(). The output is written in
  // 16-byte steps into out's room, which grows as needed. The failure
  // held() would report comes first, with nothing appended.
  Result<> joinLines(Body& out, std::string_view marks);
  // The free room behind the held bytes; valid until the next call.
  std::span<char> space();
  // What a read into space() returned: a count, 0 at end-of-stream, or
  // -errno (-ECANCELED, a read that was called off, records nothing).
  void received(ssize_t n);

 private:
  // The line complete in the buffer, or the last bytes at end-of-stream.
  std::optional<std::string_view> buffered();
  // The next line complete in the buffer, consumed.
  std::optional<std::string_view> completeLine();
  void makeRoom();

  std::unique_ptr<char[]> buf_;  // kMaxLine, and kSlack zeroes read past it
  size_t begin_ = 0;             // first unread byte
  size_t scanned_ = 0;           // bytes in [begin_, scanned_) hold no line feed
  size_t end_ = 0;               // end of buffered bytes
  bool eof_ = false;
  bool needsBytes_ = false;
  std::optional<Error> err_;
};

inline std::optional<std::string_view> LineReader::completeLine() {
  char* b = buf_.get();
  const void* lf = std::memchr(b + scanned_, '\n', end_ - scanned_);
  if (lf == nullptr) {
    scanned_ = end_;
    return std::nullopt;
  }
  size_t at = static_cast<size_t>(static_cast<const char*>(lf) - b);
  size_t len = at - begin_;
  if (len > 0 && b[at - 1] == '\r') --len;
  std::string_view line(b + begin_, len);
  begin_ = scanned_ = at + 1;
  return line;
}

}  // namespace tarvex::process
