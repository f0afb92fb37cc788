#!/bin/bash
# What supervision costs: the built Core against a bare probe-and-spawn loop
# (zv-bare-loop) and, where runsv is installed, runsv, side by side in one
# run. Prints a table of medians and the Core's ratios to each.
#
#   bench/cost_bench.sh [options] [BUILD_DIR]
#
#   BUILD_DIR            a Linux build with the targets of `cost_bench`
#                        (zorvane-core, ping_bench, zv-stamp-command,
#                        zv-bare-loop, zv-bench-init)
#   --runs N             samples of each figure (default 3)
#   --idle-seconds S     length of one idle window (default 60)
#   --runsv PATH|none    the runsv to compare with (default: runsv on PATH,
#                        else none). Debian's runit package need not be
#                        installed: `apt-get download runit` and
#                        `dpkg-deb -x runit_*.deb DIR` give DIR/usr/bin/runsv
#                        without running its maintainer scripts.
#   --smoke              one sample each, a 5-s idle window, fewer PINGs;
#                        exits 1 when a figure is absurd (see check below)
#   --process-counts "N..."  the machine's process counts at which the CPU
#                        at rest is measured again, by sleeping processes
#                        started beside each supervisor (default
#                        "0 1000 10000"; none with --smoke; "" for none)
#   --host-user USER     the user the Core with process events runs as
#                        (default nobody; see below)
#   --keep               keeps the scratch directory
#   --core, --ping-bench, --stamp-command, --bare-loop, --init PATH
#                        the programs, where not taken from BUILD_DIR
#
# Needs root: every supervisor runs as the second process of a PID
# namespace of its own (unshare --pid --fork --mount-proc, under
# zv-bench-init), with a private ZORVANE_RUNTIME_DIR and a scratch base
# directory under /tmp. A Core ends every zorvane-command it did not start
# among the processes it sees; in its namespace it sees only its own. Exits
# 77 (skipped) where no PID namespace can be made.
#
# What is measured, all from CLOCK_MONOTONIC stamps that the programs write
# themselves (zv-stamp-command as the Command: "start" first thing in main,
# "exit" just before _exit; zv-bench-init: "launch" just before it executes
# the supervisor), so the shell's own slowness never enters a figure:
#   restart after a long run   exit stamp -> next start stamp, for Commands
#       that exit by themselves after 10.25 s (the Core restarts at once only
#       after a run of 10 s or more; core.log's durations are checked). One
#       launch of each supervisor gives N restarts; the three run at once,
#       their Commands' exits 3.4 s apart so that no two restarts overlap.
#   restart after a first crash   the same, for a first run that exits with
#       status 1 after 1.2 s (under 10 s: a crash to the Core; over runsv's
#       1 s, under which it waits a second). A fresh launch per sample.
#   start to first Command start   launch stamp -> first start stamp, in the
#       same fresh launches.
#   idle   one launch of each, Command running and never exiting; after 2 s
#       of settling, N consecutive windows of S seconds: CPU time of the
#       supervisor's threads (schedstat, in ns; utime+stime in clock ticks is
#       too coarse for an idle process), context switches of its threads
#       (voluntary + involuntary: each sleep that ends is one), thread count
#       and VmRSS at the window's end. The Core's Command never PINGs it, so
#       this is the Core's own cost, not the heartbeat's. The Core's one-off
#       45-s grace-window timer falls into the first window; the median of
#       three or more windows leaves it out.
#   PING round trip   ping_bench (the Core's pipe server in-process against a
#       bare echo server), median of N runs.
#   CPU at rest by process count   for each count, the idle CPU as above, with
#       that many sleeping processes started (by zv-bench-init) beside the
#       Core in its PID namespace, where the kernel's process events do not
#       reach it and each enforcement pass scans /proc ("Core, scans"); and,
#       at the same time, a Core in the initial PID namespace, which sees
#       those processes and which the events reach, so that a pass looks
#       only at its candidates ("Core, events"), and the bare loop. That Core
#       runs as --host-user with CAP_NET_ADMIN alone: the Commands of others
#       on the machine are safe from it. It examines every program executed
#       on the machine at its next pass: on a machine busy starting
#       programs (builds) it costs more than at rest. Its /proc scans at
#       start and as a safety net (every 10 minutes on a small machine, every
#       12 hours from ~10,000 processes on) fall outside the windows.
#   runsv runs its Command without a version probe; the bare loop probes.
# Another Core on the machine, outside our namespaces, ends every
# zorvane-command it sees, ours too: a restart whose Command left no exit
# stamp, or an idle window in which a Command started again, is dropped
# (and made again where it can be) with a note.
#
# The machine may be shared: medians of few samples, noisy. --smoke fails
# only on absurd figures: no restart at all, a restart or start-up 50 times
# the bare loop's or slower than 2 s, more than 1% of a CPU or 600 wake-ups
# a minute when idle, more than 64 MiB resident or 64 threads, a PING round
# trip 50 times the echo server's.
set -u

