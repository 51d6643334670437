#!/usr/bin/env bash
# Builds the Debian package in a build folder and checks it: its metadata,
# its file list, and the binary and manual page it installs. Also checks
# that cmake --install puts the same two files in place.
#
#   tests/package_check.sh BUILD_DIR
#
# BUILD_DIR is configured from this checkout first if it is not yet.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$1

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || cmake -S "$source_dir" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
build=$(cd "$build" && pwd)

version=$("$build/kadrix" -V | sed -n 's/^Version: //p')
[ -n "$version" ] || fail "$build/kadrix -V printed no version"
arch=$(dpkg --print-architecture)
deb=$build/kadrix_${version}_${arch}.deb
rm -f "$deb"
log=$build/package_check.log
(cd "$build" && cpack -G DEB >"$log" 2>&1) || { cat "$log" >&2; fail "cpack -G DEB failed in $build"; }
[ -f "$deb" ] || fail "no $deb after cpack; found: $(ls "$build"/*.deb 2>/dev/null)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kadrix ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
grep -q libc6 <<<"$(field Depends)" || fail "Depends '$(field Depends)' lacks libc6"

files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
grep -qx './usr/bin/kadrix' <<<"$files" || fail "usr/bin/kadrix not in the package:"$'\n'"$files"
grep -qxE './usr/share/man/man1/kadrix\.1(\.gz)?' <<<"$files" ||
  fail "usr/share/man/man1/kadrix.1 not in the package:"$'\n'"$files"

root=$(mktemp -d "${TMPDIR:-/tmp}/kadrix-package.XXXXXX")
trap 'rm -rf "$root"' EXIT

# The package unpacked into a scratch root.
dpkg -x "$deb" "$root/deb"
[ "$("$root/deb/usr/bin/kadrix" -V)" = "Version: $version" ] ||
  fail "the packaged kadrix -V did not print 'Version: $version'"
page=$(ls "$root"/deb/usr/share/man/man1/kadrix.1*)
if command -v man >/dev/null; then
  man -l "$page" 2>/dev/null | grep -q 'kadrix' || fail "man -l $page shows no page"
fi

# The install rules themselves, into a scratch prefix.
cmake --install "$build" --prefix "$root/prefix" >/dev/null
[ "$("$root/prefix/bin/kadrix" -V)" = "Version: $version" ] ||
  fail "the installed kadrix -V did not print 'Version: $version'"
ls "$root"/prefix/share/man/man1/kadrix.1* >/dev/null 2>&1 ||
  fail "cmake --install put no share/man/man1/kadrix.1"

echo "package: $deb"
dpkg-deb -c "$deb" | awk '{ print "  " $NF }'
echo "package check passed"
