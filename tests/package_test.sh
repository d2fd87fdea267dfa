#!/bin/sh
# package_test.sh SOURCE VERSION -- builds the Debian packages the way the
# README says (`dpkg-buildpackage -us -uc -b`, in a copy of the source made
# of the files git tracks or would track) and checks:
#   - exactly libxpl1, libxpl-dev, xpl-tools and tarnwick, each with exactly
#     its own files (the split; nothing of a build tree);
#   - the shared library's soname, its symbols file (every exported symbol,
#     nothing else) and the ldconfig trigger; the dependencies between the
#     packages and those read off the binaries;
#   - the units, naming the programs under /usr;
#   - the maintainer scripts, run with every command they call replaced by a
#     recorder: installing enables no unit, removing stops the system units,
#     purging deletes /var/lib/tarnwick and forgets the units;
#   - VERSION (CMake's project version) in the packages' version, xpl.pc,
#     the manual pages and `tarnwick --version`;
#   - lintian: no error, no warning;
#   - the copy of the source: the build changes no file of it and leaves only
#     what .gitignore names, and `debian/rules clean` removes even that.
# Exit status 77 when a tool or a build dependency is missing (scripts/deps
# installs them all).
set -eu
src=$(cd "$1" && pwd)
version=$2
skip() { echo "package test: SKIPPED: $*"; exit 77; }
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian git; do
  command -v "$tool" >/dev/null 2>&1 || skip "no $tool (scripts/deps installs it)"
done
(cd "$src" && dpkg-checkbuilddeps -P nocheck >/dev/null 2>&1) ||
  skip "build dependencies missing: $(cd "$src" && dpkg-checkbuilddeps -P nocheck 2>&1)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

# The copy: what a clone holds, plus new files not yet added, minus what
# .gitignore names (the build/ trees among them).
tree="$tmp/src/tarnwick"
mkdir -p "$tree"
if git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z -c -o --exclude-standard | tar --null -T - --ignore-failed-read -cf - 2>/dev/null) |
    tar -C "$tree" -xf -
else
  (cd "$src" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -C "$tree" -xf -
fi
git -C "$tree" init -q && git -C "$tree" add -A

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2
# nocheck: the suite runs in CI's own builds; here only the packaging is
# under test, and the build without the tests takes a third of the time.
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b -j"$jobs" \
  >"$tmp/build.log" 2>&1) ||
  { tail -n 60 "$tmp/build.log" >&2; fail "dpkg-buildpackage -us -uc -b (whole log: rerun it in a copy)"; }

# --- the source tree after the build ---------------------------------------
# (The copy's files are in git's index, never committed: changed files are
# the working tree against the index.)
left=$(git -C "$tree" diff --name-only; git -C "$tree" ls-files -o --exclude-standard)
[ -z "$left" ] || fail "the build changed the source or left files .gitignore does not name: $left"
(cd "$tree" && debian/rules clean >/dev/null 2>&1) || fail "debian/rules clean"
left=$(git -C "$tree" diff --name-only; git -C "$tree" ls-files -o)
[ -z "$left" ] || fail "debian/rules clean leaves: $left"

# --- which packages ----------------------------------------------------------
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debversion=$(cd "$tree" && dpkg-parsechangelog -S Version)
case "$debversion" in
  "$version"-*) ;;
  *) fail "debian/changelog is at $debversion, CMakeLists.txt at $version" ;;
esac
made=""
for f in "$tmp"/src/*.deb; do
  case $f in *-dbgsym_*) ;; *) made="$made${f##*/} " ;; esac
done
want=""
for p in libxpl-dev libxpl1 tarnwick xpl-tools; do want="$want${p}_${debversion}_$arch.deb "; done
[ "$made" = "$want" ] || fail "packages made: '$made', wanted '$want'"
deb() { echo "$tmp/src/$1_${debversion}_$arch.deb"; }

