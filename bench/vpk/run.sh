#!/usr/bin/env bash
# VPK pack and unpack side by side with cat and tar, on ~1 GiB in ~3000 files,
# as a single-file archive and as a multi-part set (pak01_dir.vpk style, data
# in parts of VPK_BENCH_PART_BYTES, default 256 MiB: four or five parts).
#
#   bench/vpk/run.sh [BUILD_DIR]      (default: build/bench)
#
# Builds nothing: BUILD_DIR must hold src/vpk/korvalinde-vpk and
# bench/vpk/vpk_bench, e.g. from
#   cmake --preset bench && cmake --build --preset bench --target korvalinde-vpk vpk_bench
# Environment: VPK_BENCH_DIR (work folder, default /tmp/korvalinde-vpk-bench,
# never inside the repository), VPK_BENCH_BYTES (default 1073741824),
# VPK_BENCH_FILES (default 3000), VPK_BENCH_RUNS (default 3, the median is
# reported), VPK_BENCH_BIG=1 to add a peak-RSS check on a ~4 GiB archive,
# VPK_BENCH_KEEP=1 to keep the generated data for the next run (by default the
# work folder is deleted at the end: it holds several GiB).
#
# Every command runs with a warm page cache, one at a time, with `sync`
# (untimed) between runs. Peak RSS is the process's own (wait4's ru_maxrss).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/bench}" && pwd)
vpk=$build/src/vpk/korvalinde-vpk
helper=$build/bench/vpk/vpk_bench
for program in "$vpk" "$helper"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: build it first (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

bytes=${VPK_BENCH_BYTES:-1073741824}
files=${VPK_BENCH_FILES:-3000}
runs=${VPK_BENCH_RUNS:-3}
work=${VPK_BENCH_DIR:-/tmp/korvalinde-vpk-bench}
case "$work/" in "$root"/*) echo "VPK_BENCH_DIR must lie outside the repository" >&2; exit 2 ;; esac

src=$work/src
out=$work/out
multi=$work/multi
part_bytes=${VPK_BENCH_PART_BYTES:-268435456}
[ "${VPK_BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
if [ "$(cat "$src/.params" 2>/dev/null)" != "$bytes $files" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  "$helper" generate "$src/addon" "$bytes" "$files" 1
  echo "$bytes $files" > "$src/.params"
fi
mkdir -p "$out"
if [ "$(cat "$multi/.params" 2>/dev/null)" != "$bytes $files $part_bytes" ]; then
  rm -rf "$multi"
  mkdir -p "$multi"
  "$helper" multipart "$src/addon" "$multi/addon" "$part_bytes"
  echo "$bytes $files $part_bytes" > "$multi/.params"
fi
(cd "$src" && find addon -type f -print0 | sort -z > "$out/list")
find "$src/addon" -type f -print0 | xargs -0 cat > /dev/null  # warm the cache

declare -A wall rss
# measure NAME SETUP COMMAND...: runs SETUP (untimed), then COMMAND; keeps every run.
measure() {
  local name=$1 setup=$2
  shift 2
  eval "$setup"
  sync
  local line
  line=$(cd "$src" && "$helper" time "$@" | tail -n 1)
  wall[$name]+="$(sed -E 's/.*wall_s=([0-9.]+).*/\1/' <<<"$line") "
  rss[$name]+="$(sed -E 's/.*maxrss_kib=([0-9]+).*/\1/' <<<"$line") "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
maximum() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -1; }

for ((run = 1; run <= runs; run++)); do
  measure "vpk pack" 'rm -f "$src/addon.vpk"' -- "$vpk" pack addon
  measure "cat" 'rm -f "$out/all.cat"' --stdout "$out/all.cat" --args-from "$out/list" -- cat
  measure "tar cf" 'rm -f "$out/addon.tar"' -- tar cf "$out/addon.tar" addon
  measure "vpk unpack" 'rm -rf "$work/unpack"; mkdir -p "$work/unpack"; cp --reflink=auto "$src/addon.vpk" "$work/unpack/addon.vpk"; cat "$work/unpack/addon.vpk" > /dev/null' \
    -- "$vpk" unpack "$work/unpack/addon.vpk"
  measure "tar xf" 'rm -rf "$work/tarx"; mkdir -p "$work/tarx"' -- tar xf "$out/addon.tar" -C "$work/tarx"
  measure "vpk unpack multi" 'rm -rf "$multi/addon_dir"; cat "$multi"/addon_*.vpk > /dev/null' \
    -- "$vpk" unpack "$multi/addon_dir.vpk"
