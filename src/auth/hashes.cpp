#include "auth/hashes.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <semaphore>
#include <thread>

#include "core/log.hpp"

namespace tarvex::auth {
namespace {

// Fetched once and shared; fetched algorithm objects are immutable and safe
// to use from any thread.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) fatalf("auth: OpenSSL offers no {}", name);
  return md;
}

const EVP_MD* md5() {
  static const EVP_MD* const md = fetched("MD5");
  return md;
}
const EVP_MD* sha1() {
  static const EVP_MD* const md = fetched("SHA1");
  return md;
}
const EVP_MD* sha256() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A digest context that can only be used correctly: every OpenSSL failure
// (out of memory) ends the process, since a wrong digest could admit a login.
class Digest final {
 public:
  explicit Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fatalLine("auth: out of memory for a digest");
    reset();
  }
  void reset() {
    if (EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) != 1) fatalLine("auth: digest init failed");
  }
  void update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      fatalLine("auth: digest update failed");
    }
  }
  void update(const unsigned char* data, size_t n) {
    update(std::string_view(reinterpret_cast<const char*>(data), n));
  }
  // Writes the digest into out (EVP_MAX_MD_SIZE bytes at most) and returns
  // its length; the context must be reset before further use.
  unsigned int final(unsigned char* out) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) fatalLine("auth: digest final failed");
    return n;
  }

 private:
  const EVP_MD* md_;
  MdCtx ctx_;
};

std::string digestOf(const EVP_MD* md, std::string_view data) {
  Digest d(md);
  d.update(data);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = d.final(out);
  return std::string(reinterpret_cast<const char*>(out), n);
}

constexpr char kCryptAlphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void to64(std::string& out, unsigned long v, int n) {
  while (n-- > 0) {
    out += kCryptAlphabet[v & 0x3f];
    v >>= 6;
  }
}

}  // namespace

std::string Sha1(std::string_view data) { return digestOf(sha1(), data); }

std::string Md5CryptDigest(std::string_view password, std::string_view salt,
                           std::string_view magic) {
  salt = salt.substr(0, 8);
  std::array<unsigned char, 16> fin{};
  Digest ctx(md5());
  Digest alt(md5());

  ctx.update(password);
  ctx.update(magic);
  ctx.update(salt);

  alt.update(password);
  alt.update(salt);
  alt.update(password);
  alt.final(fin.data());

  for (size_t left = password.size(); left > 0; left -= std::min<size_t>(left, 16)) {
    ctx.update(fin.data(), std::min<size_t>(left, 16));
  }
  // For each bit of the length: a zero byte for a one bit, the first
  // password byte for a zero bit.
  const unsigned char zero = 0;
  for (size_t i = password.size(); i != 0; i >>= 1) {
    if (i & 1) {
      ctx.update(&zero, 1);
    } else {
      ctx.update(password.substr(0, 1));
    }
  }
  ctx.final(fin.data());

  for (int i = 0; i < 1000; ++i) {
    alt.reset();
    if (i & 1) {
      alt.update(password);
    } else {
      alt.update(fin.data(), fin.size());
    }
    if (i % 3 != 0) alt.update(salt);
    if (i % 7 != 0) alt.update(password);
    if (i & 1) {
      alt.update(fin.data(), fin.size());
    } else {
      alt.update(password);
    }
    alt.final(fin.data());
  }

  std::string out;
  out.reserve(22);
  auto triple = [&](int a, int b, int c) {
    to64(
        out,
        static_cast<unsigned long>(fin[a]) << 16 | static_cast<unsigned long>(fin[b]) << 8 | fin[c],
        4);
  };
  triple(0, 6, 12);
  triple(1, 7, 13);
  triple(2, 8, 14);
  triple(3, 9, 15);
  triple(4, 10, 5);
  to64(out, fin[11], 2);
  return out;
}

std::optional<std::string> SystemCrypt(std::string_view password, const std::string& setting) {
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  // The work area is about 32 KiB: on the heap, not on a request thread's
  // stack. Value-initialised, as the library requires before first use.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  if (out != nullptr && out[0] != '*') result.emplace(out);
  OPENSSL_cleanse(pw.data(), pw.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

namespace {

std::counting_semaphore<>& slowHashPermits() {
  static std::counting_semaphore<> permits(
      static_cast<std::ptrdiff_t>(std::max(2u, std::thread::hardware_concurrency()) - 1));
  return permits;
}

}  // namespace

SlowHashPermit::SlowHashPermit() { slowHashPermits().acquire(); }
SlowHashPermit::~SlowHashPermit() { slowHashPermits().release(); }

bool FixedTimeEquals(std::string_view a, std::string_view b) {
  // Comparing the SHA-256 digests of both sides in fixed time: equal digests
  // mean equal texts, and the time taken depends on the two lengths alone,
  // neither on the position of a difference nor on a shared prefix.
  std::string da = digestOf(sha256(), a);
  std::string db = digestOf(sha256(), b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace tarvex::auth
