#!/bin/sh
# Installs the build into a temporary prefix, given only at install time, and
# checks what a user of that prefix meets:
#   - a C program built with `pkg-config --cflags --libs xpl` runs against the
#     shared library, and one built with `--static --libs` links libxpl.a
#     alone (the C++ runtime it needs comes from Libs.private);
#   - pkg-config prints the prefix's own directories, without "..";
#   - the systemd units name the programs under that prefix, pass
#     `systemd-analyze verify` and rate an exposure of at most 2.0 in
#     `systemd-analyze security` (when systemd-analyze is installed); the
#     user unit, which cannot use the settings that need namespaces, at
#     most 6.5.
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: FAILED: $*" >&2; exit 1; }

# A unit directory configured as an absolute path would be installed into
# outside the temporary prefix, on this machine itself.
for var in TARNWICK_SYSTEMD_UNITDIR TARNWICK_SYSTEMD_USERUNITDIR; do
  case $(sed -n "s/^$var:[A-Z]*=//p" "$build/CMakeCache.txt") in
    /*) echo "install test: SKIPPED: $var is an absolute path"; exit 77 ;;
  esac
done

prefix="$tmp/prefix"
# A trailing slash, as users type it, must not show up as "//" anywhere.
cmake --install "$build" --prefix "$prefix/" >/dev/null
pc=$(find "$prefix" -name xpl.pc | head -n 1)
[ -n "$pc" ] || fail "no xpl.pc installed"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$(dirname "$pc")"

# echo: pkg-config's own spacing is not the point.
flags=$(echo $(pkg-config --cflags xpl) $(pkg-config --libs xpl))
[ "$flags" = "-I$prefix/include -L$libdir -lxpl" ] || fail "pkg-config prints '$flags'"
static=$(echo $(pkg-config --static --libs xpl))
[ "$static" = "-L$libdir -lxpl -lstdc++ -lm" ] || fail "pkg-config --static prints '$static'"

cc -std=c11 -Wall -Werror "$src" -o "$tmp/prog" $(pkg-config --cflags --libs xpl)
LD_LIBRARY_PATH="$libdir" "$tmp/prog" >/dev/null || fail "the program linked against libxpl.so failed"

# With the shared library out of the way, -lxpl can only mean libxpl.a.
mkdir "$tmp/shared"
mv "$libdir"/libxpl.so* "$tmp/shared/"
cc -std=c11 -Wall -Werror "$src" -o "$tmp/prog-static" $(pkg-config --cflags xpl) \
  $(pkg-config --static --libs xpl) || fail "a C program does not link against libxpl.a"
if ldd "$tmp/prog-static" | grep -q libxpl; then fail "the static program still wants libxpl.so"; fi
"$tmp/prog-static" >/dev/null || fail "the program linked against libxpl.a failed"
mv "$tmp/shared"/* "$libdir/"
[ -f "$prefix/share/doc/tarnwick/LICENSE" ] || fail "LICENSE not installed"

units="$prefix/lib/systemd/system"
grep -qx "ExecStart=$prefix/sbin/tarnwick -f" "$units/tarnwick.service" ||
  fail "tarnwick.service: $(grep ExecStart "$units/tarnwick.service")"
grep -qx "ExecStart=$prefix/bin/xpl-hub" "$units/xpl-hub.service" ||
  fail "xpl-hub.service: $(grep ExecStart "$units/xpl-hub.service")"
userunits="$prefix/lib/systemd/user"
grep -qx "ExecStart=$prefix/sbin/tarnwick -f --default-protocol dbus" "$userunits/tarnwick-user.service" ||
  fail "tarnwick-user.service: $(grep ExecStart "$userunits/tarnwick-user.service" 2>&1)"
if command -v systemd-analyze >/dev/null 2>&1; then
  (cd "$units" && systemd-analyze verify --man=no ./xpl-hub.service ./tarnwick.service) ||
    fail "systemd-analyze verify refuses the units"
  for unit in xpl-hub tarnwick; do
    # --threshold is in tenths: 20 is an exposure of 2.0.
    (cd "$units" && systemd-analyze security --offline=yes --threshold=20 "./$unit.service" >"$tmp/$unit.security") ||
      fail "$unit.service: $(grep Overall "$tmp/$unit.security")"
    sed -n 's/^→ //p' "$tmp/$unit.security"
  done
  # A user manager needs a runtime directory of its own, even offline.
  mkdir -m 700 "$tmp/runtime"
  (cd "$userunits" && XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze --user verify --man=no ./tarnwick-user.service) ||
    fail "systemd-analyze --user verify refuses tarnwick-user.service"
  (cd "$userunits" && XDG_RUNTIME_DIR="$tmp/runtime" systemd-analyze --user security --offline=yes --threshold=65 \
    ./tarnwick-user.service >"$tmp/user.security") ||
    fail "tarnwick-user.service: $(grep Overall "$tmp/user.security")"
  sed -n 's/^→ //p' "$tmp/user.security"
else
  echo "install test: systemd-analyze is not installed: units not verified"
fi
echo "install + pkg-config build OK"
