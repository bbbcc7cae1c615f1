#include "auth/passwords.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/base64.hpp"
#include "auth/hashes.hpp"
#include "core/os.hpp"

namespace tarvex::auth {
namespace {

constexpr size_t kMaxLine = 65536;  // a line of this many bytes or more fails the load
constexpr size_t kSha1Size = 20;
constexpr size_t kMinBcryptLength = 59;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The digest text that a crypt output ends with (after its last "$").
std::string_view cryptDigest(std::string_view cryptOutput) {
  size_t d = cryptOutput.rfind('$');
  return d == std::string_view::npos ? cryptOutput : cryptOutput.substr(d + 1);
}

// "prefix salt $ digest": false when no "$" follows the salt.
bool splitSaltDigest(std::string_view rest, Verifier& v) {
  size_t d = rest.find('$');
  if (d == std::string_view::npos) return false;
  v.salt = rest.substr(0, d);
  v.digest = rest.substr(d + 1);
  return true;
}

bool md5CryptMatches(const Verifier& v, std::string_view password) {
  SlowHashPermit permit;
  if (v.prefix == "$apr1$") {
    return FixedTimeEquals(Md5CryptDigest(password, v.salt, v.prefix), v.digest);
  }
  auto out = SystemCrypt(password, v.prefix + v.salt + "$");
  return out && FixedTimeEquals(cryptDigest(*out), v.digest);
}

// Whether a bcrypt hash can match at all: 59 characters or more and a
// two-digit cost from 4 to 31.
bool bcryptUsable(const std::string& h) {
  if (h.size() < kMinBcryptLength) return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  return cost >= 4 && cost <= 31;
}

bool bcryptMatches(const Verifier& v, std::string_view password) {
  const std::string& h = v.text;
  if (!bcryptUsable(h)) return false;
  // All four variants go through one algorithm: the $2b$ one.
  SlowHashPermit permit;
  std::string setting = "$2b$" + h.substr(4);
  auto out = SystemCrypt(password, setting);
  return out && out->size() > 4 &&
         FixedTimeEquals(std::string_view(*out).substr(4), std::string_view(h).substr(4));
}

// A decimal round count of at most kMaxShaCryptRounds + 1 (larger counts are
// cut there, since they are refused alike); nothing for a non-number.
std::optional<uint64_t> parseRounds(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > kMaxShaCryptRounds) n = kMaxShaCryptRounds + 1;
  }
  return n;
}

bool shaCryptMatches(const Verifier& v, std::string_view password) {
  std::string setting = v.prefix;
  std::string_view digest = v.digest;
  if (startsWith(v.salt, "rounds=")) {
    // "rounds=N" took the salt's place: the real salt leads the digest text.
    auto rounds = parseRounds(std::string_view(v.salt).substr(7));
    if (!rounds || *rounds < kMinShaCryptRounds || *rounds > kMaxShaCryptRounds) return false;
    size_t d = digest.find('$');
    if (d == std::string_view::npos) return false;
    setting += v.salt;
    setting += '$';
    setting += digest.substr(0, d);
    digest.remove_prefix(d + 1);
  } else {
    setting += v.salt;
  }
  setting += '$';
  SlowHashPermit permit;
  auto out = SystemCrypt(password, setting);
  return out && FixedTimeEquals(cryptDigest(*out), digest);
}

bool sha1Matches(const Verifier& v, std::string_view password, std::string_view salt) {
  std::string material(password);
  material += salt;
  std::string d = Sha1(material);
  OPENSSL_cleanse(material.data(), material.size());
  return d.size() == kSha1Size && v.digest.size() == kSha1Size &&
         CRYPTO_memcmp(d.data(), v.digest.data(), kSha1Size) == 0;
}

bool plainMatches(const Verifier& v, std::string_view password) {
  std::string tagged = "{PLAIN}";
  tagged += password;
  // Both comparisons always run.
  bool bare = FixedTimeEquals(password, v.text);
  bool withTag = FixedTimeEquals(tagged, v.text);
  OPENSSL_cleanse(tagged.data(), tagged.size());
  return bare | withTag;
}

// Fixed stored data of the stand-ins: valid for their schemes, the output of
// no known password.
constexpr std::string_view kStandInSalt = "tarvexStandInSlt";  // 16 crypt characters
constexpr std::string_view kStandInDigest = "tarvexStandInDigestTarvexStandInDigestTarv";
// bcrypt: 22 characters of salt, then 31 of digest.
constexpr std::string_view kStandInBcrypt = "tarvexStandInSaltForBcryptTarvexStandInDigestForBcryp";

// A verifier of v's scheme and cost whose stored data is fixed, so checking
// a password against it takes what checking against v takes. Hashes that can
// never match (a bad bcrypt cost, a refused round count) get a stand-in that
// fails as fast.
Verifier standInFor(const Verifier& v) {
  Verifier s;
  s.scheme = v.scheme;
  switch (v.scheme) {
    case Scheme::md5Crypt:
      s.prefix = v.prefix;
      s.salt = kStandInSalt.substr(0, 8);
      s.digest = kStandInDigest.substr(0, 22);
      break;
    case Scheme::sha1: s.digest.assign(kSha1Size, '\0'); break;
    case Scheme::saltedSha1:
      s.digest.assign(kSha1Size, '\0');
      s.salt = kStandInSalt.substr(0, 4);
      break;
    case Scheme::bcrypt:
      // An unusable entry gets an empty stand-in: it never matches, at once.
      if (bcryptUsable(v.text)) {
        s.text = "$2b$" + v.text.substr(4, 2) + "$" + std::string(kStandInBcrypt);
      }
      break;
    case Scheme::shaCrypt:
      s.prefix = v.prefix;
      if (startsWith(v.salt, "rounds=")) {
        auto rounds = parseRounds(std::string_view(v.salt).substr(7));
        // A refused count gets one that is refused at once, like the entry's.
        bool usable = rounds && *rounds >= kMinShaCryptRounds && *rounds <= kMaxShaCryptRounds;
        s.salt = "rounds=" + std::to_string(usable ? *rounds : 0);
        s.digest = std::string(kStandInSalt) + "$" + std::string(kStandInDigest);
      } else {
        s.salt = kStandInSalt;
        s.digest = kStandInDigest;
      }
      break;
    case Scheme::plain: break;
  }
  return s;
}

