/*
 * Builds HTTP/1.1 response heads by appending to the caller's string, so whatever it already holds
 * stays in front. appendHead takes the status from effectiveStatus() and leaves the body to its
 * caller. errorAnswer fills a Response of its own, sends it through appendHead with the cached
 * date, then adds the body.
 */
#include "http/response_head.hpp"

#include <time.h>

#include <boost/beast/http.hpp>
#include <charconv>

namespace tarvex::http {
namespace {

void appendNumber(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so to_chars always has room and its error code needs no
  // check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

const std::string& httpDate() {
  // No clock reading equals -1 in practice, so a thread's first call formats. The returned
  // reference is to this thread's text, which a call in a later second overwrites.
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    text = formatHttpDate(now);
    last = now;
  }
  return text;
}

std::string_view reasonPhrase(int status) {
  namespace bhttp = boost::beast::http;
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r == "<unknown-status>") return "status code";
  return r;
}

void appendCanonical(std::string& out, std::string_view name) {
  size_t at = out.size();
  out.append(name);  // then recased in place
  bool upper = true;
  for (size_t i = at; i < out.size(); ++i) {
    char& c = out[i];
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after each character, so "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
}

void appendHead(std::string& out, std::string_view server, std::string_view date, const Response& r,
                ConnHeader conn) {
  int status = r.effectiveStatus();
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\nServer: ";
  out += server;
  out += "\r\nDate: ";
  out += date;
  out += "\r\n";
  // Left out only when the body is empty and no type was set; Content-Length is written even then,
  // as 0.
  if (!r.body.empty() || r.contentType) {
    out += "Content-Type: ";
    out += r.contentType ? std::string_view(*r.contentType) : kDefaultContentType;
    out += "\r\n";
  }
  out += "Content-Length: ";
  appendNumber(out, r.body.size());
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    appendCanonical(out, name);
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (conn == ConnHeader::close) out += "Connection: close\r\n";
  if (conn == ConnHeader::keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

std::string errorAnswer(std::string_view server, int status, std::string_view body) {
  Response r;
  r.status = status;
  r.contentType = std::string(kDefaultContentType);
  // Needed for appendHead to count Content-Length; the bytes themselves are appended below.
  r.body = body;
  std::string out;
  appendHead(out, server, httpDate(), r, ConnHeader::close);
  out += body;
  return out;
}

}  // namespace tarvex::http
