/*
 * Starts the server under test and helper programs, speaks HTTP over raw sockets, and makes the
 * files and texts tests need. runProgram runs a command to its end and collects its output, while
 * ChildProcess keeps one running with its output in files. ServerProcess builds on ChildProcess:
 * it writes a configuration into a scratch directory, picks a port and waits until /proc shows the
 * child listening there. Its request method then goes through RawConnection, whose received bytes
 * parseResponse turns into responses. The scratch directory has to outlive the server that writes
 * into it.
 */
#include "harness/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/os.hpp"

extern char** environ;

namespace tarvex::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the time of the call, so it must come right after the failed call, before cleanup
// such as close can change the value.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + tarvex::errnoText(errno);
}

// Children inherit ignored dispositions, so every spawn resets all signals to
// their defaults; the harness itself ignores SIGPIPE so that writing to a
// child that has gone away is an error, not the end of the test.
void ignoreSigpipeOnce() {
  // The initialiser of a static local runs once, on the first call, even when several threads
  // arrive together.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so less than a whole millisecond left already counts as expired.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 could
    // be.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// Strips spaces and tabs only. In a text of nothing but blanks the two ends meet, and the result
// is empty.
std::string trimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// The search goes on behind the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty, as an empty one is found at
// every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Owns a spawn attribute set that resets every signal and clears the mask.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    // A blocked-signal mask survives exec, so the child is given an empty one; otherwise a signal
    // blocked in the harness, such as SIGTERM, would not reach it.
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Both sets are ignored by posix_spawn unless their flags are set here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Owns the list of descriptor changes made in the child before exec. They run in the order they
// were added, which callers rely on when they add a change of directory last.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// The pointers lead into the strings of argv, so argv must stay alive and unchanged until the
// spawn call has returned. The closing null marks the end of the list for exec.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (const auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
  p.push_back(nullptr);
  return p;
}

// Reads the current flags first, so that the others stay as they are.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Signal 0 stands for "not killed", so the exit status counts only then.
std::string describeWaitStatus(int exitStatus, int signal) {
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(exitStatus);
}

}  // namespace

std::string serverBinary() {
  const char* v = std::getenv("TARVEX_BINARY");
  // An empty variable is treated like a missing one; the empty result tells startOnce to give up
  // before it spawns anything.
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "TARVEX_BINARY is not set (run the tests through ctest, or set it to the "
                     "built server binary)";
    return "";
  }
  return v;
}


// What could be read: /proc files of a process that exits meanwhile fail
// mid-read, which is no error here.
std::string readFile(const std::string& path) {
  std::string out;
  (void)readWholeFile(path, out);
  return out;
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // The mode passed to open is reduced by the umask and has no effect on a file that already
  // exists, so fchmod sets it again, exactly, once the file is open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ADD_FAILURE() << errnoText("cannot create " + path);
    return;
  }
  ::fchmod(fd, mode);
  if (auto w = writeAll(fd, content); !w) ADD_FAILURE() << path << ": " << w.error().message;
  ::close(fd);
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". An empty text gives no lines at all, so callers check before they take the first.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ---- TempDir ----

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvex-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer that
  // ends in a zero byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // After a failure path_ stays empty, which tells the destructor that there is nothing to remove.
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << errnoText("mkdtemp");
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error-code forms of the filesystem calls are used, because an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  // Files a test made unreadable still go: permissions are restored first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only when it is advanced, so a directory is given its owner
    // rights here before its entries are read.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view content, mode_t mode) const {
  std::string p = file(name);
  writeFile(p, content, mode);
  return p;
}

// ---- runProgram ----

std::string RunResult::describe() const {
  std::ostringstream s;
  // A program that never ran has neither a status nor output to show.
  if (!startError.empty()) {
    s << "could not start: " << startError;
    return s.str();
  }
  s << describeWaitStatus(exitStatus, signal) << (timedOut ? " (timed out)" : "")
    << "\n--- stdout ---\n"
    << out << "\n--- stderr ---\n"
    << err;
  return s.str();
}

