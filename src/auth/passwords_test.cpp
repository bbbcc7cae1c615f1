#include "auth/passwords.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/hashes.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/programs.hpp"

namespace tarvex::auth {
namespace {

using testsupport::base64;
using testsupport::outputOf;
using testsupport::readFile;
using testsupport::TempDir;

// The first line of a tool's output.
std::string firstLine(const std::string& out) { return out.substr(0, out.find('\n')); }

// {SSHA}: base64 of SHA-1(password salt) followed by the salt, made here with
// OpenSSL's SHA-1 directly.
std::string sshaHash(std::string_view password, std::string_view salt) {
  // The salt follows the password in the hashed text. Building it as std::string keeps bytes such
  // as 0x01 or 0xff, and both lengths are explicit, so nothing depends on a terminating NUL.
  std::string material = std::string(password) + std::string(salt);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so do not
  // compile in a function that returns a string.
  EXPECT_EQ(EVP_Digest(material.data(), material.size(), md, &len, EVP_sha1(), nullptr), 1);
  // len is 20 for SHA-1, so after decoding the first 20 bytes are the digest and whatever remains
  // is the salt. One base64 text must cover both parts; encoding them apart could put padding in
  // the middle.
  return "{SSHA}" + base64(std::string(reinterpret_cast<char*>(md), len) + std::string(salt));
}

// What one line of the combined file must yield: the password its hash was made from and the
// scheme that must claim the hash.
struct Entry {
  std::string user, password;
  Scheme scheme;
};

TEST(PasswordFile, EntriesMadeByRealTools) {
  TempDir dir;
  const std::string file = dir.file("htpasswd");
  // Files written by htpasswd itself.
  outputOf({"htpasswd", "-b", "-c", "-m", file, "apr", "apr-Pass word:1"});
  // The call above passes -c, which creates the file and would truncate an existing one. It has to
  // come first, and this call and the later ones leave -c out so that they add to the file.
  outputOf({"htpasswd", "-b", "-m", file, "apr-empty", ""});
  // 40 letters and a two-byte UTF-8 character make 42 bytes. That is longer than two MD5 digests
  // of 16 bytes, so the steps of md5-crypt that stretch a digest over the password's length run
  // through two full blocks and a rest of 10.
  outputOf({"htpasswd", "-b", "-m", file, "apr-long", std::string(40, 'L') + "\xc3\xa4"});
  outputOf({"htpasswd", "-b", "-s", file, "sha", "sha-pass"});
  outputOf({"htpasswd", "-b", "-B", "-C", "4", file, "bcrypt-y", "bcrypt pass"});
  // The colon in the stored text shows that a line is split at its first colon and not at a later
  // one.
  outputOf({"htpasswd", "-b", "-p", file, "plain", "plain:pass"});
  outputOf({"htpasswd", "-b", "-2", file, "sha256", "s256"});
  outputOf({"htpasswd", "-b", "-5", file, "sha512", "s512"});
  outputOf({"htpasswd", "-b", "-2", "-r", "7000", file, "sha256-rounds", "r7000"});
  // Lines from openssl passwd, mkpasswd and {SSHA} built here, appended.
  std::string lines = readFile(file);
  // Appends to lines by reference. Each entry ends with its own line feed, so the next one starts
  // on a new line.
  auto add = [&](const std::string& user, const std::string& hash) {
    lines += user + ":" + hash + "\n";
  };
  add("ossl-apr", firstLine(outputOf({"openssl", "passwd", "-apr1", "ossl apr"})));
  add("ossl-md5", firstLine(outputOf({"openssl", "passwd", "-1", "ossl md5"})));
  // With an empty salt the hash starts with "$1$$": the salt field is present but has no
  // characters. This must load, unlike a hash that has no closing "$" at all.
  add("ossl-md5-empty", firstLine(outputOf({"openssl", "passwd", "-1", "-salt", "", ""})));
  add("ossl-sha256", firstLine(outputOf({"openssl", "passwd", "-5", "ossl 5"})));
  add("ossl-sha512", firstLine(outputOf({"openssl", "passwd", "-6", "ossl 6"})));
  add("mk-sha512", firstLine(outputOf({"mkpasswd", "-m", "sha-512", "mk 6"})));
  add("mk-sha256", firstLine(outputOf({"mkpasswd", "-m", "sha-256", "mk 5"})));
  add("mk-sha256-6000", firstLine(outputOf({"mkpasswd", "-m", "sha-256", "-R", "6000", "mk r"})));
  // 1000 rounds equals kMinShaCryptRounds, and the 100000 of the next entry equals
  // kMaxShaCryptRounds. Both must match, which shows that the two limits are inclusive.
  add("mk-sha512-1000", firstLine(outputOf({"mkpasswd", "-m", "sha-512", "-R", "1000", "mk 1k"})));
  add("mk-sha512-cap",
      firstLine(outputOf({"mkpasswd", "-m", "sha-512", "-R", "100000", "mk cap"})));
  add("mk-md5", firstLine(outputOf({"mkpasswd", "-m", "md5crypt", "mk md5"})));
  add("mk-bcrypt-b", firstLine(outputOf({"mkpasswd", "-m", "bcrypt", "-R", "5", "mk 2b"})));
  add("mk-bcrypt-a", firstLine(outputOf({"mkpasswd", "-m", "bcrypt-a", "-R", "5", "mk 2a"})));
  // The salt is seven bytes, two of them not printable, so the decoded value has 27 bytes: 20 of
  // digest and 7 of salt. The verifier must take the salt as raw bytes.
  add("ssha", sshaHash("ssha pass", "salty\x01\xff"));
  // Without a salt the decoded value is exactly 20 bytes, the shortest {SSHA} value that is
  // accepted.
  add("ssha-nosalt", sshaHash("ssha bare", ""));
  const std::string path = dir.write("all", lines);

  const std::vector<Entry> entries = {
      {"apr", "apr-Pass word:1", Scheme::md5Crypt},
      {"apr-empty", "", Scheme::md5Crypt},
      {"apr-long", std::string(40, 'L') + "\xc3\xa4", Scheme::md5Crypt},
      {"sha", "sha-pass", Scheme::sha1},
      {"bcrypt-y", "bcrypt pass", Scheme::bcrypt},
      {"plain", "plain:pass", Scheme::plain},
      {"sha256", "s256", Scheme::shaCrypt},
      {"sha512", "s512", Scheme::shaCrypt},
      {"sha256-rounds", "r7000", Scheme::shaCrypt},
      {"ossl-apr", "ossl apr", Scheme::md5Crypt},
      {"ossl-md5", "ossl md5", Scheme::md5Crypt},
      {"ossl-md5-empty", "", Scheme::md5Crypt},
      {"ossl-sha256", "ossl 5", Scheme::shaCrypt},
      {"ossl-sha512", "ossl 6", Scheme::shaCrypt},
      {"mk-sha512", "mk 6", Scheme::shaCrypt},
      {"mk-sha256", "mk 5", Scheme::shaCrypt},
      {"mk-sha256-6000", "mk r", Scheme::shaCrypt},
      {"mk-sha512-1000", "mk 1k", Scheme::shaCrypt},
      {"mk-sha512-cap", "mk cap", Scheme::shaCrypt},
      {"mk-md5", "mk md5", Scheme::md5Crypt},
      {"mk-bcrypt-b", "mk 2b", Scheme::bcrypt},
      {"mk-bcrypt-a", "mk 2a", Scheme::bcrypt},
      {"ssha", "ssha pass", Scheme::saltedSha1},
      {"ssha-nosalt", "ssha bare", Scheme::saltedSha1},
  };
  auto table = LoadPasswordFile(path);
  ASSERT_TRUE(table) << table.error().message;
  // A line that was dropped, or two lines that fell on one user name, would make the table smaller
  // than the list.
  EXPECT_EQ(table->size(), entries.size());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.user);
    const Verifier* v = table->find(e.user);
    // Fatal, because the next check reads through v.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->scheme, e.scheme);
    EXPECT_TRUE(table->check(e.user, e.password));
    // Near misses: one character too many at the end, one too many at the front, and one too few
    // at the end.
    EXPECT_FALSE(table->check(e.user, e.password + "x"));
    EXPECT_FALSE(table->check(e.user, "x" + e.password));
    // An empty password has no shorter form. size() - 1 would wrap to the largest size_t, substr
    // would return the empty password itself, and check would rightly accept it.
    if (!e.password.empty()) {
      EXPECT_FALSE(table->check(e.user, e.password.substr(0, e.password.size() - 1)));
    }
    // White space is trimmed from lines in the file, not from the name given at login, so "apr "
    // is a different user from "apr".
    EXPECT_FALSE(table->check(e.user + " ", e.password));
  }
  EXPECT_FALSE(table->check("nobody", ""));
}

