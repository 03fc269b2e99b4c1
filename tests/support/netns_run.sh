#!/bin/sh
# Runs a command inside a private network namespace made for it: lo up and a veth pair
# qv0/qv1 with 10.77.0.1/24 and 10.77.0.2/24, both up. Multicast sent out of one end is
# looped back to the sockets of this namespace, so a test sees its own traffic without
# anything ever reaching the computer's own networks. The namespace disappears with the
# command. Exits 77 (reported as skipped) when no namespace can be made.
set -eu

if [ "${1-}" != "--inside" ]; then
    if ! reason=$(unshare -n true 2>&1); then
        echo "skipped: cannot create a network namespace: ${reason:-unshare -n failed}"
        exit 77
    fi
    QV_HOST_NETNS=$(readlink /proc/self/ns/net)
    export QV_HOST_NETNS
    exec unshare -n "$0" --inside "$@"
fi
shift

# Never touch the computer's own network.
own=$(readlink /proc/self/ns/net)
if [ -z "${QV_HOST_NETNS-}" ] || [ "$own" = "$QV_HOST_NETNS" ]; then
    echo "refused: not inside a namespace of its own"
    exit 1
fi

fail() {
    echo "skipped: cannot set up the test network: $1"
    exit 77
}
ip link set lo up || fail "lo"
ip link add qv0 type veth peer name qv1 || fail "no veth pair"
ip addr add 10.77.0.1/24 dev qv0 || fail "address on qv0"
ip addr add 10.77.0.2/24 dev qv1 || fail "address on qv1"
ip link set qv0 up || fail "qv0 up"
ip link set qv1 up || fail "qv1 up"

# Tells the command that it runs in a namespace of its own.
export QV_NETNS_TEST=1
exec "$@"