RUNS=3
IDLE_SECONDS=60
PING_TRIPS=20000
SMOKE=0
KEEP=0
RUNSV=
RUNSV_GIVEN=0
BUILD_DIR=
CORE= PING_BENCH= STAMP= BARE= INIT=
PROCESS_COUNTS="0 1000 10000"
PROCESS_COUNTS_GIVEN=0
HOST_USER=nobody
LONG_RUN_MS=10250
CRASH_RUN_MS=1200
STAGGER_S=3.4
SETTLE_S=2

usage() {
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift ;;
    --idle-seconds) IDLE_SECONDS=$2; shift ;;
    --runsv) RUNSV=$2; RUNSV_GIVEN=1; shift ;;
    --smoke) SMOKE=1 ;;
    --keep) KEEP=1 ;;
    --process-counts) PROCESS_COUNTS=$2; PROCESS_COUNTS_GIVEN=1; shift ;;
    --host-user) HOST_USER=$2; shift ;;
    --core) CORE=$2; shift ;;
    --ping-bench) PING_BENCH=$2; shift ;;
    --stamp-command) STAMP=$2; shift ;;
    --bare-loop) BARE=$2; shift ;;
    --init) INIT=$2; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) BUILD_DIR=$1 ;;
  esac
  shift
done
if [ "$SMOKE" = 1 ]; then
  RUNS=1
  IDLE_SECONDS=5
  PING_TRIPS=2000
  [ "$PROCESS_COUNTS_GIVEN" = 1 ] || PROCESS_COUNTS=
fi
for count in $PROCESS_COUNTS; do
  case $count in *[!0-9]*) echo "--process-counts: numbers" >&2; exit 2 ;; esac
done
case $RUNS in '' | *[!0-9]* | 0) echo "--runs: a positive number" >&2; exit 2 ;; esac
case $IDLE_SECONDS in '' | *[!0-9]* | 0) echo "--idle-seconds: a positive number" >&2; exit 2 ;; esac

: "${CORE:=$BUILD_DIR/cmd/core/zorvane-core}"
: "${PING_BENCH:=$BUILD_DIR/bench/ping_bench}"
: "${STAMP:=$BUILD_DIR/bench/zv-stamp-command}"
: "${BARE:=$BUILD_DIR/bench/zv-bare-loop}"
: "${INIT:=$BUILD_DIR/bench/zv-bench-init}"
for program in "$CORE" "$PING_BENCH" "$STAMP" "$BARE" "$INIT"; do
  if [ ! -x "$program" ]; then
    echo "not found: $program (build the cost_bench target, or give BUILD_DIR)" >&2
    exit 2
  fi
done
if [ "$RUNSV_GIVEN" = 0 ]; then
  RUNSV=$(command -v runsv || true)
elif [ "$RUNSV" = none ]; then
  RUNSV=
fi
if [ -n "$RUNSV" ] && [ ! -x "$RUNSV" ]; then
  echo "not found: $RUNSV" >&2
  exit 2
fi
KINDS="core bare${RUNSV:+ runsv}"

if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc true 2>/dev/null; then
  echo "skipped: making a PID namespace needs root" >&2
  exit 77
