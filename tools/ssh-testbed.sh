#!/usr/bin/env bash
# A private OpenSSH server on a loopback port, for the tests of the SSH remote.
#
#   tools/ssh-testbed.sh start    install openssh-server if missing, generate
#                                 host and client keys, start a private sshd
#                                 and wait until a key login works
#   tools/ssh-testbed.sh stop     stop the sshd this script started
#   tools/ssh-testbed.sh status   exit 0 when a key login through it works
#   tools/ssh-testbed.sh env      print how tests reach it (shell assignments)
#
# Needs root to start (it installs a package and logs in as root).  Everything
# lives in $NIMBO_SSH_STATE (default /tmp/nimbo-sshd): sshd_config, keys, the
# pid file, the daemon's log and an ssh_config for clients.  The system's own
# sshd and ~/.ssh are never touched.
#
# Tests reach it with
#   NIMBO_SSH=ssh://root@127.0.0.1:PORT
#   NIMBO_SSH_CONFIG=$NIMBO_SSH_STATE/ssh_config   (client key, known host)
set -euo pipefail

STATE_DIR="${NIMBO_SSH_STATE:-/tmp/nimbo-sshd}"
PORT="${NIMBO_SSH_PORT:-2222}"
START_TIMEOUT="${NIMBO_SSH_START_TIMEOUT:-30}"

say() { echo "ssh-testbed: $*" >&2; }
die() { say "$*"; exit 1; }

# A PID answers kill -0 for a while after its process died (the reaper here
# is slow), so a process counts as alive only while its stat is not a zombie's.
alive() {
    local pid="$1" stat
    [ -n "$pid" ] || return 1
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" != "Z" ] && [ "${stat%% *}" != "X" ]
}

sshd_pid() { cat "$STATE_DIR/sshd.pid" 2>/dev/null || true; }

install_packages() {
    [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null 2>&1 && return 0
    say "installing openssh-server"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends openssh-server openssh-client >/dev/null
}

make_keys() {
    [ -s "$STATE_DIR/host_key" ] || ssh-keygen -q -t ed25519 -N '' -C nimbo-testbed-host -f "$STATE_DIR/host_key"
    [ -s "$STATE_DIR/client_key" ] || ssh-keygen -q -t ed25519 -N '' -C nimbo-testbed-client -f "$STATE_DIR/client_key"
    cp "$STATE_DIR/client_key.pub" "$STATE_DIR/authorized_keys"
    # The host key is known in advance, so clients check it strictly.
    echo "[127.0.0.1]:$PORT $(cut -d' ' -f1,2 "$STATE_DIR/host_key.pub")" >"$STATE_DIR/known_hosts"
}

write_config() {
    cat >"$STATE_DIR/sshd_config" <<EOF
Port $PORT
ListenAddress 127.0.0.1
HostKey $STATE_DIR/host_key
AuthorizedKeysFile $STATE_DIR/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
StrictModes no
PidFile $STATE_DIR/sshd.pid
Subsystem sftp internal-sftp
EOF
    # For clients: only this key, only this host key, never a prompt.
    cat >"$STATE_DIR/ssh_config" <<EOF
Host *
    IdentityFile $STATE_DIR/client_key
    IdentitiesOnly yes
    UserKnownHostsFile $STATE_DIR/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
EOF
}

login_works() {
    ssh -F "$STATE_DIR/ssh_config" -p "$PORT" -o ConnectTimeout=5 root@127.0.0.1 true </dev/null >/dev/null 2>&1
}

start() {
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    mkdir -p "$STATE_DIR"
    chmod 700 "$STATE_DIR"
    if alive "$(sshd_pid)" && login_works; then
        say "already running"
        env_lines
        return 0
    fi
    install_packages
    make_keys
    write_config
    mkdir -p /run/sshd   # sshd refuses to start without its privilege-separation folder
    /usr/sbin/sshd -t -f "$STATE_DIR/sshd_config" || die "sshd rejects $STATE_DIR/sshd_config"
    /usr/sbin/sshd -f "$STATE_DIR/sshd_config" -E "$STATE_DIR/sshd.log" || die "sshd did not start"
    local deadline=$((SECONDS + START_TIMEOUT))
    until login_works; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            say "no key login within ${START_TIMEOUT}s; the daemon's log:"
            tail -n 20 "$STATE_DIR/sshd.log" >&2 || true
            stop
            exit 1
        fi
        sleep 0.2
    done
    say "sshd on 127.0.0.1:$PORT"
    env_lines
}

stop() {
    local pid i
    pid="$(sshd_pid)"
    if alive "$pid"; then
        kill "$pid" 2>/dev/null || true
        for i in $(seq 1 50); do
            alive "$pid" || break
            sleep 0.1
        done
        alive "$pid" && kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$STATE_DIR/sshd.pid"
}

status() {
    alive "$(sshd_pid)" || { echo "sshd is not running"; return 1; }
    login_works || { echo "sshd runs but a key login fails"; return 1; }
    echo "sshd on 127.0.0.1:$PORT"
}

env_lines() {
    echo "NIMBO_SSH=ssh://root@127.0.0.1:$PORT"
    echo "NIMBO_SSH_CONFIG=$STATE_DIR/ssh_config"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    env) env_lines ;;
    *) echo "usage: $0 start|stop|status|env" >&2; exit 2 ;;
esac
