// The index page in a real browser: headless Chromium, driven over its
// DevTools protocol on a pipe, loads the page from the built server, fills
// in each form as a user would, presses its button, and the test checks the
// page the browser then shows: "pong", a JSON export, an SVG graph and a
// metric list, computed by the real rrdtool from rrd files made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/utf8.hpp"
#include "harness/harness.hpp"

// Starts Chromium as a child process, sends it one command at a time as NUL-terminated JSON, and
// has it operate the index page through JavaScript expressions. Browser::call writes a command and
// reads messages until the reply with the same id arrives; Page adds a tab's session id and builds
// eval, navigate and waitFor on top of it. JsonReader parses both the protocol's replies and the
// JSON answers the tests take from the page. A Page holds a reference to its Browser, so the
// Browser must be constructed first and outlive it. The tests repeat one sequence per form: load
// the index, wait, submit, wait for the action's path, then read the document.
extern char** environ;

namespace tarvex::e2e {
namespace {

// ---- a small JSON reader for the protocol's messages ----

struct Json {
  using Object = std::map<std::string, Json>;
  using Array = std::vector<Json>;
  // Null comes first, so a default-constructed Json is a JSON null; Browser::call returns that for
  // a reply without a result.
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> v;

  // Gives nullptr both for a missing key and for a value that is not an object, so one check
  // covers both. The pointer refers into this Json and must not outlive it.
  const Json* get(const std::string& key) const {
    auto* o = std::get_if<Object>(&v);
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const Array* arr() const { return std::get_if<Array>(&v); }
  // An absent number is nullopt, which compares unequal to every number, so comparisons such as
  // the id check in Browser::call need no separate test.
  std::optional<double> num() const {
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  }
};

// Recursive-descent parser with one cursor, i_, which the helpers move past what they accept.
// After a failure the cursor stays where parsing stopped, so a reader serves for one parse. It
// only borrows the text, which must stay alive until parse returns; the Json it yields owns its
// strings.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}
  // The whole input has to be one value: trailing whitespace is skipped, but "1 2" is refused
  // because the cursor stops before the 2.
  std::optional<Json> parse() {
    auto v = value();
    ws();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && std::string_view(" \t\r\n").find(s_[i_]) != std::string_view::npos)
      ++i_;
  }
  // Moves the cursor only on a full match, so callers can try alternatives one after another. Near
  // the end of the text substr returns a shorter piece, which simply does not match.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  static void utf8(std::string& out, uint32_t r) { appendRune(out, static_cast<char32_t>(r)); }
  // Reads exactly four digits of either case, high digit first: "00e9" passes through 0, 0, 0xe
  // and ends as 0xe9. Fewer than four remaining characters fail before anything is consumed.
  std::optional<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t r = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      r <<= 4;
      if (c >= '0' && c <= '9')
        r |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        r |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        r |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return r;
  }
  // Returns nullopt when there is no opening quote or when the text ends before the closing one.
  // Bytes outside escapes are copied unchanged, so raw UTF-8 passes through.
  std::optional<std::string> string() {
    if (!lit("\"")) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          auto r = hex4();
          if (!r) return std::nullopt;
          if (*r >= 0xD800 && *r < 0xDC00 && lit("\\u")) {
            auto lo = hex4();
            if (!lo) return std::nullopt;
            *r = 0x10000 + ((*r - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf8(out, *r);
          break;
        }
        // An escaped quote, backslash or slash stands for itself.
        default: out += e;
      }
    }
    return std::nullopt;
  }
  // Picks the kind of value from its first character and calls itself for nested values. It skips
  // leading whitespace itself, so only the space after a value is left to the caller.
  std::optional<Json> value() {
    ws();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      return Json{std::move(*s)};
    }
    if (c == '{' || c == '[') {
      ++i_;
      bool object = c == '{';
      Json::Object o;
      Json::Array a;
      ws();
      // An empty container has to be caught here because the loop below expects an element on each
      // pass. For the same reason a trailing comma is refused: after "[1," the next value() finds
      // "]" and fails.
      if (lit(object ? "}" : "]")) return object ? Json{std::move(o)} : Json{std::move(a)};
      for (;;) {
        std::string key;
        if (object) {
          ws();
          auto k = string();
          ws();
          if (!k || !lit(":")) return std::nullopt;
          key = std::move(*k);
        }
        auto v = value();
        if (!v) return std::nullopt;
        // When a key is repeated in an object, the last value replaces the earlier ones.
        if (object)
          o[key] = std::move(*v);
        else
          a.push_back(std::move(*v));
        ws();
        if (lit(",")) continue;
        if (!lit(object ? "}" : "]")) return std::nullopt;
        return object ? Json{std::move(o)} : Json{std::move(a)};
      }
    }
    if (lit("true")) return Json{true};
    if (lit("false")) return Json{false};
    if (lit("null")) return Json{nullptr};
    size_t start = i_;
    while (i_ < s_.size() &&
           std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos)
      ++i_;
    // Nothing consumed means the character starts no JSON value at all, such as a stray "]".
    if (i_ == start) return std::nullopt;
    return Json{std::stod(std::string(s_.substr(start, i_ - start)))};
  }
  std::string_view s_;
  size_t i_ = 0;
};

