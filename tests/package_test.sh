#!/usr/bin/env bash
# The install rules and the Debian package, end to end: builds the .deb with
# cpack, installs it into a scratch root with dpkg (maintainer scripts
# included, run without chroot against that root), checks its control data
# and files, verifies the systemd unit, starts the installed binary with the
# installed examples (a signed health check, the bcrypt password file, and
# nginx with the reverse-proxy snippet in front), and purges it again. Also
# runs lintian on the package (pedantic: no error, warning or pedantic note;
# the info notes that install.md lists), checks `cmake --install` into
# another prefix, runs the guides' recipes (install.md's configuration,
# secret, password file and pre-flight, its drop-in steps and collectd.md's
# change to them, signed-urls.md's openssl check) as written on a fresh
# install in an overlay of this machine's root, and builds the package a
# second time in another build directory: the two must be the same bytes.
#
#   package_test.sh BUILD_DIR VERSION
#
# Runs as root. Needs cpack, dpkg, dpkg-shlibdeps, file, lintian,
# systemd-analyze, curl, htpasswd, nginx, openssl, apt-get, unshare, setsid
# and runuser, and overlay mounts (scripts/install-deps --tests installs the
# programs).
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

# lintian, as a distribution's reviewer runs it, pedantic: no error, no
# warning, no pedantic note; the info notes are those that install.md lists.
if lintian --pedantic -I --fail-on error,warning,pedantic "$deb" >"$work/lintian.log" 2>&1; then
  pass
else
  fail "lintian: $(grep -E '^[EWP]:' "$work/lintian.log" || cat "$work/lintian.log")"
