#!/usr/bin/env bash
# The install rules and the Debian package, end to end: builds the .deb with
# cpack, installs it into a scratch root with dpkg (maintainer scripts
# included, run without chroot against that root), checks its control data
# and files, verifies the systemd unit, starts the installed binary with the
# installed examples (a signed health check, the bcrypt password file, and
# nginx with the reverse-proxy snippet in front), and purges it again. Also
# runs lintian on the package (no error, no warning) and checks `cmake
# --install` into another prefix.
#
#   package_test.sh BUILD_DIR VERSION
#
# Runs as root. Needs cpack, dpkg, dpkg-shlibdeps, file, lintian,
# systemd-analyze, curl, htpasswd, nginx and openssl (scripts/install-deps
# --tests installs them).
# Every process it starts is stopped by its pid; the scratch directory is
# removed at the end.
set -euo pipefail

build=${1:?usage: package_test.sh BUILD_DIR VERSION}
version=${2:?usage: package_test.sh BUILD_DIR VERSION}
build=$(cd "$build" && pwd)
src_dir=$(cd "$(dirname "$0")/.." && pwd)
# dpkg gives the scratch root's files their owners from the package.
[ "$(id -u)" -eq 0 ] || { echo "FAIL: package_test.sh must run as root (dpkg sets file owners)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvex-package.XXXXXX")
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# expect_eq WHAT GOT WANT
expect_eq() {
  if [ "$2" == "$3" ]; then pass; else fail "$1: got [$2], want [$3]"; fi
}
expect_file() {
  if [ -f "$1" ]; then pass; else fail "missing file $1"; fi
}

# --- Build the package ------------------------------------------------------
arch=$(dpkg --print-architecture)
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; die "cpack failed"; }
deb="$work/pkg/tarvex_${version}_${arch}.deb"
[ -f "$deb" ] || die "no package named $(basename "$deb"): $(ls "$work/pkg")"

field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" "$(field Package)" "tarvex"
expect_eq "Version" "$(field Version)" "$version"
expect_eq "Architecture" "$(field Architecture)" "$arch"
depends=$(field Depends)
# rrdtool is run, not linked; the rest must come from dpkg-shlibdeps.
dep_names=" $(sed -e 's/([^)]*)//g' -e 's/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for dep in rrdtool libc6 libstdc++6 libssl3 libcrypt1; do
  if [[ "$dep_names" == *" $dep "* ]]; then pass; else fail "Depends lacks $dep: $depends"; fi
done
maintainer=$(field Maintainer)
if [[ "$maintainer" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\.[a-z]+\>$ ]] && [[ "$maintainer" != *@localhost* ]]; then
  pass
else
  fail "Maintainer is not a name and a project address: $maintainer"
fi

# lintian, as a distribution's reviewer runs it: no error and no warning.
if lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  pass
else
  fail "lintian: $(grep -E '^[EW]:' "$work/lintian.log" || cat "$work/lintian.log")"
fi

dpkg-deb -e "$deb" "$work/control"
expect_eq "conffiles" "$(cat "$work/control/conffiles")" "/etc/tarvex/tarvex.toml"
for script in postinst prerm postrm; do
  if [ -x "$work/control/$script" ]; then pass; else fail "control script $script missing or not executable"; fi
done

# --- Install into a scratch root ---------------------------------------------
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
: >"$root/var/lib/dpkg/status"
# The scratch root has no dependencies installed; the scripts honour DPKG_ROOT.
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log" >&2; die "dpkg -i into the scratch root failed"; }

expect_eq "package state" "$(dpkg-query --root="$root" -W -f='${Status}' tarvex)" "install ok installed"
if grep -q '^ /etc/tarvex/tarvex.toml [0-9a-f]\{32\}$' <(dpkg-query --root="$root" -s tarvex); then
  pass
else
  fail "dpkg does not record /etc/tarvex/tarvex.toml as a conffile"
fi
for f in usr/bin/tarvex usr/share/man/man8/tarvex.8.gz usr/lib/systemd/system/tarvex.service \
  usr/lib/sysusers.d/tarvex.conf etc/tarvex/tarvex.toml usr/share/doc/tarvex/README.md \
  usr/share/doc/tarvex/examples/README.md usr/share/doc/tarvex/examples/tarvex.toml \
  usr/share/doc/tarvex/examples/htpasswd usr/share/doc/tarvex/examples/nginx-tarvex.conf \
  usr/share/doc/tarvex/examples/confine.conf; do
  expect_file "$root/$f"
done
for guide in signed-urls passwords health-checks reverse-proxy scale-out install collectd dashboards; do
  expect_file "$root/usr/share/doc/tarvex/$guide.md"