// Feeds stdin and collects stdout and stderr in one poll loop, then reaps the child. Serving the
// three pipes together avoids a deadlock in which the child blocks on a full pipe while the
// harness waits on another. Failures before or during the spawn are returned in startError, not
// reported to the test, so the caller decides what they mean.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  ignoreSigpipeOnce();
  RunResult r;
  if (argv.empty()) {
    r.startError = "empty argument list";
    return r;
  }
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec leaves the child with only the copies that dup2 puts on 0, 1 and 2. If it also
  // inherited the write end of its own stdin, it would never see the end of its input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd inR(inPipe[0]), inW(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    r.startError = errnoText("pipe");
    return r;
  }
  Fd errR(errPipe[0]), errW(errPipe[1]);

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, errW.get(), 2);
  // The directory changes before exec, so a relative program path with a slash in it is looked up
  // from the new directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, options.cwd.c_str());
  SpawnAttr attr;
  auto args = argvPointers(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name such as "rrdtool"; posix_spawn takes argv[0] as the
  // path itself.
  int rc = options.searchPath
               ? ::posix_spawnp(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ)
               : ::posix_spawn(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  // The spawn calls return the error number instead of setting errno, so errnoText would not fit
  // here.
  if (rc != 0) {
    r.startError = argv[0] + ": " + std::strerror(rc);
    return r;
  }
  // The harness must give up its copies of the child's ends: as long as a write end stayed open
  // here, reading stdout or stderr would never reach the end.
  inR.reset();
  outW.reset();
  errW.reset();
  // With a blocking descriptor, a large input could stall the harness in write while the child
  // waits for someone to read its output.
  setNonBlocking(inW.get());
  setNonBlocking(outR.get());
  setNonBlocking(errR.get());
  size_t inputDone = 0;
  // Without input the child should see the end of stdin at once rather than wait for it.
  if (options.input.empty()) inW.reset();

  auto deadline = Clock::now() + options.timeout;
  char buf[65536];
  // Runs until both outputs have ended. Unsent input alone does not keep the loop going, since a
  // child may finish without reading it.
  while (outR.get() >= 0 || errR.get() >= 0) {
    pollfd pfds[3];
    int n = 0;
    // The array is packed anew in each round, and -1 marks a pipe that is not in it. With stdout
    // already closed, stderr is at index 0 and stdin at 1.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR.get() >= 0) {
      outIdx = n;
      pfds[n++] = {outR.get(), POLLIN, 0};
    }
    if (errR.get() >= 0) {
      errIdx = n;
      pfds[n++] = {errR.get(), POLLIN, 0};
    }
    if (inW.get() >= 0) {
      inIdx = n;
      pfds[n++] = {inW.get(), POLLOUT, 0};
    }
    int left = remainingMs(deadline);
    if (left == 0) {
      // The killed child is still reaped below, so a result that timed out normally shows signal 9
      // as well.
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int pr = ::poll(pfds, static_cast<nfds_t>(n), left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    // Reads at most one buffer per round. It acts on any event, because a hang-up is reported
    // without being asked for: the remaining data is read first, and only the read that returns 0
    // closes the pipe. EAGAIN and EINTR leave it open for the next round.
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || pfds[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0)
        into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        fd.reset();
    };
    drain(outIdx, outR, r.out);
    drain(errIdx, errR, r.err);
    // An error event also leads here: when the child has closed its stdin, write fails with EPIPE,
    // and the rest of the input is dropped without counting as a failure.
    if (inIdx >= 0 && pfds[inIdx].revents != 0) {
      ssize_t w =
          ::write(inW.get(), options.input.data() + inputDone, options.input.size() - inputDone);
      // A pipe may accept only part of the data, so the next write continues from this offset.
      if (w > 0) inputDone += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || inputDone == options.input.size())
        inW.reset();
    }
  }
  // This must come before the wait, because a child that still reads stdin might not end until the
  // pipe is closed.
  inW.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two applies; the other field keeps its initial value.
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::string stdoutPath,
                           std::string stderrPath, const std::string& cwd)
    : stdoutPath_(std::move(stdoutPath)), stderrPath_(std::move(stderrPath)) {
  ignoreSigpipeOnce();
  if (argv.empty()) {
    startError_ = "empty argument list";
    return;
  }
  FileActions fa;
  // Reading stdin gives the end of file at once, so the child cannot take input from the terminal
  // of the test run.
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  // Files instead of pipes let the child write as much as it likes with nobody reading, and its
  // text can be looked at while it runs. Truncating means that a new child on the same paths
  // starts with empty files.
  posix_spawn_file_actions_addopen(&fa.fa, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa.fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Added after the opens, so relative output paths are resolved from the harness's directory and
  // not from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
  SpawnAttr attr;
  auto args = argvPointers(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &fa.fa, &attr.attr, args.data(), environ);
  if (rc != 0) {
    startError_ = argv[0] + ": " + std::strerror(rc);
    return;
  }
  // Set only after a successful spawn; alive and stop take a pid that is not positive as "no
  // child".
  pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

// Stores the result of a successful wait. From then on the kernel may give the pid to another
// process, so the flag keeps the other methods from waiting for it or signalling it again.
void ChildProcess::reaped(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) termSignal_ = WTERMSIG(status);
}

// Asks without blocking and also reaps: the first call after the child's end stores its status, so
// exitStatus and termSignal are meaningful once this has returned false. A child that never
// started counts as not alive.
bool ChildProcess::alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  // With WNOHANG, 0 means still running and the pid means ended; -1 is an error and counts as not
  // alive.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped(status);
    return false;
  }
  return r == 0;
}

