#!/usr/bin/env bash
# The Debian package as a user and Debian's tools see it:
#   check_package.sh DEB VERSION README
# its control fields, its files and their modes, lintian (no errors; every
# warning named in the README), desktop-file-validate, the manual pages.
set -euo pipefail
deb=$1 version=$2 readme=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$deb" ] || { echo "FAIL: no package $deb" >&2; exit 1; }
[ "$(basename "$deb")" = "quorvel_${version}_amd64.deb" ] || fail "package file name $(basename "$deb")"

# Control fields: the one version; the libraries dpkg-shlibdeps found and the
# ODBC pieces loaded at run time.
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field $(dpkg-deb -f "$deb" Version)"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture field"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in tdsodbc unixodbc adduser libc6 libqt6widgets6 libcurl4 libssl3 libsystemd0 libodbc2; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

# Files, owners and modes, as "dpkg-deb -c" lists them.
listing=$(dpkg-deb -c "$deb")
expect() { # MODE PATH [LINK]
  local line
  line=$(awk -v p="./$2" '$6 == p { print }' <<<"$listing")
  [ -n "$line" ] || { fail "missing $2"; return; }
  [ "$(awk '{ print $1 }' <<<"$line")" = "$1" ] || fail "$2 has mode $(awk '{ print $1 }' <<<"$line"), not $1"
  [ "$(awk '{ print $2 }' <<<"$line")" = root/root ] || fail "$2 is not root's"
  if [ $# -ge 3 ]; then [ "$(awk '{ print $8 }' <<<"$line")" = "$3" ] || fail "$2 links to the wrong target: $line"; fi
}
expect -rwxr-xr-x opt/quorvel/quorvel
expect -rwxr-xr-x opt/quorvel/quorvelctl
expect -rwxr-xr-x opt/quorvel/quorvelzip
expect -rw-r--r-- opt/quorvel/noa.htm
expect lrwxrwxrwx usr/bin/quorvelctl /opt/quorvel/quorvelctl
expect -rw-r--r-- lib/systemd/system/SocketServer.service
expect -rw-r--r-- usr/share/applications/quorvel.desktop
expect -rw-r--r-- usr/share/man/man1/quorvel.1.gz
expect -rw-r--r-- usr/share/man/man1/quorvelctl.1.gz
expect -rw-r--r-- usr/share/bash-completion/completions/quorvelctl
expect -rw-r--r-- usr/share/doc/quorvel/copyright
expect -rw-r--r-- usr/share/doc/quorvel/changelog.gz
for size in 16 22 24 32 48 64 128 256; do
  expect -rw-r--r-- "usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png"
done
# Nothing of the system's files is left under the prefix.
if grep -q '\./opt/quorvel/share' <<<"$listing"; then fail "files left in /opt/quorvel/share"; fi

dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no maintainer script $script"
  sh -n "$work/control/$script" || fail "$script is no valid shell script"
done

# Each icon is a PNG of the size its folder names.
for size in 16 22 24 32 48 64 128 256; do
  png="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png"
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "no PNG")' "$png")
  [ "$got" = "${size}x${size}" ] || fail "icon ${size}x${size} is $got"
done

# The unit: the program the package installs, started by systemd, disabled.
unit="$work/root/lib/systemd/system/SocketServer.service"
grep -qx 'ExecStart="/opt/quorvel/quorvel"' "$unit" || fail "unit does not start /opt/quorvel/quorvel"
grep -qx 'ReadWritePaths="/opt/quorvel"' "$unit" || fail "unit may not write /opt/quorvel"
if command -v systemd-analyze >/dev/null; then
  # The unit as systemd reads it (its program looked up in the extracted tree).
  sed "s|/opt/quorvel|$work/root/opt/quorvel|g" "$unit" >"$work/SocketServer.service"
  systemd-analyze verify "$work/SocketServer.service" 2>"$work/verify.txt" || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify"; }
fi

# The programs say the package's version.
[ "$("$work/root/opt/quorvel/quorvelctl" --version)" = "quorvelctl $version" ] || fail "quorvelctl --version"
[ "$(QT_QPA_PLATFORM=offscreen "$work/root/opt/quorvel/quorvel" --version)" = "quorvel $version" ] || fail "quorvel --version"

# The desktop entry.
desktop="$work/root/usr/share/applications/quorvel.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Exec=/opt/quorvel/quorvel' "$desktop" || fail "desktop entry does not start /opt/quorvel/quorvel"
grep -qx 'Icon=quorvel' "$desktop" || fail "desktop entry's icon"

# The manual pages: no warning from man or groff, the package's version in
# the footer, and every command of quorvelctl --help in quorvelctl(1).
for page in quorvel quorvelctl; do
  file="$work/root/usr/share/man/man1/$page.1.gz"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >"$work/$page.txt") || fail "man -l $page"
  [ -z "$warnings" ] || fail "man --warnings $page: $warnings"
  warnings=$(zcat "$file" | preconv | groff -ww -man -Tutf8 2>&1 >/dev/null) || true
  [ -z "$warnings" ] || fail "groff -ww $page: $warnings"
  grep -q "quorvel $version" "$work/$page.txt" || fail "$page(1) does not name version $version"
done
ctl="$work/root/opt/quorvel/quorvelctl"
# Every command word and every option of the usage is in the page.
words=$("$ctl" --help | grep -E '^  quorvelctl ' | awk '{ print $2; if ($3 ~ /^[a-z][a-z-]+$/) print $3 }' | sort -u)
options=$("$ctl" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
page_text=$(sed 's/‐/-/g' "$work/quorvelctl.txt")
for w in $words $options; do
  grep -qF -- "$w" <<<"$page_text" || fail "quorvelctl(1) does not mention $w"
done

# lintian: no error; every warning kept is named in the README with its reason.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi
for tag in $(awk '/^W: / { print $3 }' "$work/lintian.txt" | sort -u); do
  grep -q -- "$tag" "$readme" || fail "lintian warning $tag is not named in the README"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
