/*
 * Turns a TOML file into a TarvexConfig and then completes it. LoadConfigFile parses the text,
 * walks the top-level keys in file order, looks each one up in kFields and has decodeField write
 * its value into a working copy, which replaces the caller's record once the last key has passed.
 * PopulateMissing has to run after that, because it fills the empty settings and sets
 * signedQuerySecretBytes. AllowUnauthenticatedAccess and EmptySecretFileWarning judge by those
 * bytes, so their answers count only after PopulateMissing.
 */
#include "core/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/os.hpp"

namespace tarvex {

// PopulateMissing holds the same default values a second time, so a change to one needs the same
// change in the other. The extern declaration in config.hpp gives this constant external linkage.
const std::string_view defaultConfig =
    R"(# This file holds the default values of all configuration of tarvex.
# Every option may be left out of a configuration file; each one is
# included here only for completeness.

# The address and port pair to listen on for API requests.
listen_address = "localhost:9191"

# Setting an htpasswd file here mandates HTTP basic authentication user
# names and passwords (the README shows an example configuration).
# When it is set, unauthenticated API access is disabled.
basic_auth_htpasswd_file = ""

# Setting a signed query secret enables signed query authentication.
# When it is set, unauthenticated API access is disabled.
signed_query_secret = ""
signed_query_secret_file = ""

# rrdtool instances are started as $cfg.shell -c "$rrdtool_command $escaped_args".
rrdtool_command = "exec rrdtool"

# The timeout of any rrdtool_command invocation.
rrdtool_timeout = "60s"

# tarvex keeps a dynamically sized pool of rrdtool "remote control" processes.
# This is the largest number of them that stay alive to answer requests.
rrdtool_pool_max_size = 8

# When this period passes without an API query, tarvex stops one rrdtool
# instance.
rrdtool_pool_attrition_delay = "5m"

# Setting this enables the list_metrics endpoint. A request to that endpoint
# runs $cfg.shell -c "$list_rrds_command", whose output should hold one rrd
# per line.
list_rrds_command = ""

# The timeout of any list_rrds_command invocation.
list_rrds_timeout = "60s"

# The shell used to launch rrdtool instances.
shell_path = "/bin/sh")";

namespace {

constexpr int64_t kSecond = 1000 * 1000 * 1000;

// Folds A to Z and nothing else, so the locale plays no part and non-ASCII letters must match byte
// for byte.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using Member = std::variant<std::string TarvexConfig::*, ConfigDuration TarvexConfig::*,
                            uint64_t TarvexConfig::*>;

// The alternative held by member tells decodeField which kind of TOML value the key takes.
struct Field {
  std::string_view key;
  Member member;
};

// signedQuerySecretBytes has no entry, so a file cannot set it. Keep the array size equal to the
// number of entries: a surplus element would have an empty key, which the TOML key "" would match.
const std::array<Field, 11> kFields = {{
    {"rrdtool_command", &TarvexConfig::RRDToolCommand},
    {"rrdtool_timeout", &TarvexConfig::RRDToolTimeout},
    {"rrdtool_pool_max_size", &TarvexConfig::RRDToolPoolMaxSize},
    {"rrdtool_pool_attrition_delay", &TarvexConfig::RRDToolPoolAttritionDelay},
    {"list_rrds_command", &TarvexConfig::ListRRDsCommand},
    {"list_rrds_timeout", &TarvexConfig::ListRRDsTimeout},
    {"shell_path", &TarvexConfig::Shell},
    {"listen_address", &TarvexConfig::ListenAddress},
    {"basic_auth_htpasswd_file", &TarvexConfig::BasicAuthHtpasswdFile},
    {"signed_query_secret", &TarvexConfig::SignedQuerySecret},
    {"signed_query_secret_file", &TarvexConfig::SignedQuerySecretFile},
}};

// Two passes, so that an exact match is found before a case variant. `exact` is written only when
// a field is found.
const Field* fieldFor(std::string_view key, bool& exact) {
  for (const Field& f : kFields) {
    if (f.key == key) {
      exact = true;
      return &f;
    }
  }
  for (const Field& f : kFields) {
    if (equalFoldAscii(f.key, key)) {
      exact = false;
      return &f;
    }
  }
  return nullptr;
}

std::string_view kindName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "nothing";
  }
}

