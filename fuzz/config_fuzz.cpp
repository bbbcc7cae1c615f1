// TOML configuration loading (LoadConfigFile). The input is the file's
// content, written to an anonymous in-memory file that is read through its
// /proc/self/fd path.
//
// Properties: nothing escapes as an exception; a failure leaves the record
// untouched and carries a message; a success never reports one of the
// record's own keys as unknown, leaves the derived secret alone, and loading the same bytes again
// gives the same record and the same unknown keys. The default text loads
// to exactly the defaults.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "fuzz_util.hpp"

namespace {

int memFd = -1;
std::string memPath;

void writeFile(std::string_view content) {
  FUZZ_CHECK(::ftruncate(memFd, 0) == 0);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(memFd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A record with every field set to a value no default has.
tarvex::TarvexConfig sentinel() {
  tarvex::TarvexConfig c;
  c.RRDToolCommand = "sentinel-command";
  c.RRDToolTimeout.ns = 7;
  c.RRDToolPoolMaxSize = 77;
  c.RRDToolPoolAttritionDelay.ns = 777;
  c.ListRRDsCommand = "sentinel-list";
  c.ListRRDsTimeout.ns = 7777;
  c.Shell = "sentinel-shell";
  c.ListenAddress = "sentinel-address";
  c.BasicAuthHtpasswdFile = "sentinel-htpasswd";
  c.SignedQuerySecret = "sentinel-secret";
  c.SignedQuerySecretFile = "sentinel-secret-file";
  c.signedQuerySecretBytes = "sentinel-bytes";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memFd = ::memfd_create("tarvex-fuzz-config", MFD_CLOEXEC);
  FUZZ_CHECK(memFd >= 0);
  memPath = "/proc/self/fd/" + std::to_string(memFd);

  writeFile(tarvex::defaultConfig);
  tarvex::TarvexConfig loaded;
  auto r = tarvex::LoadConfigFile(memPath, loaded);
  FUZZ_CHECK(r && r->empty());
  tarvex::TarvexConfig defaults;
  FUZZ_CHECK(defaults.PopulateMissing().has_value());
  defaults.signedQuerySecretBytes.clear();
  FUZZ_CHECK(loaded == defaults);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  writeFile(content);

  const tarvex::TarvexConfig before = sentinel();
  tarvex::TarvexConfig into = before;
  auto r = tarvex::LoadConfigFile(memPath, into);
  if (!r) {
    FUZZ_CHECK(into == before, content);
    FUZZ_CHECK(!r.error().message.empty(), content);
    return 0;
  }
  // An unknown key is never one of the record's keys in any letter case
  // (an empty quoted key is a key like any other and may be reported).
  static const char* const kKeys[] = {"rrdtool_command",
                                      "rrdtool_timeout",
                                      "rrdtool_pool_max_size",
                                      "rrdtool_pool_attrition_delay",
                                      "list_rrds_command",
                                      "list_rrds_timeout",
                                      "shell_path",
                                      "listen_address",
                                      "basic_auth_htpasswd_file",
                                      "signed_query_secret",
                                      "signed_query_secret_file"};
  for (const std::string& key : *r) {
    for (std::string_view known : kKeys) FUZZ_CHECK(!equalsNoCase(key, known), key);
  }
  // The derived secret is no file key and stays as it was.
  FUZZ_CHECK(into.signedQuerySecretBytes == before.signedQuerySecretBytes, content);

  tarvex::TarvexConfig again = before;
  auto r2 = tarvex::LoadConfigFile(memPath, again);
  FUZZ_CHECK(r2 && *r2 == *r && again == into, content);
  return 0;
}
