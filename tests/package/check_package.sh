#!/usr/bin/env bash
# Makes the Debian package of a build folder with CPack and checks it as a user would get it: its
# control fields and dependencies, the exact list of files it installs, the desktop entry and the
# manual page it carries, and the program run from the unpacked package. Prints every check and
# exits with status 1 if any failed.
#
# Usage: tests/package/check_package.sh BUILD_DIR
# Writes only into a temporary folder inside BUILD_DIR, removed at the end.
set -uo pipefail
export LC_ALL=C.UTF-8

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build="$(cd "$1" && pwd)" || exit 2
config="$build/CPackConfig.cmake"
[ -f "$config" ] || { echo "FAIL no CPack configuration in $build (configure it with cmake first)"; exit 1; }
cpack="${CPACK:-cpack}"

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local description="$1"
  shift
  if "$@"; then pass "$description"; else fail "$description"; fi
}
finish() {
  if [ "$failures" -eq 0 ]; then echo "package checks passed"; exit 0; fi
  echo "$failures package check(s) failed"
  exit 1
}

# CPack's working folder (_CPack_Packages) and the package go into a folder of this run alone, so
# the check collides neither with `cmake --build BUILD_DIR --target package` nor with another run.
work="$(mktemp -d "$build/package-check.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$config")"
arch="$(dpkg --print-architecture)"
[ -n "$version" ] || { fail "the package version is named in $config"; finish; }

if (cd "$build" && "$cpack" -G DEB --config "$config" -B "$work") >"$work/cpack.log" 2>&1; then
  pass "cpack -G DEB made a package"
else
  cat "$work/cpack.log"
  fail "cpack -G DEB made a package"
  finish
fi
deb="$work/norvante_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  fail "the package is named norvante_${version}_${arch}.deb (made: $(cd "$work" && ls -- *.deb 2>/dev/null))"
  finish
fi
pass "the package is named $(basename "$deb")"

# Control fields.
echo "--- dpkg-deb --info"
dpkg-deb --info "$deb" | sed -n '/^ [A-Z]/,$p'
field() { dpkg-deb --field "$deb" "$1"; }
check "Package is norvante" [ "$(field Package)" = norvante ]
check "Version is $version" [ "$(field Version)" = "$version" ]
check "Architecture is $arch" [ "$(field Architecture)" = "$arch" ]
check "Section is video" [ "$(field Section)" = video ]
check "Homepage is https://www.norvante.com" [ "$(field Homepage)" = "https://www.norvante.com" ]
check "Maintainer names a mail address" grep -qE '^.+ <[^ >]+@[^ >]+>$' <<<"$(field Maintainer)"
check "Description has a summary and a long description" \
  [ "$(field Description | wc -l)" -ge 3 -a -n "$(field Description | head -n 1)" ]
depends="$(field Depends)"
# Debian 13 renamed some of these libraries with a t64 suffix; either name will do.
for library in libqt6core6 libqt6gui6 libqt6widgets6 libfaad2 libqt6svg6 qt6-translations-l10n; do
  check "Depends names $library" grep -qE "(^|, )${library}(t64)?( |,)" <<<"$depends, "
done

# Files: exactly these, owned by root, the program executable and the rest read-only.
echo "--- dpkg-deb --contents"
dpkg-deb --contents "$deb"
expected_files="./usr/bin/norvante
./usr/libexec/norvante/norvante-window
./usr/share/applications/norvante.desktop
./usr/share/doc/norvante/LICENSE
./usr/share/doc/norvante/copyright
./usr/share/icons/hicolor/scalable/apps/norvante.svg
./usr/share/man/man1/norvante.1.gz"
contents="$(dpkg-deb --contents "$deb")"
files="$(awk '$1 !~ /^d/ { print $6 }' <<<"$contents" | sort)"
while read -r path; do
  check "the package holds $path" grep -qxF "$path" <<<"$files"
done <<<"$expected_files"
extra="$(comm -13 <(sort <<<"$expected_files") <(printf '%s\n' "$files"))"
check "the package holds nothing else${extra:+ (also: $(tr '\n' ' ' <<<"$extra"))}" [ -z "$extra" ]
check "every entry is owned by root/root" [ -z "$(awk '$2 != "root/root"' <<<"$contents")" ]
check "usr/bin/norvante is rwxr-xr-x" grep -qE '^-rwxr-xr-x .* \./usr/bin/norvante$' <<<"$contents"
check "usr/libexec/norvante/norvante-window is rwxr-xr-x" \
  grep -qE '^-rwxr-xr-x .* \./usr/libexec/norvante/norvante-window$' <<<"$contents"
