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
for layer in "${layers[@]}"; do
    [ -d "$src/$layer" ] || continue
    own=$(rank_of "$layer")
    # Quoted includes only: system headers are no layer.
    while IFS=: read -r file line text; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
        [ "$target" = "$text" ] && continue
        other=$(rank_of "$target")
        if [ "$other" -gt "$own" ]; then
            echo "${file#"$src"/}:$line: $layer includes $(sed -E 's/.*"([^"]+)".*/\1/' <<<"$text"), a higher layer"
            status=1
        fi
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src/$layer" --include='*.h' --include='*.cpp' || true)
done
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