// A JSON (and JavaScript) string literal.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, the bytes of a UTF-8 letter would be
  // negative, fall under 0x20 and be escaped as control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---- the browser ----

// Headless Chromium with its DevTools protocol on descriptors 3 (commands
// in) and 4 (replies and events out), messages ended by a NUL byte. Owns the
// process: the destructor asks it to close, then kills it by pid, and reaps it.
class Browser {
 public:
  // Reports failure through error_ and a pid_ of -1 instead of throwing, so callers check ok()
  // before they use the object.
  explicit Browser(const TempDir& dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      error_ = "pipe failed";
      return;
    }
    // Keep every end above 4 so the dup2 onto 3 and 4 always clears close-on-exec.
    auto high = [](int fd) {
      // Takes the lowest free descriptor from 10 up, with close-on-exec set. The child therefore
      // keeps only the copies made at 3 and 4 and does not hold the parent's ends of the pipes
      // open.
      int h = fcntl(fd, F_DUPFD_CLOEXEC, 10);
      close(fd);
      return h;
    };
    int toChrome = high(in[0]), cmdWrite = high(in[1]), replyRead = high(out[0]),
        fromChrome = high(out[1]);
    // The --remote-debugging-pipe switch selects descriptors 3 and 4 for the protocol. A profile
    // inside the test's directory keeps this instance apart from any other Chromium of the same
    // user.
    std::vector<std::string> args{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--disable-extensions",
                                  "--user-data-dir=" + dir.file("profile"),
                                  "--remote-debugging-pipe",
                                  "about:blank"};
    // Chromium refuses to start as root with its sandbox on. The switch goes in at position 1
    // because the program name must stay first.
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir.file("chromium.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added. Descriptor 1 is already the log by now, so
    // stderr lands in chromium.log too, which the tests print when a tab or page fails to come up.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, toChrome, 3);
    posix_spawn_file_actions_adddup2(&fa, fromChrome, 4);
    // The call returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to drop the child's ends: with its own copy of the write end open, read would
    // never report end of file after Chromium exits.
    close(toChrome);
    close(fromChrome);
    cmd_ = cmdWrite;
    reply_ = replyRead;
    // A failed spawn leaves pid_ unspecified; resetting it keeps the destructor from signalling or
    // waiting for some other process.
    if (rc != 0) {
      pid_ = -1;
      error_ = std::string("unable to start chromium: ") + strerror(rc);
    }
  }

