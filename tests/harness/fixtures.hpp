// The files and texts the end-to-end tests need, made the way users make
// them: rrd files through rrdtool, password files through htpasswd, signed
// queries and credentials. Failures fail the current test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64.hpp"
#include "support/files.hpp"
#include "support/rrd.hpp"

namespace tarvex::e2e {

// rrd files made with the real rrdtool at fixed times: the layout
//   rrdtool create FILE --start 1700000000 --step 300
//     DS:in:GAUGE:600:U:U DS:out:GAUGE:600:U:U RRA:AVERAGE:0.5:1:288
// then one `rrdtool update FILE UPDATES...`.
inline constexpr std::int64_t kRrdStart = 1700000000;
inline constexpr std::int64_t kRrdStep = 300;
// The default updates: for i = 1..12, "T:i:10*i" with T = kRrdStart + i*kRrdStep.
std::vector<std::string> standardRrdUpdates();
// Creates the file with the layout above and applies the updates (none when
// empty). Fails the test and returns false when rrdtool fails.
bool makeRrd(const std::string& path,
             const std::vector<std::string>& updates = standardRrdUpdates());
// A listing command in the directory (list.sh) that prints these paths, one
// a line, as list_rrds_command runs it.
std::string writeListing(const testsupport::TempDir& dir, const std::vector<std::string>& paths);

// A test whose scratch directory holds two rrd files made by makeRrd with
// the default updates, a_ (a.rrd) and b_ (b.rrd). A fixture with a SetUp of
// its own calls this one first.
class TwoRrdFilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // writeListing of a_ and b_.
  std::string writeListing() const { return e2e::writeListing(dir_, {a_, b_}); }

  testsupport::TempDir dir_;
  std::string a_, b_;
};

// Runs rrdtool with these arguments (PATH lookup); fails the test on error.
using testsupport::runRrdtool;
// Standard base64 with padding.
using testsupport::base64;

// Password hash schemes of the htpasswd tool.
enum class HtpasswdScheme { md5, bcrypt, sha1, sha256, sha512, plain };
// "user:hash" as produced by `htpasswd -nb` with the scheme's option (bcrypt
// at the lowest cost, 4); "" and a test failure on error.
std::string htpasswdLine(std::string_view user, std::string_view password, HtpasswdScheme scheme);
// Adds or replaces the user in the file with `htpasswd -b` (creating the file
// when it does not exist yet); false and a test failure on error.
bool addHtpasswdUser(const std::string& file, std::string_view user, std::string_view password,
                     HtpasswdScheme scheme);

// Query-string encoding of one value: unreserved bytes as they are, the rest
// as %XX.
std::string percentEncode(std::string_view s);
// The Authorization header value "Basic " + base64(user ":" password).
std::string basicAuthorization(std::string_view user, std::string_view password);
// Lower-case hex of HMAC-SHA256(key, data).
std::string hmacSha256Hex(std::string_view key, std::string_view data);
// The signed form of a query: query, "&" unless it is empty or ends with
// "&", "s=" and the hex HMAC-SHA256 over path "?" and what precedes "s=".
std::string signQuery(std::string_view secret, std::string_view path, std::string_view query);

}  // namespace tarvex::e2e