fi

SCRATCH=$(mktemp -d /tmp/zv-cost-bench.XXXXXX) || exit 1
LAUNCHED=()
cleanup() {
  local run
  for run in "${LAUNCHED[@]}"; do stop "$run"; done
  if [ "$KEEP" = 1 ]; then
    echo "scratch directory kept: $SCRATCH"
  else
    rm -rf "$SCRATCH"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A sleep without a fork: a read that times out on a pipe nobody writes to.
exec {NAP_FD}<> <(:)
nap() { read -r -t "$1" -u "$NAP_FD" _ || true; }

# Copies of the programs, hard-linked from here into each base directory.
BIN=$SCRATCH/bin
mkdir -p "$BIN"
cp "$CORE" "$BIN/zorvane-core"
cp "$STAMP" "$BIN/zorvane-command"
cp "$STAMP" "$BIN/zv-stamp-command"
cp "$BARE" "$BIN/zv-bare-loop"
cp "$INIT" "$BIN/zv-bench-init"

# launch KIND NAME EXIT_AFTER_MS EXIT_CODE [SLEEPERS]: starts a supervisor
# of KIND (core, bare, runsv) in a PID namespace of its own, in
# $SCRATCH/NAME, with a stamping Command that exits after EXIT_AFTER_MS
# (empty: never), and SLEEPERS sleeping processes beside it. KIND core-host:
# a Core in the initial PID namespace as $HOST_USER (see above).
launch() {
  local kind=$1 run=$SCRATCH/$2 after=$3 code=$4 sleepers=${5:-0}
  local -a supervisor
  mkdir -p "$run/runtime"
  chmod 700 "$run/runtime"
  case $kind in
    core)
      mkdir "$run/base"
      ln "$BIN/zorvane-core" "$BIN/zorvane-command" "$run/base/"
      supervisor=("$run/base/zorvane-core" -m svc)
      ;;
    core-host)
      # Copies: they change owners.
      mkdir "$run/base"
      cp "$BIN/zorvane-core" "$BIN/zorvane-command" "$run/base/"
      chmod 711 "$SCRATCH"
      supervisor=("$run/base/zorvane-core" -m svc)
      ;;
    bare)
      supervisor=("$BIN/zv-bare-loop" "$BIN/zv-stamp-command" -m agentsvc)
      ;;
    runsv)
      mkdir "$run/service"
      ln "$BIN/zv-stamp-command" "$run/service/run"
      supervisor=("$RUNSV" "$run/service")
      ;;
  esac
  (
    cd "$run" || exit 1
    unset NOTIFY_SOCKET
    export ZORVANE_RUNTIME_DIR=$run/runtime ZV_STAMP_FILE=$run/stamps \
      ZV_STAMP_EXIT_AFTER_MS=$after ZV_STAMP_EXIT_CODE=$code \
      ZV_BENCH_SLEEPERS=$sleepers
    if [ "$kind" = core-host ]; then
      : >"$run/stamps"
      chown -R "$HOST_USER:" "$run"
      exec setpriv --reuid="$HOST_USER" --regid="$(id -g "$HOST_USER")" \
        --clear-groups --inh-caps=+net_admin --ambient-caps=+net_admin \
        "$BIN/zv-bench-init" "$run/stamps" "${supervisor[@]}" \
        </dev/null >"$run/output.log" 2>&1
    fi
    exec unshare --pid --fork --kill-child --mount-proc \
      "$BIN/zv-bench-init" "$run/stamps" "${supervisor[@]}" \
      </dev/null >"$run/output.log" 2>&1
  ) &
  echo $! >"$run/unshare.pid"
  [ "$kind" = core-host ] && : >"$run/host"
  LAUNCHED+=("$run")
}