// Polls every 5 ms. The child is checked before the clock, so even a timeout of zero recognises a
// child that has already ended.
bool ChildProcess::waitExit(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (alive()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Asks with SIGTERM, waits up to 3 seconds, then uses SIGKILL. On return the child has been
// reaped, and a second call does nothing, which lets the destructor call it after an explicit
// stop.
void ChildProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  // This reaps a child that ended unnoticed, so that the signal below goes only to a process that
  // is still running or not yet waited for.
  if (!alive()) return;
  ::kill(pid_, SIGTERM);
  if (waitExit(3s)) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so a blocking wait is enough here; only an interruption
  // by a signal repeats it.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

std::string ChildProcess::stdoutText() const { return readFile(stdoutPath_); }
std::string ChildProcess::stderrText() const { return readFile(stderrPath_); }

// Reads the whole file again in each round, so a line written before the call is found too, and
// the earliest match is returned.
std::optional<std::string> ChildProcess::waitForStderrLine(std::string_view needle,
                                                           Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Asked before the file is read: a child that writes its last line and ends right after this
    // check is still read once more. In the other order that line could be missed.
    bool wasAlive = alive();
    for (const auto& line : splitLines(stderrText()))
      if (line.find(needle) != std::string::npos) return line;
    if (!wasAlive || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- HTTP response parsing ----

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first field of that name wins when it is repeated; headerCount shows whether it was.
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

size_t HttpResponse::headerCount(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return equalsIgnoreCase(h.first, name);
  }));
}

// Names come in the order and spelling received, with repeated ones listed again, so tests can
// check both.
std::vector<std::string> HttpResponse::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

namespace {

// Decodes a chunked body that starts at data; sets consumed to the bytes the
// framing took, up to and including the final empty line.
ParseState parseChunked(std::string_view data, std::string& body, size_t& consumed,
                        std::string& error) {
  // Stands at the start of a chunk-size line in each round. For "4\r\nWiki\r\n0\r\n\r\n" it goes
  // from 0 to 3 for the data, to 9 for the next size line and to 12 for the trailer, and consumed
  // ends as 14.
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) return ParseState::incomplete;
    std::string_view sizeText = data.substr(pos, eol - pos);
    // What follows a semicolon is a chunk extension and is ignored.
    if (size_t semi = sizeText.find(';'); semi != std::string_view::npos)
      sizeText = sizeText.substr(0, semi);
    if (sizeText.empty()) {
      error = "empty chunk size";
      return ParseState::invalid;
    }
    size_t size = 0;
    for (char c : sizeText) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) {
        error = "bad chunk size";
        return ParseState::invalid;
      }
      // Each digit moves the value up by one hex place: "1a" gives 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<size_t>(d);
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailer lines until an empty line.
      for (;;) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return ParseState::incomplete;
        // A line end right at pos means an empty line, which closes the body. Trailer lines before
        // it are skipped and do not appear among the headers.
        bool empty = end == pos;
        pos = end + 2;
        if (empty) {
          consumed = pos;
          return ParseState::complete;
        }
      }
    }
    // The chunk is taken only when its data and the two bytes of CRLF behind it have arrived.
    if (data.size() < pos + size + 2) return ParseState::incomplete;
    body.append(data.substr(pos, size));
    if (data.substr(pos + size, 2) != "\r\n") {
      error = "chunk not followed by CRLF";
      return ParseState::invalid;
    }
    pos += size + 2;
  }
}

}  // namespace