Error wrongKind(const toml::key& key, std::string_view expected, std::string_view found) {
  return Error{"invalid value for key \"" + std::string(key.str()) + "\" at line " +
               std::to_string(key.source().begin.line) + ": expected " + std::string(expected) +
               ", found " + std::string(found)};
}

// The text a duration field parses: a string as it is; an integer, float
// or boolean turned into text first.
Result<std::string> durationText(const toml::key& key, const toml::node& value) {
  if (auto s = value.as_string()) return s->get();
  // 60 becomes "60", which the duration parser refuses for its missing unit, while 0 becomes "0"
  // and passes.
  if (auto i = value.as_integer()) return std::to_string(i->get());
  if (auto f = value.as_floating_point()) {
    // The largest double has 309 digits before the point; with sign, point, six decimals and the
    // terminator that is 318 bytes, so nothing is cut off.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.6f", f->get());
    return std::string(buf);
  }
  if (auto b = value.as_boolean()) return std::string(b->get() ? "true" : "false");
  return std::unexpected(wrongKind(key, "a duration string", kindName(value)));
}

Result<> decodeField(const Field& field, const toml::key& key, const toml::node& value,
                     TarvexConfig& into) {
  if (auto m = std::get_if<std::string TarvexConfig::*>(&field.member)) {
    auto s = value.as_string();
    if (!s) return std::unexpected(wrongKind(key, "a string", kindName(value)));
    into.*(*m) = s->get();
    return {};
  }
  if (auto m = std::get_if<uint64_t TarvexConfig::*>(&field.member)) {
    auto i = value.as_integer();
    if (!i) return std::unexpected(wrongKind(key, "an integer", kindName(value)));
    // Without this check the cast below would turn -1 into 18446744073709551615. TOML integers are
    // signed 64-bit here, so there is no upper limit to check.
    if (i->get() < 0) {
      return std::unexpected(wrongKind(key, "a non-negative integer",
                                       "the negative integer " + std::to_string(i->get())));
    }
    into.*(*m) = static_cast<uint64_t>(i->get());
    return {};
  }
  // The other two alternatives have returned by now, so std::get cannot throw. A new alternative
  // in Member needs its own branch above.
  auto m = std::get<ConfigDuration TarvexConfig::*>(field.member);
  auto text = durationText(key, value);
  if (!text) return std::unexpected(text.error());
  return (into.*m).UnmarshalText(*text);
}

struct Unknown {
  toml::source_position at;
  std::string path;
};

// Records path and, for a table or an array of tables, every key below it.
void collectUnknown(const toml::key& key, const toml::node& value, const std::string& path,
                    std::vector<Unknown>& out) {
  out.push_back({key.source().begin, path});
  auto below = [&](const toml::table& t) {
    // A table iterates by key name, so the order in `out` is provisional until LoadConfigFile
    // sorts it by position.
    for (auto&& [k, v] : t) collectUnknown(k, v, path + "." + std::string(k.str()), out);
  };
  if (auto t = value.as_table()) below(*t);
  // Array elements add no index to the path: two [[t]] tables that both hold a give t.a twice. An
  // array of plain values adds nothing beyond its own key.
  if (auto a = value.as_array()) {
    for (auto&& element : *a) {
      if (auto t = element.as_table()) below(*t);
    }
  }
}

// A strict order, as std::stable_sort requires. The column decides within a line, so t = { b = 1,
// a = 2 } lists t.b before t.a.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

}  // namespace