# Ends a launch: unshare's death kills the namespace's first process, and
# with it every process of the namespace. Outside a namespace, the first
# process's death ends its sleepers and the supervisor; their Commands are
# ended by the pids they stamped.
stop() {
  local run=$1 pid what
  [ -f "$run/unshare.pid" ] || return 0
  pid=$(<"$run/unshare.pid")
  rm -f "$run/unshare.pid"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -f "$run/host" ] && [ -f "$run/stamps" ]; then
    while read -r what _ pid; do
      [ "$what" = start ] && kill -KILL "$pid" 2>/dev/null
    done <"$run/stamps"
  fi
  return 0
}

# The host pids of PID's children, but for those named SKIP (the sleepers,
# copies of their parent).
children_of() {
  local dir stat
  local -a fields
  for dir in /proc/[0-9]*; do
    read -r stat 2>/dev/null <"$dir/stat" || continue
    if [ -n "${2:-}" ]; then
      case $stat in *" ($2) "*) continue ;; esac
    fi
    read -ra fields <<<"${stat##*) }"
    [ "${fields[1]}" = "$1" ] && echo "${dir#/proc/}"
  done
}

# The host pid of a launch's supervisor: unshare -> zv-bench-init -> it;
# outside a namespace, the pid its launch stamp names.
supervisor_pid() {
  local init what pid
  if [ -f "$1/host" ]; then
    while read -r what _ pid; do
      [ "$what" = launch ] && { echo "$pid"; return; }
    done <"$1/stamps"
    return
  fi
  init=$(children_of "$(<"$1/unshare.pid")")
  [ -n "$init" ] && children_of "$init" zv-bench-init
}

# count_starts RUN: how many times its Command has started.
count_starts() {
  local what n=0
  [ -f "$1/stamps" ] || { echo 0; return; }
  while read -r what _; do
    [ "$what" = start ] && n=$((n + 1))
  done <"$1/stamps"
  echo "$n"
}

# count_restarts RUN: how many starts followed an exit stamp (the stamps are
# appended in the order they happen).
count_restarts() {
  local what previous= n=0
  [ -f "$1/stamps" ] || { echo 0; return; }
  while read -r what _; do
    [ "$what" = start ] && [ "$previous" = exit ] && n=$((n + 1))
    previous=$what
  done <"$1/stamps"
  echo "$n"
}

# wait_for SECONDS COUNTER COUNT RUN...: until COUNTER (count_starts,
# count_restarts) reaches COUNT for every RUN; false on timeout.
wait_for() {
  local deadline=$((SECONDS + $1)) counter=$2 count=$3 run done
  shift 3
  while :; do
    done=1
    for run in "$@"; do
      [ "$("$counter" "$run")" -ge "$count" ] || done=0
    done
    [ "$done" = 1 ] && return 0
    [ "$SECONDS" -ge "$deadline" ] && return 1
    nap 0.05
  done
}

# Reads a run's stamps: "startup MS" for the first start, then "restart MS"
# for each start after an exit of the Command before it, or "disturbed"
# where that Command ended without its exit stamp (killed from outside).
read_stamps() {
  sort -k2,2n "$1/stamps" | awk '
    $1 == "launch" && !launched { launched = $2 }
    $1 == "exit" && $3 == last_pid { exited = $2 }
    $1 == "start" {
      if (++starts == 1) {
        if (launched) printf "startup %.3f\n", ($2 - launched) / 1e6
      } else if (exited) {
        printf "restart %.3f\n", ($2 - exited) / 1e6
      } else {
        print "disturbed"
      }
      last_pid = $3
      exited = 0
    }'
}

median() {
  sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) print "nan"
      else if (NR % 2) print v[(NR + 1) / 2]
      else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# The figures, as "FIGURE KIND VALUE" lines; medians are taken at the end.
RESULTS=$SCRATCH/results
: >"$RESULTS"
record() { echo "$1 $2 $3" >>"$RESULTS"; }
NOTES=()
note() {
  NOTES+=("$*")
  echo "note: $*" >&2
}

