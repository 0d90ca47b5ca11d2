# The test peer (a Relay with its Agent) and a `corvane connect` with remote
# tools paired to it, on 127.0.0.1, for the benchmarks of file transfer and
# directory sync. Source it after setting peer, corvane and corvcp (the
# programs),
# then:
#   peer_start WORKDIR SERVEDIR   # Relay + Agent; the Agent serves the
#                                 # client's file offers and syncs in SERVEDIR
#   peer_do COMMAND...            # one command to the peer; prints its answer
#   connect_start ROOT            # connect with RemoteTools and FileRoot ROOT,
#                                 # once its local tools serve
#   connect_stop; peer_stop       # safe to call more than once
# connect serves the local tools on $tool_socket for machine $peer_machine;
# corvane_pid and peer_pid are the two processes, for their CPU and memory.

peer_pid=""
peer_in=""
peer_work=""
peer_machine=agent-machine-1
tool_socket=""
corvane_pid=""
tmux_socket="bench-peer-$$"

peer_start() {  # WORKDIR SERVEDIR
    peer_work=$1
    peer_served=$2
    mkdir -p "$peer_work/home" "$2"
    coproc PEER { exec "$peer" -dir "$peer_work" -code 123456 -trace=false \
        -home "$peer_work/home" -serve-dir "$2" -- /bin/sh 2>"$peer_work/peer.log"; }
    peer_pid=$PEER_PID
    peer_in=${PEER[1]}
    peer_address=""
    local word value
    while read -r -t 30 word value <&"${PEER[0]}"; do
        case "$word" in
            listening) peer_address=$value ;;
            ready) break ;;
        esac
    done
    [ -n "$peer_address" ] || { echo "the test peer did not start" >&2; return 1; }
}

# One command to the peer; prints its answer line (the first that is not an
# event).
peer_do() {  # COMMAND...
    local line
    echo "$*" >&"$peer_in"
    while read -r -t 700 line <&"${PEER[0]}"; do
        case "$line" in
            event\ *) ;;
            *) echo "$line" && return 0 ;;
        esac
    done
    echo "the test peer did not answer $*" >&2
    return 1
}

connect_start() {  # ROOT
    tool_socket="$peer_work/tools.sock"
    mkdir -p "$peer_work/xdg" "$1"
    cat >"$peer_work/config" <<PROFILE
Host bench
    Server $peer_address
    Code 123456
    CA $peer_work/ca.pem
    RemoteTools yes
    FileRoot $1
    TrustedSource $peer_machine
    ToolSocket $tool_socket
PROFILE
    tmux -L "$tmux_socket" -f /dev/null new-session -d -x 120 -y 30 \
        "exec env CORVANE_CONFIG='$peer_work/config' XDG_CONFIG_HOME='$peer_work/xdg' \
         HOME='$peer_work/home' '$corvane' connect bench 2>'$peer_work/corvane.log'"
    corvane_pid=$(tmux -L "$tmux_socket" list-panes -F '#{pane_pid}')

    # The broker and the tools connection come up a moment after the
    # terminal: a first small copy through them tells when both serve.
    echo warm-up >"$peer_work/warm-up.txt"
    local _ out
    for _ in $(seq 100); do
        out=$("$corvcp" -socket "$tool_socket" -overwrite "$peer_work/warm-up.txt" \
            "$peer_machine:$peer_served/warm-up.txt" 2>&1) && return 0
        sleep 0.2  # polling a connection that gives no readiness signal
    done
    echo "corvane's local tools never served: $out" >&2
    return 1
}

connect_stop() {
    tmux -L "$tmux_socket" kill-server 2>/dev/null
    corvane_pid=""
}

peer_stop() {
    [ -n "$peer_pid" ] || return 0
    [ -n "$peer_in" ] && exec {peer_in}>&- 2>/dev/null  # end of input: the peer quits
    if ! timeout 10 tail --pid="$peer_pid" -f /dev/null; then
        kill "$peer_pid" 2>/dev/null
        timeout 5 tail --pid="$peer_pid" -f /dev/null || kill -9 "$peer_pid" 2>/dev/null
    fi
    wait "$peer_pid" 2>/dev/null
    peer_pid=""
}

# CPU seconds a process has used so far (user and system).
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }
