// The two error answers every endpoint uses. Both append to the body that the
// response already holds.
#pragma once

#include "core/error.hpp"
#include "core/request.hpp"

namespace tarvex {

// A faulty request: status 400, content type "text/plain; charset=utf8", the
// error's text appended to the body. Logs nothing.
void requestError(Response& resp, const Error& err);

// A failure on the server's side: status 500, content type
// "text/plain; charset=utf8", the fixed body "internal error serving
// request"; the cause goes to the log only.
void serverError(Response& resp, const Error& err);

// An answer the system refused the memory for: status 500, content type
// "text/plain; charset=utf8", the body (whatever it held so far) replaced
// by "unable to hold the answer in memory", which is also logged as the
// cause of a failure.
void outOfMemoryError(Response& resp);

}  // namespace tarvex
