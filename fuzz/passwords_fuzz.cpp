// Password file lines and hash verification (ParseHash,
// PasswordTable::addLine, PasswordTable::check, LoadPasswordFile). Input: a
// selector byte, a password, a user name, a salt text, then the file's lines.
//
// Properties: the table holds, for each user, the verifier of that user's
// last good line, by a reference reading of the line rules; loading the same
// bytes as a file gives the same table; the scheme follows the hash's prefix;
// {SHA}, {SSHA} and plain entries check exactly as an independent SHA-1 and
// text comparison say; an unknown user never matches, and the stand-in it is
// checked against has the scheme of an entry. Hashes made here of the password ({SHA}, {SSHA},
// plain, MD5-crypt, SHA-crypt, bcrypt) verify it and refuse another one, and
// the MD5-crypt written over OpenSSL agrees with the system's "$1$". Base64
// decoding agrees with a reference decoder and undoes the encoder. To keep
// the rate up, bcrypt costs above 5 and SHA-crypt round counts above 5000
// are never verified, and at most four slow checks run per input.
#include <crypt.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/base64.hpp"
#include "auth/hashes.hpp"
#include "auth/passwords.hpp"
#include "fuzz_util.hpp"

namespace {

using tarvex::auth::ParseHash;
using tarvex::auth::PasswordTable;
using tarvex::auth::Scheme;
using tarvex::auth::Verifier;

int memFd = -1;
std::string memPath;

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool sameVerifier(const Verifier& a, const Verifier& b) {
  return a.scheme == b.scheme && a.prefix == b.prefix && a.salt == b.salt && a.digest == b.digest &&
         a.text == b.text;
}

std::string sha1(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict base64: whole groups of four, "=" only as one or two final
// padding characters; unused low bits of the last group are ignored.
std::optional<std::string> referenceBase64(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  for (int i = 0; i < 2 && !t.empty() && t.back() == '='; ++i) t.remove_suffix(1);
  if (t.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : t) {
    const char* at =
        std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
    if (c == '\0' || at == nullptr) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(
                           at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>(bits >> have & 0xff);
    }
  }
  return out;
}

std::optional<std::string> crypt(const std::string& pw, const std::string& setting) {
  crypt_data cd{};
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), &cd, sizeof cd);
  if (out == nullptr || out[0] == '*') return std::nullopt;
  return std::string(out);
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line rules: one carriage return dropped at the end, white space
// stripped at both ends, split at the first ':', the hash offered to the
// schemes; the last good line of a user wins.
std::map<std::string, Verifier> referenceTable(const std::vector<std::string_view>& lines) {
  std::map<std::string, Verifier> t;
  for (std::string_view l : lines) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    while (!l.empty() && isSpace(l.front())) l.remove_prefix(1);
    while (!l.empty() && isSpace(l.back())) l.remove_suffix(1);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    auto v = ParseHash(l.substr(colon + 1));
    if (v) t[std::string(l.substr(0, colon))] = *v;
  }
  return t;
}

// The scheme that the hash's prefix selects, as the table of schemes orders
// them.
Scheme schemeFor(std::string_view h) {
  if (startsWith(h, "$apr1$") || startsWith(h, "$1$")) return Scheme::md5Crypt;
  if (startsWith(h, "{SHA}")) return Scheme::sha1;
  for (std::string_view p : {"$2y$", "$2a$", "$2b$", "$2x$"}) {
    if (startsWith(h, p)) return Scheme::bcrypt;
  }
  if (startsWith(h, "{SSHA}")) return Scheme::saltedSha1;
  if (startsWith(h, "$5$") || startsWith(h, "$6$")) return Scheme::shaCrypt;
  return Scheme::plain;
}

