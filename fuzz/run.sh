#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz and runs each of them for
# the given number of seconds (default 10). Usage: fuzz/run.sh [seconds] [target...]
# New inputs go to build-fuzz/corpus/<target>, crashes to build-fuzz/artifacts/;
# the seed corpus in fuzz/corpus/ stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
shift || true
build=${BURNERD_FUZZ_BUILD:-build-fuzz}
cxx=$(command -v clang++ || command -v clang++-14 || true)
cc=$(command -v clang || command -v clang-14 || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "fuzz/run.sh: clang is not installed" >&2
  exit 1
fi
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DBURNERD_FUZZ=ON -DBURNERD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== $t (${seconds}s)"
  # A whole session per input is slower: give it room, keep inputs short.
  maxlen=4096
  [ "$t" = server_dispatch_fuzz ] && maxlen=2048
  if ! ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len="$maxlen" \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "${seeds[@]}" >"$build/$t.log" 2>&1; then
    failed+=("$t")
    tail -60 "$build/$t.log"
  else
    grep -E "stat::number_of_executed_units|cov:" "$build/$t.log" | tail -2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz/run.sh: failures in: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz/run.sh: all ${#targets[@]} targets ran ${seconds}s each without a finding"
