/*
 * Prepares the inputs of end-to-end tests: rrd files and password entries come from running
 * external tools, while signatures and credentials are computed in process. The rrd helpers pass a
 * default layout on to the support library, and both password helpers go through one htpasswd
 * runner that reports a failure to the current test. signQuery builds on hmacSha256Hex, and
 * basicAuthorization on the shared base64.
 */
#include "harness/fixtures.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "support/files.hpp"
#include "support/programs.hpp"

namespace tarvex::e2e {

using testsupport::RunOptions;
using testsupport::runProgram;
using testsupport::RunResult;
using testsupport::splitLines;

// ---- rrd files ----

std::vector<std::string> standardRrdUpdates() {
  // Twelve steps with the factors 1 and 10 for the two data sources, so the third update is
  // 1700000900:3:30.
  return testsupport::rrdUpdates(testsupport::RrdLayout{}, 12, {1, 10});
}

bool makeRrd(const std::string& path, const std::vector<std::string>& updates) {
  return testsupport::makeRrd(path, testsupport::RrdLayout{}, updates);
}

std::string writeListing(const testsupport::TempDir& dir, const std::vector<std::string>& paths) {
  // The shell's printf repeats its format for each argument, so one format prints all paths, each
  // on its own line. The paths go between single quotes, which keeps blanks literal but means that
  // a path must not contain a single quote.
  std::string script = "#!/bin/sh\nprintf '%s\\n'";
  for (const auto& p : paths) script += " '" + p + "'";
  return dir.write("list.sh", script + "\n", 0755);
}

void TwoRrdFilesTest::SetUp() {
  a_ = dir_.file("a.rrd");
  b_ = dir_.file("b.rrd");
  // A failed ASSERT leaves SetUp at once, so b.rrd is not attempted after a.rrd failed, and the
  // test body does not run.
  ASSERT_TRUE(makeRrd(a_));
  ASSERT_TRUE(makeRrd(b_));
}

// ---- password files ----

namespace {

std::string schemeOption(HtpasswdScheme s) {
  switch (s) {
    case HtpasswdScheme::md5: return "-m";
    case HtpasswdScheme::bcrypt: return "-B";
    case HtpasswdScheme::sha1: return "-s";
    case HtpasswdScheme::sha256: return "-2";
    case HtpasswdScheme::sha512: return "-5";
    case HtpasswdScheme::plain: return "-p";
  }
  // Reached only by a value that is none of the enumerators, since each case returns.
  return "-m";
}

// Runs `htpasswd MODE SCHEME-OPTION [-C 4] [FILE] USER PASSWORD` (bcrypt at
// the lowest cost); nullopt and a test failure when it fails.
std::optional<RunResult> runHtpasswd(const std::string& mode, const std::string* file,
                                     std::string_view user, std::string_view password,
                                     HtpasswdScheme scheme) {
  std::vector<std::string> argv{"htpasswd", mode, schemeOption(scheme)};
  if (scheme == HtpasswdScheme::bcrypt) argv.insert(argv.end(), {"-C", "4"});
  // The file name has to stand between the options and the user; with -n there is no file, and the
  // caller passes null.
  if (file) argv.push_back(*file);
  argv.emplace_back(user);
  argv.emplace_back(password);
  RunOptions o;
  o.searchPath = true;
  RunResult r = runProgram(argv, o);
  if (!r.startError.empty() || r.exitStatus != 0) {
    ADD_FAILURE() << "htpasswd failed: " << r.describe();
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::string htpasswdLine(std::string_view user, std::string_view password, HtpasswdScheme scheme) {
  auto r = runHtpasswd("-nb", nullptr, user, password, scheme);
  if (!r) return "";
  auto lines = splitLines(r->out);
  return lines.empty() ? "" : lines.front();
}

bool addHtpasswdUser(const std::string& file, std::string_view user, std::string_view password,
                     HtpasswdScheme scheme) {
  // -c empties a file that already exists, so it is used only for a missing one; otherwise the
  // users added earlier would be lost.
  const std::string mode = ::access(file.c_str(), F_OK) == 0 ? "-b" : "-cb";
  return runHtpasswd(mode, &file, user, password, scheme).has_value();
}

// ---- signatures and credentials ----

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string creds(user);
  creds += ':';
  creds += password;
  return "Basic " + base64(creds);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have a null data pointer, so an empty key or text is given this address
  // together with length 0.
  static const unsigned char empty = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&empty) : key.data(),
       static_cast<int>(key.size()),
       data.empty() ? &empty : reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &len);
  static const char* const hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string signQuery(std::string_view secret, std::string_view path, std::string_view query) {
  std::string q(query);
  // The added "&" is part of what is signed: path "/p" with query "a=1" signs "/p?a=1&" and
  // returns "a=1&s=" plus the digest, while an empty query signs "/p?".
  if (!q.empty() && q.back() != '&') q += '&';
  std::string material(path);
  material += '?';
  material += q;
  return q + "s=" + hmacSha256Hex(secret, material);
}

std::string percentEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Taking the bytes as unsigned keeps isalnum within its valid range and the table index below
  // 16: byte 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tarvex::e2e
