// The hash primitives behind the password schemes: SHA-1, MD5-crypt written
// over OpenSSL's MD5, a thread-safe call into the system's crypt library, and
// comparisons whose time does not depend on where the inputs differ. Pure
// functions; safe from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::auth {

// The 20-byte SHA-1 digest of data.
std::string Sha1(std::string_view data);

// The 22-character digest text of MD5-crypt (1000 rounds, crypt base-64
// alphabet) of password with salt (only its first 8 bytes count, as in every
// MD5-crypt) and magic, the scheme's prefix ("$apr1$" or "$1$").
std::string Md5CryptDigest(std::string_view password, std::string_view salt,
                           std::string_view magic);

// The system crypt library's hash of password under setting (a scheme prefix,
// parameters and salt), the whole output text; nothing when the library
// refuses the setting or the password holds a NUL byte (which the C interface
// cannot pass). Uses its own work area per call.
std::optional<std::string> SystemCrypt(std::string_view password, const std::string& setting);

// Held around each CPU-heavy hash computation (MD5-crypt, bcrypt, SHA-crypt).
// At most one fewer such computations than there are processors run at once;
// further checks wait for a permit without using the processor. Many
// concurrent logins then leave a processor free for the event loops, so
// cheap requests keep being answered promptly. Thread-safe.
class SlowHashPermit final {
 public:
  SlowHashPermit();
  ~SlowHashPermit();
  SlowHashPermit(const SlowHashPermit&) = delete;
  SlowHashPermit& operator=(const SlowHashPermit&) = delete;
};

// Equality of two byte strings in time that depends on their lengths only,
// never on the position of a difference.
bool FixedTimeEquals(std::string_view a, std::string_view b);

}  // namespace tarvex::auth
