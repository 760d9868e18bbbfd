#!/usr/bin/env bash
# Reading 1000 add-ons' directory trees and computing their conflicts, side by
# side with a plain Python reader of the same trees (bench/addons/reader.py).
#
#   bench/addons/run.sh [BUILD_DIR]      (default: build/bench)
#
# Builds nothing: BUILD_DIR must hold src/addons/korvalinde-addons and
# bench/addons/addons_bench, e.g. from
#   cmake --preset bench && cmake --build --preset bench --target korvalinde-addons addons_bench
# Environment: ADDONS_BENCH_DIR (work folder, default /tmp/korvalinde-addons-bench,
# never inside the repository), ADDONS_BENCH_COUNT (default 1000),
# ADDONS_BENCH_RUNS (default 5, the median is reported), ADDONS_BENCH_KEEP=1 to
# keep the generated game folder.
#
# Both read with a warm page cache, one at a time, and print the same JSON
# (checked after the runs). Wall time is the goal's measure; CPU time (user +
# system) is shown beside it, since a busy machine stretches wall time.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
cli=$build/src/addons/korvalinde-addons
helper=$build/bench/addons/addons_bench
for program in "$cli" "$helper"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: build it first (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done
command -v python3 > /dev/null || { echo "missing python3" >&2; exit 2; }

count=${ADDONS_BENCH_COUNT:-1000}
runs=${ADDONS_BENCH_RUNS:-5}
work=${ADDONS_BENCH_DIR:-/tmp/korvalinde-addons-bench}
case "$work/" in "$root"/*) echo "ADDONS_BENCH_DIR must lie outside the repository" >&2; exit 2 ;; esac
game=$work/left4dead2
[ "${ADDONS_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
if [ "$(cat "$work/.params" 2>/dev/null)" != "$count" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  "$helper" generate "$game" "$count" 1
  echo "$count" > "$work/.params"
fi
cat "$game"/addons/*.vpk "$game"/addons/workshop/*.vpk > /dev/null  # warm the cache

declare -A wall cpu
# measure NAME OUTPUT COMMAND...: wall time and CPU time (user + system) of one run.
measure() {
  local name=$1 out=$2
  shift 2
  local line
  line=$( { TIMEFORMAT='%R %U %S'; time "$@" > "$out"; } 2>&1 )
  wall[$name]+="$(awk '{print $1}' <<<"$line") "
  cpu[$name]+="$(awk '{printf "%.3f", $2 + $3}' <<<"$line") "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

for ((run = 1; run <= runs; run++)); do
  measure "korvalinde addons conflicts" "$work/native.json" "$cli" conflicts --json --game "$game"
  measure "python reader" "$work/python.json" python3 "$root/bench/addons/reader.py" "$game"
done

python3 -c 'import json, sys; a, b = (json.load(open(p)) for p in sys.argv[1:3]); sys.exit(a != b)' \
  "$work/native.json" "$work/python.json" || { echo "the two readers disagree on the conflicts" >&2; exit 1; }

files=$(find "$game/addons" -name '*.vpk' | wc -l)
conflicts=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$work/native.json")
printf '\nAdd-on benchmark: %s add-ons, %s conflicting paths, median of %s runs\n\n' "$files" "$conflicts" "$runs"
printf '%-30s %10s %10s\n' "command" "wall s" "CPU s"
for name in "korvalinde addons conflicts" "python reader"; do
  printf '%-30s %10.3f %10.3f\n' "$name" "$(median <<<"${wall[$name]}")" "$(median <<<"${cpu[$name]}")"
done
ratio() {
  local -n times=$1
  awk -v a="$(median <<<"${times["korvalinde addons conflicts"]}")" -v b="$(median <<<"${times["python reader"]}")" \
    'BEGIN {printf "%.2f", a/b}'
}
verdict() { awk -v r="$1" 'BEGIN {print (r <= 0.5) ? "met" : "NOT met"}'; }
wall_ratio=$(ratio wall)
cpu_ratio=$(ratio cpu)
printf '\n%-34s %6s   goal %-8s %s\n' "addons conflicts / python, wall" "$wall_ratio" "<= 0.5" "$(verdict "$wall_ratio")"
printf '%-34s %6s   (CPU time: less sensitive to a busy machine)\n' "addons conflicts / python, CPU" "$cpu_ratio"
