# A private OpenSSH server on 127.0.0.1 for the benchmarks that set our
# programs beside ssh. Source it, then:
#   sshd_install          # the server and client, when missing
#   sshd_start WORKDIR    # keys, config and a running sshd; sets ssh_cmd, ssh_dest, sshd_port
#   sshd_stop             # ends it (safe to call more than once)
# ssh_cmd is an array: ssh with every option that keeps the user's own keys,
# agent and known hosts out of the measurement; ssh_dest is user@ADDRESS.
# Run "${ssh_cmd[@]}" [-T|-tt] "$ssh_dest" [COMMAND].
# Across another path, set before sshd_start: sshd_address (the address it
# listens on), sshd_in and ssh_in (arrays: what the server and the client
# run under, such as `ip netns exec NS`).

sshd_address=${sshd_address:-127.0.0.1}
sshd_in=()
ssh_in=()

sshd_pid=""

sshd_install() {
    if [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null && command -v ssh-keygen >/dev/null; then
        return 0
    fi
    echo "installing openssh-server and openssh-client" >&2
    local sudo=""
    if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 $sudo apt-get update -qq
    timeout 600 $sudo apt-get install -y -qq --no-install-recommends \
        openssh-server openssh-client >/dev/null
}

sshd_start() {  # WORKDIR
    local work=$1 user port="" candidate
    user=$(id -un)
    for candidate in $(shuf -i 20000-60000 -n 64); do
        if [ -z "$("${sshd_in[@]}" ss -Htln "sport = :$candidate")" ]; then
            port=$candidate
            break
        fi
    done
    [ -n "$port" ] || { echo "no free TCP port found" >&2; return 1; }

    ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$work/host_key"
    ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$work/user_key"
    cp "$work/user_key.pub" "$work/authorized_keys"
    echo "[$sshd_address]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
    mkdir -p /run/sshd 2>/dev/null || true  # sshd's privilege separation directory
    cat >"$work/sshd_config" <<CONFIG
ListenAddress $sshd_address
Port $port
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
AllowUsers $user
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
UseDNS no
LogLevel ERROR
# scp speaks SFTP by default (OpenSSH 9 and later).
Subsystem sftp internal-sftp
CONFIG
    "${sshd_in[@]}" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
    sshd_pid=$!
    sshd_port=$port

    ssh_cmd=("${ssh_in[@]}" ssh -F /dev/null -p "$port" -i "$work/user_key" -o IdentitiesOnly=yes
        -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=yes
        -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null
        -o ConnectTimeout=5 -o LogLevel=ERROR)
    ssh_dest="$user@$sshd_address"
    local _
    for _ in $(seq 40); do
        kill -0 "$sshd_pid" 2>/dev/null || break
        if timeout 10 "${ssh_cmd[@]}" -T "$ssh_dest" true </dev/null 2>>"$work/ssh.log"; then
            return 0
        fi
        sleep 0.25  # polling a server that gives no readiness signal
    done
    echo "sshd on $sshd_address:$port did not let us in" >&2
    return 1
}

sshd_stop() {
    [ -n "$sshd_pid" ] || return 0
    kill "$sshd_pid" 2>/dev/null
    timeout 5 tail --pid="$sshd_pid" -f /dev/null
    kill -9 "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=""
}
