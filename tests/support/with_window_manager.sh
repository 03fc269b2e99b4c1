#!/bin/sh
# Runs a command on the X server of $DISPLAY under a window manager (openbox), as a person's
# desktop would: the command starts once the manager is up, the manager stops when the command
# is done, and the command's exit status is this script's.
set -eu
result=$(mktemp)
runner=$(mktemp)
{
    printf '#!/bin/sh\n'
    for arg in "$@"; do
        printf "'%s' " "$arg"
    done
    printf '\necho $? > %s\nopenbox --exit\n' "$result"
} >"$runner"
chmod +x "$runner"
openbox --sm-disable --startup "$runner" 2>/dev/null || true
code=$(cat "$result" 2>/dev/null || echo 1)
rm -f "$result" "$runner"
exit "${code:-1}"