// The key of a stand-in: its fields, which depend on scheme and cost alone.
std::string kindKey(const Verifier& s) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(s.scheme)));
  for (const std::string* f : {&s.prefix, &s.salt, &s.digest, &s.text}) {
    key += '\0';
    key += *f;
  }
  return key;
}

}  // namespace

bool Verifier::matches(std::string_view password) const {
  switch (scheme) {
    case Scheme::md5Crypt: return md5CryptMatches(*this, password);
    case Scheme::sha1: return sha1Matches(*this, password, {});
    case Scheme::bcrypt: return bcryptMatches(*this, password);
    case Scheme::saltedSha1: return sha1Matches(*this, password, salt);
    case Scheme::shaCrypt: return shaCryptMatches(*this, password);
    case Scheme::plain: return plainMatches(*this, password);
  }
  return false;
}

std::optional<Verifier> ParseHash(std::string_view hash) {
  Verifier v;
  for (std::string_view p : {"$apr1$", "$1$"}) {
    if (startsWith(hash, p)) {
      v.scheme = Scheme::md5Crypt;
      v.prefix = p;
      if (!splitSaltDigest(hash.substr(p.size()), v)) return std::nullopt;
      return v;
    }
  }
  if (startsWith(hash, "{SHA}")) {
    auto raw = DecodeBase64(hash.substr(5));
    if (!raw || raw->size() != kSha1Size) return std::nullopt;
    v.scheme = Scheme::sha1;
    v.digest = std::move(*raw);
    return v;
  }
  for (std::string_view p : {"$2y$", "$2a$", "$2b$", "$2x$"}) {
    if (startsWith(hash, p)) {
      v.scheme = Scheme::bcrypt;
      v.text = hash;
      return v;
    }
  }
  if (startsWith(hash, "{SSHA}")) {
    auto raw = DecodeBase64(hash.substr(6));
    if (!raw || raw->size() < kSha1Size) return std::nullopt;
    v.scheme = Scheme::saltedSha1;
    v.digest = raw->substr(0, kSha1Size);
    v.salt = raw->substr(kSha1Size);
    return v;
  }
  for (std::string_view p : {"$5$", "$6$"}) {
    if (startsWith(hash, p)) {
      v.scheme = Scheme::shaCrypt;
      v.prefix = p;
      if (!splitSaltDigest(hash.substr(p.size()), v)) return std::nullopt;
      return v;
    }
  }
  v.scheme = Scheme::plain;
  v.text = hash;
  return v;
}

void PasswordTable::addLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim(line);
  if (line.empty()) return;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto v = ParseHash(line.substr(colon + 1));
  if (!v) return;
  std::string_view user = line.substr(0, colon);
  count(*v, 1);
  auto it = entries_.find(user);
  if (it != entries_.end()) {
    count(it->second, -1);
    it->second = std::move(*v);
  } else {
    entries_.emplace(std::string(user), std::move(*v));
  }
  // The most common kind; among equals the first in key order.
  const std::pair<size_t, Verifier>* most = nullptr;
  for (const auto& [key, kind] : kinds_) {
    if (most == nullptr || kind.first > most->first) most = &kind;
  }
  if (most == nullptr) {
    standIn_.reset();
  } else {
    standIn_ = most->second;
  }
}

void PasswordTable::count(const Verifier& v, int delta) {
  Verifier s = standInFor(v);
  std::string key = kindKey(s);
  auto it = kinds_.find(key);
  if (delta > 0) {
    if (it == kinds_.end()) {
      it = kinds_.emplace(std::move(key), std::pair{size_t{0}, std::move(s)}).first;
    }
    ++it->second.first;
  } else if (it != kinds_.end() && --it->second.first == 0) {
    kinds_.erase(it);
  }
}

const Verifier* PasswordTable::find(std::string_view user) const {
  auto it = entries_.find(user);
  return it == entries_.end() ? nullptr : &it->second;
}

bool PasswordTable::check(std::string_view user, std::string_view password) const {
  if (const Verifier* v = find(user)) return v->matches(password);
  // The same work as for a wrong password; its outcome is not used.
  if (standIn_) (void)standIn_->matches(password);
  return false;
}

Result<PasswordTable> LoadPasswordFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("open " + path + ": " + errnoText(errno));

  const std::string scanError = "Error scanning htpasswd file: ";
  PasswordTable table;
  std::string pending;  // the line read so far, without its line feed
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(scanError + "read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      if (pending.size() + part.size() >= kMaxLine) return fail(scanError + "token too long");
      if (lf == std::string_view::npos) {
        pending.append(part);
        break;
      }
      if (pending.empty()) {
        table.addLine(part);
      } else {
        pending.append(part);
        table.addLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  if (!pending.empty()) table.addLine(pending);
  return table;
}

}  // namespace tarvex::auth
