#!/bin/sh
# Download benchmark: fennik's download (through `fennik cache`, progress bar
# on, writing the file and its SHA-256 in one pass) against `curl -s -o` and
# against `curl -s -o` followed by `openssl dgst -sha256`, all from the same
# local nginx over HTTPS, in the same run. Prints medians, throughput ratios
# and fennik's peak resident memory for a 64 MiB and a 1 GiB package.
#
#   bench/download.sh            # 5 repetitions of each
#   REPETITIONS=9 bench/download.sh
#
# Needs about 3 GiB of free disk below build-bench/. Installs nginx (only
# for this benchmark) when it is missing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build-bench/download"
repetitions=${REPETITIONS:-5}

if [ ! -x /usr/sbin/nginx ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends nginx-light
fi

cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DFENNIK_BUILD_TESTS=OFF >/dev/null
ninja -C "$root/build-bench" -j2 fennik >/dev/null

mkdir -p "$work/www" "$work/tmp" "$work/out"
/usr/bin/python3 "$root/tests/e2e/support/certs.py" "$work/certs"
for size in 64 1024; do
  package="$work/www/package-$size.pkg"
  [ -f "$package" ] || head -c "${size}M" /dev/urandom >"$package"
  digest=$(sha256sum "$package" | cut -d' ' -f1)
  bytes=$(stat -c %s "$package")
  printf '{"version":"1.0.0","artifact_hash":"%s","update_size":%s}' "$digest" "$bytes" \
    >"$work/www/release-$size.json"
done

exec /usr/bin/python3 "$root/bench/download_bench.py" --work "$work" \
  --fennik "$root/build-bench/app/fennik" --repetitions "$repetitions"
