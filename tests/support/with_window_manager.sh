#!/bin/sh
# Runs a command on the X server of $DISPLAY under a window manager (openbox), as a person's
# desktop would: the command starts once the manager is up, the manager stops when the command
# is done, and the command's output and exit status are this script's.
set -eu
work=$(mktemp -d)
{
    printf '#!/bin/sh\n'
    for arg in "$@"; do
        printf "'%s' " "$arg"
    done
    printf '>%s/out 2>&1\necho $? >%s/status\nopenbox --exit\n' "$work" "$work"
} >"$work/run"
chmod +x "$work/run"
openbox --sm-disable --startup "$work/run" >/dev/null 2>&1 || true
cat "$work/out" 2>/dev/null || true
code=$(cat "$work/status" 2>/dev/null || echo 1)
rm -rf "$work"
exit "${code:-1}"