# --- the split: each package's files, exactly --------------------------------
lib="usr/lib/$multiarch"
for p in libxpl1 libxpl-dev xpl-tools tarnwick; do
  case $p in
    libxpl1) files="$lib/libxpl.so.1 $lib/libxpl.so.$version" ;;
    libxpl-dev) files="usr/include/xPL.h $lib/libxpl.a $lib/libxpl.so $lib/pkgconfig/xpl.pc" ;;
    xpl-tools) files="lib/systemd/system/xpl-hub.service usr/bin/growl-listen usr/bin/xpl-hub usr/bin/xpl-logger
                      usr/bin/xpl-send usr/share/man/man1/growl-listen.1.gz usr/share/man/man1/xpl-logger.1.gz
                      usr/share/man/man1/xpl-send.1.gz usr/share/man/man8/xpl-hub.8.gz" ;;
    tarnwick) files="lib/systemd/system/tarnwick.service usr/lib/systemd/user/tarnwick-user.service usr/sbin/tarnwick
                     usr/share/man/man8/tarnwick.8.gz" ;;
  esac
  files="$files usr/share/doc/$p/changelog.Debian.gz usr/share/doc/$p/copyright usr/share/lintian/overrides/$p"
  printf '%s\n' $files | sort >"$tmp/$p.want"
  # Files and links, not directories; "./usr/x -> y" gives usr/x.
  dpkg-deb -c "$(deb $p)" | awk '$1 !~ /^d/ { print ($(NF-1) == "->") ? $(NF-2) : $NF }' | sed 's|^\./||' | sort >"$tmp/$p.has"
  diff -u "$tmp/$p.want" "$tmp/$p.has" >"$tmp/$p.diff" || fail "$p does not hold what it should (- missing, + extra):
$(cat "$tmp/$p.diff")"
  dpkg-deb -x "$(deb $p)" "$tmp/root"
  dpkg-deb -e "$(deb $p)" "$tmp/control-$p"
  grep -q '^License: Expat' "$tmp/root/usr/share/doc/$p/copyright" || fail "$p: copyright names no license"
done
root="$tmp/root"
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
has() {  # has LIST ITEM: ITEM (a regular expression) is one of the comma-separated LIST
  printf '%s\n' "$1" | tr ',' '\n' | sed 's/^ *//; s/ *$//' | grep -Eqx "$2"
}

