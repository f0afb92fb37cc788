#!/bin/bash
# Boots a throw-away systemd as PID 1 of a systemd-nspawn container, so that
# the Core can be tested as a real systemd service on machines whose own
# PID 1 is not systemd. Needs root.
#
#   systemd-sandbox.sh start NAME [--bind DIR]... [--bind-ro DIR]...
#       boots the container NAME and returns once its systemd is up
#       (running or degraded); each DIR is the same path inside and out
#   systemd-sandbox.sh run NAME -- CMD [ARG]...
#       runs CMD inside (namespaces of the container's PID 1, a clean
#       environment, working directory /) and returns its output and exit
#       status
#   systemd-sandbox.sh pid NAME
#       prints the host pid of the container's PID 1
#   systemd-sandbox.sh stop NAME
#       powers the container off and removes everything it left: its
#       processes, its cgroups and its state directory
#   systemd-sandbox.sh fetch
#       makes sure systemd-nspawn is in the cache, and prints its path
#
# The container's root is an overlay of the host's own root: the lower layer
# is / (read-only), the upper and work directories are on a tmpfs, all in a
# private mount namespace whose /run is a tmpfs as well. Nothing written
# inside reaches the host's disk except through --bind, and every mount goes
# away with the namespace. The host's enabled units are removed from the
# overlay, so only systemd's own units start.
#
# systemd-nspawn comes from the Debian packages systemd-container and
# libsystemd-shared, downloaded with apt-get and unpacked into
# ${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/nspawn; nothing is installed
# (installing systemd-container would upgrade the host's systemd).
set -eu

SELF=$(readlink -f "$0")
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/zorvane/nspawn"
STATE_ROOT=/run/zorvane-sandbox
CGROUP_FS=/sys/fs/cgroup
# Inside the private mount namespace only: its own tmpfs on /run.
OVERLAY_BASE=/run/zorvane-sandbox-root

say() { echo "systemd-sandbox: $*" >&2; }
die() {
  say "$*"
  exit 1
}

usage() {
  cat >&2 <<'EOF'
usage: systemd-sandbox.sh start NAME [--bind DIR]... [--bind-ro DIR]...
       systemd-sandbox.sh run NAME -- CMD [ARG]...
       systemd-sandbox.sh pid NAME
       systemd-sandbox.sh stop NAME
       systemd-sandbox.sh fetch
EOF
  exit 2
}

check_name() {
  case "$1" in
    '' | *[!A-Za-z0-9-]*) die "NAME must be letters, digits and '-': '$1'" ;;
  esac
}

need_root() {
  [ "$EUID" -eq 0 ] || die "needs root (mounts, cgroups, namespaces)"
}

# ---------------------------------------------------------------------------
# systemd-nspawn, unpacked from Debian's packages into the cache.

nspawn_bin() { echo "$CACHE/root/usr/bin/systemd-nspawn"; }

nspawn_libdir() {
  local lib
  lib=$(find "$CACHE/root/usr/lib" -name 'libsystemd-shared-*.so' 2>/dev/null | head -n 1)
  [ -n "$lib" ] || die "no libsystemd-shared in $CACHE/root"
  dirname "$lib"
}

download_packages() {
  (cd "$1" && apt-get download systemd-container libsystemd-shared) \
    >>"$1/apt.log" 2>&1
}

