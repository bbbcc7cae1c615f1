// Splits what arrives on a descriptor into lines: at each line feed, with one
// carriage return before it removed; bytes after the last line feed at
// end-of-stream form one last line. At most kMaxLine bytes of one line are
// held (line feed included), so a longer line is a read error. End-of-stream
// and errors are sticky. Used by one thread at a time; the descriptor and the
// Wake are borrowed and must outlive the reader.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/error.hpp"
#include "process/process.hpp"

namespace tarvex::process {

class LineReader final {
 public:
  static constexpr size_t kMaxLine = 65536;
  // How far past its lines joinLines() may write into its output, and read
  // past the held bytes.
  static constexpr size_t kSlack = 16;

  // fd: blocking or not. wake: when given, every wait polls its eventfd
  // beside fd, and once it is raised every call fails with kReadAborted,
  // even when complete lines are still buffered.
  explicit LineReader(int fd, const Wake* wake = nullptr);
  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // The next line, valid until the next call; std::nullopt at end-of-stream;
  // an error on a read failure: the OS text ("read: ..."), "line too long",
  // or kReadAborted.
  Result<std::optional<std::string_view>> next();

  // The same reader for a caller that reads the descriptor itself (an
  // event loop): held() is next() without reading. It returns std::nullopt
  // at end-of-stream, and also when no complete line is held (needsBytes()
  // then tells it apart): the caller then reads into space() and reports
  // what the read gave with received(). The wake is only consulted.
  Result<std::optional<std::string_view>> held();
  bool needsBytes() const { return needsBytes_; }
  // The complete lines held now, as held() would return them one by one,
  // each handed to fn (valid during the call) until fn returns false;
  // those handed are consumed. What is left (no line feed yet, or the end
  // of the stream) is held()'s. The failure held() would report comes
  // first, with no line.
  template <typename F>
  Result<> eachLine(F&& fn);
  // The complete lines held now, appended to out one after another (each
  // without its line feed and the one carriage return before it) and
  // consumed, up to the first line that begins with one of marks' bytes:
  // that one and the rest stay held for eachLine() or held(). The output
  // is written in 16-byte steps into out's room, which grows as needed. The
  // failure held() would report comes first, with nothing appended.
  Result<> joinLines(Body& out, std::string_view marks);
  // The free room behind the held bytes; valid until the next call.
  std::span<char> space();
  // What a read into space() returned: a count, 0 at end-of-stream, or
  // -errno (-ECANCELED, a read that was called off, records nothing).
  void received(ssize_t n);

 private:
  // next() with wait, held() without reading.
  Result<std::optional<std::string_view>> read(bool wait);
  // The line complete in the buffer, or the last bytes at end-of-stream.
  std::optional<std::string_view> buffered();
  // The next line complete in the buffer, consumed.
  std::optional<std::string_view> completeLine();
  Result<> fill();
  void makeRoom();

  int fd_;
  const Wake* wake_;
  std::unique_ptr<char[]> buf_;  // kMaxLine, and kSlack zeroes read past it
  size_t begin_ = 0;             // first unread byte
  size_t scanned_ = 0;           // bytes in [begin_, scanned_) hold no line feed
  size_t end_ = 0;               // end of buffered bytes
  bool eof_ = false;
  bool needsBytes_ = false;
  std::optional<Error> err_;
};

template <typename F>
Result<> LineReader::eachLine(F&& fn) {
  if (!err_ && wake_ != nullptr && wake_->raised()) err_ = Error{std::string(kReadAborted)};
  if (err_) return std::unexpected(*err_);
  while (auto line = completeLine()) {
    if (!fn(*line)) break;
  }
  return {};
}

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
