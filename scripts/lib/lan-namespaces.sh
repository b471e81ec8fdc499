# A small LAN of network namespaces on this machine, for two simulated computers that reach
# each other directly: sourced by two-computers.sh. Addresses come from 198.18.0.0/15 and no
# interface leads out of the namespaces, so nothing leaves the machine.
#
#   ln_usable                 whether this kernel lets us make namespaces (root, ip netns)
#   ln_up [--vpn-link]        makes the LAN (below) and sets ln_hub, ln_pc_a, ln_pc_b
#   ln_down                   removes every namespace ln_up made
#
# The LAN: namespace $ln_hub holds a bridge with 198.18.0.1/24 (the server's address);
# $ln_pc_a (198.18.0.2/24) and $ln_pc_b (198.18.0.3/24) hang on it by veth pairs named eth0.
# With --vpn-link the two computers also share a second link, vpn0 (198.18.1.2/24 and
# 198.18.1.3/24), which their netifs.json type as a VPN adapter.

ln_names=()
ln_hub= ln_pc_a= ln_pc_b=
ln_server_ip=198.18.0.1 ln_pc_a_ip=198.18.0.2 ln_pc_b_ip=198.18.0.3
ln_pc_a_vpn_ip=198.18.1.2 ln_pc_b_vpn_ip=198.18.1.3

ln_usable() {
  local probe=dorv-probe-$$
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe"
}

ln_down() {
  local ns
  for ns in "${ln_names[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  ln_names=()
}

ln_add() {
  ip netns add "$1" && ln_names+=("$1") && ip -n "$1" link set lo up
}

# A computer's namespace on the hub's bridge: ln_join NS HUB_SIDE ADDRESS
ln_join() {
  local ns=$1 port=$2 addr=$3
  ip -n "$ln_hub" link add "$port" type veth peer name eth0 netns "$ns" &&
    ip -n "$ln_hub" link set "$port" master br0 up &&
    ip -n "$ns" addr add "$addr/24" dev eth0 &&
    ip -n "$ns" link set eth0 up
}

ln_up() {
  local id=dorv-$$-$RANDOM
  ln_hub=$id-lan ln_pc_a=$id-a ln_pc_b=$id-b
  ln_add "$ln_hub" && ln_add "$ln_pc_a" && ln_add "$ln_pc_b" &&
    ip -n "$ln_hub" link add br0 type bridge &&
    ip -n "$ln_hub" addr add "$ln_server_ip/24" dev br0 &&
    ip -n "$ln_hub" link set br0 up || return 1
  # Made first, so the system lists the VPN before the plain link and only its type puts it last.
  if [ "${1:-}" = --vpn-link ]; then
    ip -n "$ln_pc_a" link add vpn0 type veth peer name vpn0 netns "$ln_pc_b" &&
      ip -n "$ln_pc_a" addr add "$ln_pc_a_vpn_ip/24" dev vpn0 &&
      ip -n "$ln_pc_b" addr add "$ln_pc_b_vpn_ip/24" dev vpn0 &&
      ip -n "$ln_pc_a" link set vpn0 up &&
      ip -n "$ln_pc_b" link set vpn0 up || return 1
  fi
  ln_join "$ln_pc_a" pc-a "$ln_pc_a_ip" && ln_join "$ln_pc_b" pc-b "$ln_pc_b_ip"
}