// Parses one response from the front of data and starts from scratch on each call, so a caller
// with too few bytes simply calls again with more. noBody is for answers to HEAD, whose headers
// may announce a body that does not come; atEof tells that no more bytes will follow, which turns
// some incomplete states into errors and lets a body without a length end. A return that leaves
// the state untouched means that more bytes are needed.
ParseOutcome parseResponse(std::string_view data, bool noBody, bool atEof) {
  ParseOutcome out;
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // A connection that closes before the first byte of a response is no parse error.
    if (atEof && !data.empty()) {
      out.state = ParseState::invalid;
      out.error = "connection closed inside a response head";
    }
    return out;
  }
  HttpResponse& r = out.response;
  // The blank line is left out, so the last header line has no CRLF of its own within head; the
  // loop below allows for that.
  std::string_view head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  {
    std::string_view sl = r.statusLine;
    size_t sp1 = sl.find(' ');
    if (sp1 == std::string_view::npos || sl.substr(0, 5) != "HTTP/") {
      out.state = ParseState::invalid;
      out.error = "bad status line: " + r.statusLine;
      return out;
    }
    r.version = std::string(sl.substr(0, sp1));
    std::string_view rest = sl.substr(sp1 + 1);
    // The reason phrase is optional: in "HTTP/1.1 200" no second blank is found, and the rest of
    // the line is the code.
    size_t sp2 = rest.find(' ');
    std::string code(rest.substr(0, sp2));
    // Exactly three digits are required, so stoi below can neither throw nor overflow.
    if (code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      out.state = ParseState::invalid;
      out.error = "bad status code in: " + r.statusLine;
      return out;
    }
    r.status = std::stoi(code);
    if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));
  }
  // Without header lines the status line fills the whole head, and the loop has nothing to do.
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      out.state = ParseState::invalid;
      out.error = "header line without colon: " + std::string(line);
      return out;
    }
    // Only the value is trimmed; blanks in a name stay, so such a name does not match a lookup.
    r.headers.emplace_back(std::string(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
    pos = e + 2;
  }
  size_t bodyStart = headEnd + 4;
  // Responses with these statuses end with the head whatever their headers say: a 304 with
  // "Content-Length: 120" has an empty body here, and the next response starts right behind it.
  bool bodyless =
      noBody || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  size_t total = bodyStart;
  if (!bodyless) {
    // A chunked Transfer-Encoding takes precedence over Content-Length, as HTTP/1.1 requires.
    auto te = r.header("Transfer-Encoding");
    auto cl = r.header("Content-Length");
    if (te && te->find("chunked") != std::string::npos) {
      size_t used = 0;
      ParseState s = parseChunked(data.substr(bodyStart), r.body, used, out.error);
      if (s != ParseState::complete) {
        // Missing bytes are an error only when the connection has ended; before that the state
        // stays incomplete and the caller reads on.
        if (s == ParseState::incomplete && atEof) {
          s = ParseState::invalid;
          out.error = "connection closed inside a chunked body";
        }
        out.state = s;
        return out;
      }
      total = bodyStart + used;
    } else if (cl) {
      // stoull would accept a sign, leading blanks or trailing text, so only plain digits are let
      // through.
      if (cl->empty() ||
          !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        out.state = ParseState::invalid;
        out.error = "bad Content-Length: " + *cl;
        return out;
      }
      size_t len = std::stoull(*cl);
      if (data.size() < bodyStart + len) {
        if (atEof) {
          out.state = ParseState::invalid;
          out.error = "connection closed after " + std::to_string(data.size() - bodyStart) +
                      " of " + std::to_string(len) + " body bytes";
        }
        return out;
      }
      r.body = std::string(data.substr(bodyStart, len));
      total = bodyStart + len;
    } else {
      if (!atEof) return out;  // the body runs until the connection closes
      r.body = std::string(data.substr(bodyStart));
      total = data.size();
    }
  }
  // raw keeps the bytes as they came, chunk framing included, while body holds the decoded
  // content. consumed has the same length as raw, so a caller that removes that many bytes stands
  // at the next response.
  r.raw = std::string(data.substr(0, total));
  out.consumed = total;
  out.state = ParseState::complete;
  return out;
}

// ---- RawConnection ----

std::string Exchange::describe() const {
  std::ostringstream s;
  s << responses.size() << " response(s)";
  if (closed) s << ", peer closed" << (reset ? " (reset)" : "");
  if (timedOut) s << ", timed out";
  if (!sentAll) s << ", not all bytes sent";
  if (!error.empty()) s << ", error: " << error;
  for (const auto& r : responses) s << "\n--- response ---\n" << r.raw;
  if (!leftover.empty()) s << "\n--- leftover bytes ---\n" << leftover;
  return s.str();
}

// Connects without blocking, so that the wait can be limited by poll. On failure fd_ is not set
// and error_ holds the reason; the socket stays non-blocking, which exchange relies on.
RawConnection::RawConnection(int port, Millis connectTimeout) {
  ignoreSigpipeOnce();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = errnoText("socket");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    error_ = errnoText("connect to 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, static_cast<int>(connectTimeout.count()));
    // poll reports the socket as ready after a refused connection as well, so SO_ERROR has to tell
    // success from failure.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (pr <= 0 || soErr != 0) {
      error_ = "connect to 127.0.0.1:" + std::to_string(port) + ": " +
               (pr <= 0 ? std::string("timed out") : std::string(std::strerror(soErr)));
      ::close(fd);
      return;
    }
  }
  // Sends small pieces at once instead of holding them back until earlier data is acknowledged,
  // which matters to tests that send a request in parts.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

