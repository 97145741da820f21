#!/usr/bin/env bash
# Builds the daemon with ThreadSanitizer (into build-tsan, or $BUILD_DIR) and
# runs the end-to-end tests that drive many connections, writers and workers
# at once against it. Fails when a test fails or when any program of the run
# reported a data race or another ThreadSanitizer warning.
#
#   scripts/tsan-e2e.sh              the default selection below
#   scripts/tsan-e2e.sh -k queues    extra pytest arguments narrow it further
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-tsan}
# Only the programs the end-to-end tests run: the unit tests never run here.
BUILD_DIR="$dir" scripts/build.sh -DBURNERD_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBURNERD_TESTS=OFF

reports=$(mktemp -d "${TMPDIR:-/tmp}/burnerd-tsan.XXXXXX")
# As root the fixture's daemons run as nobody: they must be able to write
# their reports (a sanitizer that cannot open its log ends the process).
chmod 1777 "$reports"
# Every program the tests start (the daemon and the simulated tools it runs)
# inherits this and writes its reports to reports/tsan.<pid>.
export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

tests=(
  tests/e2e/test_queues.py
  "tests/e2e/test_burn.py::test_three_copies_on_two_cd_writers"
  "tests/e2e/test_burn.py::test_a_failed_copy_on_one_of_two_writers_is_not_answered_as_success"
  "tests/e2e/test_burn.py::test_a_client_that_leaves_two_reserved_writers_frees_both_for_the_next"
  "tests/e2e/test_faults.py::test_a_client_killed_during_a_burn_frees_the_writer"
  "tests/e2e/test_faults.py::test_a_client_killed_while_waiting_for_a_session_place"
  "tests/e2e/test_load.py::test_50_command_clients_upload_and_burn_on_four_writers"
  tests/e2e/test_status.py
  "tests/e2e/test_faults.py::test_sighup_and_log_rotation_under_load"
  tests/e2e/test_daemon.py
  tests/e2e/test_api_sessions.py
)

set +e
BURNERD_BUILD="$PWD/$dir" /usr/bin/python3 -m pytest -q "${tests[@]}" "$@"
rc=$?
set -e

warnings=0
for f in "$reports"/tsan.*; do
  [ -e "$f" ] || continue
  # Races and the like are warnings; a crash under the sanitizer is an ERROR.
  if grep -Eq "(WARNING|ERROR): ThreadSanitizer" "$f"; then
    warnings=$((warnings + $(grep -Ec "(WARNING|ERROR): ThreadSanitizer" "$f")))
    echo "==== $f"
    cat "$f"
  fi
done
if [ "$warnings" -gt 0 ]; then
  echo "ThreadSanitizer: $warnings warning(s); reports kept in $reports" >&2
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "end-to-end tests failed under ThreadSanitizer (pytest status $rc); reports in $reports" >&2
else
  rm -rf "$reports"
fi
exit $rc
