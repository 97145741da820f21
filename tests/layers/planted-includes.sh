#!/usr/bin/env bash
# Plants one include at a time into a copy of src/ and runs the layer check
# on it: an include into a higher layer (in any spelling of the directive)
# must be refused with the file, the line and the header named; one into
# the same or a lower layer must pass. A folder outside the layers is refused.
set -uo pipefail
root=$1
check="$root/scripts/check-layers.sh"
work=$(mktemp -d /tmp/burnerd-layers.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

fresh_copy() {
    rm -rf "$work/src"
    cp -r "$root/src" "$work/src"
}

# file | directive | expected: refused or accepted
cases=(
    'burn/BurnJob.cpp|#include "protocol/Server.h"|refused'
    'store/Store.h|#include "burn/BurnJob.h"|refused'
    'config/Config.h|  #  include "daemon/Reload.h"|refused'
    'sys/Process.cpp|#include "config/Config.h"|refused'
    'foundation/String.h|#include "sys/Queue.h"|refused'
    'protocol/Server.cpp|#include "web/HTTPServer.h"|refused'
    'daemon/Daemon.cpp|#include "foundation/Text.h"|accepted'
    'burn/BurnJob.cpp|#include "store/Session.h"|accepted'
    'web/HTTPServer.cpp|#include "protocol/ServerPro.h"|accepted'
)

fresh_copy
if ! out=$("$check" "$work/src" 2>&1); then
    echo "FAIL: the unchanged tree is refused: $out"
    failures=$((failures + 1))
fi

for entry in "${cases[@]}"; do
    IFS='|' read -r file directive expected <<<"$entry"
    fresh_copy
    # At the end of the file: the line number is then known.
    printf '%s\n' "$directive" >>"$work/src/$file"
    line=$(wc -l <"$work/src/$file")
    header=$(sed -E 's/.*"([^"]+)".*/\1/' <<<"$directive")
    out=$("$check" "$work/src" 2>&1)
    status=$?
    if [ "$expected" = refused ]; then
        if [ $status -ne 1 ]; then
            echo "FAIL: $file with $directive passed (status $status): $out"
            failures=$((failures + 1))
        elif ! grep -qF "$file:$line: ${file%%/*} includes $header" <<<"$out"; then
            echo "FAIL: $file with $directive refused without naming it: $out"
            failures=$((failures + 1))
        fi
    elif [ $status -ne 0 ]; then
        echo "FAIL: $file with $directive refused: $out"
        failures=$((failures + 1))
    fi
done

fresh_copy
mkdir "$work/src/extras"
echo 'int x;' >"$work/src/extras/Extra.cpp"
out=$("$check" "$work/src" 2>&1)
if [ $? -ne 1 ] || ! grep -qF "extras/" <<<"$out"; then
    echo "FAIL: a folder outside the layers passed: $out"
    failures=$((failures + 1))
fi

echo "$(( ${#cases[@]} + 2 - failures )) passed, $failures failed"
[ $failures -eq 0 ]