// The source is left with -1, so only the new object closes the descriptor. Bytes already received
// move along and can still be parsed.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      reset_(other.reset_) {}

RawConnection::~RawConnection() { close(); }

std::string RawConnection::localAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close harmless, as the kernel may already have given the old number to
  // another file.
  fd_ = -1;
}

// Ends only the sending direction: the peer reads the end of the input, and its answers can still
// be received.
void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Sends the bytes and collects up to count responses, doing both in one loop so that a server that
// answers before it has read everything does not block against a client that is still writing.
// noBody[i] belongs to the i-th response of this call. Bytes beyond the wanted responses stay in
// buffer_ and are looked at first by the next call, so a pipelined sequence can be read in several
// steps.
Exchange RawConnection::exchange(std::string_view bytes, size_t count,
                                 const std::vector<bool>& noBody, Millis timeout) {
  Exchange ex;
  if (fd_ < 0) {
    ex.error = error_.empty() ? "not connected" : error_;
    ex.sentAll = bytes.empty();
    return ex;
  }
  auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  bool sending = !bytes.empty();
  char buf[65536];
  auto tryParse = [&]() -> bool {  // false on a parse error
    while (ex.responses.size() < count && !buffer_.empty()) {
      size_t i = ex.responses.size();
      // A list shorter than the number of responses is allowed; the missing entries count as
      // false.
      bool nb = i < noBody.size() && noBody[i];
      ParseOutcome p = parseResponse(buffer_, nb, eof_);
      if (p.state == ParseState::incomplete) return true;
      if (p.state == ParseState::invalid) {
        ex.error = "unparsable response: " + p.error;
        return false;
      }
      ex.responses.push_back(std::move(p.response));
      // Removes exactly one response, so the next one begins at the front of the buffer.
      buffer_.erase(0, p.consumed);
    }
    return true;
  };
  // An earlier call may have received these responses already; then nothing needs to be read. With
  // a count of 0 the main loop is skipped too, and the call only sends.
  bool parseOk = tryParse();
  while (parseOk && ex.responses.size() < count && !eof_) {
    int left = remainingMs(deadline);
    if (left == 0) {
      ex.timedOut = true;
      break;
    }
    // Room for writing is asked for only while something is left to send. A socket is usually
    // writable, so asking without need would make poll return at once and keep the loop spinning.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int pr = ::poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      ex.error = errnoText("poll");
      break;
    }
    // The next round finds no time left and sets timedOut.
    if (pr == 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A closed peer gives EPIPE as an error here instead of a signal, and a partial send
      // continues from sent in the next round.
      ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (sent == bytes.size()) sending = false;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        sending = false;  // the peer has gone; what it answered can still be read
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0) {
        buffer_.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        eof_ = true;
      } else if (errno == ECONNRESET || errno == EPIPE) {
        // A reset also ends the stream, so it sets eof_ too; reset_ lets a test tell it from an
        // orderly close.
        eof_ = true;
        reset_ = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        ex.error = errnoText("recv");
        eof_ = true;
      }
      // Parsing again after each read also covers the end of the stream: with eof_ set, a body
      // without a length is complete.
      parseOk = tryParse();
    }
  }
  if (parseOk && eof_) tryParse();
  // Bytes still unsent when the wanted answers are in are written now, so a
  // caller that sends more than it waits for still sends it all.
  while (sending && ex.responses.size() >= count && !eof_ && remainingMs(deadline) > 0) {
    // Asks only for room to write. Answers that arrive meanwhile stay in the socket for the next
    // call.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) break;
    ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w > 0)
      sent += static_cast<size_t>(w);
    else if (errno != EAGAIN && errno != EINTR)
      break;
    if (sent == bytes.size()) sending = false;
  }
  // Says that the kernel accepted all bytes, not that the peer has read them.
  ex.sentAll = sent == bytes.size();
  ex.closed = eof_;
  ex.reset = reset_;
  // This is a copy; the same bytes also stay in buffer_ for the next exchange.
  ex.leftover = buffer_;
  return ex;
}

Exchange RawConnection::readUntilClosed(Millis timeout, const std::vector<bool>& noBody) {
  // The largest size_t is a count that is not reached in practice, so this ends with the close,
  // the timeout or an error.
  Exchange all = exchange({}, static_cast<size_t>(-1), noBody, timeout);
  // Without a close the result counts as timed out whatever ended the wait; a parse error still
  // shows in error.
  all.timedOut = !all.closed;
  return all;
}

