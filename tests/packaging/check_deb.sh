#!/usr/bin/env bash
# The .deb made from a build folder puts the program, the desktop menu entry
# and its icons where desktops look for them, and the entry is valid.
#
#   tests/packaging/check_deb.sh <build folder>
set -euo pipefail
build=${1:?usage: check_deb.sh <build folder>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/korvalinde-toolkit_*_amd64.deb)
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')

failed=0
expect_in_package() {
  grep -qxF "$1" <<<"$listing" || { echo "not in the .deb: $1"; failed=1; }
}
expect_in_package ./usr/bin/korvalinde-toolkit
expect_in_package ./usr/share/applications/korvalinde-toolkit.desktop
expect_in_package ./usr/share/icons/hicolor/scalable/apps/korvalinde-toolkit.svg
dpkg-deb -x "$deb" "$work/root"
for size in 32 48 64 128 256; do
  icon=./usr/share/icons/hicolor/${size}x${size}/apps/korvalinde-toolkit.png
  expect_in_package "$icon"
  # A PNG's width and height are the big-endian words at bytes 16 and 20.
  read -r width height < <(od -An -tu4 --endian=big -j16 -N8 "$work/root/$icon" 2>/dev/null || echo "0 0")
  [[ $width == "$size" && $height == "$size" ]] || { echo "$icon is ${width}x${height}"; failed=1; }
done

entry="$work/root/usr/share/applications/korvalinde-toolkit.desktop"
desktop-file-validate "$entry" || failed=1
grep -qx 'Name=Korvalinde Toolkit' "$entry" || { echo "the entry's Name is not Korvalinde Toolkit"; failed=1; }
grep -qx 'Exec=korvalinde-toolkit' "$entry" || { echo "the entry does not start korvalinde-toolkit"; failed=1; }
grep -qx 'Icon=korvalinde-toolkit' "$entry" || { echo "the entry's Icon is not korvalinde-toolkit"; failed=1; }
grep -qx 'Categories=Game;Utility;' "$entry" || { echo "the entry's Categories differ"; failed=1; }
((failed == 0)) && echo "the .deb holds the program, the menu entry and its icons"
exit "$failed"
