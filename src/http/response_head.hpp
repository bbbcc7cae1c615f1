// The bytes of a response before its body: the status line and the headers
// in the order clients rely on (Server, Date, Content-Type, Content-Length,
// the handler's headers in canonical form, Connection), and the fixed
// answers the transport gives on its own. Pure functions apart from the Date
// text, which each thread caches for a second; safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/request.hpp"

namespace tarvex::http {

inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// The Connection header a response carries: none, "close", or "keep-alive"
// (for an HTTP/1.0 client that asked to keep the connection).
enum class ConnHeader { none, close, keepAlive };

// The HTTP date of t in GMT, as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);
// The current time's HTTP date, formatted at most once a second per thread.
const std::string& httpDate();

// The standard reason phrase of status, "status code" for one without.
std::string_view reasonPhrase(int status);

// Appends name with its first letter and every letter after '-' in upper
// case, the other letters in lower case.
void appendCanonical(std::string& out, std::string_view name);

// Appends the status line and headers of r, ending with the blank line.
void appendHead(std::string& out, std::string_view server, std::string_view date, const Response& r,
                ConnHeader conn);

// A whole answer with the default content type that closes the connection.
std::string errorAnswer(std::string_view server, int status, std::string_view body);

}  // namespace tarvex::http
