/*
 * Turns a failure into a plain-text answer by editing the caller's Response in place, overwriting
 * any status and content type set earlier.
 */
#include "core/answers.hpp"

#include "core/log.hpp"

namespace tarvex {

void requestError(Response& resp, const Error& err) {
  resp.body += err.message;
  resp.status = 400;
  resp.contentType = "text/plain; charset=utf8";
}

void serverError(Response& resp, const Error& err) {
  resp.body += "internal error serving request";
  resp.status = 500;
  resp.contentType = "text/plain; charset=utf8";
  logf("error serving request: {}", err.message);
}

void outOfMemoryError(Response& resp) {
  static constexpr std::string_view kText = "unable to hold the answer in memory";
  // Emptied before the append, so the short text never has to extend a large, partly built answer.
  resp.body.clear();
  resp.body += kText;
  resp.status = 500;
  resp.contentType = "text/plain; charset=utf8";
  logf("error serving request: {}", kText);
}

}  // namespace tarvex
