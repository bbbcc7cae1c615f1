// The server's settings: the record TarvexConfig, its one process-wide
// instance Config, the TOML file loader and the default-configuration text.
// Config is written only by the start-up thread (LoadConfigFile, then
// PopulateMissing) and is read-only, without locks, once serving starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace tarvex {

struct TarvexConfig {
  std::string RRDToolCommand;                // rrdtool_command
  ConfigDuration RRDToolTimeout;             // rrdtool_timeout
  uint64_t RRDToolPoolMaxSize = 0;           // rrdtool_pool_max_size
  ConfigDuration RRDToolPoolAttritionDelay;  // rrdtool_pool_attrition_delay
  std::string ListRRDsCommand;               // list_rrds_command
  ConfigDuration ListRRDsTimeout;            // list_rrds_timeout
  std::string Shell;                         // shell_path
  std::string ListenAddress;                 // listen_address
  std::string BasicAuthHtpasswdFile;         // basic_auth_htpasswd_file
  std::string SignedQuerySecret;             // signed_query_secret
  std::string SignedQuerySecretFile;         // signed_query_secret_file
  // The effective signing secret (not a file key); set by PopulateMissing.
  std::string signedQuerySecretBytes;

  // Puts the default into every empty or zero setting (a negative duration
  // stays), then sets signedQuerySecretBytes to SignedQuerySecret, or to the
  // exact bytes of SignedQuerySecretFile when that is set. On a failed read
  // the error is "unable to load signed_query_secret_file: open <path>: <OS
  // message>" (or "read <path>: ...") and
  // the defaults are already in place.
  Result<> PopulateMissing();

  // True exactly when signedQuerySecretBytes and BasicAuthHtpasswdFile are
  // both empty.
  bool AllowUnauthenticatedAccess() const;

  bool operator==(const TarvexConfig&) const = default;
};

// The start-up warning for a configured signed_query_secret_file that held
// no bytes (a provisioning step that wrote nothing, say): such a file means
// no secret, and without a password file as well the server admits everyone,
// which nothing else would tell. Call after PopulateMissing; nothing when the
// file is not configured or is not empty. The file's path is written as
// Untrusted text would be, its control bytes escaped.
std::optional<std::string> EmptySecretFileWarning(const TarvexConfig& config);

// The default-configuration text: TOML comments and assignments of every
// key with its default, ending without a line break. Loaded back, it gives
// exactly the defaults.
extern const std::string_view defaultConfig;

// Reads the TOML file at path and decodes its top-level keys into `into`: a
// key equal to a field's TOML key, else one equal ignoring ASCII letter case
// (when both spellings are present the exact one takes effect, among case
// variants alone the last in the file; every one is checked). Returns the
// keys that matched no field as full dotted paths in file order, a table
// before its own keys. On error `into` is unchanged and the error text is the
// OS message after "open <path>: " or "read <path>: ", the duration parser's
// message, or a description of the TOML syntax error (with its line) or of
// the value of the wrong kind.
Result<std::vector<std::string>> LoadConfigFile(const std::string& path, TarvexConfig& into);

}  // namespace tarvex