// Runs 8 passwords by 5 salts by 2 magics, 80 comparisons with openssl. Lengths 15, 16 and 17 lie
// around the 16-byte MD5 digest, where a mistake in handling whole and partial blocks would show;
// 33 is two blocks and one byte.
TEST(Md5Crypt, AgreesWithOpensslForBothMagics) {
  const std::vector<std::string> passwords = {"",
                                              "a",
                                              "pass word",
                                              std::string(15, 'p'),
                                              std::string(16, 'p'),
                                              std::string(17, 'p'),
                                              std::string(33, 'q'),
                                              "\xc3\xa4\xff\x01 x"};
  // No salt is longer than the eight characters md5-crypt uses, so openssl prints each one back
  // unchanged and the prefix built below fits.
  const std::vector<std::string> salts = {"", "a", "abcdefgh", "./09AZaz", "Ab3"};
  for (const auto& pw : passwords) {
    for (const auto& salt : salts) {
      for (std::string magic : {"apr1", "1"}) {
        SCOPED_TRACE(magic + " salt=" + salt + " pw=" + pw);
        std::string want =
            firstLine(outputOf({"openssl", "passwd", "-" + magic, "-salt", salt, pw}));
        std::string prefix = "$" + magic + "$" + salt + "$";
        // The digest is cut out by length, so the text before it has to be what is expected. For
        // magic "apr1" and salt "Ab3" the prefix is "$apr1$Ab3$", 10 characters, and the digest
        // starts at offset 10.
        ASSERT_EQ(want.substr(0, prefix.size()), prefix);
        // Md5CryptDigest takes the magic with both dollar signs and returns the digest text alone,
        // without prefix or salt.
        EXPECT_EQ(Md5CryptDigest(pw, salt, "$" + magic + "$"), want.substr(prefix.size()));
      }
    }
  }
}

