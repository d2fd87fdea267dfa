#!/bin/sh
# Installs the build into a temporary prefix and builds a C program against
# it with pkg-config, exactly as a user of the library would.
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pc=$(find "$tmp/prefix" -name xpl.pc | head -n 1)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc -std=c11 -Wall -Werror "$src" -o "$tmp/prog" $(pkg-config --cflags --libs xpl)
LD_LIBRARY_PATH="$libdir" "$tmp/prog"
echo "install + pkg-config build OK"