  ~Browser() {
    if (pid_ > 0) {
      (void)call("Browser.close", "{}", "", 5s);
      bool ended = false;
      // Checks up to 100 times, 50 ms apart, so Chromium gets about five seconds to exit before it
      // is killed. The waitpid after SIGKILL can block because the process is certain to end.
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(50ms);
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (cmd_ >= 0) close(cmd_);
    if (reply_ >= 0) close(reply_);
  }
  // A copy would close the same descriptors and reap the same process a second time.
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // Sends one command and returns its "result", or sets *err.
  std::optional<Json> call(const std::string& method, const std::string& params,
                           const std::string& session = "", Millis timeout = 30s,
                           std::string* err = nullptr) {
    // Ids rise with each command, so a late reply to a command that timed out carries an older id
    // and is skipped by later calls.
    int id = ++lastId_;
    std::string msg =
        "{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":" + params;
    // Without a session id the command addresses the browser itself, as the Target commands need;
    // with one it goes to the attached tab.
    if (!session.empty()) msg += ",\"sessionId\":" + quote(session);
    msg += "}";
    msg.push_back('\0');
    // A pipe may accept only part of a long message, so writing goes on from the offset reached.
    for (size_t off = 0; off < msg.size();) {
      ssize_t n = write(cmd_, msg.data() + off, msg.size() - off);
      if (n <= 0) {
        if (err) *err = "write to chromium failed";
        return std::nullopt;
      }
      off += static_cast<size_t>(n);
    }
    // One deadline spans the whole wait, so a steady stream of events cannot keep extending it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end;
      // One read may bring several messages or only a piece of one. Complete messages are handled
      // here, and an unfinished tail stays in buf_ until more bytes arrive.
      while ((end = buf_.find('\0')) != std::string::npos) {
        auto m = JsonReader(std::string_view(buf_).substr(0, end)).parse();
        // Erased only after parsing, since the reader looks directly into buf_.
        buf_.erase(0, end + 1);
        const Json* mid = m ? m->get("id") : nullptr;
        if (!mid || mid->num() != id) continue;  // an event, or another reply
        if (const Json* e = m->get("error")) {
          if (err)
            *err =
                method + " failed: " +
                (e->get("message") && e->get("message")->str() ? *e->get("message")->str() : "?");
          return std::nullopt;
        }
        const Json* r = m->get("result");
        // A null Json still counts as success; only nullopt signals failure.
        return r ? *r : Json{};
      }
      auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{reply_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        if (err) *err = method + ": no reply in time";
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = read(reply_, chunk, sizeof chunk);
      // Zero means that the other end is closed, as happens when Chromium exits or crashes.
      if (n <= 0) {
        if (err) *err = method + ": chromium closed its pipe";
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int cmd_ = -1, reply_ = -1;
  int lastId_ = 0;
  // Received bytes not yet handled. They carry over between calls, because a call returns as soon
  // as it finds its reply and more messages may follow it.
  std::string buf_;
  std::string error_;
};

// One tab of the browser.
class Page {
 public:
  // Creates the tab, then attaches to it. With "flatten" the tab's commands travel over the same
  // pipe, marked by a sessionId field, which is what Browser::call adds. If either step fails,
  // session_ stays empty and ok() is false.
  explicit Page(Browser& b) : b_(b) {
    std::string err;
    auto t = b_.call("Target.createTarget", "{\"url\":\"about:blank\"}", "", 30s, &err);
    const Json* tid = t ? t->get("targetId") : nullptr;
    if (!tid || !tid->str()) {
      error_ = "createTarget: " + err;
      return;
    }
    auto s = b_.call("Target.attachToTarget",
                     "{\"targetId\":" + quote(*tid->str()) + ",\"flatten\":true}", "", 30s, &err);
    const Json* sid = s ? s->get("sessionId") : nullptr;
    if (!sid || !sid->str()) {
      error_ = "attachToTarget: " + err;
      return;
    }
    session_ = *sid->str();
  }
  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return error_; }

  // Evaluates a JavaScript expression in the page; its value as a string,
  // or nullopt (while a navigation replaces the document, for example).
  std::optional<std::string> eval(const std::string& expr, std::string* err = nullptr) {
    // The String() wrapper turns any result into text, the only kind accepted below. It also means
    // that expr must be a single expression, which is why submitScript wraps its statements in a
    // function called on the spot.
    auto r =
        b_.call("Runtime.evaluate",
                "{\"expression\":" + quote("String(" + expr + ")") + ",\"returnByValue\":true}",
                session_, 30s, err);
    if (!r) return std::nullopt;
    // A script that throws still gets a successful protocol reply, so exceptions have to be looked
    // for separately from the errors of call.
    if (const Json* ex = r->get("exceptionDetails")) {
      if (err)
        *err = "exception in page: " +
               (ex->get("text") && ex->get("text")->str() ? *ex->get("text")->str() : "?");
      return std::nullopt;
    }
    const Json* res = r->get("result");
    const Json* v = res ? res->get("value") : nullptr;
    if (!v || !v->str()) return std::nullopt;
    return *v->str();
  }

  // True means that the browser answered the command, not that the page has loaded; follow it with
  // waitFor.
  bool navigate(const std::string& url, std::string* err) {
    return b_.call("Page.navigate", "{\"url\":" + quote(url) + "}", session_, 30s, err).has_value();
  }

  // Waits until a document at `path` has finished loading.
  bool waitFor(const std::string& path, Millis timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // While documents are being swapped eval may return nullopt, which counts as not there yet.
      // The pathname leaves out the query string, so a submitted form matches by its action alone.
      auto state = eval("location.pathname + ' ' + document.readyState");
      if (state && *state == path + " complete") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  Browser& b_;
  std::string session_;
  std::string error_;
};

// The script that fills in the form for `action` with these field values and
// presses its submit button. It fails when a field is missing, so the real
// page must carry the names the endpoints read.
std::string submitScript(const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
  // The action is pasted in without escaping, so it must contain no quotes or backslashes; field
  // names and values go through quote.
  std::string js = "(() => { const f = document.querySelector('form[action=\"" + action +
                   "\"]');"
                   " if (!f) throw new Error('no form for " +
                   action +
                   "');"
                   " if (f.method !== 'get') throw new Error('form method ' + f.method);";
  for (const auto& [name, value] : fields) {
    // Braces give each field a scope of its own, so the constant e can be declared again. Setting
    // a value from script fires no event, so an input event is sent for any listener in the page.
    js += " { const e = f.elements.namedItem(" + quote(name) +
          "); if (!e) throw new Error('no field ' + " + quote(name) +
          "); e.value = " + quote(value) + "; e.dispatchEvent(new Event('input')); }";
  }
  // The marker string shows that the script ran to its end; the answer's page loads afterwards and
  // has to be waited for.
  js += " f.querySelector('input[type=submit]').click(); return 'submitted'; })()";
  return js;
}

// An rrd file like makeRrd's (data sources in and out, a 300-second step)
// that starts at `start`, with these updates.
bool makeRrdAt(const std::string& path, long start, const std::vector<std::string>& updates) {
  return testsupport::makeRrd(path, testsupport::RrdLayout{.start = start, .rows = 600}, updates);
}

// The directory belongs to the fixture and so outlives the server and the browser, which are
// locals of the test bodies and use files in it.
class BrowserTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(BrowserTest, EveryFormOfTheIndexPageGetsARealAnswer) {
  const std::string a = dir_.file("a.rrd"), b = dir_.file("b.rrd");
  ASSERT_TRUE(makeRrd(a));
  ASSERT_TRUE(makeRrd(b));
  const std::string list = writeListing(dir_, {a, b});
  ServerProcess server(dir_, "list_rrds_command = \"" + list + "\"\n");
  ASSERT_TRUE(server.started()) << server.startFailure();

  Browser browser(dir_);
  ASSERT_TRUE(browser.ok()) << browser.error();
  Page page(browser);
  ASSERT_TRUE(page.ok()) << page.error() << "\n" << readFile(dir_.file("chromium.log"));
  const std::string index = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  struct Form {
    // Serves as the form's selector, the path to wait for and the key into answers.
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string contentType;  // document.contentType of the answer
    std::string extract;      // JavaScript giving the answer's text
  };
  // Chromium displays plain text and JSON inside a pre element; the body is the fallback.
  const std::string pre = "(document.querySelector('pre') || document.body).textContent";
  // The graph answer is an SVG document without a body, so its root element's name and namespace
  // are read instead of text. The legend's non-ASCII letters test the encoding along the way from
  // form to rrdtool.
  const Form forms[] = {
      {"/api/v1/ping", {}, "text/json", pre},
      {"/api/v1/xport",
       {{"xport", "DEF:a=" + a + ":in:AVERAGE XPORT:a:in"},
        {"start", "1700000000"},
        {"end", "1700003600"}},
       "application/json",
       pre},
      {"/api/v1/graph",
       {{"graph", "DEF:a=" + a + ":in:AVERAGE LINE1:a#ff0000:'Grüße'"},
        {"start", "1700000000"},
        {"end", "1700003600"}},
       "image/svg+xml",
       "document.documentElement.localName + ' ' + document.documentElement.namespaceURI"},
      {"/api/v1/list_metrics", {{"glob", "**:in"}}, "application/json", pre},
  };
  std::map<std::string, std::string> answers;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.action);
    std::string err;
    // Each submission leaves the index, so it is loaded afresh for every form. The previous answer
    // has another path, so the wait for "/" cannot be satisfied by the old document.
    ASSERT_TRUE(page.navigate(index, &err)) << err;
    ASSERT_TRUE(page.waitFor("/")) << readFile(dir_.file("chromium.log"));
    auto submitted = page.eval(submitScript(f.action, f.fields), &err);
    // On failure err takes the place of the result, so the mismatch shows the page's exception,
    // such as a missing field.
    ASSERT_EQ(submitted.value_or(err), "submitted");
    ASSERT_TRUE(page.waitFor(f.action)) << server.log();
    EXPECT_EQ(page.eval("document.contentType").value_or("?"), f.contentType);
    auto text = page.eval(f.extract, &err);
    ASSERT_TRUE(text.has_value()) << err;
    answers[f.action] = *text;
  }

  EXPECT_EQ(answers["/api/v1/ping"], "\"pong\"");

  auto exported = JsonReader(answers["/api/v1/xport"]).parse();
  ASSERT_TRUE(exported.has_value()) << answers["/api/v1/xport"];
  const Json* meta = exported->get("meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->get("step") ? meta->get("step")->num() : std::nullopt, 300.0);
  const Json* data = exported->get("data");
  ASSERT_TRUE(data && data->arr());
  // The window of 3600 seconds covers 12 steps of 300; asking for 10 leaves room at its edges.
  EXPECT_GE(data->arr()->size(), 10u);

  EXPECT_EQ(answers["/api/v1/graph"], "svg http://www.w3.org/2000/svg");
  // The browser sent the form in UTF-8, and the server passed it on intact.
  EXPECT_TRUE(server.waitForLogLine("LINE1:a#ff0000:Grüße]").has_value()) << server.log();

  auto metrics = JsonReader(answers["/api/v1/list_metrics"]).parse();
  ASSERT_TRUE(metrics && metrics->arr()) << answers["/api/v1/list_metrics"];
  std::vector<std::string> got;
  // An entry that is not a string becomes "?", which makes the comparison fail visibly instead of
  // dereferencing a null pointer.
  for (const auto& m : *metrics->arr()) got.push_back(m.str() ? *m.str() : "?");
  EXPECT_EQ(got, (std::vector<std::string>{a + ":in", b + ":in"}));

  for (const auto& f : forms) {
    EXPECT_FALSE(server.logLinesWith("method=GET path=" + f.action + " status=200").empty())
        << server.log();
  }
}

// Each form's placeholder is a working example: typed in as it stands, with
// the preset start and end, it gets a real answer from files that the
// examples name (hosts/web1.rrd with the data sources in and out, relative to
// rrdtool's working directory, which rrdtool_command and list_rrds_command
// both enter).
TEST_F(BrowserTest, ThePlaceholdersAreWorkingExamples) {
  std::filesystem::create_directory(dir_.file("hosts"));
  const std::string web1 = dir_.file("hosts/web1.rrd");
  // Integer division rounds the current time down to a whole step: 1700000123 becomes 1700000100.
  // The start lies 86400 seconds, or 288 steps, earlier.
  const long step = 300, end = static_cast<long>(std::time(nullptr)) / step * step,
             start = end - 86400;
  std::vector<std::string> updates;
  // Both ends are included, which makes 289 updates; the n-th stores n for the first data source
  // and 2n for the second.
  for (long t = start, i = 1; t <= end; t += step, ++i)
    updates.push_back(std::to_string(t) + ":" + std::to_string(i) + ":" + std::to_string(2 * i));
  // The file starts one step early because rrdtool refuses an update that is not later than the
  // last one, and a new file counts its start time as such.
  ASSERT_TRUE(makeRrdAt(web1, start - step, updates));
  ServerProcess server(dir_, "rrdtool_command = \"cd '" + dir_.path() +
                                 "' && exec rrdtool\"\n"
                                 "list_rrds_command = \"cd '" +
                                 dir_.path() + "' && find hosts -name '*.rrd'\"\n");
  ASSERT_TRUE(server.started()) << server.startFailure();

  Browser browser(dir_);
  ASSERT_TRUE(browser.ok()) << browser.error();
  Page page(browser);
  ASSERT_TRUE(page.ok()) << page.error() << "\n" << readFile(dir_.file("chromium.log"));
  const std::string index = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  struct Form {
    std::string action, field;
    std::string contentType;  // document.contentType of the answer
    std::string extract;      // JavaScript giving the answer's text
  };
  const std::string pre = "(document.querySelector('pre') || document.body).textContent";
  const Form forms[] = {
      {"/api/v1/xport", "xport", "application/json", pre},
      {"/api/v1/graph", "graph", "image/svg+xml",
       "document.documentElement.localName + ' ' + document.documentElement.namespaceURI"},
      {"/api/v1/list_metrics", "glob", "application/json", pre},
  };
  std::map<std::string, std::string> answers;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.action);
    std::string err;
    ASSERT_TRUE(page.navigate(index, &err)) << err;
    ASSERT_TRUE(page.waitFor("/")) << readFile(dir_.file("chromium.log"));
    auto example = page.eval("document.querySelector('form[action=\"" + f.action +
                                 "\"]').elements.namedItem(" + quote(f.field) + ").placeholder",
                             &err);
    ASSERT_TRUE(example.has_value()) << err;
    ASSERT_FALSE(example->empty()) << "no placeholder";
    // Only the example's field is passed; submitScript leaves the others as the page preset them.
    auto submitted = page.eval(submitScript(f.action, {{f.field, *example}}), &err);
    ASSERT_EQ(submitted.value_or(err), "submitted");
    ASSERT_TRUE(page.waitFor(f.action)) << server.log();
    EXPECT_EQ(page.eval("document.contentType").value_or("?"), f.contentType) << *example;
    auto text = page.eval(f.extract, &err);
    ASSERT_TRUE(text.has_value()) << err;
    answers[f.action] = *text;
    EXPECT_FALSE(server.logLinesWith("method=GET path=" + f.action + " status=200").empty())
        << server.log();
  }

  // The export holds the day's values, not only gaps.
  auto exported = JsonReader(answers["/api/v1/xport"]).parse();
  ASSERT_TRUE(exported.has_value()) << answers["/api/v1/xport"];
  const Json* data = exported->get("data");
  ASSERT_TRUE(data && data->arr()) << answers["/api/v1/xport"];
  // Counts the rows whose first column is a number. A gap exported as null yields no number and is
  // left out.
  size_t values = 0;
  for (const auto& row : *data->arr())
    if (row.arr() && !row.arr()->empty() && (*row.arr())[0].num()) ++values;
  // Below the 289 updates written, which leaves slack for the window's edges, yet far more than a
  // mostly empty export would hold.
  EXPECT_GE(values, 200u) << answers["/api/v1/xport"];

  EXPECT_EQ(answers["/api/v1/graph"], "svg http://www.w3.org/2000/svg");

  auto metrics = JsonReader(answers["/api/v1/list_metrics"]).parse();
  ASSERT_TRUE(metrics && metrics->arr()) << answers["/api/v1/list_metrics"];
  std::vector<std::string> got;
  for (const auto& m : *metrics->arr()) got.push_back(m.str() ? *m.str() : "?");
  // The file also has the data source out, so the example glob must have filtered by data source
  // and not merely matched the file.
  EXPECT_EQ(got, (std::vector<std::string>{"hosts/web1.rrd:in"}));
}

}  // namespace
}  // namespace tarvex::e2e