cmd_fetch() {
  local work deb
  [ -x "$(nspawn_bin)" ] && return 0
  mkdir -p "$CACHE"
  # One download at a time; the loser of the race finds it done.
  exec 9>"$CACHE/lock"
  flock 9
  if [ ! -x "$(nspawn_bin)" ]; then
    work=$(mktemp -d "$CACHE/fetch.XXXXXX")
    # Package lists may be missing or stale on a fresh machine.
    if ! download_packages "$work"; then
      apt-get update -q >>"$work/apt.log" 2>&1 || true
      if ! download_packages "$work"; then
        cat "$work/apt.log" >&2
        rm -rf "$work"
        die "apt-get download systemd-container libsystemd-shared failed"
      fi
    fi
    for deb in "$work"/*.deb; do
      dpkg-deb -x "$deb" "$work/root"
    done
    rm -rf "$CACHE/root"
    mv "$work/root" "$CACHE/root"
    rm -rf "$work"
  fi
  exec 9>&-
  LD_LIBRARY_PATH=$(nspawn_libdir) "$(nspawn_bin)" --version >/dev/null ||
    die "the unpacked systemd-nspawn does not run"
}

# ---------------------------------------------------------------------------
# cgroups: one of the sandbox's own in each writable hierarchy. With the
# hybrid layout (name=systemd v1 plus cgroup2 at unified) the container sees
# cgroup2 only, like a stock Debian 12 host.

cgroup_dirs() {
  if [ -f "$CGROUP_FS/cgroup.controllers" ]; then
    echo "$CGROUP_FS/zorvane-sandbox-$1"
    return
  fi
  [ -d "$CGROUP_FS/systemd" ] && echo "$CGROUP_FS/systemd/zorvane-sandbox-$1"
  [ -d "$CGROUP_FS/unified" ] && echo "$CGROUP_FS/unified/zorvane-sandbox-$1"
  return 0
}

cgroup_pids() {
  local dir
  for dir in $(cgroup_dirs "$1"); do
    [ -d "$dir" ] || continue
    find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null
  done
}

# ---------------------------------------------------------------------------
# The state of a sandbox: the pid of systemd-nspawn, the host pid of the
# container's PID 1, and nspawn's own output.

# `run` is called often by tests; these helpers run without forking.

state_dir() { echo "$STATE_ROOT/$1"; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Sets $REPLY to the value of the line "KEY:<blanks>VALUE" of /proc/$1/status.
proc_status_value() {
  local key value
  REPLY=""
  while read -r key value; do
    if [ "$key" = "$2:" ]; then
      REPLY=$value
      return 0
    fi
  done 2>/dev/null <"/proc/$1/status" || true
}

# Sets $REPLY to the recorded nspawn pid, when that process is still this
# sandbox's nspawn; else to "".
nspawn_pid() {
  local pid="" arg
  local -a args=()
  REPLY=""
  read -r pid 2>/dev/null <"$STATE_ROOT/$1/nspawn.pid" || true
  [ -n "$pid" ] || return 0
  mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || true
  for arg in "${args[@]}"; do
    if [ "$arg" = "--machine=$1" ]; then
      REPLY=$pid
      return 0
    fi
  done
}

# Sets $REPLY to the child of nspawn $1 that is PID 1 in its own pid
# namespace, or "".
find_pid1() {
  local children="" child
  read -r children 2>/dev/null <"/proc/$1/task/$1/children" || true
  for child in $children; do
    proc_status_value "$child" NSpid
    # "HOSTPID<tab>1": the last number is the pid in the innermost namespace.
    if [ "${REPLY##*[!0-9]}" = 1 ]; then
      REPLY=$child
      return 0
    fi
  done
  REPLY=""
}

# Sets $REPLY to the host pid of the container's PID 1 as recorded at the
# start, when it still is that; else to "".
container_pid1() {
  local npid pid1=""
  nspawn_pid "$1"
  npid=$REPLY
  REPLY=""
  [ -n "$npid" ] || return 0
  read -r pid1 2>/dev/null <"$STATE_ROOT/$1/pid1" || true
  [ -n "$pid1" ] || return 0
  proc_status_value "$pid1" PPid
  if [ "$REPLY" = "$npid" ]; then REPLY=$pid1; else REPLY=""; fi
}

in_container() {
  local pid1
  pid1=$1
  shift
  nsenter -t "$pid1" -a env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

# ---------------------------------------------------------------------------
# Verbs.

# Runs in the background, in the sandbox's cgroups; becomes nspawn by exec,
# so the recorded pid stays nspawn's.
launch() {
  local name dir
  name=$1
  shift
  echo $$ >"$(state_dir "$name")/nspawn.pid"
  for dir in $(cgroup_dirs "$name"); do
    echo $$ >"$dir/cgroup.procs"
  done
  exec unshare --mount --propagation private "$SELF" __boot "$name" "$@"
}

# Runs in the private mount namespace.
boot() {
  local name root entry
  name=$1
  shift
  mount -t tmpfs -o mode=0755,size=2g zorvane-sandbox /run
  mkdir -p "$OVERLAY_BASE/upper" "$OVERLAY_BASE/work" "$OVERLAY_BASE/root"
  mount -t overlay -o "lowerdir=/,upperdir=$OVERLAY_BASE/upper,workdir=$OVERLAY_BASE/work" \
    zorvane-sandbox "$OVERLAY_BASE/root"
  root=$OVERLAY_BASE/root
  # The host's enabled units would start inside as well.
  for entry in "$root"/etc/systemd/system/*.wants "$root"/etc/systemd/system/*.requires \
    "$root"/etc/systemd/system/default.target; do
    if [ -e "$entry" ] || [ -L "$entry" ]; then rm -rf "$entry"; fi
  done
  : >"$root/etc/fstab"
  if [ ! -f "$CGROUP_FS/cgroup.controllers" ]; then
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  fi
  LD_LIBRARY_PATH=$(nspawn_libdir)
  export LD_LIBRARY_PATH
  # Without --keep-unit nspawn looks for a system bus that is not there.
  exec "$(nspawn_bin)" -D "$root" --boot --keep-unit --register=no \
    --private-network --console=passive --machine="$name" --link-journal=no \
    --resolv-conf=off --timezone=off "$@"
}

cmd_start() {
  local name dir state
  local -a binds=()
  name=$1
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --bind | --bind-ro)
        [ $# -ge 2 ] || usage
        [ -d "$2" ] || die "no directory '$2'"
        dir=$(readlink -f "$2")
        case "$dir" in
          /run | /run/*) die "cannot bind '$dir': /run is the sandbox's own" ;;
          *[[:space:]:]*) die "cannot bind '$dir': blanks and ':' are not supported" ;;
        esac
        binds+=("$1=$dir")
        shift 2
        ;;
      *) usage ;;
    esac
  done
  state=$(state_dir "$name")
  nspawn_pid "$name"
  if [ -n "$REPLY" ]; then
    die "sandbox $name is running already; stop it first"
  fi
  # Whatever an earlier run left behind.
  cmd_stop "$name" >/dev/null 2>&1 || true
  cmd_fetch
  mkdir -p "$state"
  for dir in $(cgroup_dirs "$name"); do
    mkdir -p "$dir"
  done
  setsid "$SELF" __launch "$name" "${binds[@]}" </dev/null >"$state/console.log" 2>&1 &

  local launched npid pid1 status
  SECONDS=0
  launched=""
  npid=""
  pid1=""
  status=""
  while [ "$SECONDS" -lt 60 ]; do
    [ -n "$launched" ] || read -r launched 2>/dev/null <"$state/nspawn.pid" || true
    # The launcher becomes nspawn by exec; if it ends, the boot has failed.
    if [ -n "$launched" ] && ! alive "$launched"; then
      break
    elif [ -z "$npid" ]; then
      nspawn_pid "$name"
      npid=$REPLY
    elif [ -z "$pid1" ]; then
      find_pid1 "$npid"
      pid1=$REPLY
      [ -z "$pid1" ] || echo "$pid1" >"$state/pid1"
    else
      status=$(in_container "$pid1" systemctl is-system-running 2>/dev/null || true)
      case "$status" in
        running | degraded) break ;;
      esac
    fi
    sleep 0.1
  done
  case "$status" in
    running) ;;
    degraded)
      say "sandbox $name is up, degraded:"
      in_container "$pid1" systemctl --failed --no-legend >&2 || true
      ;;
    *)
      say "sandbox $name did not come up (system state: '${status:-none}'); nspawn said:"
      cat "$state/console.log" >&2 || true
      cmd_stop "$name" || true
      exit 1
      ;;
  esac
}

cmd_run() {
  local name pid1
  name=$1
  shift
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || usage
  container_pid1 "$name"
  pid1=$REPLY
  [ -n "$pid1" ] || die "sandbox $name is not running"
  in_container "$pid1" "$@"
}

cmd_pid() {
  local pid1
  container_pid1 "$1"
  pid1=$REPLY
  [ -n "$pid1" ] || die "sandbox $1 is not running"
  echo "$pid1"
}

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local n
  n=0
  while alive "$1" && [ "$n" -lt "$2" ]; do
    sleep 0.1
    n=$((n + 1))
  done
  ! alive "$1"
}

cmd_stop() {
  local name npid pid1 n left dir pid
  name=$1
  nspawn_pid "$name"
  npid=$REPLY
  container_pid1 "$name"
  pid1=$REPLY
  if [ -n "$pid1" ]; then
    in_container "$pid1" systemctl poweroff >/dev/null 2>&1 || true
  fi
  if [ -n "$npid" ] && ! wait_gone "$npid" 150; then
    kill -TERM "$npid" 2>/dev/null || true
    if ! wait_gone "$npid" 30; then
      kill -KILL "$npid" 2>/dev/null || true
      wait_gone "$npid" 30 || say "nspawn ($npid) does not end"
    fi
  fi
  # What is left in the sandbox's cgroups: a container that would not power
  # off, or one whose nspawn was killed.
  n=0
  while [ -n "$(cgroup_pids "$name")" ] && [ "$n" -lt 50 ]; do
    for dir in $(cgroup_dirs "$name"); do
      if [ -f "$dir/cgroup.kill" ]; then echo 1 >"$dir/cgroup.kill" 2>/dev/null || true; fi
    done
    for pid in $(cgroup_pids "$name"); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    sleep 0.1
    n=$((n + 1))
  done
  left=0
  for dir in $(cgroup_dirs "$name"); do
    [ -d "$dir" ] || continue
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
    if [ -d "$dir" ]; then
      say "cannot remove the cgroup $dir"
      left=1
    fi
  done
  rm -rf "$(state_dir "$name")"
  rmdir "$STATE_ROOT" 2>/dev/null || true
  return "$left"
}

[ $# -ge 1 ] || usage
verb=$1
shift
case "$verb" in
  fetch)
    need_root
    cmd_fetch
    nspawn_bin
    ;;
  start | run | pid | stop | __launch | __boot)
    [ $# -ge 1 ] || usage
    need_root
    check_name "$1"
    case "$verb" in
      __launch) launch "$@" ;;
      __boot) boot "$@" ;;
      *) "cmd_$verb" "$@" ;;
    esac
    ;;
  *) usage ;;
esac
