#!/bin/sh
# Unpacking speed and memory against the standard tools, measured in one run.
#
#   bench/unpack.sh [BUILD_DIRECTORY]    (default: build-bench, a Release build)
#
# Builds a ~256 MiB tree of mixed content from /usr, packs it with
# fennik-pack (zstd level 3) and, for the baseline, as tar | zstd -3 |
# openssl enc -rc4. Then times REPEAT runs (default 5) of each, medians
# reported: fennik-unpack (signature pass included) against
# sha512sum PKG; openssl enc -d -rc4 | zstd -d | tar -x over the same tree.
# Finally the peak resident memory of fennik-unpack for 64 MiB and 1 GiB
# packages (/usr/bin/time -v). Page cache is warm for both sides.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build-bench}
repeat=${REPEAT:-5}
python=/usr/bin/python3
key=$source_dir/tests/fixtures/keys/development_signing_key.pem
rc4_hex=000102030405060708090a0b0c0d0e0f
work=$(mktemp -d "${TMPDIR:-/tmp}/fennik-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build_dir" -j2 fennik-pack fennik-unpack >/dev/null
pack=$build_dir/tools/pack/fennik-pack
unpack=$build_dir/bench/fennik-unpack

seconds_now() { date +%s.%N; }

# median of the numbers on standard input
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# time_runs NAME COMMAND...: runs COMMAND $repeat times into a fresh $work/out
time_runs() {
  name=$1; shift
  : > "$work/$name.times"
  i=0
  while [ "$i" -lt "$repeat" ]; do
    rm -rf "$work/out"; mkdir "$work/out"; sync
    start=$(seconds_now)
    "$@"
    end=$(seconds_now)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }' >> "$work/$name.times"
    i=$((i + 1))
  done
  median < "$work/$name.times"
}

baseline() {
  sha512sum "$work/tar.pkg" >/dev/null
  openssl enc -d -rc4 -K "$rc4_hex" -nosalt -provider legacy -provider default < "$work/tar.pkg" |
    zstd -d -q | tar -x -C "$work/out"
}

ours() { "$unpack" "$work/fennik.pkg" "$work/out"; }

$python "$source_dir/bench/make_tree.py" "$work/tree" $((256 << 20))
"$pack" --signing-key "$key" --level 3 "$work/tree" "$work/fennik.pkg"
tar -C "$work/tree" -cf - . | zstd -3 -q |
  openssl enc -rc4 -K "$rc4_hex" -nosalt -provider legacy -provider default > "$work/tar.pkg"
echo "packages: fennik $(stat -c %s "$work/fennik.pkg") bytes, baseline $(stat -c %s "$work/tar.pkg") bytes"

ours_median=$(time_runs ours ours)
baseline_median=$(time_runs baseline baseline)
echo "unpack 256 MiB, median of $repeat: fennik-unpack ${ours_median}s, baseline ${baseline_median}s," \
     "ratio $(awk -v a="$ours_median" -v b="$baseline_median" 'BEGIN { printf "%.3f", a / b }')"

peak_rss_kib() {
  /usr/bin/time -v "$unpack" "$1" "$work/out" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }'
}
for size in 64 1024; do
  rm -rf "$work/tree" "$work/out" "$work/fennik.pkg" "$work/tar.pkg"
  $python "$source_dir/bench/make_tree.py" "$work/tree" $((size << 20)) >/dev/null
  "$pack" --signing-key "$key" --level 3 "$work/tree" "$work/fennik.pkg"
  rm -rf "$work/tree"
  mkdir "$work/out"
  echo "peak RSS unpacking $size MiB: $(peak_rss_kib "$work/fennik.pkg") KiB"
done