done

# The unpacked tree must equal the source (every generated name has an extension).
diff -r "$src/addon" "$work/unpack/addon" > /dev/null || { echo "unpacked tree differs from the source" >&2; exit 1; }
diff -r "$src/addon" "$multi/addon_dir" > /dev/null || { echo "multi-part: unpacked tree differs from the source" >&2; exit 1; }
parts=$(ls "$multi"/addon_[0-9]*.vpk | wc -l)
archive_bytes=$(stat -c %s "$src/addon.vpk")

printf '\nVPK benchmark: %s bytes in %s files, archive %s bytes (multi-part: %s parts), median of %s runs\n\n' \
  "$bytes" "$files" "$archive_bytes" "$parts" "$runs"
printf '%-16s %10s %14s\n' "command" "wall s" "peak RSS MiB"
for name in "vpk pack" "cat" "tar cf" "vpk unpack" "vpk unpack multi" "tar xf"; do
  w=$(median <<<"${wall[$name]}")
  r=$(maximum <<<"${rss[$name]}")
  printf '%-16s %10.3f %14.1f\n' "$name" "$w" "$(awk -v k="$r" 'BEGIN {print k/1024}')"
done
ratio() { awk -v a="$(median <<<"${wall[$1]}")" -v b="$(median <<<"${wall[$2]}")" 'BEGIN {printf "%.2f", a/b}'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN {print (r <= g) ? "met" : "NOT met"}'; }
pack_cat=$(ratio "vpk pack" "cat")
pack_tar=$(ratio "vpk pack" "tar cf")
unpack_tar=$(ratio "vpk unpack" "tar xf")
multi_tar=$(ratio "vpk unpack multi" "tar xf")
peak=$( (echo "${rss["vpk pack"]}"; echo "${rss["vpk unpack"]}"; echo "${rss["vpk unpack multi"]}") | tr '\n' ' ' | maximum)
peak_mib=$(awk -v k="$peak" 'BEGIN {printf "%.1f", k/1024}')
printf '\n%-34s %6s   goal %-8s %s\n' "pack / cat" "$pack_cat" "<= 1.3" "$(verdict "$pack_cat" 1.3)"
printf '%-34s %6s\n' "pack / tar cf" "$pack_tar"
printf '%-34s %6s   goal %-8s %s\n' "unpack / tar xf" "$unpack_tar" "<= 1.1" "$(verdict "$unpack_tar" 1.1)"
printf '%-34s %6s   goal %-8s %s\n' "multi-part unpack / tar xf" "$multi_tar" "<= 1.1" "$(verdict "$multi_tar" 1.1)"
printf '%-34s %6s   goal %-8s %s\n' "peak RSS of pack and unpack, MiB" "$peak_mib" "<= 16" "$(verdict "$peak_mib" 16)"

if [ "${VPK_BENCH_BIG:-0}" = 1 ]; then
  # Peak RSS does not grow with the archive: ~4 GiB (just under the format's
  # limit) in three files, written as real data.
  big=$work/big
  rm -rf "$big"
  mkdir -p "$big/addon/models"
  head -c $((1536 * 1024 * 1024)) /dev/urandom > "$big/addon/a.bin"
  cp "$big/addon/a.bin" "$big/addon/models/b.bin"
  head -c $((1000 * 1024 * 1024)) /dev/urandom > "$big/addon/c.bin"
  pack_line=$(cd "$big" && "$helper" time -- "$vpk" pack addon | tail -n 1)
  mkdir -p "$big/u" && mv "$big/addon.vpk" "$big/u/"
  unpack_line=$(cd "$big" && "$helper" time -- "$vpk" unpack "$big/u/addon.vpk" | tail -n 1)
  diff -r "$big/addon" "$big/u/addon" > /dev/null || { echo "big: unpacked tree differs" >&2; exit 1; }
  printf '\n~4 GiB archive (%s bytes): pack %s, unpack %s\n' "$(stat -c %s "$big/u/addon.vpk")" "$pack_line" "$unpack_line"
  rm -rf "$big"
fi
