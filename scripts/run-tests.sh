#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test: the unit tests
# (plain and under AddressSanitizer/UBSan), a brief run of the fuzz targets,
# the end-to-end tests and the busiest of them under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)

# No include from a lower layer of src/ into a higher one.
scripts/check-layers.sh

BUILD_DIR=build scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

BUILD_DIR=build-asan scripts/build.sh -DBURNERD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900

# A brief run of every fuzz target (clang and libFuzzer, in build-fuzz);
# fuzz/run.sh with more seconds runs them longer by hand.
fuzz/run.sh 5

if ls tests/e2e/test_*.py >/dev/null 2>&1; then
  # As root the tests' daemons drop to "nobody", which must reach the built
  # programs and the web tree. A checkout below a private directory (such as
  # /root) is copied to a readable place for the end-to-end run.
  tree=$PWD
  if [ "$(id -u)" -eq 0 ] && ! runuser -u nobody -- test -r "$PWD/http/index.html" 2>/dev/null; then
    tree=$(mktemp -d /tmp/burnerd-e2e-tree.XXXXXX)
    chmod 755 "$tree"
    trap 'rm -rf "$tree"' EXIT
    tar --exclude=./build-asan --exclude=./build-fuzz -cf - . | tar -xf - -C "$tree"
    echo "End-to-end tests run from a copy in $tree"
  fi
  set +e
  (cd "$tree" && BURNERD_BUILD="$tree/build" /usr/bin/python3 -m pytest -q tests/e2e)
  rc=$?
  set -e
  # 5 means no test was collected, which is not a failure of the suite.
  [ $rc -eq 5 ] && rc=0
  [ $rc -ne 0 ] && exit $rc
  # The busiest end-to-end tests once more against a ThreadSanitizer build:
  # any race report fails the run.
  (cd "$tree" && BUILD_DIR=build-tsan scripts/tsan-e2e.sh)
fi
