#!/usr/bin/env bash
# The Debian package: built by CPack from this build, lintian finds no error (and none of
# the warnings the package can avoid), its AppStream metainfo validates, and the programs
# run from its unpacked files.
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
# Warnings the package itself can avoid (others, such as the build's own hardening flags or
# the proprietary licence, are the project's choice).
for tag in binary-without-manpage no-manual-page desktop-entry-lacks-main-category \
    app-data-not-in-usr-share-metainfo manpage-has-errors-from-man; do
    if grep -q "^W: .* $tag" "$work/lintian.log"; then
        grep "^W: .* $tag" "$work/lintian.log"
        fail "lintian warns: $tag"
    fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6widgets6 libx264 libpulse0 qt6-qpa-plugins; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/orvella ./usr/bin/orvella-server ./usr/share/applications/net.quillonet.Orvella.desktop \
    ./usr/share/applications/orvella.desktop ./usr/share/metainfo/net.quillonet.Orvella.metainfo.xml \
    ./usr/share/man/man1/orvella.1.gz ./usr/share/man/man1/orvella-server.1.gz \
    ./usr/share/man/man1/ovdevice-register.1.gz \
    ./usr/share/applications/orvella-share.desktop ./usr/share/icons/hicolor/scalable/apps/orvella.svg \
    ./usr/share/icons/hicolor/48x48/apps/orvella.png ./usr/share/doc/orvella/index.html \
    ./usr/share/orvella/OVConfig.ovx ./usr/share/orvella/FullScreen.vid; do
    grep -qx "$f" "$work/files" || fail "the package lacks $f"
done
desktop-file-validate "$build/share/applications/net.quillonet.Orvella.desktop" \
    "$build/share/applications/orvella.desktop" \
    "$build/share/applications/orvella-share.desktop" | grep -v '^.*hint:' && fail "desktop files"
dpkg-deb -x "$deb" "$work/root"
appstreamcli validate --no-net "$work/root/usr/share/metainfo/net.quillonet.Orvella.metainfo.xml" \
    >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log"; fail "AppStream metainfo"; }
# Every screenshot the metainfo names is one the tray tests take.
root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
for image in $(grep -o 'screenshots/[a-z-]*\.png' "$build/share/metainfo/net.quillonet.Orvella.metainfo.xml"); do
    name=$(basename "$image" .png)
    grep -Eq "(shot $name\b|/$name\.png)" "$root_dir"/tests/tray/*.sh ||
        fail "no tray test takes the screenshot $name"
done
# The manual pages name every option their program's --help names.
for program in orvella orvella-server; do
    page=$(zcat "$work/root/usr/share/man/man1/$program.1.gz" | sed 's/\\-/-/g')
    for option in $("$work/root/usr/bin/$program" --help | grep -o -- '--[a-z-]*' | sort -u); do
        [[ $page == *"$option"* ]] || fail "the manual page of $program lacks $option"
    done
done
"$work/root/usr/bin/orvella" --version | grep -q '^orvella ' || fail "orvella --version"
"$work/root/usr/bin/orvella-server" --help | grep -q 'Usage: orvella-server' || fail "orvella-server --help"
echo "PASS: $(basename "$deb")"