std::string buildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers, std::string_view body,
                         std::string_view version) {
  std::string r;
  r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  r.append("Host: 127.0.0.1\r\n");
  for (const auto& h : headers) r.append(h).append("\r\n");
  // A POST without a body still says "Content-Length: 0", so the server knows that none follows.
  if (!body.empty() || method == "POST")
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

// ---- ports ----

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << errnoText("socket");
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before the return, so another process can take the port before the caller binds it;
  // ServerProcess retries for that reason.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  else
    ADD_FAILURE() << errnoText("bind 127.0.0.1:0");
  ::close(fd);
  return port;
}

// Unlike freePort, this keeps the socket listening for as long as the object lives, so a test can
// count on another bind to the same address and port failing.
HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << errnoText("cannot hold a listening port");
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Works in two steps: it collects the inodes of sockets listening on the port, then looks for one
// of them among the open descriptors of the process. This needs no connection, so the server sees
// no extra client, and it also tells this process from another one that holds the same port.
bool processListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(table));
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      if (state != "0A") continue;  // LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080. The address itself is not compared.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  // Saves the walk through the descriptors while nothing listens on the port yet, the usual case
  // during start-up.
  if (inodes.empty()) return false;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string link = fdDir + "/" + e->d_name;
    // readlink adds no closing zero, so one byte is kept free for it. It fails for "." and ".."
    // and for a descriptor closed meanwhile, and those are skipped.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // For a socket the link text has the form "socket:[12345]", the same form as the entries of
    // the set.
    if (inodes.count(target) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// ---- ServerProcess ----

ServerProcess::ServerProcess(const TempDir& dir, std::string config)
    : ServerProcess(dir, ServerOptions{std::move(config), {}, 30s}) {}

// Tries up to five times, but only when the server could not listen. It does not throw: a failed
// start leaves started_ unset and the reason in failure_. The output paths are the same for each
// attempt, so the log is that of the last one.
ServerProcess::ServerProcess(const TempDir& dir, ServerOptions options) {
  configPath_ = dir.file("tarvex.toml");
  stdoutPath_ = dir.file("server.stdout");
  stderrPath_ = dir.file("server.stderr");
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // failure_ includes the server's stderr when the process ended early, which is how the check
    // below can find the server's own message.
    if (startOnce(dir, options, attempt)) return;
    // A port taken between choosing and binding it: try another one.
    if (failure_.find("error in ListenAndServe") == std::string::npos) return;
  }
}