# Every Command exit the Core logged lasted at least this long, or a note.
check_core_durations() {
  local log=$1/base/core.log min=$2 what=$3
  [ -f "$log" ] || return 0
  # Exits of Commands killed from outside (code=137) are no runs of ours.
  awk -v min="$min" '/Command exited: code=0 / {
      for (i = 1; i <= NF; ++i) if ($i ~ /^duration=/) {
        d = substr($i, 10) + 0
        if (d < min) short = short " " d
      }
    }
    END { if (short != "") { print short; exit 1 } }' "$log" >"$SCRATCH/short" ||
    note "$what: the Core logged runs shorter than ${min}s:$(<"$SCRATCH/short")"
}

echo "cost bench: $RUNS sample(s), idle window ${IDLE_SECONDS}s;" \
  "comparing: $KINDS${RUNSV:+ ($RUNSV)}" >&2
[ -z "$RUNSV" ] && note "runsv not found: its column is empty"

# --- Start-up and the restart after a first crash: a fresh launch each. A
# sample whose Command was killed from outside (another Core on the machine,
# outside our namespaces, ends every zorvane-command it sees) is made again.
echo "start-up and first crash ..." >&2
for ((i = 1; i <= RUNS; ++i)); do
  for kind in $KINDS; do
    for attempt in 1 2 3; do
      run=crash-$kind-$i-$attempt
      launch "$kind" "$run" "$CRASH_RUN_MS" 1
      wait_for 20 count_starts 2 "$SCRATCH/$run"
      stop "$SCRATCH/$run"
      read_stamps "$SCRATCH/$run" >"$SCRATCH/$run/figures"
      grep -q disturbed "$SCRATCH/$run/figures" || break
      note "$run: a Command was killed from outside; sample made again"
    done
    while read -r what value; do
      case $what in
        startup) record startup "$kind" "$value" ;;
        restart) record crash_restart "$kind" "$value" ;;
      esac
    done <"$SCRATCH/$run/figures"
    if ! grep -q '^restart' "$SCRATCH/$run/figures"; then
      note "$kind did not restart its Command after a first crash within 20 s"
      record crash_restart_missing "$kind" 1
    fi
  done
done

# --- The restart after a long run: one launch each, at once, staggered.
echo "restart after a long run (about $((RUNS * LONG_RUN_MS / 1000 + 10)) s) ..." >&2
long_runs=()
for kind in $KINDS; do
  [ ${#long_runs[@]} -gt 0 ] && nap "$STAGGER_S"
  launch "$kind" "long-$kind" "$LONG_RUN_MS" 0
  long_runs+=("$SCRATCH/long-$kind")
done
# A Command killed from outside costs a run more; the timeout allows two.
if ! wait_for $((RUNS * (LONG_RUN_MS / 1000 + 1) + 40)) count_restarts "$RUNS" \
  "${long_runs[@]}"; then
  note "not every supervisor restarted its Command $RUNS times after long runs"
fi
for kind in $KINDS; do
  stop "$SCRATCH/long-$kind"
  n=0
  while read -r what value; do
    case $what in
      restart)
        # The first N: a quicker supervisor makes more while the others run.
        [ "$n" -lt "$RUNS" ] && record long_restart "$kind" "$value"
        n=$((n + 1))
        ;;
      disturbed) note "long-$kind: a Command was killed from outside; sample dropped" ;;
    esac
  done < <(read_stamps "$SCRATCH/long-$kind")
  [ "$n" = 0 ] && record long_restart_missing "$kind" 1
done
check_core_durations "$SCRATCH/long-core" 10 "long runs"