// Zero and empty stand for "not set", so a file that says "0s" or a pool size of 0 gets the
// default as well.
Result<> TarvexConfig::PopulateMissing() {
  if (RRDToolCommand.empty()) RRDToolCommand = "exec rrdtool";
  if (RRDToolPoolMaxSize == 0) RRDToolPoolMaxSize = 8;
  if (RRDToolTimeout.ns == 0) RRDToolTimeout.ns = 60 * kSecond;
  if (RRDToolPoolAttritionDelay.ns == 0) RRDToolPoolAttritionDelay.ns = 5 * 60 * kSecond;
  if (ListRRDsTimeout.ns == 0) ListRRDsTimeout.ns = 60 * kSecond;
  if (ListenAddress.empty()) ListenAddress = "localhost:9191";
  if (Shell.empty()) Shell = "/bin/sh";
  signedQuerySecretBytes = SignedQuerySecret;
  if (!SignedQuerySecretFile.empty()) {
    // Read into a separate buffer, so a failed read leaves the inline secret in
    // signedQuerySecretBytes. A file that is read replaces it completely, even when the file is
    // empty.
    std::string bytes;
    if (auto r = readWholeFile(SignedQuerySecretFile, bytes); !r) {
      return std::unexpected(r.error().wrap("unable to load signed_query_secret_file"));
    }
    signedQuerySecretBytes = std::move(bytes);
  }
  return {};
}

bool TarvexConfig::AllowUnauthenticatedAccess() const {
  return signedQuerySecretBytes.empty() && BasicAuthHtpasswdFile.empty();
}

std::optional<std::string> EmptySecretFileWarning(const TarvexConfig& config) {
  if (config.SignedQuerySecretFile.empty() || !config.signedQuerySecretBytes.empty()) {
    return std::nullopt;
  }
  return fmt::format("signed_query_secret_file {} is empty: signed queries are off{}",
                     Untrusted{config.SignedQuerySecretFile},
                     config.AllowUnauthenticatedAccess() ? " and access is open to everyone" : "");
}

Result<std::vector<std::string>> LoadConfigFile(const std::string& path, TarvexConfig& into) {
  std::string data;
  if (auto r = readWholeFile(path, data); !r) return std::unexpected(r.error());

  toml::table root;
  // toml::parse reports syntax errors by throwing; they are turned into a Result here.
  try {
    root = toml::parse(data, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return fail("line " + std::to_string(e.source().begin.line) + ", column " +
                std::to_string(e.source().begin.column) + ": " + std::string(e.description()));
  }

  // The top-level keys in file order (the table itself is ordered by name).
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  // The pointers refer to nodes inside root, which must stay alive and unchanged while entries is
  // in use.
  for (auto&& [k, v] : root) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });

  // Starts from the caller's values, so settings the file does not mention keep what they had.
  TarvexConfig decoded = into;
  std::vector<Unknown> unknown;
  for (const auto& [key, value] : entries) {
    bool exact = false;
    const Field* field = fieldFor(key->str(), exact);
    if (!field) {
      collectUnknown(*key, *value, std::string(key->str()), unknown);
      continue;
    }
    // A spelling that differs in letter case from a key also present in its
    // exact form is still checked, but the exact key takes effect.
    TarvexConfig scratch;
    // With LISTEN_ADDRESS and listen_address both present, the first is decoded into scratch and
    // dropped, whichever comes first in the file.
    bool shadowed = !exact && root.contains(field->key);
    if (auto r = decodeField(*field, *key, *value, shadowed ? scratch : decoded); !r) {
      return std::unexpected(r.error());
    }
  }

  // Paths were gathered one top-level key at a time. For [b], [a], [b.c] that puts b.c before a;
  // sorting by position restores the file's order.
  std::stable_sort(unknown.begin(), unknown.end(),
                   [](const Unknown& a, const Unknown& b) { return before(a.at, b.at); });
  std::vector<std::string> paths;
  paths.reserve(unknown.size());
  for (auto& u : unknown) paths.push_back(std::move(u.path));
  into = std::move(decoded);
  return paths;
}

}  // namespace tarvex
