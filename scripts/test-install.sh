#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds a small C host against it, once
# through the CMake package and once through pkg-config, and runs both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
libdir=$(dirname "$(find "$prefix/usr" -name 'libkive_trainer.so' | head -n 1)")
soname=$(objdump -p "$libdir/libkive_trainer.so" | awk '/SONAME/ {print $2}')
echo "installed: $libdir/libkive_trainer.so (soname $soname)"
[ "$soname" = "libkive_trainer.so.5" ] || { echo "unexpected soname $soname" >&2; exit 1; }

cmake -S "$root/tests/install" -B "$prefix/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" >/dev/null
cmake --build "$prefix/host" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/host/host"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$prefix/host-pc" "$root/tests/install/host.c" $(pkg-config --cflags --libs kive_trainer)
LD_LIBRARY_PATH="$libdir" "$prefix/host-pc"
echo "installed library: both hosts ran"
