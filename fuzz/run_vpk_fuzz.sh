#!/usr/bin/env bash
# Runs the VPK reader fuzz target.
#
#   fuzz/run_vpk_fuzz.sh [SECONDS (default 600)] [BUILD_DIR (default build/fuzz)]
#
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
# The committed seeds (fuzz/corpus/vpk) are read, never written; new inputs
# and crash artifacts go to fuzz/corpus-work/ (ignored by git). Run as root,
# the target drops to the user "nobody", so that a broken containment check
# could not write over the machine's files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build=${2:-$root/build/fuzz}
target=$build/fuzz/vpk_reader_fuzz
[ -x "$target" ] || { echo "missing $target: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 2; }
work=$root/fuzz/corpus-work
mkdir -p "$work/corpus" "$work/artifacts"
# The archives and output folders of the runs: in memory where possible, removed at the end.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/korvalinde-vpk-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
run=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work" "$scratch"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
KORVALINDE_FUZZ_TMP=$scratch "${run[@]}" "$target" -max_total_time="$seconds" -dict="$root/fuzz/vpk.dict" -max_len=4096 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus" "$root/fuzz/corpus/vpk"