done
# The copyright file in the machine-readable format, with the license of the
# tree; the changelog's latest entry is this version, signed by the
# maintainer.
doc="$root/usr/share/doc/tarvex"
expect_eq "copyright format" "$(head -n 1 "$doc/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
expect_eq "copyright license" "$(grep '^License:' "$doc/copyright" | sort -u)" "License: Expat"
license_body=$(sed -n '/^Permission is hereby granted/,$p' "$src_dir/LICENSE" | tr -s ' \n' ' ')
copyright_body=$(sed -n '/^ Permission is hereby granted/,$p' "$doc/copyright" | sed -e 's/^ //' -e '/^\.$/d' | tr -s ' \n' ' ')
expect_eq "copyright holds the text of LICENSE" "$copyright_body" "$license_body"
zcat "$doc/changelog.gz" >"$work/changelog"
expect_eq "changelog version" "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" "$version"
expect_eq "changelog maintainer" "$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)" "$maintainer"

# The postinst made the system user in the scratch root and keeps the
# configuration from other users.
user_line=$(grep '^tarvex:' "$root/etc/passwd" || true)
[ -n "$user_line" ] || fail "no tarvex user in the scratch root's /etc/passwd"
tarvex_gid=$(awk -F: '$1 == "tarvex" { print $3 }' "$root/etc/group")
[ -n "$tarvex_gid" ] || fail "no tarvex group in the scratch root's /etc/group"
expect_eq "user's shell" "$(cut -d: -f7 <<<"$user_line")" "/usr/sbin/nologin"
expect_eq "configuration owner, group and mode" \
  "$(stat -c '%u %g %a' "$root/etc/tarvex/tarvex.toml")" "0 $tarvex_gid 640"
expect_eq "binary mode" "$(stat -c '%a' "$root/usr/bin/tarvex")" "755"

# The manual page: valid gzip, renders without warnings, has its sections.
gzip -t "$root/usr/share/man/man8/tarvex.8.gz" && pass || fail "man page is not valid gzip"
man_warnings=$(man --warnings -l "$root/usr/share/man/man8/tarvex.8.gz" 2>&1 >/dev/null || true)
expect_eq "man page warnings" "$man_warnings" ""
man_text=$(MANWIDTH=80 man -l "$root/usr/share/man/man8/tarvex.8.gz" 2>/dev/null | col -b)
for section in NAME SYNOPSIS OPTIONS CONFIGURATION API "ACCESS CONTROL" SIGNALS SECURITY "EXIT STATUS" EXAMPLES; do
  if grep -q "^$section\$" <<<"$man_text"; then pass; else fail "man page lacks section $section"; fi
done
for word in -print-default-config -sign-query listen_address basic_auth_htpasswd_file \
  signed_query_secret signed_query_secret_file rrdtool_command rrdtool_timeout \
  rrdtool_pool_max_size rrdtool_pool_attrition_delay list_rrds_command list_rrds_timeout \
  shell_path /api/v1/xport /api/v1/graph /api/v1/ping /api/v1/list_metrics; do
  if grep -q -- "$word" <<<"$man_text"; then pass; else fail "man page does not mention $word"; fi
done

# --- The installed binary and its examples ----------------------------------
bin="$root/usr/bin/tarvex"
"$bin" -print-default-config >"$work/default.toml" || fail "-print-default-config exited $?"
cmp -s "$work/default.toml" "$root/usr/share/doc/tarvex/examples/tarvex.toml" && pass ||
  fail "examples/tarvex.toml differs from the printed default configuration"
# The installed configuration ends its last line, so that additions start a new one.
{ cat "$work/default.toml"; echo; } | cmp -s - "$root/etc/tarvex/tarvex.toml" && pass ||
  fail "/etc/tarvex/tarvex.toml is not the printed default configuration and a line break"

"$bin" -config "$root/etc/tarvex/tarvex.toml" -sign-query '/api/v1/ping?' >/dev/null 2>"$work/conf.err" && pass ||
  fail "the installed configuration does not load: $(cat "$work/conf.err")"

htpasswd_file="$root/usr/share/doc/tarvex/examples/htpasswd"
if grep -q '^demo:\$2y\$' "$htpasswd_file"; then pass; else fail "example htpasswd is not one bcrypt entry for demo"; fi
expect_eq "example htpasswd lines" "$(wc -l <"$htpasswd_file")" "1"
htpasswd -vb "$htpasswd_file" demo tarvex-demo >/dev/null 2>&1 && pass ||
  fail "example htpasswd does not accept the documented password"

