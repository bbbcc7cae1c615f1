// Standard base64 with padding, for credentials and hashes that tests build.
// A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::testsupport {

std::string base64(std::string_view bytes);

}  // namespace tarvex::testsupport
