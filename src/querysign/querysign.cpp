#include "querysign/querysign.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "core/log.hpp"

namespace tarvex::querysign {
namespace {

constexpr size_t kMacSize = 32;
constexpr size_t kHexSize = 2 * kMacSize;
constexpr size_t kSuffixSize = 2 + kHexSize;  // "s=" and the digits

using Mac = std::array<unsigned char, kMacSize>;

// The HMAC algorithm, fetched once and shared: fetched algorithm objects are
// immutable and safe to use from any thread.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) fatalLine("querysign: OpenSSL offers no HMAC");
    return m;
  }();
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// This thread's HMAC-SHA256 context with its digest already chosen. Setting
// up a fresh context per call costs a digest look-up whose locks made
// signature checks scale badly across request threads; a context per thread
// avoids that. Every call re-keys it before use, so nothing of one call
// carries over into the next.
EVP_MAC_CTX* threadMacContext() {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(EVP_MAC_CTX_new(hmacAlgorithm()));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!c || EVP_MAC_CTX_set_params(c.get(), params) != 1) {
      fatalLine("querysign: cannot set up HMAC-SHA256");
    }
    return c;
  }();
  return ctx.get();
}

// HMAC-SHA256 keyed with secret over path, "?" and rest. A failure inside
// OpenSSL (out of memory) cannot be answered meaningfully here and ends the
// process rather than signing or admitting with a wrong MAC.
Mac computeMac(std::string_view secret, std::string_view path, std::string_view rest) {
  EVP_MAC_CTX* ctx = threadMacContext();
  // An empty key must still be a non-null pointer, or OpenSSL takes it as
  // "keep the previous key".
  static const unsigned char kNoKey = 0;
  const auto* key =
      secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
  const unsigned char question = '?';
  Mac mac{};
  size_t macLen = 0;
  bool ok =
      EVP_MAC_init(ctx, key, secret.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(path.data()), path.size()) == 1 &&
      EVP_MAC_update(ctx, &question, 1) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(rest.data()), rest.size()) == 1 &&
      EVP_MAC_final(ctx, mac.data(), &macLen, mac.size()) == 1 && macLen == kMacSize;
  if (!ok) fatalLine("querysign: HMAC-SHA256 failed");
  return mac;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SignQuery(std::string_view secret, std::string_view path, std::string_view query) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(query.size() + 1 + kSuffixSize);
  out.append(query);
  if (!out.empty() && out.back() != '&') out += '&';
  Mac mac = computeMac(secret, path, out);
  out += "s=";
  for (unsigned char b : mac) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

bool ValidateSignedQuery(std::string_view secret, std::string_view path, std::string_view query) {
  const size_t n = query.size();
  if (n < kSuffixSize || query[n - kSuffixSize] != 's' || query[n - kSuffixSize + 1] != '=') {
    return false;
  }
  std::string_view hex = query.substr(n - kHexSize);
  Mac given{};
  for (size_t i = 0; i < kMacSize; ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    given[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  Mac want = computeMac(secret, path, query.substr(0, n - kSuffixSize));
  // Every pair is examined whatever the earlier ones held, so the time taken
  // tells nothing about where the first difference lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < kMacSize; ++i) diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  return diff == 0;
}

SignModeOutcome RunSignMode(std::string_view arg, std::string_view secret) {
  size_t q = arg.find('?');
  if (q == std::string_view::npos) {
    return {
        .exitStatus = 1, .stdoutText = "", .stderrText = "can only sign queries containing '?'"};
  }
  std::string_view path = arg.substr(0, q);
  std::string out(path);
  out += '?';
  out += SignQuery(secret, path, arg.substr(q + 1));
  return {.exitStatus = 0, .stdoutText = std::move(out), .stderrText = ""};
}

}  // namespace tarvex::querysign
