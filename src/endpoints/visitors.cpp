/*
 * Builds the error for an unknown parameter and the command word for a long option, both from the
 * name as given.
 */
#include "endpoints/visitors.hpp"

#include "core/quote.hpp"

namespace tarvex::endpoints {

std::unexpected<Error> unknownParam(std::string_view name) {
  return fail("unknown query param: " + quoteQ(name));
}

std::string longOption(std::string_view name, std::string_view value) {
  std::string option;
  // The 3 covers "--" and "=".
  option.reserve(3 + name.size() + value.size());
  option += "--";
  option += name;
  option += '=';
  option += value;
  return option;
}

}  // namespace tarvex::endpoints
