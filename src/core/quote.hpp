// Quoting of texts for messages. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// The %q form: the text between double quotes; a backslash before '"' and
// '\'; C escapes (\a \b \f \n \r \t \v) for those control characters; \xNN
// for other control bytes and for every byte that is not valid UTF-8;
// \uNNNN for non-printable code points beyond ASCII (C1 controls, Unicode
// separators and format characters); every other character unchanged.
std::string quoteQ(std::string_view text);

}  // namespace tarvex