# --- the library ---------------------------------------------------------------
soname=$(objdump -p "$root/$lib/libxpl.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libxpl.so.1 ] || fail "soname '$soname'"
[ "$(readlink "$root/$lib/libxpl.so")" = libxpl.so.1 ] || fail "libxpl.so points at $(readlink "$root/$lib/libxpl.so")"
grep -qx 'libxpl 1 libxpl1 (>= [0-9.]*)' "$tmp/control-libxpl1/shlibs" || fail "shlibs: $(cat "$tmp/control-libxpl1/shlibs")"
grep -qx 'activate-noawait ldconfig' "$tmp/control-libxpl1/triggers" || fail "libxpl1 has no ldconfig trigger"
# The symbols file lists every exported symbol and nothing else (the build
# itself stops on a difference; this catches a build that stopped checking).
nm -D --defined-only "$root/$lib/libxpl.so.$version" | awk '{ print $3 }' | sort >"$tmp/exported"
sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' "$tmp/control-libxpl1/symbols" | sort >"$tmp/listed"
diff -u "$tmp/listed" "$tmp/exported" >"$tmp/symbols.diff" ||
  fail "symbols file against the exports (- listed only, + exported only): $(cat "$tmp/symbols.diff")"
grep -Evx 'xPL_[A-Za-z0-9_]+|xPLFD|xPLPID' "$tmp/exported" && fail "libxpl.so exports more than the C interface"
grep -q '^xPL_sendMessage$' "$tmp/exported" || fail "xPL_sendMessage not exported"
cmp -s "$tmp/control-libxpl1/symbols" "$tree/debian/libxpl1.symbols" || fail "the shipped symbols file is not debian/libxpl1.symbols"

has "$(field libxpl1 Depends)" 'libstdc\+\+6( .*)?' || fail "libxpl1 Depends: $(field libxpl1 Depends)"
has "$(field libxpl-dev Depends)" "libxpl1 \(= $debversion\)" || fail "libxpl-dev Depends: $(field libxpl-dev Depends)"
for p in xpl-tools tarnwick; do
  for dep in 'libc6( .*)?' 'libnettle8( .*)?'; do
    has "$(field $p Depends)" "$dep" || fail "$p Depends lacks $dep: $(field $p Depends)"
  done
done
has "$(field tarnwick Depends)" 'xpl-tools' || fail "tarnwick Depends lacks xpl-tools: $(field tarnwick Depends)"
# libsystemd is opened at run time for protocol=dbus, out of dpkg-shlibdeps' sight.
has "$(field tarnwick Recommends)" 'libsystemd0' || fail "tarnwick Recommends: $(field tarnwick Recommends)"

# --- versions -------------------------------------------------------------------
grep -qx "Version: $version" "$root/$lib/pkgconfig/xpl.pc" || fail "xpl.pc: $(grep Version: "$root/$lib/pkgconfig/xpl.pc")"
grep -qx 'prefix=/usr' "$root/$lib/pkgconfig/xpl.pc" || fail "xpl.pc: $(grep prefix= "$root/$lib/pkgconfig/xpl.pc")"
grep -qx 'License: MIT' "$root/$lib/pkgconfig/xpl.pc" || fail "xpl.pc names no license"
majorminor=$(echo "$version" | cut -d. -f1-2)
for page in $(cd "$root/usr/share/man" && ls */*.gz); do
  zcat "$root/usr/share/man/$page" | head -n 1 | grep -q "\"tarnwick $majorminor\"" ||
    fail "$page says '$(zcat "$root/usr/share/man/$page" | head -n 1)', not tarnwick $majorminor"
done
# --version opens no socket, but every run of the programs goes into a
# private network namespace all the same.
if out=$("$src/scripts/netns-run" "$root/usr/sbin/tarnwick" --version 2>&1); then
  [ "$out" = "tarnwick $version" ] || fail "tarnwick --version prints '$out'"
  "$src/scripts/netns-run" "$root/usr/bin/xpl-hub" --help >/dev/null || fail "xpl-hub --help"
elif [ $? -eq 77 ]; then
  echo "package test: no network namespace here: the packaged programs not run"
else
  fail "tarnwick --version: $out"
fi

# --- units ------------------------------------------------------------------------
grep -qx 'ExecStart=/usr/sbin/tarnwick -f' "$root/lib/systemd/system/tarnwick.service" ||
  fail "tarnwick.service: $(grep ExecStart "$root/lib/systemd/system/tarnwick.service")"
# The hub is wanted, not required: a hub's restart or crash must not restart
# the daemon (it follows a restarted hub by itself).
grep -q '^Wants=.*xpl-hub\.service' "$root/lib/systemd/system/tarnwick.service" &&
  grep -q '^After=.*xpl-hub\.service' "$root/lib/systemd/system/tarnwick.service" ||
  fail "tarnwick.service does not want the hub, ordered after it"
! grep -q '^Requires=' "$root/lib/systemd/system/tarnwick.service" ||
  fail "tarnwick.service: $(grep '^Requires=' "$root/lib/systemd/system/tarnwick.service")"
grep -qx 'ExecStart=/usr/bin/xpl-hub' "$root/lib/systemd/system/xpl-hub.service" ||
  fail "xpl-hub.service: $(grep ExecStart "$root/lib/systemd/system/xpl-hub.service")"
grep -qx 'ExecStart=/usr/sbin/tarnwick -f --default-protocol dbus' "$root/usr/lib/systemd/user/tarnwick-user.service" ||
  fail "tarnwick-user.service: $(grep ExecStart "$root/usr/lib/systemd/user/tarnwick-user.service")"

# --- maintainer scripts -------------------------------------------------------------
# Only debhelper's generated code may call systemctl.
if grep -n systemctl "$tree"/debian/*.postinst "$tree"/debian/*.prerm "$tree"/debian/*.postrm "$tree"/debian/*.preinst 2>/dev/null; then
  fail "a hand-written maintainer script calls systemctl"
fi
# Every command the scripts run is a recorder in an otherwise empty PATH, so
# nothing on this machine changes.  The recorders say yes to every question
# but deb-systemd-helper's debian-installed, whose answer is $INSTALLED: no
# on a first installation, where was-enabled answers yes (a unit not yet
# seen counts as enabled: without --no-enable, installing would enable it).
fake="$tmp/fake"
mkdir "$fake"
for cmd in deb-systemd-helper deb-systemd-invoke systemctl rm ldconfig; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$cmd" >"$fake/$cmd"
  chmod +x "$fake/$cmd"
done
echo 'case " $* " in *" debian-installed "*) [ "$INSTALLED" = yes ]; exit ;; esac' >>"$fake/deb-systemd-helper"
shell=$(command -v sh)
run_script() {  # run_script PACKAGE SCRIPT ARGS...: the calls it made, in $tmp/calls
  p=$1 script=$2
  shift 2
  : >"$tmp/calls"
  installed=yes
  [ "$script $*" = "postinst configure" ] && installed=no
  [ -f "$tmp/control-$p/$script" ] || return 0
  env -i PATH="$fake" CALLS="$tmp/calls" INSTALLED=$installed "$shell" -e "$tmp/control-$p/$script" "$@" ||
    fail "$p $script $*: exit status $?"
}
systemd_running=0
[ -d /run/systemd/system ] && systemd_running=1
for case in "xpl-tools xpl-hub.service" "tarnwick tarnwick.service"; do
  set -- $case
  run_script "$1" postinst configure
  if grep ' enable ' "$tmp/calls"; then fail "installing $1 enables a unit"; fi
  # Known to deb-systemd-helper, so that purging forgets it.
  grep -qx "deb-systemd-helper update-state $2" "$tmp/calls" || fail "$1 postinst: $(cat "$tmp/calls")"
done
grep -qx "deb-systemd-helper --user update-state tarnwick-user.service" "$tmp/calls" || fail "tarnwick postinst: $(cat "$tmp/calls")"
# An upgrade keeps an enabled unit enabled (and its running service restarted).
run_script tarnwick postinst configure 0.9.0-1
grep -qx "deb-systemd-helper enable tarnwick.service" "$tmp/calls" || fail "upgrading tarnwick: $(cat "$tmp/calls")"
for case in "xpl-tools xpl-hub.service" "tarnwick tarnwick.service"; do
  set -- $case
  run_script "$1" prerm remove
  # Without a running systemd the scripts leave systemd alone: then the
  # script itself must name the stop.
  if [ $systemd_running = 1 ]; then
    grep -qx "deb-systemd-invoke stop $2" "$tmp/calls" || fail "removing $1 does not stop $2: $(cat "$tmp/calls")"
  else
    grep -q "deb-systemd-invoke stop '$2'" "$tmp/control-$1/prerm" || fail "$1's prerm does not stop $2"
  fi
  run_script "$1" postrm remove
  if grep '^rm ' "$tmp/calls"; then fail "removing $1 deletes files"; fi
  run_script "$1" postrm purge
  grep -qx "deb-systemd-helper purge $2" "$tmp/calls" || fail "purging $1 does not forget $2: $(cat "$tmp/calls")"
done
grep -qx 'rm -rf /var/lib/tarnwick /var/lib/private/tarnwick' "$tmp/calls" || fail "purging tarnwick: $(cat "$tmp/calls")"
grep -qx 'deb-systemd-helper --user purge tarnwick-user.service' "$tmp/calls" || fail "purging tarnwick: $(cat "$tmp/calls")"

# --- lintian ----------------------------------------------------------------------------
(cd "$tmp/src" && lintian --fail-on error,warning $(for p in libxpl1 libxpl-dev xpl-tools tarnwick; do deb $p; done) \
  >"$tmp/lintian" 2>"$tmp/lintian.err") || { cat "$tmp/lintian" "$tmp/lintian.err" >&2; fail "lintian"; }
if grep -E '^[EW]: ' "$tmp/lintian"; then fail "lintian warns"; fi

echo "package OK: $made(tarnwick Depends: $(field tarnwick Depends))"