# start_server CONFIG LOG: starts the installed binary on a free loopback port
# (retrying when another process took the port first); sets port and pid.
start_server() {
  local config=$1 log=$2 attempt line
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    sed "s/@PORT@/$port/" "$config" >"$config.run"
    "$bin" -config "$config.run" 2>"$log" &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 1 300); do
      # Answered by this server, not by another one that holds the port.
      if curl -s -o /dev/null -D - "http://127.0.0.1:$port/" | grep -i '^Server: tarvex' >/dev/null; then return 0; fi
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      sleep 0.1
    done
    line=$(grep -c 'error in ListenAndServe' "$log" || true)
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [ "$line" -gt 0 ] || { cat "$log" >&2; die "the installed server did not start"; }
  done
  die "no free port found"
}

# The secret made as the guide makes it: no line break at its end.
openssl rand -hex 32 | tr -d '\n' >"$work/secret"
cat >"$work/server.toml" <<EOF
listen_address = "127.0.0.1:@PORT@"
basic_auth_htpasswd_file = "$htpasswd_file"
signed_query_secret_file = "$work/secret"
EOF
start_server "$work/server.toml" "$work/server.log"
server_port=$port

base="http://127.0.0.1:$server_port"
# http_status URL [curl options...]: prints "STATUS BODY".
http_status() {
  local url=$1
  shift
  curl -s -o "$work/body" -w '%{http_code}' "$@" "$url" || true
  printf ' %s' "$(cat "$work/body" 2>/dev/null)"
}
signed_ping=$("$bin" -config "$work/server.toml.run" -sign-query '/api/v1/ping?')
expect_eq "signed ping without expiry" "$(http_status "$base$signed_ping")" '200 "pong"'
# The same signature made by hand with openssl, as the guide shows.
by_hand=$(printf '%s' '/api/v1/ping?' |
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(od -An -tx1 -v "$work/secret" | tr -d ' \n')" |
  sed 's/^.*= //')
expect_eq "openssl signature" "/api/v1/ping?s=$by_hand" "$signed_ping"
expect_eq "unsigned ping" "$(http_status "$base/api/v1/ping")" "401 unauthorized"
expect_eq "ping with the example user" "$(http_status "$base/api/v1/ping" -u demo:tarvex-demo)" '200 "pong"'
expect_eq "ping with a wrong password" "$(http_status "$base/api/v1/ping" -u demo:wrong)" "401 unauthorized"
expired=$("$bin" -config "$work/server.toml.run" -sign-query "/api/v1/ping?x=$(($(date +%s) - 10))")
expect_eq "expired signed ping" "$(http_status "$base$expired")" "401 request has expired"

# --- nginx with the installed reverse-proxy snippet ---------------------------
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || die "nginx is not installed"
ngx="$work/nginx"
mkdir -p "$ngx"
# Loopback without TLS for the test: only the listen line, the certificate
# lines and the upstream's port change. A port that another process took
# first makes nginx exit; another one is tried then.
start_nginx() {
  local attempt npid
  for attempt in 1 2 3 4 5 6 7 8; do
    nginx_port=$((20000 + RANDOM % 40000))
    sed -e "s/^\( *\)listen 443 ssl;/\1listen 127.0.0.1:$nginx_port;/" \
      -e '/ssl_certificate/d' \
      -e "s/server 127.0.0.1:9191;/server 127.0.0.1:$server_port;/" \
      "$root/usr/share/doc/tarvex/examples/nginx-tarvex.conf" >"$ngx/tarvex.conf"
    cat >"$ngx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  include $ngx/tarvex.conf;
}
EOF
    "$nginx_bin" -t -p "$ngx" -c "$ngx/nginx.conf" >"$ngx/test.log" 2>&1 ||
      { cat "$ngx/test.log" >&2; die "nginx rejects the snippet"; }
    "$nginx_bin" -p "$ngx" -c "$ngx/nginx.conf" 2>>"$ngx/error.log" &
    npid=$!
    pids+=("$npid")
    for _ in $(seq 1 100); do
      if curl -s -o /dev/null -D - "http://127.0.0.1:$nginx_port/" | grep -i '^Server: nginx' >/dev/null; then return 0; fi
      kill -0 "$npid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$npid" 2>/dev/null || true
    wait "$npid" 2>/dev/null || true
  done
  cat "$ngx/error.log" >&2
  die "nginx did not start"
}
start_nginx
proxy="http://127.0.0.1:$nginx_port"
expect_eq "signed ping through nginx" "$(http_status "$proxy$signed_ping")" '200 "pong"'
expect_eq "unsigned ping through nginx" "$(http_status "$proxy/api/v1/ping")" "401 unauthorized"
expect_eq "example user through nginx" "$(http_status "$proxy/api/v1/ping" -u demo:tarvex-demo)" '200 "pong"'
signed_query=$("$bin" -config "$work/server.toml.run" -sign-query '/api/v1/ping?a=%2Fb+c&x=4000000000')
expect_eq "signed query with escapes through nginx" "$(http_status "$proxy$signed_query")" '200 "pong"'

