#!/bin/sh
# Builds the Debian package of a build directory with cpack and checks what
# it holds: the programs, the library, its header and pkg-config file, the
# manual pages and the units (naming the programs under /usr), maintainer
# scripts, and dependencies read off the binaries.
# Exit status 77 when dpkg-deb or dpkg-shlibdeps is missing.
set -eu
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package test: SKIPPED: no $tool (scripts/deps installs it)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$tmp"/out/tarnwick_*_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no tarnwick_*.deb made"

dpkg-deb -c "$deb" | awk '{ print $NF == "->" ? $(NF-2) : $6 }' | sed 's|^\./||' >"$tmp/contents"
for want in usr/sbin/tarnwick usr/bin/xpl-hub usr/bin/xpl-send usr/bin/xpl-logger usr/bin/growl-listen \
            usr/include/xPL.h usr/share/man/man8/tarnwick.8 usr/share/man/man8/xpl-hub.8 \
            usr/share/man/man1/xpl-send.1 usr/share/man/man1/xpl-logger.1 usr/share/man/man1/growl-listen.1 \
            usr/lib/systemd/system/tarnwick.service usr/lib/systemd/system/xpl-hub.service \
            usr/lib/systemd/user/tarnwick-user.service; do
  grep -qx "$want" "$tmp/contents" || fail "the package lacks $want"
done
for pattern in 'usr/lib/(.*/)?libxpl\.a' 'usr/lib/(.*/)?libxpl\.so\.1\.[0-9.]+' 'usr/lib/(.*/)?pkgconfig/xpl\.pc'; do
  grep -Eqx "$pattern" "$tmp/contents" || fail "the package lacks $pattern"
done
if grep -E '(^|/)(tests?|bench|build)/' "$tmp/contents"; then fail "test or build files in the package"; fi

dpkg-deb -I "$deb" >"$tmp/info"
depends=$(sed -n 's/^ Depends: //p' "$tmp/info")
for lib in libc6 libnettle8 libstdc\\+\\+6; do
  printf '%s\n' "$depends" | grep -Eq "(^|, )$lib( |,|$)" || fail "Depends lacks $lib: '$depends'"
done
# libsystemd is opened at run time for protocol=dbus, so dpkg-shlibdeps cannot see it.
recommends=$(sed -n 's/^ Recommends: //p' "$tmp/info")
printf '%s\n' "$recommends" | grep -Eq "(^|, )libsystemd0( |,|$)" || fail "Recommends lacks libsystemd0: '$recommends'"
for script in postinst prerm postrm triggers; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$script( |$)" "$tmp/info" || fail "no $script in the control archive"
done

dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/sbin/tarnwick -f' "$tmp/root/usr/lib/systemd/system/tarnwick.service" ||
  fail "tarnwick.service: $(grep ExecStart "$tmp/root/usr/lib/systemd/system/tarnwick.service")"
grep -qx 'ExecStart=/usr/bin/xpl-hub' "$tmp/root/usr/lib/systemd/system/xpl-hub.service" ||
  fail "xpl-hub.service: $(grep ExecStart "$tmp/root/usr/lib/systemd/system/xpl-hub.service")"
grep -qx 'ExecStart=/usr/sbin/tarnwick -f --default-protocol dbus' "$tmp/root/usr/lib/systemd/user/tarnwick-user.service" ||
  fail "tarnwick-user.service: $(grep ExecStart "$tmp/root/usr/lib/systemd/user/tarnwick-user.service")"
pc=$(find "$tmp/root" -name xpl.pc)
grep -qx 'prefix=/usr' "$pc" || fail "xpl.pc: $(grep prefix= "$pc")"
if file "$tmp/root/usr/sbin/tarnwick" | grep -q 'not stripped'; then fail "tarnwick is not stripped"; fi
echo "package OK: $(basename "$deb"), Depends: $depends"