TEST(Md5Crypt, OnlyTheFirstEightSaltBytesCount) {
  std::string hash = firstLine(outputOf({"openssl", "passwd", "-apr1", "-salt", "abcdefgh", "pw"}));
  ASSERT_EQ(hash.substr(0, 15), "$apr1$abcdefgh$");
  // "$apr1$" has 6 characters, the salt 8 and the closing "$" 1, so the digest begins at 15. It is
  // reused unchanged behind a salt that is three characters longer.
  auto longer = ParseHash("$apr1$abcdefghXYZ$" + hash.substr(15));
  ASSERT_TRUE(longer);
  // ParseHash keeps the salt as written. The cut to eight characters belongs to the digest
  // computation, so matches() below still succeeds.
  EXPECT_EQ(longer->salt, "abcdefghXYZ");
  EXPECT_TRUE(longer->matches("pw"));
  std::string md5 = firstLine(outputOf({"openssl", "passwd", "-1", "-salt", "abcdefgh", "pw"}));
  // The same cut for the shorter prefix: 3 characters for "$1$", 8 for the salt and 1 for the
  // closing "$" give 12.
  auto longerMd5 = ParseHash("$1$abcdefghXYZ$" + md5.substr(12));
  ASSERT_TRUE(longerMd5);
  EXPECT_TRUE(longerMd5->matches("pw"));
}

