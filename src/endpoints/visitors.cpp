/*
 * Builds the unknown-parameter error, with the name quoted and escaped, and the --name=value
 * words.
 */
#include "endpoints/visitors.hpp"

#include <fmt/format.h>

#include "core/quote.hpp"

namespace tarvex::endpoints {

std::unexpected<Error> unknownParam(std::string_view name) {
  return fail("unknown query param: " + quoteQ(name));
}

// An empty value keeps the equals sign, as in --title=.
std::string longOption(std::string_view name, std::string_view value) {
  return fmt::format("--{}={}", name, value);
}

}  // namespace tarvex::endpoints
