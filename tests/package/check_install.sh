#!/usr/bin/env bash
# cmake --install into a prefix: the programs and noa.htm in the prefix, the
# manual pages, the completion, the desktop entry and the icons under share/.
#   check_install.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
prefix=$(mktemp -d)/quorvel
trap 'rm -rf "${prefix%/quorvel}"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >/dev/null

for f in quorvel quorvelctl quorvelzip; do
  [ -x "$prefix/$f" ] || fail "$f is not an executable in the prefix"
done
for f in noa.htm share/man/man1/quorvel.1.gz share/man/man1/quorvelctl.1.gz \
  share/bash-completion/completions/quorvelctl share/applications/quorvel.desktop \
  share/icons/hicolor/16x16/apps/quorvel.png share/icons/hicolor/256x256/apps/quorvel.png; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
# The desktop entry starts the program where it was installed.
grep -qx "Exec=$prefix/quorvel" "$prefix/share/applications/quorvel.desktop" || fail "desktop entry's Exec"
[ "$("$prefix/quorvelctl" --version)" = "quorvelctl $version" ] || fail "quorvelctl --version"
[ "$(QT_QPA_PLATFORM=offscreen "$prefix/quorvel" --version)" = "quorvel $version" ] || fail "quorvel --version"
# The package's own files stay in the package.
[ ! -e "$prefix/lib" ] && [ ! -e "$prefix/usr" ] || fail "package-only files installed"

[ "$failures" -eq 0 ] || exit 1
echo "install checks passed"