fi
info_tags=$(sed -n 's/^I: tarvex: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u | tr '\n' ' ')
documented_tags=$(sed -n '/^`lintian --pedantic/,/^`cmake --install/s/^- `\([a-z0-9.-]*\)`:.*/\1/p' \
  "$src_dir/docs/install.md" | sort -u | tr '\n' ' ')
expect_eq "lintian's info notes, as install.md lists them" "$info_tags" "$documented_tags"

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
  usr/lib/sysusers.d/tarvex.conf etc/tarvex/tarvex.toml \
  usr/share/doc/tarvex/examples/README.md usr/share/doc/tarvex/examples/tarvex.toml \
  usr/share/doc/tarvex/examples/htpasswd usr/share/doc/tarvex/examples/nginx-tarvex.conf \
  usr/share/doc/tarvex/examples/confine.conf; do
  expect_file "$root/$f"
done
# The README and the guides: compressed when over 4 KiB (Debian's policy),
# as they are otherwise; the compressed ones hold the text of the tree.
for guide in README signed-urls passwords health-checks reverse-proxy scale-out install collectd dashboards; do
  source_doc="$src_dir/docs/$guide.md"
  [ "$guide" != README ] || source_doc="$src_dir/README.md"
  installed="$root/usr/share/doc/tarvex/$guide.md"
  if [ "$(stat -c %s "$source_doc")" -gt 4096 ]; then
    expect_file "$installed.gz"
    [ ! -e "$installed" ] && pass || fail "$guide.md over 4 KiB installed uncompressed too"
    zcat "$installed.gz" 2>/dev/null | cmp -s - "$source_doc" && pass || fail "$guide.md.gz is not docs' $guide.md"
  else
    expect_file "$installed"
    [ ! -e "$installed.gz" ] && pass || fail "$guide.md under 4 KiB installed compressed"
  fi
done
# README.Debian tells that the service is neither enabled nor started, and how.
readme_debian="$root/usr/share/doc/tarvex/README.Debian"
expect_file "$readme_debian"
for needle in "neither enables nor starts the service" "systemctl enable --now tarvex"; do
  if tr -s ' \n' ' ' <"$readme_debian" | grep -qF "$needle"; then pass; else fail "README.Debian lacks: $needle"; fi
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
for setting in User=tarvex Restart=on-failure RestartForceExitStatus=SIGHUP \
  Wants=network-online.target "After=network-online.target rrdcached.service" \
  NoNewPrivileges=yes ProtectSystem=strict \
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
# install.md quotes the drop-in as shipped: its one ini block that holds
# the [Service] line and TemporaryFileSystem= is the file.
awk '/^```ini$/ { block = ""; inblock = 1; next }
  inblock && /^```$/ { inblock = 0; if (block ~ /TemporaryFileSystem=/) printf "%s", block; next }
  inblock { block = block $0 "\n" }' "$src_dir/docs/install.md" >"$work/quoted-confine.conf"
cmp -s "$work/quoted-confine.conf" "$root/usr/share/doc/tarvex/examples/confine.conf" && pass ||
  fail "install.md does not quote confine.conf as shipped: $(diff "$work/quoted-confine.conf" "$root/usr/share/doc/tarvex/examples/confine.conf" | head -n 5)"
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

# --- The guides' recipes, run as written on a fresh install -------------------
# The machine's own root seen through an overlay, in a mount namespace of
# its own, so that everything written lands in a scratch directory: there
# the package is installed with apt-get as install.md says, the tarvex user
# made by its postinst, and the guides' shell blocks are run as they stand.
# doc_blocks FILE HEADING...: the ```sh blocks of the sections with those
# headings (without the #s), in file order, each followed by an empty line.
doc_blocks() {
  local file=$1
  shift
  awk -v heads="$(printf '%s\n' "$@")" '
    BEGIN { n = split(heads, h, "\n"); for (i = 1; i <= n; i++) want[h[i]] = 1 }
    inblock && /^```$/ { inblock = 0; if (on) print ""; next }
    inblock { if (on) print; next }
    /^```sh$/ { inblock = 1; next }
    /^#+ / { title = $0; sub(/^#+ /, "", title); on = (title in want) }
  ' "$file"
}
fresh="$work/fresh"
out="$work/fresh-out"
mkdir -p "$fresh/upper" "$fresh/work" "$fresh/root" "$out"
doc_blocks "$src_dir/docs/install.md" "3. Configure" "4. Check before starting" >"$out/install.sh"
doc_blocks "$src_dir/docs/install.md" "Confining paths and addresses" >"$out/confine.sh"
doc_blocks "$src_dir/docs/collectd.md" "With the hardening drop-in" >"$out/collectd.sh"
doc_blocks "$src_dir/docs/signed-urls.md" "5. Check a signature by hand" | sed -n '1,/^$/p' >"$out/hmac.sh"
for f in install confine collectd hmac; do
  [ -s "$out/$f.sh" ] && pass || fail "no shell blocks found for $f in the guides"
done
cat >"$out/inside.sh" <<INSIDE
set -euo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$(dirname "$deb")"
# A fresh install: a tarvex that this machine has is purged first.
if dpkg-query -W -f='\${Status}' tarvex 2>/dev/null | grep -q installed; then dpkg --purge tarvex >/dev/null; fi
apt-get install -y -q "./$(basename "$deb")" >"$out/apt.log" 2>&1
# The rrd files that the guides serve: /srv/rrd (install.md), collectd's.
mkdir -p /srv/rrd /var/lib/collectd/rrd/web1/load
for f in /srv/rrd/web1.rrd /var/lib/collectd/rrd/web1/load/load.rrd; do
  rrdtool create "\$f" --step 300 DS:in:GAUGE:600:0:U RRA:AVERAGE:0.5:1:10
done
cd /
# install.md's steps; htpasswd, without a terminal, reads alice's password
# from standard input.
printf 'alice pass\nalice pass\n' | setsid -w bash -euo pipefail "$out/install.sh" >"$out/install.out" 2>"$out/install.err"
stat -c '%n %U %G %a' /etc/tarvex/secret /etc/tarvex/htpasswd >"$out/modes"
cp /etc/tarvex/secret "$out/secret"
cp /etc/tarvex/htpasswd "$out/htpasswd"
[ ! -e /etc/tarvex/trial.toml ] || echo "trial.toml left" >>"$out/modes"
bash -euo pipefail "$out/hmac.sh" >"$out/hmac.out" 2>&1
tarvex -config /etc/tarvex/tarvex.toml -sign-query '/api/v1/ping?x=1900000000' >"$out/signed.out"
verify() { systemd-analyze verify --man=no --generators=no --recursive-errors=no /usr/lib/systemd/system/tarvex.service; }
bash -euo pipefail "$out/confine.sh" >"$out/confine.out" 2>&1
verify >"$out/verify-shipped.log" 2>&1 || echo "status \$?" >>"$out/verify-shipped.log"
cp /etc/systemd/system/tarvex.service.d/confine.conf "$out/confine-shipped.conf"
bash -euo pipefail "$out/collectd.sh" >"$out/collectd.out" 2>&1
verify >"$out/verify-collectd.log" 2>&1 || echo "status \$?" >>"$out/verify-collectd.log"
cp /etc/systemd/system/tarvex.service.d/confine.conf "$out/confine-collectd.conf"
echo done >"$out/done"
INSIDE
cat >"$out/outside.sh" <<OUTSIDE
set -euo pipefail
mount -t overlay overlay -o "lowerdir=/,upperdir=$fresh/upper,workdir=$fresh/work" "$fresh/root"
mount --rbind /dev "$fresh/root/dev"
mount -t proc proc "$fresh/root/proc"
mount --bind "$out" "$fresh/root$out"
exec chroot "$fresh/root" /bin/bash "$out/inside.sh"
OUTSIDE
if unshare --mount --propagation private bash "$out/outside.sh" >"$out/run.log" 2>&1 && [ -f "$out/done" ]; then
  pass
else
  fail "the guides' recipes on a fresh install: $(cat "$out/run.log" "$out/install.err" 2>/dev/null | tail -n 20)"
fi
# The secret and the password file: root's, the tarvex group's, mode 0640.
expect_eq "modes after install.md" "$(cat "$out/modes" 2>/dev/null)" \
  "$(printf '/etc/tarvex/secret root tarvex 640\n/etc/tarvex/htpasswd root tarvex 640')"
if grep -Eq '^[0-9a-f]{64}$' "$out/secret" 2>/dev/null && [ "$(wc -c <"$out/secret")" -eq 64 ]; then
  pass
else
  fail "the secret is not 64 hex digits without a line break"
fi
htpasswd -vb "$out/htpasswd" alice 'alice pass' >/dev/null 2>&1 && pass ||
  fail "install.md's htpasswd step made no entry for alice"
install_out=$(cat "$out/install.out" 2>/dev/null || true)
for needle in "secret: not empty, readable" "password file: readable" "RRDtool 1." /srv/rrd/web1.rrd \
  "HTTP/1.1 401 Unauthorized" "Www-Authenticate: Basic" '["/srv/rrd/web1.rrd:in"]'; do
  if [[ "$install_out" == *"$needle"* ]]; then pass; else fail "install.md's checks do not show [$needle]: $install_out"; fi
done
if grep -q ' listening on 127.0.0.1:9192$' "$out/install.err" 2>/dev/null; then
  pass
else
  fail "trial run log: $(cat "$out/install.err" 2>/dev/null)"
fi
# signed-urls.md's openssl check gives the signature of -sign-query.
hmac=$(sed -n 's/^.*= \([0-9a-f]\{64\}\)$/\1/p' "$out/hmac.out" 2>/dev/null || true)
expect_eq "openssl -hmac with the secret" "/api/v1/ping?x=1900000000&s=$hmac" "$(cat "$out/signed.out" 2>/dev/null)"
# The drop-in, installed as install.md shows and adapted as collectd.md
# shows: systemd accepts it, and the directory that each guide serves is
# bound into its TemporaryFileSystem= and hidden by no InaccessiblePaths=.
# leaves_visible CONF DIR
leaves_visible() {
  local conf=$1 dir=$2 tmpfs bind hidden h
  tmpfs=$(sed -n 's/^TemporaryFileSystem=\([^:]*\).*/\1/p' "$conf")
  bind=$(sed -n 's/^BindReadOnlyPaths=//p' "$conf")
  hidden=$(sed -n 's/^InaccessiblePaths=//p' "$conf" | tr ' ' '\n' | sed 's/^-//')
  [ -n "$tmpfs" ] && [ -n "$bind" ] || return 1
  [[ "$dir/" == "$bind/"* && "$bind/" == "$tmpfs/"* ]] || return 1
  for h in $hidden; do
    [[ "$dir/" != "$h/"* && "$h/" != "$dir/"* ]] || return 1
  done
}
expect_eq "systemd-analyze verify, drop-in as shipped" "$(cat "$out/verify-shipped.log" 2>/dev/null)" ""
expect_eq "systemd-analyze verify, drop-in for collectd" "$(cat "$out/verify-collectd.log" 2>/dev/null)" ""
cmp -s "$out/confine-shipped.conf" "$src_dir/packaging/examples/confine.conf" && pass ||
  fail "install.md's steps did not install the shipped drop-in"
leaves_visible "$out/confine-shipped.conf" /srv/rrd && pass ||
  fail "the shipped drop-in hides /srv/rrd, which install.md serves"
collectd_dir=$(sed -n 's/^rrdtool_command = "cd \([^ ]*\) && .*/\1/p' "$src_dir/docs/collectd.md")
[ -n "$collectd_dir" ] && pass || fail "no rrdtool_command with cd in collectd.md"
leaves_visible "$out/confine-collectd.conf" "$collectd_dir" && pass ||
  fail "the drop-in as collectd.md adapts it hides $collectd_dir: $(cat "$out/confine-collectd.conf" 2>/dev/null)"
if leaves_visible "$out/confine-collectd.conf" /srv/rrd; then fail "the collectd drop-in still shows /srv/rrd"; else pass; fi

# One secret recipe everywhere: made empty with its owner and mode, then
# written as hex (which openssl's -hmac takes); never written, then chmod.
man_text=$(MANWIDTH=200 man -l "$src_dir/packaging/tarvex.8" 2>/dev/null | col -b)
for doc in README.md docs/install.md docs/signed-urls.md tarvex.8; do
  if [ "$doc" = tarvex.8 ]; then text=$man_text; else text=$(cat "$src_dir/$doc"); fi
  made=$(grep -n -m1 -F 'install -m 0640 -g tarvex /dev/null /etc/tarvex/secret' <<<"$text" | cut -d: -f1)
  written=$(grep -n -m1 -F "openssl rand -hex 32 | tr -d '\n' > /etc/tarvex/secret" <<<"$text" | cut -d: -f1)
  if [ -n "$made" ] && [ -n "$written" ] && [ "$made" -lt "$written" ]; then
    pass
  else
    fail "$doc: no secret made private before it is written"
  fi
done
late=$( (grep -rnE 'head -c [0-9]+ /dev/urandom|chmod [0-7]+ /etc/tarvex' "$src_dir/README.md" "$src_dir/docs" \
  "$src_dir/packaging/examples/README.md" || true; grep -nE 'head -c|chmod' <<<"$man_text" || true))
expect_eq "recipes that write first and restrict after" "$late" ""

# --- Reproducible: a second build of the same tree, the same bytes -------------
# Configured as the first (build type, compiler, maintainer), without the
# tests, in a directory of its own. A sanitizer build is no package: its
# instrumented code differs between build directories, so the check is
# left to the plain build (scripts/test).
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ -n "$(cache_value TARVEX_SANITIZE)" ]; then
  echo "package_test: reproducibility not checked in a build with TARVEX_SANITIZE=$(cache_value TARVEX_SANITIZE)"
else
  build2="$work/build2"
  {
    cmake -S "$src_dir" -B "$build2" -G Ninja -DTARVEX_TESTS=OFF \
      "-DCMAKE_BUILD_TYPE=$(cache_value CMAKE_BUILD_TYPE)" \
      "-DCMAKE_CXX_COMPILER=$(cache_value CMAKE_CXX_COMPILER)" \
      "-DTARVEX_DEB_MAINTAINER=$(cache_value TARVEX_DEB_MAINTAINER)" &&
      cmake --build "$build2" &&
      (cd "$build2" && cpack -G DEB -B "$work/pkg2")
  } >"$work/build2.log" 2>&1 || { tail -n 20 "$work/build2.log" >&2; die "the second build failed"; }
  sum1=$(sha256sum <"$deb" | cut -d' ' -f1)
  sum2=$(sha256sum <"$work/pkg2/$(basename "$deb")" | cut -d' ' -f1)
  echo "package_test: sha256 of the two builds: $sum1 $sum2"
  expect_eq "sha256 of a second build of the same tree" "$sum2" "$sum1"
fi

summary package_test
