# What the benchmarks beside ssh share. Source it after setting top (the
# repository) and say (the script's own message function), then:
#   bench_build TARGET...        # the build folder's targets, configured if new
#   bench_work NAME BYTES        # $work: a fresh directory on a tmpfs with room
#                                # for BYTES (else the temporary directory's
#                                # disk), removed at exit with the private sshd,
#                                # connect and the test peer (when started);
#                                # on failure its logs' last lines are shown
build="$top/build"

bench_build() {  # TARGET...
    timeout 1200 "$top/scripts/deps"
    if [ ! -f "$build/build.ninja" ]; then
        timeout 600 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    timeout 3600 cmake --build "$build" --target "$@" >/dev/null
}

bench_work() {  # NAME BYTES
    local base=${TMPDIR:-/tmp}
    if [ -d /dev/shm ] && (($(df --output=avail -B1 /dev/shm | tail -n 1) > $2)); then
        base=/dev/shm
    fi
    work=$(mktemp -d "$base/$1.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

bench_cleanup() {
    local status=$?
    set +e
    if declare -F connect_stop >/dev/null; then connect_stop; fi
    if declare -F peer_stop >/dev/null; then peer_stop; fi
    if declare -F sshd_stop >/dev/null; then sshd_stop; fi
    if [ "$status" != 0 ]; then
        for log in "$work"/*.log; do
            [ -s "$log" ] && { say "--- $(basename "$log")"; tail -n 20 "$log" >&2; }
        done
    fi
    rm -rf "$work"
    exit "$status"
}