# --- The systemd unit -----------------------------------------------------------
unit="$root/usr/lib/systemd/system/tarvex.service"
expect_eq "ExecStart" "$(grep '^ExecStart=' "$unit")" "ExecStart=/usr/bin/tarvex -config /etc/tarvex/tarvex.toml"
for setting in User=tarvex Restart=on-failure NoNewPrivileges=yes ProtectSystem=strict \
  ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet= "RestrictAddressFamilies=AF_INET AF_UNIX" \
  SystemCallFilter=@system-service StandardError=journal KillMode=control-group; do
  if grep -qx "$setting" "$unit"; then pass; else fail "unit lacks $setting"; fi
done
# verify resolves ExecStart inside the scratch root; that root has none of
# systemd's own units, so errors of the units it pulls in are not looked at.
verify() {
  systemd-analyze verify --man=no --generators=no --recursive-errors=no --root="$root" "$1"
}
if verify /usr/lib/systemd/system/tarvex.service >"$work/verify.log" 2>&1 && [ ! -s "$work/verify.log" ]; then
  pass
else
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
# The hardening stays where it is: systemd's own exposure score, which it
# shows as 0.0 to 10.0 and compares with the threshold in tenths.
systemd-analyze security --offline=yes --root="$root" --man=no --threshold=25 \
  /usr/lib/systemd/system/tarvex.service >"$work/security.log" 2>&1 && pass ||
  fail "systemd-analyze security: $(tail -n 1 "$work/security.log")"
# The example drop-in applies cleanly and confines the unit further.
exposure() {  # the overall exposure level, in tenths
  systemd-analyze security --offline=yes --root="$root" --man=no /usr/lib/systemd/system/tarvex.service 2>&1 |
    sed -n 's/.*Overall exposure level for tarvex.service: \([0-9]*\)\.\([0-9]\).*/\1\2/p'
}
before=$(exposure)
mkdir -p "$root/etc/systemd/system/tarvex.service.d"
cp "$root/usr/share/doc/tarvex/examples/confine.conf" "$root/etc/systemd/system/tarvex.service.d/"
if verify /usr/lib/systemd/system/tarvex.service >"$work/verify-dropin.log" 2>&1 && [ ! -s "$work/verify-dropin.log" ]; then
  pass
else
  fail "systemd-analyze verify with the drop-in: $(cat "$work/verify-dropin.log")"
fi
after=$(exposure)
if [ -n "$before" ] && [ -n "$after" ] && [ "$((10#$after))" -lt "$((10#$before))" ]; then
  pass
else
  fail "the drop-in does not lower the exposure level: [$before] then [$after] (tenths)"
fi
rm -r "$root/etc/systemd/system"
# A broken unit must fail the same check (the check can fail).
sed 's/^ProtectHome=yes/ProtectHome=sometimes/' "$unit" >"$root/usr/lib/systemd/system/tarvex-broken.service"
if verify /usr/lib/systemd/system/tarvex-broken.service >/dev/null 2>&1; then
  fail "systemd-analyze verify accepted a broken unit"
else
  pass
fi
rm -f "$root/usr/lib/systemd/system/tarvex-broken.service"

# --- Purge --------------------------------------------------------------------
dpkg_root --purge tarvex >"$work/dpkg-purge.log" 2>&1 ||
  { cat "$work/dpkg-purge.log" >&2; fail "dpkg --purge failed"; }
left=$(cd "$root" && for d in usr etc/tarvex; do [ ! -e "$d" ] || find "$d" ! -type d; done | sort | tr '\n' ' ')
expect_eq "files left after purge" "$left" ""
expect_eq "stat overrides left after purge" "$(dpkg-statoverride --root="$root" --list | tr '\n' ' ')" ""

# --- cmake --install into another prefix --------------------------------------
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; die "cmake --install failed"; }
expect_eq "unit of a prefix install" "$(grep '^ExecStart=' "$prefix/lib/systemd/system/tarvex.service")" \
  "ExecStart=$prefix/bin/tarvex -config $prefix/etc/tarvex/tarvex.toml"
expect_file "$prefix/etc/tarvex/tarvex.toml"
expect_file "$prefix/share/man/man8/tarvex.8.gz"
echo '# kept' >>"$prefix/etc/tarvex/tarvex.toml"
cmake --install "$build" --prefix "$prefix" >"$work/install2.log" 2>&1 || die "second cmake --install failed"
expect_eq "configuration kept by a second install" "$(tail -n 1 "$prefix/etc/tarvex/tarvex.toml")" "# kept"

summary package_test