TEST(Bcrypt, AllFourPrefixesVerifyByOneAlgorithm) {
  // With -n htpasswd prints "u:" and the hash instead of writing a file. The loop below drops
  // these two characters with substr(2); the mkpasswd output has no user name to drop.
  const std::string y = firstLine(outputOf({"htpasswd", "-nbB", "-C", "4", "u", "pw"}));
  const std::string b = firstLine(outputOf({"mkpasswd", "-m", "bcrypt", "-R", "5", "pw"}));
  for (const std::string& made : {y.substr(2), b}) {
    for (std::string prefix : {"$2y$", "$2a$", "$2b$", "$2x$"}) {
      // Swaps the four-character prefix and leaves cost, salt and digest alone. This works because
      // the password is plain ASCII, for which the variants compute the same digest.
      std::string hash = prefix + made.substr(4);
      SCOPED_TRACE(hash);
      auto v = ParseHash(hash);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->scheme, Scheme::bcrypt);
      EXPECT_TRUE(v->matches("pw"));
      EXPECT_FALSE(v->matches("pW"));
    }
  }
}

TEST(Bcrypt, DefectiveHashesNeverMatchButAreKept) {
  const std::string h = firstLine(outputOf({"htpasswd", "-nbB", "-C", "4", "u", "pw"})).substr(2);
  // The cuts below rely on fixed positions in a hash of the full 60 characters, so any other
  // length ends the test here.
  ASSERT_EQ(h.size(), 60u);
  // Replaces characters 4 and 5, the two cost digits: "$2y$04$..." becomes "$2y$99$..." for "99".
  // Costs 03 and 32 lie just outside bcrypt's range of 4 to 31.
  auto withCost = [&](std::string cost) { return h.substr(0, 4) + cost + h.substr(6); };
  const std::vector<std::string> hashes = {
      h.substr(0, 58),  // too short
      withCost("03"),  withCost("32"), withCost("99"), withCost("1a"), withCost("-4"),
      h + "x",          // the whole hash must match
      h.substr(0, 59),  // long enough, but not the whole hash
      "$2y$",
  };
  for (const auto& hash : hashes) {
    SCOPED_TRACE(hash);
    auto v = ParseHash(hash);
    ASSERT_TRUE(v);  // bcrypt lines are never dropped
    EXPECT_EQ(v->scheme, Scheme::bcrypt);
    EXPECT_FALSE(v->matches("pw"));
  }
  // The undamaged hash does match, so the refusals above come from the damage and not from a wrong
  // password. The NUL case below needs the explicit length 4: compared only up to the NUL, the
  // password would read "pw" and match.
  EXPECT_TRUE(ParseHash(h)->matches("pw"));
  // A password with a NUL byte cannot reach the C interface: no match.
  EXPECT_FALSE(ParseHash(h)->matches(std::string("pw\0x", 4)));
}

