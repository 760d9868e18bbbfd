#!/usr/bin/env bash
# Runs one fuzz target on its committed seeds.
#
#   fuzz/run_fuzz.sh [--check] NAME [SECONDS (default 600)] [BUILD_DIR (default build/fuzz)]
#
# NAME: vpk (the VPK reader) or bridge (page interface calls and messages).
# Build first: cmake --preset fuzz && cmake --build --preset fuzz
#
# The committed seeds (fuzz/corpus/NAME) are read, never written. A long run
# keeps what it finds in fuzz/corpus-work/NAME/ (ignored by git) for the next
# run. With --check (the test command), the seeds are copied to a scratch
# folder that is removed afterwards, and a crash artifact is kept in
# BUILD_DIR/fuzz-artifacts/. Any crash, leak, timeout or sanitizer report
# makes the exit status non-zero. Run as root, the target drops to the user
# "nobody", so that a broken containment check could not write over the
# machine's files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
name=${1:?usage: fuzz/run_fuzz.sh [--check] vpk|bridge [SECONDS] [BUILD_DIR]}
seconds=${2:-600}
build=${3:-$root/build/fuzz}
case $name in
  vpk) target=vpk_reader_fuzz max_len=4096 ;;
  bridge) target=bridge_message_fuzz max_len=8192 ;;
  *) echo "unknown fuzz target $name (vpk or bridge)" >&2; exit 2 ;;
esac
binary=$build/fuzz/$target
[ -x "$binary" ] || { echo "missing $binary: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 2; }
seeds=$root/fuzz/corpus/$name

# Archives, stores and output folders of the runs: in memory where possible.
scratch=$(mktemp -d "$( [ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/korvalinde-$name-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/target"
# Root runs the target as nobody, who may not reach into the checkout (a
# private temporary folder, say): the program and its dictionary go along.
cp "$binary" "$root/fuzz/$name.dict" "$scratch/"
binary=$scratch/$target
if ((check)); then
  work=$scratch/work
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$seeds/." "$work/corpus/"
  corpora=("$work/corpus")
else
  work=$root/fuzz/corpus-work/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  corpora=("$work/corpus" "$seeds")
fi

run=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work" "$scratch"
  run=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
status=0
KORVALINDE_FUZZ_TMP=$scratch/target "${run[@]}" "$binary" -max_total_time="$seconds" -dict="$scratch/$name.dict" \
  -max_len="$max_len" -rss_limit_mb=2048 -timeout=30 -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "${corpora[@]}" || status=$?
if ((status)) && ((check)); then
  kept=$build/fuzz-artifacts/$name
  mkdir -p "$kept"
  cp -r "$work/artifacts/." "$kept/"
  echo "$name fuzzing failed (status $status); the input is kept in $kept/" >&2
fi
exit "$status"
