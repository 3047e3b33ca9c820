#!/usr/bin/env bash
# A real single-node Slurm on this machine, for the live Slurm tests.
#
#   tools/slurm-testbed.sh start    install what is missing, configure, start
#                                   munged, slurmctld and slurmd, wait for the
#                                   node to be idle
#   tools/slurm-testbed.sh stop     stop the daemons this script started
#   tools/slurm-testbed.sh status   exit 0 when the node answers and is usable
#
# Needs root (it installs packages and writes /etc/slurm/slurm.conf).  Daemon
# logs and process IDs go to $NIMBO_SLURM_STATE (default
# /tmp/nimbo-slurm-testbed).  Accounting is off: sacct answers "Slurm
# accounting storage is disabled".
set -euo pipefail

STATE_DIR="${NIMBO_SLURM_STATE:-/tmp/nimbo-slurm-testbed}"
CONF=/etc/slurm/slurm.conf
MARKER="# Written by NimboAPI tools/slurm-testbed.sh"
NODE=localhost
START_TIMEOUT="${NIMBO_SLURM_START_TIMEOUT:-60}"

say() { echo "slurm-testbed: $*" >&2; }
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

pid_of() { cat "$STATE_DIR/$1.pid" 2>/dev/null || true; }

install_packages() {
    local missing=()
    command -v slurmctld >/dev/null 2>&1 || missing+=(slurmctld)
    command -v slurmd >/dev/null 2>&1 || missing+=(slurmd)
    command -v sbatch >/dev/null 2>&1 || missing+=(slurm-client)
    [ -x /usr/sbin/munged ] || missing+=(munge)
    [ "${#missing[@]}" -eq 0 ] && return 0
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends slurmctld slurmd slurm-client munge >/dev/null
}

start_munge() {
    if [ ! -s /etc/munge/munge.key ]; then
        if command -v mungekey >/dev/null 2>&1; then
            mungekey --create --force >/dev/null
        else
            dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
        fi
        chown munge:munge /etc/munge/munge.key
        chmod 400 /etc/munge/munge.key
    fi
    if munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
        return 0
    fi
    mkdir -p /run/munge
    chown munge:munge /run/munge
    runuser -u munge -- /usr/sbin/munged --force
    local i
    for i in $(seq 1 50); do
        if munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
            cp /run/munge/munged.pid "$STATE_DIR/munged.pid" 2>/dev/null || true
            return 0
        fi
        sleep 0.1
    done
    die "munged did not start"
}

write_config() {
    if [ -e "$CONF" ] && ! grep -qF "$MARKER" "$CONF"; then
        die "$CONF exists and was not written by this script; not touching it"
    fi
    # The node's sockets, cores and memory as slurmd sees them.
    local hardware
    hardware="$(slurmd -C | head -n 1)"
    hardware="${hardware#NodeName=* }"
    [ -n "$hardware" ] || die "slurmd -C gave no node description"
    mkdir -p /etc/slurm /var/spool/slurmctld /var/spool/slurmd /var/log/slurm
    cat >"$CONF" <<EOF
$MARKER
ClusterName=localcluster
SlurmctldHost=$NODE
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=10
KillWait=5
MailProg=/bin/true
StateSaveLocation=/var/spool/slurmctld
SlurmdSpoolDir=/var/spool/slurmd
SlurmctldLogFile=$STATE_DIR/slurmctld.log
SlurmdLogFile=$STATE_DIR/slurmd.log
NodeName=$NODE NodeAddr=127.0.0.1 $hardware State=UNKNOWN
PartitionName=debug Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

# Starts `name` (a daemon run in the foreground with -D) unless it runs.
start_daemon() {
    local name="$1"; shift
    if alive "$(pid_of "$name")"; then
        return 0
    fi
    setsid "$@" >"$STATE_DIR/$name.out" 2>&1 </dev/null &
    echo $! >"$STATE_DIR/$name.pid"
}

node_state() { sinfo -h -n "$NODE" -o '%T' 2>/dev/null | head -n 1; }

wait_for_idle() {
    local deadline=$((SECONDS + START_TIMEOUT)) state=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        for daemon in slurmctld slurmd; do
            alive "$(pid_of "$daemon")" || {
                say "$daemon exited; its output:"
                tail -n 20 "$STATE_DIR/$daemon.out" "$STATE_DIR/$daemon.log" >&2 2>/dev/null || true
                return 1
            }
        done
        state="$(node_state)"
        case "$state" in
            idle|mixed|allocated) return 0 ;;
            drain*|down*|*drain|*down) scontrol update nodename="$NODE" state=resume >/dev/null 2>&1 || true ;;
        esac
        sleep 0.2
    done
    say "the node did not become idle within ${START_TIMEOUT}s (state: ${state:-no answer})"
    return 1
}

start() {
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    mkdir -p "$STATE_DIR"
    if status >/dev/null 2>&1; then
        say "already running"
        return 0
    fi
    install_packages
    start_munge
    write_config
    # -c: a clean queue on each start, so job IDs and states are this run's.
    start_daemon slurmctld slurmctld -D -c -i
    start_daemon slurmd slurmd -D -N "$NODE"
    wait_for_idle || { stop >/dev/null 2>&1 || true; die "could not start Slurm"; }
    say "node $NODE is $(node_state)"
}

stop() {
    local daemon pid i
    for daemon in slurmd slurmctld munged; do
        pid="$(pid_of "$daemon")"
        if alive "$pid"; then
            kill "$pid" 2>/dev/null || true
            for i in $(seq 1 100); do
                alive "$pid" || break
                sleep 0.1
            done
            alive "$pid" && kill -9 "$pid" 2>/dev/null || true
        fi
        rm -f "$STATE_DIR/$daemon.pid"
    done
}

status() {
    alive "$(pid_of slurmctld)" || { echo "slurmctld is not running"; return 1; }
    alive "$(pid_of slurmd)" || { echo "slurmd is not running"; return 1; }
    local state
    state="$(node_state)"
    echo "node $NODE: ${state:-no answer}"
    case "$state" in idle|mixed|allocated) return 0 ;; *) return 1 ;; esac
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