// Makes one attempt: picks a port, writes the configuration, spawns the server and waits until it
// listens, ends or runs out of time. Returns true only when it listens; each other way out fills
// failure_.
bool ServerProcess::startOnce(const TempDir&, const ServerOptions& options, int attempt) {
  std::string binary = serverBinary();
  if (binary.empty()) {
    failure_ = "no server binary";
    return false;
  }
  port_ = freePort();
  std::string config = options.config;
  // A configuration that names the placeholder decides for itself where the port goes. Otherwise
  // the address becomes the first line, because a TOML key placed after a table header would
  // belong to that table.
  if (config.find("@PORT@") != std::string::npos)
    config = replaceAll(config, "@PORT@", std::to_string(port_));
  else
    config = "listen_address = \"" + address() + "\"\n" + config;
  writeFile(configPath_, config);

  std::vector<std::string> argv{binary};
  std::vector<std::string> args = options.args;
  // Tests that pass arguments of their own replace these completely, and can use the placeholder
  // to name the configuration file.
  if (args.empty()) args = {"-config", "@CONFIG@"};
  for (const auto& a : args) argv.push_back(replaceAll(a, "@CONFIG@", configPath_));

  // Ends the child of an earlier attempt before a new one opens the same output files.
  child_.reset();
  child_.emplace(argv, stdoutPath_, stderrPath_);
  if (!child_->started()) {
    failure_ = "cannot start " + binary + ": " + child_->startError();
    return false;
  }
  auto deadline = Clock::now() + options.startTimeout;
  for (;;) {
    // Checked first, so a server that ends early is reported at once with its log instead of after
    // the whole timeout. The call has also stored the status used in the message.
    if (!child_->alive()) {
      failure_ = "server ended during start-up (attempt " + std::to_string(attempt) + ", port " +
                 std::to_string(port_) +
                 "): " + describeWaitStatus(child_->exitStatus(), child_->termSignal()) +
                 "\n--- stderr ---\n" + log();
      return false;
    }
    // A listening socket is taken as ready, since the kernel queues connections from then on even
    // before the server accepts them.
    if (processListensOn(child_->pid(), port_)) {
      started_ = true;
      return true;
    }
    if (Clock::now() >= deadline) {
      failure_ = "server did not listen on port " + std::to_string(port_) + " within " +
                 std::to_string(options.startTimeout.count()) + " ms\n--- stderr ---\n" + log();
      child_->stop();
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Fails the test when a server that had started is no longer running. Because stop clears
// started_, a test that ends the server itself does not trigger this.
ServerProcess::~ServerProcess() {
  if (started_ && child_ && !child_->alive()) {
    ADD_FAILURE() << "the server ended on its own during the test: "
                  << describeWaitStatus(child_->exitStatus(), child_->termSignal())
                  << "\n--- stderr ---\n"
                  << log();
  }
  stop();
}

void ServerProcess::stop() {
  if (child_) child_->stop();
  started_ = false;
}

std::string ServerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string ServerProcess::log() const { return readFile(stderrPath_); }
std::vector<std::string> ServerProcess::logLines() const { return splitLines(log()); }
std::string ServerProcess::stdoutText() const { return readFile(stdoutPath_); }

std::optional<std::string> ServerProcess::waitForLogLine(std::string_view needle, Millis timeout) {
  // There is no child when the start gave up before spawning, for instance without a binary.
  if (!child_) return std::nullopt;
  return child_->waitForStderrLine(needle, timeout);
}

std::vector<std::string> ServerProcess::logLinesWith(std::string_view needle) const {
  std::vector<std::string> out;
  // logLines returns a fresh vector that lives until the loop ends, so its lines can be moved out.
  for (auto& l : logLines())
    if (l.find(needle) != std::string::npos) out.push_back(std::move(l));
  return out;
}

// Opens a new connection for each request and waits for one response. A failure is added to the
// test and an empty response returned, so the caller can go on without checking for one.
HttpResponse ServerProcess::request(std::string_view method, std::string_view target,
                                    const std::vector<std::string>& headers,
                                    std::string_view body) {
  RawConnection c(port_);
  if (!c.ok()) {
    ADD_FAILURE() << c.error();
    return {};
  }
  // The answer to HEAD can carry the Content-Length of a body that is not sent; without this flag
  // the exchange would wait for it until the timeout.
  Exchange ex = c.exchange(buildRequest(method, target, headers, body), 1, {method == "HEAD"});
  if (ex.responses.size() != 1) {
    ADD_FAILURE() << method << " " << target << ": " << ex.describe();
    return {};
  }
  return ex.responses.front();
}

// ---- dates and log patterns ----

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 bytes.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT")
    return std::nullopt;
  // Reads a fixed number of digits. A character that is not a digit gives -1, which the range
  // checks below turn into a refusal.
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  std::tm tm{};
  int wday = -1, mon = -1;
  for (int i = 0; i < 7; ++i)
    if (text.substr(0, 3) == days[i]) wday = i;
  for (int i = 0; i < 12; ++i)
    if (text.substr(8, 3) == months[i]) mon = i;
  if (wday < 0 || mon < 0 || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return std::nullopt;
  // The positions follow from the fixed form: the day at 5, the month at 8, the year at 12, then
  // hour, minute and second at 17, 20 and 23.
  tm.tm_mday = digits(5, 2);
  // tm counts years from 1900, so 1994 is stored as 94. The -1 for bad digits becomes -1901 and is
  // refused together with years before 1900.
  tm.tm_year = digits(12, 4) - 1900;
  tm.tm_hour = digits(17, 2);
  tm.tm_min = digits(20, 2);
  tm.tm_sec = digits(23, 2);
  tm.tm_mon = mon;
  if (tm.tm_mday < 1 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0)
    return std::nullopt;
  // timegm reads the fields as UTC, whatever time zone the test machine is set to.
  std::time_t t = ::timegm(&tm);
  std::tm check{};
  ::gmtime_r(&t, &check);
  // The weekday named in the text has to be that of the date: "Sun, 06 Nov 1994" passes, and the
  // same date with "Mon" does not.
  if (check.tm_wday != wday || check.tm_mday != tm.tm_mday) return std::nullopt;
  return t;
}

const char* const kLogPrefixPattern = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// Accepts durations such as "0s", "250µs", "1.5ms" and "1h2m3.5s". The units below a second stand
// alone, while hours and minutes need seconds after them.
const char* const kDurationPattern =
    R"((?:0s|\d+(?:\.\d+)?(?:ns|µs|ms)|(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?s))";

// ---- rrd files ----

std::vector<std::string> standardRrdUpdates() {
  // The last entry, for i = 12, is 1700003600:12:120, one hour after the start.
  std::vector<std::string> u;
  for (int i = 1; i <= 12; ++i)
    u.push_back(std::to_string(kRrdStart + i * kRrdStep) + ":" + std::to_string(i) + ":" +
                std::to_string(10 * i));
  return u;
}

// Looks the tool up on PATH and puts the status and both outputs into the failure message, so a
// refused argument can be recognised from the test log.
bool runRrdtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"rrdtool"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    ADD_FAILURE() << "rrdtool failed: " << r.describe();
    return false;
  }
  return true;
}

bool makeRrd(const std::string& path, const std::vector<std::string>& updates) {
  // The heartbeat of 600 seconds is two steps, and U:U sets no limits on the values. The archive
  // keeps one step per row, and its 288 rows of 300 seconds cover 86400 seconds, a day.
  if (!runRrdtool({"create", path, "--start", std::to_string(kRrdStart), "--step",
                   std::to_string(kRrdStep), "DS:in:GAUGE:600:U:U", "DS:out:GAUGE:600:U:U",
                   "RRA:AVERAGE:0.5:1:288"}))
    return false;
  if (updates.empty()) return true;
  // All updates go into a single run in the given order; rrdtool needs each time to be later than
  // the one before.
  std::vector<std::string> args{"update", path};
  args.insert(args.end(), updates.begin(), updates.end());
  return runRrdtool(args);
}

// ---- password files ----

namespace {

std::string schemeOption(HtpasswdScheme s) {
  // Has no default case, so a new enumerator needs its own line here; without one it would fall
  // through to the md5 option below.
  switch (s) {
    case HtpasswdScheme::md5:
      return "-m";
    case HtpasswdScheme::bcrypt:
      return "-B";
    case HtpasswdScheme::sha1:
      return "-s";
    case HtpasswdScheme::sha256:
      return "-2";
    case HtpasswdScheme::sha512:
      return "-5";
    case HtpasswdScheme::plain:
      return "-p";
  }
  return "-m";
}

}  // namespace

std::string htpasswdLine(std::string_view user, std::string_view password, HtpasswdScheme scheme) {
  // -n prints the entry instead of storing it, so no file name is passed, and -b takes the
  // password from the command line instead of asking for it.
  std::vector<std::string> argv{"htpasswd", "-nb", schemeOption(scheme)};
  // Cost 4 means 2^4 = 16 rounds, which keeps tests that hash many passwords fast.
  if (scheme == HtpasswdScheme::bcrypt) argv.insert(argv.end(), {"-C", "4"});
  argv.emplace_back(user);
  argv.emplace_back(password);
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    ADD_FAILURE() << "htpasswd failed: " << r.describe();
    return "";
  }
  auto lines = splitLines(r.out);
  // The entry is the first line of the output; anything after it is dropped.
  return lines.empty() ? "" : lines.front();
}