# --- Idle: one launch each, Commands that never exit.
# snapshot PID: "tid cpu_ns switches" per thread.
snapshot() {
  local task run_ns key value switches
  for task in /proc/$1/task/*; do
    read -r run_ns _ <"$task/schedstat" 2>/dev/null || continue
    switches=0
    while read -r key value _; do
      case $key in
        voluntary_ctxt_switches: | nonvoluntary_ctxt_switches:)
          switches=$((switches + value)) ;;
      esac
    done <"$task/status"
    echo "${task##*/} $run_ns $switches"
  done
}
# The ticks of utime + stime of the whole process, dead threads included.
ticks() {
  local stat
  local -a fields
  read -r stat <"/proc/$1/stat" || return
  read -ra fields <<<"${stat##*) }"
  echo $((fields[11] + fields[12]))
}
vm_rss() {
  local key value
  while read -r key value _; do
    [ "$key" = VmRSS: ] && echo "$value"
  done <"/proc/$1/status"
}
thread_count() {
  local tasks=(/proc/$1/task/*)
  echo ${#tasks[@]}
}

echo "idle ($RUNS window(s) of ${IDLE_SECONDS} s) ..." >&2
idle_runs=()
for kind in $KINDS; do
  launch "$kind" "idle-$kind" "" 0
  idle_runs+=("$SCRATCH/idle-$kind")
done
declare -A PID_OF
if wait_for 20 count_starts 1 "${idle_runs[@]}"; then
  nap "$SETTLE_S"
  for kind in $KINDS; do
    PID_OF[$kind]=$(supervisor_pid "$SCRATCH/idle-$kind")
  done
  # A window in which a Command was restarted (killed from outside, see
  # above) is dropped for that supervisor and made again, up to 2N windows.
  declare -A GOOD
  for ((window = 1; window <= 2 * RUNS; ++window)); do
    for kind in $KINDS; do
      snapshot "${PID_OF[$kind]}" >"$SCRATCH/idle-$kind/before"
      ticks "${PID_OF[$kind]}" >"$SCRATCH/idle-$kind/ticks-before"
      count_starts "$SCRATCH/idle-$kind" >"$SCRATCH/idle-$kind/starts-before"
    done
    nap "$IDLE_SECONDS"
    for kind in $KINDS; do
      snapshot "${PID_OF[$kind]}" >"$SCRATCH/idle-$kind/after"
      ticks "${PID_OF[$kind]}" >"$SCRATCH/idle-$kind/ticks-after"
    done
    for kind in $KINDS; do
      pid=${PID_OF[$kind]}
      [ "${GOOD[$kind]:-0}" -ge "$RUNS" ] && continue
      if [ "$(count_starts "$SCRATCH/idle-$kind")" != \
        "$(<"$SCRATCH/idle-$kind/starts-before")" ]; then
        note "idle-$kind: the Command was restarted in window $window; dropped"
        continue
      fi
      GOOD[$kind]=$((${GOOD[$kind]:-0} + 1))
      # Threads that ended within the window are not counted.
      read -r cpu_ns switches < <(awk '
        NR == FNR { cpu[$1] = $2; sw[$1] = $3; next }
        { c += $2 - cpu[$1]; s += $3 - sw[$1] }
        END { print c + 0, s + 0 }' \
        "$SCRATCH/idle-$kind/before" "$SCRATCH/idle-$kind/after")
      record idle_cpu "$kind" "$(awk -v ns="$cpu_ns" -v w="$IDLE_SECONDS" \
        'BEGIN { printf "%.1f", ns / 1e6 * 3600 / w }')"
      record idle_ticks "$kind" \
        $(($(<"$SCRATCH/idle-$kind/ticks-after") - $(<"$SCRATCH/idle-$kind/ticks-before")))
      record idle_wakeups "$kind" "$(awk -v n="$switches" -v w="$IDLE_SECONDS" \
        'BEGIN { printf "%.1f", n * 60 / w }')"
      record rss "$kind" "$(vm_rss "$pid")"
      record threads "$kind" "$(thread_count "$pid")"
    done
    done_all=1
    for kind in $KINDS; do
      [ "${GOOD[$kind]:-0}" -ge "$RUNS" ] || done_all=0
    done
    [ "$done_all" = 1 ] && break
  done
else
  note "a supervisor did not start its Command within 20 s: no idle figures"
fi
for run in "${idle_runs[@]}"; do stop "$run"; done

# --- CPU at rest by the machine's process count.
AXIS_KINDS="core core-host bare"
if [ -n "$PROCESS_COUNTS" ] && ! id "$HOST_USER" >/dev/null 2>&1; then
  note "no user $HOST_USER: no Core with process events"
  AXIS_KINDS="core bare"
fi
# Whether PID holds a socket of the kernel's process connector (netlink
# protocol 11), by the port the kernel gave its first netlink socket.
has_connector() {
  awk -v pid="$1" '$2 == 11 && $3 == pid { found = 1 } END { exit !found }' \
    /proc/net/netlink
}
for count in $PROCESS_COUNTS; do
  echo "CPU at rest with $count more processes ($RUNS window(s) of" \
    "${IDLE_SECONDS} s) ..." >&2
  axis_runs=()
  for kind in $AXIS_KINDS; do
    # One set of sleepers, in the namespace of the Core that scans: the
    # Core with events sees them from the initial namespace, the bare loop
    # looks at no process, and pid_max may be 32768.
    sleepers=0
    [ "$kind" = core ] && sleepers=$count
    launch "$kind" "procs-$count-$kind" "" 0 "$sleepers"
    axis_runs+=("$SCRATCH/procs-$count-$kind")
  done
  if wait_for 120 count_starts 1 "${axis_runs[@]}"; then
    nap "$SETTLE_S"
    declare -A AXIS_PID=()
    for kind in $AXIS_KINDS; do
      AXIS_PID[$kind]=$(supervisor_pid "$SCRATCH/procs-$count-$kind")
    done
    if [ -n "${AXIS_PID[core-host]:-}" ] && ! has_connector "${AXIS_PID[core-host]}"; then
      note "$count processes: the Core with events holds no process-connector socket"
    fi
    for ((window = 1; window <= RUNS; ++window)); do
      for kind in $AXIS_KINDS; do
        run=$SCRATCH/procs-$count-$kind
        snapshot "${AXIS_PID[$kind]}" >"$run/before"
        count_starts "$run" >"$run/starts-before"
      done
      nap "$IDLE_SECONDS"
      for kind in $AXIS_KINDS; do
        run=$SCRATCH/procs-$count-$kind
        snapshot "${AXIS_PID[$kind]}" >"$run/after"
        if [ "$(count_starts "$run")" != "$(<"$run/starts-before")" ]; then
          note "procs-$count-$kind: the Command was restarted in window $window; dropped"
          continue
        fi
        read -r cpu_ns _ < <(awk '
          NR == FNR { cpu[$1] = $2; next }
          { c += $2 - cpu[$1] }
          END { print c + 0 }' "$run/before" "$run/after")
        record "rest_$count" "$kind" "$(awk -v ns="$cpu_ns" -v w="$IDLE_SECONDS" \
          'BEGIN { printf "%.1f", ns / 1e6 * 3600 / w }')"
      done
    done
  else
    note "$count processes: a supervisor did not start its Command within 120 s"
  fi
  for run in "${axis_runs[@]}"; do stop "$run"; done
done

# --- PING round trips.
echo "PING round trips ..." >&2
mkdir -m 700 "$SCRATCH/ping-runtime"
for ((i = 1; i <= RUNS; ++i)); do
  out=$(ZORVANE_RUNTIME_DIR=$SCRATCH/ping-runtime "$PING_BENCH" "$PING_TRIPS") || {
    note "ping_bench failed"
    continue
  }
  record ping bare "$(sed -n 's/^echo server:.*(\([0-9.]*\) us each).*/\1/p' <<<"$out")"
  record ping core "$(sed -n 's/^IPC server:.*(\([0-9.]*\) us each).*/\1/p' <<<"$out")"
done

# --- The table.
value() {
  awk -v f="$1" -v k="$2" '$1 == f && $2 == k { print $3 }' "$RESULTS" | median
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (a == "nan" || b == "nan" || a == "" || b == "" || a == "-" || b == "-")
      print "-"
    else if (b + 0 == 0) print (a + 0 == 0 ? "1.00" : "inf")
    else printf "%.2f", a / b
  }'
}
FAILED=()
# check FIGURE LIMIT TEXT: the Core's median of FIGURE must not exceed LIMIT.
check() {
  local got
  got=$(value "$1" core)
  awk -v g="$got" -v l="$2" 'BEGIN { exit !(g == "nan" || g + 0 > l + 0) }' &&
    FAILED+=("$3: $got (limit $2)")
}

row() {
  local label=$1 figure=$2 core bare runsv
  core=$(value "$figure" core)
  bare=$(value "$figure" bare)
  runsv=-
  [ -n "$RUNSV" ] && runsv=$(value "$figure" runsv)
  [ "$figure" = ping ] && runsv=-
  printf '%-36s %10s %10s %10s %9s %9s\n' "$label" "$core" "$bare" "$runsv" \
    "$(ratio "$core" "$bare")" "$(ratio "$core" "$runsv")"
}

echo
echo "Cost of supervision: medians of $RUNS sample(s); idle windows of" \
  "${IDLE_SECONDS} s; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-36s %10s %10s %10s %9s %9s\n' figure Core "bare loop" runsv \
  Core/bare Core/runsv
row "restart after a long run (ms)" long_restart
row "restart after a first crash (ms)" crash_restart
row "start to first Command start (ms)" startup
row "idle CPU (ms/hour)" idle_cpu
row "idle CPU, utime+stime (ticks/window)" idle_ticks
row "idle context switches (/min)" idle_wakeups
row "resident memory (kB)" rss
row "threads" threads
row "PING round trip (us)" ping
echo "bare loop: probes -version, then spawns; runsv: spawns without a probe;"
echo "PING's bare column is ping_bench's echo server."
if [ -n "$PROCESS_COUNTS" ]; then
  echo
  echo "CPU at rest (ms/hour) by processes added to the machine: medians of" \
    "$RUNS window(s) of ${IDLE_SECONDS} s"
  printf '%-16s %14s %14s %10s %12s\n' processes "Core, scans" "Core, events" \
    "bare loop" "events/none"
  first_count=${PROCESS_COUNTS%% *}
  for count in $PROCESS_COUNTS; do
    printf '%-16s %14s %14s %10s %12s\n' "$count" "$(value "rest_$count" core)" \
      "$(value "rest_$count" core-host)" "$(value "rest_$count" bare)" \
      "$(ratio "$(value "rest_$count" core-host)" \
        "$(value "rest_$first_count" core-host)")"
  done
  echo "Core, scans: in a PID namespace, which the kernel's process events do"
  echo "not reach: each 30-s pass scans /proc. Core, events: in the initial"
  echo "PID namespace as $HOST_USER with CAP_NET_ADMIN: each pass looks at its"
  echo "candidates. events/none: against the first count."
fi
for n in "${NOTES[@]}"; do echo "note: $n"; done

# --- The absurdity check.
bare_long=$(value long_restart bare)
bare_crash=$(value crash_restart bare)
bare_start=$(value startup bare)
bare_ping=$(value ping bare)
grep -q '^long_restart_missing core' "$RESULTS" &&
  FAILED+=("the Core never restarted its Command after a long run")
grep -q '^crash_restart_missing core' "$RESULTS" &&
  FAILED+=("the Core never restarted its Command after a first crash")
# The smaller of FACTOR times the baseline and CAP; CAP without a baseline.
limit() { awk -v b="$1" -v f="$2" -v c="$3" 'BEGIN {
  l = b * f; if (b == "nan" || l > c) l = c; printf "%.3f", l }'; }
check long_restart "$(limit "$bare_long" 50 2000)" "restart after a long run (ms)"
check crash_restart "$(limit "$bare_crash" 50 2000)" "restart after a first crash (ms)"
check startup "$(limit "$bare_start" 50 2000)" "start to first Command start (ms)"
check idle_cpu 36000 "idle CPU (ms/hour)"
check idle_wakeups 600 "idle context switches (/min)"
check rss 65536 "resident memory (kB)"
check threads 64 "threads"
check ping "$(awk -v b="$bare_ping" 'BEGIN { printf "%.3f", b * 50 }')" \
  "PING round trip (us)"
if [ ${#FAILED[@]} -gt 0 ]; then
  for f in "${FAILED[@]}"; do echo "CHECK FAILED: $f"; done
  [ "$SMOKE" = 1 ] && exit 1
fi
exit 0
