// The password table of the htpasswd-format file: user name -> verifier for
// one of six hash schemes. Built once at start-up, then only read: check() is
// safe from any number of threads at once. The table owns its entries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"

namespace tarvex::auth {

// The schemes, in the order they are offered a hash.
enum class Scheme { md5Crypt, sha1, bcrypt, saltedSha1, shaCrypt, plain };

// SHA-crypt entries with an explicit "rounds=N" verify by the standard only
// for N from the standard's minimum up to this cap (20 times the default
// 5000, a check of about the cost of bcrypt at cost 10). Larger counts never
// match, so no request can start a computation that ties up a thread.
inline constexpr uint64_t kMinShaCryptRounds = 1000;
inline constexpr uint64_t kMaxShaCryptRounds = 100000;

// One stored hash, ready to check passwords against.
struct Verifier {
  Scheme scheme = Scheme::plain;
  std::string prefix;  // "$apr1$", "$1$", "$5$", "$6$"; empty for the others
  std::string salt;    // crypt schemes: the text between prefix and next "$"; {SSHA}: salt bytes
  std::string digest;  // crypt schemes: the digest text; {SHA}, {SSHA}: the 20 digest bytes
  std::string text;    // bcrypt: the whole hash; plain: the stored text

  // Whether password matches. Every comparison of digests or texts takes
  // time independent of where they differ.
  bool matches(std::string_view password) const;
};

// The verifier for a hash text as it stands after the user's ":", or nothing
// when the scheme that claims it finds it malformed (such a line is dropped).
std::optional<Verifier> ParseHash(std::string_view hash);

class PasswordTable final {
 public:
  // Offers one line (without its line feed): a trailing carriage return and
  // white space at both ends are dropped, the first ":" splits user from
  // hash. Empty lines, lines without ":" and malformed hashes leave the
  // table unchanged; a good line replaces any earlier entry of its user.
  void addLine(std::string_view line);

  // True when the user (exact bytes) has an entry that matches password. A
  // user without an entry costs what a wrong password costs: the password is
  // checked against standIn() (under the same slow-hash permit), and the
  // answer is false whatever that check gives. So a login's time does not
  // tell which users exist.
  bool check(std::string_view user, std::string_view password) const;

  const Verifier* find(std::string_view user) const;
  size_t size() const { return entries_.size(); }

  // A fixed hash of the scheme and cost (bcrypt cost, SHA-crypt rounds) that
  // most entries share; null while the table is empty.
  const Verifier* standIn() const { return standIn_ ? &*standIn_ : nullptr; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void count(const Verifier& v, int delta);

  std::unordered_map<std::string, Verifier, Hash, std::equal_to<>> entries_;
  // Entries per kind (scheme and cost), keyed by the kind's stand-in.
  std::map<std::string, std::pair<size_t, Verifier>> kinds_;
  std::optional<Verifier> standIn_;
};

// Reads the file line by line into a table. Failures: "open <path>: " and
// the operating system's text when the file cannot be opened; "Error
// scanning htpasswd file: " and "read <path>: " with the OS text for a read
// error, or "token too long" for a line of 65,536 bytes or more. Malformed lines are dropped
// silently.
Result<PasswordTable> LoadPasswordFile(const std::string& path);

}  // namespace tarvex::auth