// Whether checking against v is slow, and whether it is too slow to try.
bool slow(const Verifier& v) {
  return v.scheme == Scheme::md5Crypt || v.scheme == Scheme::bcrypt || v.scheme == Scheme::shaCrypt;
}
bool tooSlow(const Verifier& v) {
  if (v.scheme == Scheme::bcrypt) {
    const std::string& h = v.text;
    if (h.size() < 6) return false;
    int cost = (h[4] - '0') * 10 + (h[5] - '0');
    return cost > 5;
  }
  if (v.scheme == Scheme::shaCrypt && startsWith(v.salt, "rounds=")) {
    std::string_view digits = std::string_view(v.salt).substr(7);
    if (digits.empty() || digits.size() > 6) return digits.size() > 6;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n > 5000;
  }
  return false;
}

// Crypt alphabet text made from arbitrary bytes, between 1 and max long.
std::string cryptSalt(std::string_view from, size_t max) {
  static const char kAlphabet[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (char c : from.substr(0, max)) out += kAlphabet[static_cast<uint8_t>(c) & 63];
  if (out.empty()) out = "x";
  return out;
}

// A user name that survives the line rules unchanged.
std::string cleanUser(std::string u) {
  for (char& c : u) {
    if (c == ':' || isSpace(c)) c = 'u';
  }
  return u.empty() ? "user" : u;
}

// Builds a table from one line for user and checks that password verifies
// against it and a different password does not.
void checkMade(const std::string& user, const std::string& hash, const std::string& password,
               bool wrongMustFail = true) {
  PasswordTable t;
  t.addLine(user + ":" + hash);
  const Verifier* v = t.find(user);
  FUZZ_CHECK(v != nullptr, hash);
  FUZZ_CHECK(t.check(user, password), user + ":" + hash + " / " + password);
  if (wrongMustFail)
    FUZZ_CHECK(!t.check(user, password + "x"), user + ":" + hash + " / " + password);
}

void checkReference(int which, const std::string& user, const std::string& password,
                    const std::string& salt) {
  bool noNul = password.find('\0') == std::string::npos;
  switch (which) {
    case 0: checkMade(user, "{SHA}" + base64(sha1(password)), password); break;
    case 1: checkMade(user, "{SSHA}" + base64(sha1(password + salt) + salt), password); break;
    case 2: {
      // Plain text: only a password that the line rules keep whole.
      if (password.empty() || isSpace(password.front()) || isSpace(password.back()) ||
          password.find('\n') != std::string::npos || schemeFor(password) != Scheme::plain) {
        break;
      }
      checkMade(user, password, password);
      checkMade(user, "{PLAIN}" + password, password);
      PasswordTable t;
      t.addLine(user + ":{PLAIN}" + password);
      FUZZ_CHECK(t.check(user, "{PLAIN}" + password), password);
      break;
    }
    case 3: {
      if (!noNul) break;
      std::string s = cryptSalt(salt, 8);
      auto out = crypt(password, "$1$" + s + "$");
      FUZZ_CHECK(out.has_value(), s);
      std::string digest = out->substr(out->rfind('$') + 1);
      FUZZ_CHECK(tarvex::auth::Md5CryptDigest(password, s, "$1$") == digest, password + " " + s);
      checkMade(user, *out, password);
      break;
    }
    case 4: {
      if (!noNul) break;
      std::string prefix = salt.size() % 2 ? "$5$" : "$6$";
      std::string rounds = salt.size() % 3 == 0
                               ? ""
                               : "rounds=" + std::to_string(1000 + 1000 * (salt.size() % 5)) + "$";
      auto out = crypt(password, prefix + rounds + cryptSalt(salt, 16) + "$");
      FUZZ_CHECK(out.has_value(), prefix + rounds);
      checkMade(user, *out, password);
      break;
    }
    case 5: {
      if (!noNul) break;
      char setting[CRYPT_GENSALT_OUTPUT_SIZE];
      std::string random = salt + std::string(16, 'r');
      unsigned long cost = 4 + salt.size() % 2;
      FUZZ_CHECK(crypt_gensalt_rn("$2b$", cost, random.data(), 16, setting, sizeof setting) !=
                 nullptr);
      auto out = crypt(password, setting);
      FUZZ_CHECK(out.has_value(), setting);
      // bcrypt reads at most 72 bytes of the password.
      bool distinct = password.size() < 72;
      checkMade(user, *out, password, distinct);
      checkMade(user, "$2y$" + out->substr(4), password, distinct);
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memFd = ::memfd_create("tarvex-fuzz-htpasswd", MFD_CLOEXEC);
  FUZZ_CHECK(memFd >= 0);
  memPath = "/proc/self/fd/" + std::to_string(memFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  int which = fdp.ConsumeIntegralInRange<int>(0, 7);
  std::string password = fdp.ConsumeRandomLengthString(80);
  std::string user = fdp.ConsumeRandomLengthString(16);
  std::string salt = fdp.ConsumeRandomLengthString(24);
  std::string file = fdp.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> lines;
  std::string_view rest(file);
  for (;;) {
    size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }

  PasswordTable table;
  for (std::string_view l : lines) table.addLine(l);
  auto want = referenceTable(lines);
  FUZZ_CHECK(table.size() == want.size(), file);
  for (const auto& [u, v] : want) {
    const Verifier* got = table.find(u);
    FUZZ_CHECK(got != nullptr && sameVerifier(*got, v), u);
  }

  // The same bytes as a file.
  FUZZ_CHECK(::ftruncate(memFd, 0) == 0);
  FUZZ_CHECK(::pwrite(memFd, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()));
  auto loaded = tarvex::auth::LoadPasswordFile(memPath);
  FUZZ_CHECK(loaded.has_value(), file);
  FUZZ_CHECK(loaded->size() == want.size(), file);
  for (const auto& [u, v] : want) {
    const Verifier* got = loaded->find(u);
    FUZZ_CHECK(got != nullptr && sameVerifier(*got, v), u);
  }

  // Each line's hash: the scheme its prefix selects, and the checks.
  int slowChecks = 0;
  for (std::string_view l : lines) {
    size_t colon = l.find(':');
    std::string_view hash = colon == std::string_view::npos ? l : l.substr(colon + 1);
    auto v = ParseHash(hash);
    if (!v) {
      Scheme s = schemeFor(hash);
      FUZZ_CHECK(s != Scheme::bcrypt && s != Scheme::plain, hash);
      continue;
    }
    FUZZ_CHECK(v->scheme == schemeFor(hash), hash);
    switch (v->scheme) {
      case Scheme::sha1:
        FUZZ_CHECK(v->matches(password) == (sha1(password) == v->digest), hash);
        break;
      case Scheme::saltedSha1:
        FUZZ_CHECK(v->matches(password) == (sha1(password + v->salt) == v->digest), hash);
        break;
      case Scheme::plain:
        FUZZ_CHECK(v->matches(password) == (password == hash || "{PLAIN}" + password == hash),
                   hash);
        break;
      default:
        if (slow(*v) && !tooSlow(*v) && slowChecks < 4) {
          ++slowChecks;
          (void)v->matches(password);
        }
        break;
    }
  }
  for (const auto& [u, v] : want) {
    if (!slow(v)) FUZZ_CHECK(table.check(u, password) == v.matches(password), u);
  }
  // A name without an entry never matches; it is checked against a stand-in
  // of the scheme of some entry (none for an empty table).
  const Verifier* standIn = table.standIn();
  FUZZ_CHECK((standIn == nullptr) == want.empty(), file);
  if (standIn != nullptr) {
    bool seen = false;
    for (const auto& [u, v] : want) seen = seen || v.scheme == standIn->scheme;
    FUZZ_CHECK(seen, file);
  }
  if (standIn == nullptr || !tooSlow(*standIn)) {
    FUZZ_CHECK(!table.check(user + "\n", password));  // no stored name holds a line feed
  }

  // Base64 decoding against the reference, and back from the encoder.
  for (const std::string* text : {&password, &salt, &user}) {
    FUZZ_CHECK(tarvex::auth::DecodeBase64(*text) == referenceBase64(*text), *text);
    auto back = tarvex::auth::DecodeBase64(base64(*text));
    FUZZ_CHECK(back && *back == *text, *text);
  }

  checkReference(which, cleanUser(user), password, salt);
  return 0;
}
