#!/usr/bin/env bash
# Refuses an include from a lower layer of src/ into a higher one. The
# layers, bottom to top; each may include itself and those before it:
#   foundation sys config store burn protocol web status daemon
# Usage: check-layers.sh [SRC_DIR]   (default: the src/ of this checkout)
# Prints every upward include as "file:line: layer includes higher-layer/..."
# and exits 1 when there is one, 0 when there is none.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
layers=(foundation sys config store burn protocol web status daemon)

rank_of() {
    local i
    for i in "${!layers[@]}"; do
        if [ "${layers[$i]}" = "$1" ]; then
            echo "$i"
            return
        fi
    done
    echo -1
}

if [ ! -d "$src" ]; then
    echo "check-layers: no source folder $src" >&2
    exit 2
fi

status=0
# One pass over every quoted include of the layers' files.
upward=$(cd "$src" && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${layers[@]}" \
        --include='*.h' --include='*.cpp' 2>/dev/null |
    awk -v order="${layers[*]}" '
        BEGIN { n = split(order, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
        {
            split($0, parts, ":")
            file = parts[1]; line = parts[2]
            own = substr(file, 1, index(file, "/") - 1)
            if (!match($0, /"[^"]+"/)) next
            header = substr($0, RSTART + 1, RLENGTH - 2)
            slash = index(header, "/")
            if (slash == 0) next
            target = substr(header, 1, slash - 1)
            if ((target in rank) && rank[target] > rank[own])
                print file ":" line ": " own " includes " header ", a higher layer"
        }') || true
if [ -n "$upward" ]; then
    echo "$upward"
    status=1
fi
# A folder of src/ outside the list has no place in the order.
for dir in "$src"/*/; do
    name=$(basename "$dir")
    if [ "$(rank_of "$name")" -lt 0 ]; then
        echo "$name/: a folder that is no layer (add it to scripts/check-layers.sh and the README)"
        status=1
    fi
done
if [ $status -eq 0 ]; then
    echo "layers: no upward include"
fi
exit $status