check "the other files are rw-r--r--" \
  [ -z "$(awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/(bin|libexec\/norvante)\/norvante(-window)?$/ && $1 != "-rw-r--r--"' <<<"$contents")" ]

# The unpacked files.
root="$work/root"
if ! dpkg -x "$deb" "$root"; then
  fail "dpkg -x unpacks the package"
  finish
fi
pass "dpkg -x unpacks the package"

desktop="$root/usr/share/applications/norvante.desktop"
if command -v desktop-file-validate >/dev/null; then
  report="$(desktop-file-validate "$desktop" 2>&1)"
  status=$?
  [ -z "$report" ] || echo "$report"
  # Hints (such as the note on several main categories) are advice; errors and warnings fail.
  check "desktop-file-validate accepts the desktop entry" \
    [ "$status" -eq 0 -a -z "$(grep -E ': (error|warning):' <<<"$report")" ]
else
  fail "desktop-file-validate is installed (package desktop-file-utils)"
fi
# shellcheck disable=SC2317  # called through check
launches_norvante() { grep -qx 'Exec=norvante %F' "$desktop" && grep -qx 'Icon=norvante' "$desktop"; }
check "the desktop entry runs norvante with the files it opens and the norvante icon" launches_norvante

manpage="$root/usr/share/man/man1/norvante.1.gz"
check "the manual page is valid gzip" gzip -t "$manpage"
# gzip -n: no file name (flag 0x08) and no time stamp in the header, so rebuilds give equal bytes.
read -r -a header <<<"$(od -An -tu1 -j3 -N5 "$manpage")"
check "the manual page's gzip header holds no name or time" \
  [ $((header[0] & 8)) -eq 0 -a "${header[1]}${header[2]}${header[3]}${header[4]}" = 0000 ]
if command -v groff >/dev/null; then
  warnings="$(gzip -dc "$manpage" | groff -man -Tutf8 -ww -z 2>&1)"
  [ -z "$warnings" ] || echo "$warnings"
  check "the manual page formats without warnings" [ -z "$warnings" ]
else
  fail "groff is installed (package groff-base)"
fi
check "the manual page documents --version" grep -qF -- '\-\-version' <(gzip -dc "$manpage")
check "the copyright file is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/norvante/copyright"
check "the icon is an SVG document" grep -q '<svg ' "$root/usr/share/icons/hicolor/scalable/apps/norvante.svg"

# The program from the package: no path into the build folder, every library found, and it runs.
program="$root/usr/bin/norvante"
check "the program carries no RPATH or RUNPATH" \
  [ -z "$(readelf -d "$program" | grep -E '\((RPATH|RUNPATH)\)')" ]
window="$root/usr/libexec/norvante/norvante-window"
check "the window's program carries no RPATH or RUNPATH" \
  [ -z "$(readelf -d "$window" | grep -E '\((RPATH|RUNPATH)\)')" ]
missing="$(ldd "$program" "$window" | grep 'not found')"
check "every library of the two programs is found${missing:+: $missing}" [ -z "$missing" ]
check "the command line loads no Qt library" [ -z "$(ldd "$program" | grep -i qt)" ]
# Without a repair to do, usr/bin/norvante starts the window beside it, which runs until closed.
QT_QPA_PLATFORM=offscreen timeout 3 "$program" >/dev/null 2>"$work/err"
status=$?
check "usr/bin/norvante opens the window from usr/libexec/norvante (status $status: $(head -c 300 "$work/err"))" \
  [ "$status" -eq 124 ]

out="$("$program" --version 2>"$work/err")"
status=$?
echo "\$ usr/bin/norvante --version  ->  status $status: $out"
check "norvante --version prints \"norvante $version\" and exits with 0" \
  [ "$status" -eq 0 -a "$out" = "norvante $version" -a ! -s "$work/err" ]
out="$("$program" --help 2>"$work/err")"
status=$?
echo "\$ usr/bin/norvante --help  ->  status $status"
echo "$out"
check "norvante --help exits with 0 and writes nothing on standard error" \
  [ "$status" -eq 0 -a ! -s "$work/err" ]
for option in Usage: --corrupt --reference --output --cli --deep --help --version; do
  check "the help names $option" grep -qF -- "$option" <<<"$out"
done

finish