TEST(ShaCrypt, RoundsAndSaltRules) {
  const std::string r6000 = firstLine(outputOf({"mkpasswd", "-m", "sha-256", "-R", "6000", "pw"}));
  const std::string plain6 =
      firstLine(outputOf({"mkpasswd", "-m", "sha-512", "pw", "abcdefghijklmnop"}));
  // 3 characters for "$6$", 16 for the salt and 1 for the closing "$" make 20, where the digest
  // begins. The salt has the full 16 characters, so lengthening it must not change the digest
  // while changing its last character must.
  ASSERT_EQ(plain6.substr(0, 20), "$6$abcdefghijklmnop$");
  const std::string digest6 = plain6.substr(20);
  struct Case {
    std::string hash;
    bool matches;
  };
  // Each of these hashes must parse as SHA-crypt, and a bad round count is refused only by
  // matches(). 100001 is one above the cap, 999 one below the minimum, and 18446744073709551617 is
  // 2^64 + 1, which does not fit a uint64_t. The entry "saltwithoutdigest" still parses because
  // the "$" after "rounds=5000" closes the first field.
  const std::vector<Case> cases = {
      {r6000, true},
      {plain6, true},
      // The salt is cut to its first 16 characters.
      {"$6$abcdefghijklmnopQRST$" + digest6, true},
      {"$6$abcdefghijklmnoX$" + digest6, false},
      // Explicit round counts outside what we verify never match, at once.
      {"$6$rounds=100001$abcdefghijklmnop$" + digest6, false},
      {"$6$rounds=999999999$abcdefghijklmnop$" + digest6, false},
      {"$5$rounds=18446744073709551617$salt$x", false},
      {"$5$rounds=999$salt$x", false},
      {"$5$rounds=$salt$x", false},
      {"$5$rounds=12ab$salt$x", false},
      {"$5$rounds=-5000$salt$x", false},
      {"$5$rounds=5000$saltwithoutdigest", false},
      // rounds=5000 is the default spelled out: the same digest.
      {"$6$rounds=5000$abcdefghijklmnop$" + digest6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    auto v = ParseHash(c.hash);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->scheme, Scheme::shaCrypt);
    EXPECT_EQ(v->matches("pw"), c.matches);
  }
  auto r = ParseHash(r6000);
  // The salt field is the text up to the next "$", so with an explicit count it holds the rounds
  // setting and not the actual salt.
  EXPECT_EQ(r->salt, "rounds=6000");
}

// One case: a file's text and the logins tried against the loaded table.
struct Login {
  std::string user, password;
  bool ok;
};
// entries is the expected size() after loading: dropped lines do not count, and several good lines
// for one user count once.
struct FileCase {
  std::string name, text;
  std::vector<Login> logins;
  size_t entries;
};

