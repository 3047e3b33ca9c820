#!/usr/bin/env bash
# A real single-node Slurm on this machine, with accounting, for the live
# Slurm tests.
#
#   tools/slurm-testbed.sh start    install what is missing, configure, start
#                                   munged, MariaDB, slurmdbd, slurmctld and
#                                   slurmd, wait for the node to be idle
#   tools/slurm-testbed.sh stop     stop the daemons this script started
#   tools/slurm-testbed.sh status   exit 0 when the node answers and is usable
#   tools/slurm-testbed.sh stop-controller | start-controller
#                                   stop or start slurmctld alone (its jobs are
#                                   kept), for tests of a controller that does
#                                   not answer
#
# Needs root (it installs packages and writes /etc/slurm).  Daemon logs and
# process IDs go to $NIMBO_SLURM_STATE (default /tmp/nimbo-slurm-testbed).
# Accounting goes through slurmdbd into a local MariaDB reached only over its
# socket, so sacct answers for jobs the controller has forgotten.  A cluster
# that runs without accounting (started by an earlier version of this
# script) gets it on the next start: the controller restarts, keeping its jobs.
set -euo pipefail

STATE_DIR="${NIMBO_SLURM_STATE:-/tmp/nimbo-slurm-testbed}"
CONF=/etc/slurm/slurm.conf
DBD_CONF=/etc/slurm/slurmdbd.conf
DB_SOCKET=/run/mysqld/mysqld.sock
DB_NAME=slurm_acct_db
DB_USER=slurm
# A database reached only through this machine's socket, for the test
# cluster's job records.
DB_PASS=nimbo-testbed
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
    command -v slurmdbd >/dev/null 2>&1 || missing+=(slurmdbd)
    [ -x /usr/sbin/mariadbd ] || missing+=(mariadb-server)
    [ "${#missing[@]}" -eq 0 ] && return 0
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends slurmctld slurmd slurm-client munge slurmdbd mariadb-server \
        >/dev/null
}

# Polls a command until it succeeds, for at most START_TIMEOUT seconds,
# while the daemon `name` is alive: wait_for name "what" command args...
wait_for() {
    local name="$1" what="$2"; shift 2
    local deadline=$((SECONDS + START_TIMEOUT))
    while [ "$SECONDS" -lt "$deadline" ]; do
        "$@" >/dev/null 2>&1 && return 0
        alive "$(pid_of "$name")" || {
            say "$name exited; its output:"
            tail -n 20 "$STATE_DIR/$name.out" "$STATE_DIR/$name.log" >&2 2>/dev/null || true
            return 1
        }
        sleep 0.2
    done
    say "$what did not happen within ${START_TIMEOUT}s"
    return 1
}

start_mariadb() {
    if ! alive "$(pid_of mariadbd)"; then
        # The server runs as mysql: its own files go where that user may write.
        mkdir -p /run/mysqld "$STATE_DIR/mariadb"
        chown mysql:mysql /run/mysqld "$STATE_DIR/mariadb"
        [ -d /var/lib/mysql/mysql ] || mariadb-install-db --user=mysql --datadir=/var/lib/mysql >/dev/null
        setsid /usr/sbin/mariadbd --user=mysql --datadir=/var/lib/mysql --socket="$DB_SOCKET" --skip-networking \
            --pid-file=/run/mysqld/mariadbd.pid --log-error="$STATE_DIR/mariadb/mariadbd.log" \
            >"$STATE_DIR/mariadbd.out" 2>&1 </dev/null &
        echo $! >"$STATE_DIR/mariadbd.pid"
    fi
    wait_for mariadbd "MariaDB answering" mariadb-admin --socket="$DB_SOCKET" ping || die "MariaDB did not start"
    mariadb --socket="$DB_SOCKET" -u root -e "CREATE DATABASE IF NOT EXISTS $DB_NAME;
        CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
        GRANT ALL ON $DB_NAME.* TO '$DB_USER'@'localhost';" || die "could not create the accounting database"
}

