#!/usr/bin/env bash
# The Debian package: built by CPack from this build, lintian finds no error, and the
# programs run from its unpacked files.
#   package_test.sh BUILD_DIR
set -uo pipefail
build=$1
work=$(mktemp -d /tmp/ovpkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/orvella_*.deb 2>/dev/null | head -1)
[[ -n $deb ]] || fail "no package made"
lintian --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1
if grep -q '^E:' "$work/lintian.log"; then
    cat "$work/lintian.log"
    fail "lintian reports errors"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libx264 libpulse0 qt6-qpa-plugins; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/orvella ./usr/bin/orvella-server ./usr/share/applications/orvella.desktop \
    ./usr/share/applications/orvella-share.desktop ./usr/share/icons/hicolor/scalable/apps/orvella.svg \
    ./usr/share/icons/hicolor/48x48/apps/orvella.png ./usr/share/doc/orvella/index.html \
    ./usr/share/orvella/OVConfig.ovx ./usr/share/orvella/FullScreen.vid; do
    grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
desktop-file-validate "$build/share/applications/orvella.desktop" \
    "$build/share/applications/orvella-share.desktop" | grep -v '^.*hint:' && fail "desktop files"
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/orvella" --version | grep -q '^orvella ' || fail "orvella --version"
"$work/root/usr/bin/orvella-server" --help | grep -q 'Usage: orvella-server' || fail "orvella-server --help"
echo "PASS: $(basename "$deb")"