bool addHtpasswdUser(const std::string& file, std::string_view user, std::string_view password,
                     HtpasswdScheme scheme) {
  // -c would empty an existing file, so it is added only when the file is missing. A second call
  // for the same file therefore keeps the first user.
  std::vector<std::string> argv{"htpasswd", ::access(file.c_str(), F_OK) == 0 ? "-b" : "-cb",
                                schemeOption(scheme)};
  if (scheme == HtpasswdScheme::bcrypt) argv.insert(argv.end(), {"-C", "4"});
  argv.push_back(file);
  argv.emplace_back(user);
  argv.emplace_back(password);
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    ADD_FAILURE() << "htpasswd failed: " << r.describe();
    return false;
  }
  return true;
}

// ---- signatures and credentials ----

std::string base64(std::string_view bytes) {
  // Each group of up to three bytes becomes four characters, and EVP_EncodeBlock adds a zero byte
  // behind them. Four input bytes need 4 * 2 + 1 = 9 bytes of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the zero byte, so this cuts it off: 9 bytes become 8.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  // User "a" with password "b" gives "a:b" and so "Basic YTpi". The receiver splits at the first
  // colon, so a colon may occur in the password but not in the user name.
  std::string creds(user);
  creds += ':';
  creds += password;
  return "Basic " + base64(creds);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  // Has room for the longest digest OpenSSL supports; SHA-256 sets len to 32, which makes 64 hex
  // digits.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Gives an empty key or text a valid address, as the data pointer of an empty view may be null.
  // The length passed along is still 0.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(),
       static_cast<int>(key.size()),
       data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &len);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0x3f gives "3" and then "f".
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string signQuery(std::string_view secret, std::string_view path, std::string_view query) {
  std::string q(query);
  // Done before the text to sign is put together, so the signature covers the separator: for "w=5"
  // the signed text ends in "?w=5&", and the result begins with "w=5&s=".
  if (!q.empty() && q.back() != '&') q += '&';
  std::string material(path);
  material += '?';
  material += q;
  return q + "s=" + hmacSha256Hex(secret, material);
}

std::string percentEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // isalnum depends on the C locale setting, and in the default one it accepts only ASCII
    // letters and digits. A slash or a blank is encoded, as %2F and %20, so the result fits a
    // single query value and not a whole path.
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tarvex::e2e