TEST(PasswordFile, LineRules) {
  // A SHA-1 digest of 20 bytes encodes to 28 characters, the last one "=". The two values below
  // encode 19 bytes, which is valid base64 but one byte short of a digest; unpadded has the whole
  // digest but lacks the "=".
  const std::string sha = "{SHA}" + base64(Sha1("pw"));
  const std::string sha19 = "{SHA}" + base64(Sha1("pw").substr(0, 19));
  const std::string ssha19 = "{SSHA}" + base64(Sha1("pw").substr(0, 19));
  std::string unpadded = sha;
  while (unpadded.back() == '=') unpadded.pop_back();
  // Refused logins matter as much as accepted ones. In "malformed later lines" each bad line names
  // the user u, so accepting any of them, even as plain text, would replace "first" and fail the
  // login. In "a defective bcrypt line" the stored text itself is refused as a password, which
  // shows that the line was kept as bcrypt and not as plain text.
  const std::vector<FileCase> cases = {
      {"crlf", "u:pw\r\nv:pv\r\n", {{"u", "pw", true}, {"v", "pv", true}, {"u", "pw\r", false}}, 2},
      {"last line without line end", "u:pw\nv:pv", {{"v", "pv", true}}, 2},
      {"trimmed at both ends", " \t u:pw \t\r\n", {{"u", "pw", true}, {" \t u", "pw", false}}, 1},
      {"white space around ':' stays",
       "u : pw\n",
       {{"u ", " pw", true}, {"u", "pw", false}, {"u ", "pw", false}},
       1},
      {"empty and blank lines", "\n\n   \n\t\r\nu:pw\n\n", {{"u", "pw", true}}, 1},
      {"no colon dropped", "nocolon\n#comment\nu:pw\n", {{"nocolon", "", false}}, 1},
      {"# starts a user name", "#u:pw\n", {{"#u", "pw", true}, {"u", "pw", false}}, 1},
      {"first ':' splits", "u:a:b\n", {{"u", "a:b", true}, {"u:a", "b", false}}, 1},
      {"empty user", ":pw\n", {{"", "pw", true}}, 1},
      {"empty hash is an empty plain text",
       "u:\n",
       {{"u", "", true}, {"u", "{PLAIN}", false}, {"u", "x", false}},
       1},
      {"{PLAIN}",
       "u:{PLAIN}secret\n",
       {{"u", "secret", true},
        {"u", "{PLAIN}secret", true},
        {"u", "{plain}secret", false},
        {"u", "PLAIN}secret", false}},
       1},
      {"plain text is exact",
       "u:Secret\n",
       {{"u", "Secret", true},
        {"u", "secret", false},
        {"u", "{PLAIN}Secret", false},
        {"u", "Secret ", false}},
       1},
      {"unknown prefix is plain text",
       "u:$9$abc$def\nv:{sha}abc\n",
       {{"u", "$9$abc$def", true}, {"u", "abc", false}, {"v", "{sha}abc", true}},
       2},
      {"user names are case-sensitive",
       "User:pw\n",
       {{"user", "pw", false}, {"User", "pw", true}},
       1},
      {"last good line wins",
       "u:first\nu:second\n",
       {{"u", "second", true}, {"u", "first", false}},
       1},
      {"malformed later lines leave the entry",
       "u:first\nu:$apr1$nosalt\nu:$1$nosalt\nu:$5$nosalt\nu:$6$nosalt\nu:" + sha19 +
           "\nu:" + ssha19 + "\nu:{SHA}!!!!\nu:" + unpadded + "\nu:{SSHA}abc\n",
       {{"u", "first", true}},
       1},
      {"a defective bcrypt line still replaces",
       "u:first\nu:$2y$05$short\n",
       {{"u", "first", false}, {"u", "$2y$05$short", false}},
       1},
      {"md5-crypt without closing $ is dropped",
       "u:$apr1$abcdefgh\n",
       {{"u", "", false}, {"u", "$apr1$abcdefgh", false}},
       0},
      {"{SHA}", "u:" + sha + "\n", {{"u", "pw", true}, {"u", "pW", false}}, 1},
      {"{SSHA} without salt", "u:{SSHA}" + base64(Sha1("pw")) + "\n", {{"u", "pw", true}}, 1},
      {"empty file", "", {{"", "", false}}, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = LoadPasswordFile(dir.write("f", c.text));
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->size(), c.entries);
    // Reports user and password on failure, because the trace names only the file case and a case
    // may hold several logins.
    for (const auto& l : c.logins) {
      EXPECT_EQ(table->check(l.user, l.password), l.ok)
          << "user=" << l.user << " pw=" << l.password;
    }
  }
}

