// Whether a text is one well-formed JSON value (RFC 8259 grammar, white space
// around it allowed). A pure function, safe from any thread.
#pragma once

#include <string_view>

namespace tarvex::testsupport {

bool isJson(std::string_view text);

}  // namespace tarvex::testsupport
