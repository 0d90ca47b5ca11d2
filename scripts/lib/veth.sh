# Two network namespaces joined by a veth pair with a 1500-byte MTU, the
# smallest real path between two hosts: what loopback measures alone proves
# nothing, since no network carries its 64 KB datagrams. Needs root. Source
# it, then:
#   veth_up NAME          # namespaces NAME-a (10.77.0.1) and NAME-b (10.77.0.2)
#   in_a COMMAND...       # runs COMMAND in NAME-a; in_b likewise
#   veth_down             # removes both (safe to call more than once)
# The addresses exist only inside the two namespaces.

veth_name=""
veth_a_addr=10.77.0.1
veth_b_addr=10.77.0.2

veth_up() {  # NAME
    veth_name=$1
    veth_down_quiet
    ip netns add "$veth_name-a"
    ip netns add "$veth_name-b"
    ip link add veth-a mtu 1500 netns "$veth_name-a" type veth \
        peer name veth-b mtu 1500 netns "$veth_name-b"
    ip -n "$veth_name-a" addr add "$veth_a_addr/24" dev veth-a
    ip -n "$veth_name-b" addr add "$veth_b_addr/24" dev veth-b
    local ns
    for ns in a b; do
        ip -n "$veth_name-$ns" link set lo up
        ip -n "$veth_name-$ns" link set "veth-$ns" up
    done
    # A datagram too large for the path must be dropped, never fragmented.
    ip netns exec "$veth_name-a" ping -c 1 -W 5 -M do -s 1472 "$veth_b_addr" >/dev/null
    ! ip netns exec "$veth_name-a" ping -c 1 -W 1 -M do -s 1473 "$veth_b_addr" >/dev/null 2>&1
}

in_a() { ip netns exec "$veth_name-a" "$@"; }
in_b() { ip netns exec "$veth_name-b" "$@"; }

veth_down_quiet() {
    [ -n "$veth_name" ] || return 0
    ip netns del "$veth_name-a" 2>/dev/null || true
    ip netns del "$veth_name-b" 2>/dev/null || true
}

veth_down() {
    veth_down_quiet
    veth_name=""
}