write_dbd_config() {
    if [ -e "$DBD_CONF" ] && ! grep -qF "$MARKER" "$DBD_CONF"; then
        die "$DBD_CONF exists and was not written by this script; not touching it"
    fi
    mkdir -p /etc/slurm
    # slurmdbd refuses a configuration that others can read.
    (
        umask 077
        printf '%s\n' "$MARKER" "AuthType=auth/munge" "DbdHost=localhost" "SlurmUser=root" \
            "LogFile=$STATE_DIR/slurmdbd.log" "PidFile=$STATE_DIR/slurmdbd.pidfile" \
            "StorageType=accounting_storage/mysql" "StorageHost=localhost" "StorageLoc=$DB_NAME" \
            "StorageUser=$DB_USER" "StoragePass=$DB_PASS" >"$DBD_CONF"
    )
}

start_slurmdbd() {
    write_dbd_config
    start_daemon slurmdbd slurmdbd -D
    wait_for slurmdbd "slurmdbd answering" sacctmgr -n show cluster || die "slurmdbd did not start"
    # Jobs are recorded under the cluster, root's under an account of its own.
    [ -n "$(sacctmgr -n -P show cluster localcluster format=cluster 2>/dev/null)" ] ||
        sacctmgr -i add cluster localcluster >/dev/null
    [ -n "$(sacctmgr -n -P show account nimbo format=account 2>/dev/null)" ] ||
        sacctmgr -i add account nimbo cluster=localcluster >/dev/null
    [ -n "$(sacctmgr -n -P show assoc user=root account=nimbo format=user 2>/dev/null)" ] ||
        sacctmgr -i add user root account=nimbo cluster=localcluster >/dev/null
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
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=localhost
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

# What the running controller uses, not what the file says.
controller_has_accounting() {
    local config
    config="$(scontrol show config 2>/dev/null)" || return 1
    grep -q '^AccountingStorageType *= *accounting_storage/slurmdbd' <<<"$config"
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
    # Written first: sacctmgr, which registers the cluster, reads it.
    write_config
    start_mariadb
    start_slurmdbd
    if alive "$(pid_of slurmctld)" && ! controller_has_accounting; then
        # Running without accounting: the controller reads the setting only
        # when it starts, and keeps its jobs (no -c) for whoever uses them.
        say "restarting slurmctld with accounting"
        stop_daemon slurmctld
        start_daemon slurmctld slurmctld -D -i
    else
        # -c: a clean queue on each start, so job IDs and states are this run's.
        start_daemon slurmctld slurmctld -D -c -i
    fi
    start_daemon slurmd slurmd -D -N "$NODE"
    wait_for_idle || { stop >/dev/null 2>&1 || true; die "could not start Slurm"; }
    say "node $NODE is $(node_state)"
}

stop_daemon() {
    local daemon="$1" pid i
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
}

stop() {
    local daemon
    for daemon in slurmd slurmctld slurmdbd mariadbd munged; do
        stop_daemon "$daemon"
    done
}

stop_controller() {
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    stop_daemon slurmctld
}

start_controller() {
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    # Without -c: the controller recovers its jobs from its saved state.
    start_daemon slurmctld slurmctld -D -i
    wait_for_idle || die "slurmctld did not come back"
}

status() {
    local daemon state
    for daemon in slurmctld slurmd slurmdbd mariadbd; do
        alive "$(pid_of "$daemon")" || { echo "$daemon is not running"; return 1; }
    done
    controller_has_accounting || { echo "slurmctld runs without accounting"; return 1; }
    state="$(node_state)"
    echo "node $NODE: ${state:-no answer}"
    case "$state" in idle|mixed|allocated) return 0 ;; *) return 1 ;; esac
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    stop-controller) stop_controller ;;
    start-controller) start_controller ;;
    *) echo "usage: $0 start|stop|status|stop-controller|start-controller" >&2; exit 2 ;;
esac