TEST(PasswordFile, LoadFailures) {
  TempDir dir;
  // 2 bytes for "u:" and 65,533 letters give the longest line that loads; one more byte makes it
  // fail.
  const std::string longOk = "u:" + std::string(65533, 'a');  // 65,535 bytes
  struct Case {
    std::string name, text;
    std::string error;  // empty: loads
  };
  const std::string tooLong = "Error scanning htpasswd file: token too long";
  // The limit applies to the line before its carriage return is dropped: 65,535 bytes and a CR are
  // 65,536 and fail. A line that is too long fails the whole load, even when good lines came
  // before it.
  const std::vector<Case> cases = {
      {"65535 bytes and LF", longOk + "\n", ""},
      {"65535 bytes at the end", "v:x\n" + longOk, ""},
      {"65536 bytes and LF", longOk + "b\n", tooLong},
      {"65536 bytes at the end", "v:x\n" + longOk + "b", tooLong},
      {"CR counts toward the limit", longOk + "\r\n", tooLong},
      {"long line after good ones", "v:x\nw:y\n" + std::string(200000, 'z') + "\nq:r\n", tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = LoadPasswordFile(dir.write("f", c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error().message;
      // Both texts that load contain the long line for u, so this also proves that the line was
      // stored uncut.
      EXPECT_TRUE(table->check("u", std::string(65533, 'a')));
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error().message, c.error);
    }
  }
  auto missing = LoadPasswordFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir.file("missing") + ": " + std::strerror(ENOENT));
  // A directory can be opened for reading, but reading from it fails with EISDIR. That reaches the
  // read error path, whose message differs from the one for a failed open.
  std::filesystem::create_directory(dir.file("sub"));
  auto directory = LoadPasswordFile(dir.file("sub"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message,
            "Error scanning htpasswd file: read " + dir.file("sub") + ": " + std::strerror(EISDIR));
}

// The processor time this thread spent in f (robust against other load:
// time spent waiting for the processor does not count).
std::chrono::nanoseconds threadCpuTime(const std::function<void()>& f) {
  // Reads the clock of the calling thread, so f has to do its work on this thread; work handed to
  // another would not be measured.
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto start = now();
  f();
  return now() - start;
}

TEST(UnknownUser, StandInHasTheSchemeAndCostOfTheEntries) {
  struct Case {
    std::string name, hash;
    Scheme scheme;
    std::string prefix;  // the stand-in's scheme prefix
    std::string cost;    // bcrypt: the text's first 7 characters; SHA-crypt: "rounds=N" or ""
    bool usable = true;  // the entry can match at all
  };
  const std::string bcrypt8 =
      firstLine(outputOf({"htpasswd", "-nbB", "-C", "8", "u", "pw"})).substr(2);
  const std::vector<Case> cases = {
      {"bcrypt cost 8", bcrypt8, Scheme::bcrypt, "", "$2b$08$"},
      {"bcrypt $2a$ cost 5", firstLine(outputOf({"mkpasswd", "-m", "bcrypt-a", "-R", "5", "pw"})),
       Scheme::bcrypt, "", "$2b$05$"},
      {"bcrypt, bad cost", bcrypt8.substr(0, 4) + "99" + bcrypt8.substr(6), Scheme::bcrypt, "", "",
       false},
      {"apr1", firstLine(outputOf({"htpasswd", "-nbm", "u", "pw"})).substr(2), Scheme::md5Crypt,
       "$apr1$", ""},
      {"md5-crypt", firstLine(outputOf({"openssl", "passwd", "-1", "pw"})), Scheme::md5Crypt, "$1$",
       ""},
      {"sha-256-crypt", firstLine(outputOf({"htpasswd", "-nb2", "u", "pw"})).substr(2),
       Scheme::shaCrypt, "$5$", ""},
      {"sha-512-crypt, 7000 rounds",
       firstLine(outputOf({"htpasswd", "-nb5", "-r", "7000", "u", "pw"})).substr(2),
       Scheme::shaCrypt, "$6$", "rounds=7000"},
      {"sha-512-crypt, refused rounds", "$6$rounds=999999999$salt$x", Scheme::shaCrypt, "$6$",
       "rounds=0", false},
      {"sha1", firstLine(outputOf({"htpasswd", "-nbs", "u", "pw"})).substr(2), Scheme::sha1, "",
       ""},
      {"salted sha1", sshaHash("pw", "salt"), Scheme::saltedSha1, "", ""},
      {"plain", "pw", Scheme::plain, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordTable table;
    table.addLine("a:" + c.hash);
    table.addLine("b:" + c.hash);
    // Points into the table itself. It stays valid below because check() is const and no further
    // line is added.
    const Verifier* s = table.standIn();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->scheme, c.scheme);
    EXPECT_EQ(s->prefix, c.prefix);
    if (c.scheme == Scheme::bcrypt) {
      EXPECT_EQ(s->text.substr(0, 7), c.cost);
    }
    if (c.scheme == Scheme::shaCrypt) {
      EXPECT_EQ(s->salt.starts_with("rounds=") ? s->salt : "", c.cost);
    }
    EXPECT_EQ(table.check("a", "pw"), c.usable);
    // The stand-in's outcome is never the answer, not even for a password
    // that it would accept (the plain stand-in holds the empty text).
    for (const char* pw : {"pw", "", "tarvex"}) EXPECT_FALSE(table.check("nobody", pw)) << pw;
  }
  EXPECT_EQ(PasswordTable().standIn(), nullptr);
  EXPECT_FALSE(PasswordTable().check("nobody", ""));
}

TEST(UnknownUser, StandInFollowsTheMostCommonKind) {
  const std::string bcrypt =
      firstLine(outputOf({"htpasswd", "-nbB", "-C", "4", "u", "pw"})).substr(2);
  PasswordTable table;
  table.addLine("a:" + bcrypt);
  table.addLine("b:" + bcrypt);
  table.addLine("c:plain");
  ASSERT_NE(table.standIn(), nullptr);
  EXPECT_EQ(table.standIn()->scheme, Scheme::bcrypt);
  // Replaced entries no longer count for their old kind.
  table.addLine("a:plain");
  // The line above leaves one bcrypt and two plain entries; this one leaves none and three. The
  // size stays at 3 because users are replaced, not added.
  table.addLine("b:plain");
  ASSERT_NE(table.standIn(), nullptr);
  EXPECT_EQ(table.standIn()->scheme, Scheme::plain);
  EXPECT_EQ(table.size(), 3u);
}

// The work behind a wrong user name is the work behind a wrong password,
// measured as this thread's processor time (medians of interleaved runs), so
// a loaded machine does not change the outcome. Without the stand-in an
// unknown user costs a table lookup, thousands of times less.
TEST(UnknownUser, CostsWhatAWrongPasswordCosts) {
  // The round count of 50000 is below the cap of 100000, so the hash is really computed; a refused
  // count would be answered at once and there would be no work to compare.
  const std::vector<std::pair<std::string, std::string>> hashes = {
      {"bcrypt cost 8", firstLine(outputOf({"htpasswd", "-nbB", "-C", "8", "u", "pw"})).substr(2)},
      {"sha-512-crypt, 50000 rounds",
       firstLine(outputOf({"mkpasswd", "-m", "sha-512", "-R", "50000", "pw"}))},
      {"sha-256-crypt", firstLine(outputOf({"mkpasswd", "-m", "sha-256", "pw"}))},
      {"apr1", firstLine(outputOf({"htpasswd", "-nbm", "u", "pw"})).substr(2)},
  };
  for (const auto& [name, hash] : hashes) {
    SCOPED_TRACE(name);
    PasswordTable table;
    table.addLine("known:" + hash);
    std::vector<std::chrono::nanoseconds> known, unknown;
    for (int i = 0; i < 5; ++i) {
      known.push_back(threadCpuTime([&] { EXPECT_FALSE(table.check("known", "wrong")); }));
      unknown.push_back(threadCpuTime([&] { EXPECT_FALSE(table.check("unknown", "wrong")); }));
    }
    // With five samples sorted, index 2 is the median, so up to two stray measurements on one side
    // cannot decide the result.
    std::sort(known.begin(), known.end());
    std::sort(unknown.begin(), unknown.end());
    auto k = known[2].count(), u = unknown[2].count();
    // The bounds are wide, a factor of three each way. With a known user at 9,000,000 ns, the
    // unknown one must take more than 3,000,000 and less than 27,000,000 ns.
    EXPECT_GT(u, k / 3) << "known " << k << " ns, unknown " << u << " ns";
    EXPECT_LT(u, k * 3) << "known " << k << " ns, unknown " << u << " ns";
  }
}

// Tests the answers only, not the timing.
TEST(FixedTimeEquals, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Differences sit at the first byte, at the last byte and in the length, in both directions. The
  // strings with a NUL are built with an explicit length, since a bare literal would end at the
  // NUL; "a" followed by a NUL must differ from "a".
  const std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "bbc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {"a", "", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedTimeEquals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tarvex::auth
