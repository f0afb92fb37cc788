#!/bin/bash
# The Ansible collection against a fleet of four real Cores on this machine,
# each in a PID namespace of its own with its own base and runtime
# directories, driven by Debian's ansible-playbook with the collection's
# canary rollout: a build the canary's Core rolls back fails the play and
# reaches no other machine; a healthy build reaches all four; a second run
# of the same play changes nothing. Needs root (namespaces, the Cores'
# sockets); exits 77 (skipped) without it. Takes a few minutes: every
# verdict waits out the Core's 45-second grace window.
#
#   fleet_rollout_test.sh COLLECTIONS CORE COMMAND CTL SCRATCH
#
# COLLECTIONS is integrations/ansible; CORE, COMMAND and CTL the built
# zorvane-core, demo zorvane-command and zorvane-ctl; SCRATCH a directory
# the test may empty and fill. Exits non-zero with "FAIL: ..." on the first
# failure.
set -eu

[ $# -eq 5 ] || {
  echo "usage: $0 COLLECTIONS CORE COMMAND CTL SCRATCH" >&2
  exit 2
}
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root"
  exit 77
fi
COLLECTIONS=$(realpath "$1")
CORE=$2
COMMAND=$3
CTL=$4
SCRATCH=$5
HOSTS="host1 host2 host3 host4"
CANARY=host1
INVENTORY=$SCRATCH/inventory.ini

now_ms() { echo $(($(date +%s%N) / 1000000)); }
T0=$(now_ms)
step() {
  local ms=$(($(now_ms) - T0))
  printf '[%4d.%02ds] %s\n' $((ms / 1000)) $((ms % 1000 / 10)) "$*"
}

base_of() { echo "$SCRATCH/$1/base"; }
run_of() { echo "$SCRATCH/$1/run"; }

fail() {
  echo "FAIL: $*"
  # The Cores run in the console: their log is their output.
  for h in $HOSTS; do
    if [ -f "$SCRATCH/$h/core.out" ]; then
      echo "--- $h: the Core's output (last 25 lines)"
      tail -n 25 "$SCRATCH/$h/core.out"
    fi
  done
  exit 1
}

# Each Core runs under `setpriv --pdeathsig KILL unshare --kill-child`: when
# this script ends, however it ends, unshare is killed, which kills the
# namespace's first process, and with it every process of the namespace,
# the Core and its Commands.
CORE_PIDS=""
# A playbook under way runs in a session of its own, ended whole here: its
# zorvane-ctl would otherwise wait out its timeout for a Core that is gone.
PLAYBOOK_PID=""
cleanup() {
  local pid
  [ -z "$PLAYBOOK_PID" ] || kill -KILL -- "-$PLAYBOOK_PID" 2>/dev/null || true
  for pid in $CORE_PIDS; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $CORE_PIDS; do wait "$pid" 2>/dev/null || true; done
  # Anything still running from the scratch directory is a leak.
  local leaked=""
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$SCRATCH"/*)
        pid=${exe#/proc/}
        pid=${pid%/exe}
        leaked="$leaked $pid"
        kill -KILL "$pid" 2>/dev/null || true
        ;;
    esac
  done
  if [ -n "$leaked" ]; then
    echo "FAIL: processes left running from $SCRATCH:$leaked"
    exit 1
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ctl_on() {
  local h=$1
  shift
  ZORVANE_RUNTIME_DIR=$(run_of "$h") "$(base_of "$h")/zorvane-ctl" "$@"
}

# json_member TEXT PATH: prints one member of a JSON line (PATH as
# dotted names), nothing when it is absent.
json_member() {
  python3 -c '
import json, sys
value = json.loads(sys.argv[1])
for name in sys.argv[2].split("."):
    value = value.get(name) if isinstance(value, dict) else None
if value is not None:
    print(value)' "$1" "$2"
}

# The outcomes of the updates a Core has on record, oldest first.
update_outcomes() {
  local file
  file="$(base_of "$1")/core-updates.json"
  [ -f "$file" ] || return 0
  python3 -c '
import json, sys
for update in json.load(open(sys.argv[1]))["updates"]:
    print(update["outcome"])' "$file"
}

installed_hash() { sha256sum "$(base_of "$1")/zorvane-command" | cut -d' ' -f1; }

# The SHA-256 of each build that runs from the machine's base directory (as
# an image read from the process itself, whatever its file is named now),
# one a line.
running_hashes() {
  local base exe
  base=$(base_of "$1")
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$base"/zorvane-command*) sha256sum "$exe" 2>/dev/null | cut -d' ' -f1 ;;
    esac
  done | sort -u
}
runs_only() { [ "$(running_hashes "$1")" = "$2" ]; }

# wait_for DESCRIPTION SECONDS COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local what=$1 bound=$2
  shift 2
  local deadline=$(($(now_ms) + bound * 1000))
  until "$@" >/dev/null 2>&1; do
    [ "$(now_ms)" -le "$deadline" ] || fail "not within ${bound}s: $what"
    sleep 0.5
  done
}

command_running() {
  local status
  status=$(ctl_on "$1" status --json) || true
  [ "$(json_member "$status" command.pid)" -gt 0 ] 2>/dev/null
}

# recap_line OUTPUT HOST: the host's line of the play recap.
recap_line() { sed -n "s/^$2 *: //p" "$1" | tail -n 1; }

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/builds/bad" "$SCRATCH/builds/good"

# --- The fleet
{
  echo "[zorvane]"
  for h in $HOSTS; do
    base=$(base_of "$h")
    run=$(run_of "$h")
    mkdir -p "$base"
    mkdir -m 0700 "$run"
    cp "$CORE" "$base/zorvane-core"
    cp "$COMMAND" "$base/zorvane-command"
    cp "$CTL" "$base/zorvane-ctl"
    echo "$h zorvane_base_dir=$base zorvane_runtime_dir=$run"
    ZORVANE_RUNTIME_DIR=$run setpriv --pdeathsig KILL \
      unshare --pid --fork --kill-child --mount-proc \
      sh -c 'cd "$1" && ./zorvane-core -m debug -log DEBUG; echo "zorvane-core ended: $?"' \
      sh "$base" >"$SCRATCH/$h/core.out" 2>&1 &
    CORE_PIDS="$CORE_PIDS $!"
  done
  echo "[zorvane:vars]"
  echo "ansible_connection=local"
  echo "ansible_python_interpreter=/usr/bin/python3"
} >"$INVENTORY"
OLD_HASH=$(sha256sum "$COMMAND" | cut -d' ' -f1)
step "four Cores started"
for h in $HOSTS; do
  wait_for "$h's Core runs its Command" 60 command_running "$h"
done
step "every Core runs its Command"

# A build that starts and crashes at once: its Core rolls it back.
BAD=$SCRATCH/builds/bad/zorvane-command
cat >"$BAD" <<'SCRIPT'
#!/bin/sh
[ "${1:-}" = -version ] && { echo "Zorvane Command 9.9.9"; exit 0; }
exit 3
SCRIPT
chmod 0755 "$BAD"
# A healthy build: the demo Command, with bytes after its end.
GOOD=$SCRATCH/builds/good/zorvane-command
cp "$COMMAND" "$GOOD"
printf 'fleet rollout test build\n' >>"$GOOD"
GOOD_HASH=$(sha256sum "$GOOD" | cut -d' ' -f1)

# Ansible reads nothing of this machine's own configuration, collections or
# home, and needs no network.
export ANSIBLE_COLLECTIONS_PATH=$COLLECTIONS
export ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false
export ANSIBLE_CONFIG=$SCRATCH/ansible.cfg
export ANSIBLE_HOME=$SCRATCH/ansible-home
export ANSIBLE_LOCAL_TEMP=$SCRATCH/ansible-tmp
export ANSIBLE_REMOTE_TEMP=$SCRATCH/ansible-tmp
export ANSIBLE_RETRY_FILES_ENABLED=false
export ANSIBLE_NOCOLOR=1
: >"$ANSIBLE_CONFIG"

# rollout NAME BUILD: runs the collection's rollout playbook; its output
# goes to SCRATCH/NAME.out, its exit status to $rc.
rollout() {
  local out=$SCRATCH/$1.out
  step "ansible-playbook zorvane.core.rollout ($1)"
  setsid ansible-playbook -i "$INVENTORY" zorvane.core.rollout \
    -e "zorvane_build=$2" -e zorvane_timeout=240 >"$out" 2>&1 &
  PLAYBOOK_PID=$!
  rc=0
  wait "$PLAYBOOK_PID" || rc=$?
  PLAYBOOK_PID=""
  step "  exit status $rc"
}

# --- A build that the canary's Core rolls back
rollout bad "$BAD"
out=$SCRATCH/bad.out
[ "$rc" -ne 0 ] || { cat "$out"; fail "the play passed with a build that crashes"; }
grep -q "was not kept: rolled_back (crashed)" "$out" ||
  { cat "$out"; fail "the canary's task does not say it was rolled back"; }
recap_line "$out" "$CANARY" | grep -q "failed=1" ||
  { cat "$out"; fail "the canary did not fail"; }
[ "$(update_outcomes "$CANARY")" = rolled_back ] ||
  fail "the canary's Core has on record: $(update_outcomes "$CANARY")"
for h in $HOSTS; do
  [ "$(installed_hash "$h")" = "$OLD_HASH" ] ||
    fail "$h does not run the old build after the rollback"
  [ "$h" = "$CANARY" ] && continue
  if [ -n "$(recap_line "$out" "$h")" ]; then
    cat "$out"
    fail "the play reached $h"
  fi
  [ -z "$(update_outcomes "$h")" ] || fail "$h's Core saw an update"
  [ ! -e "$(base_of "$h")/incoming" ] || fail "the build was delivered to $h"
done
for h in $HOSTS; do
  wait_for "$h runs the old build" 60 runs_only "$h" "$OLD_HASH"
done
step "the rollback stopped at the canary"

# The status module reads each Core as facts, and fails on trouble only when
# asked: the canary's crashes raised distress.
# status_of [ARGS...]: runs the module on every machine and prints, per
# machine, whether it failed, its health and whether distress is raised.
status_of() {
  local out=$SCRATCH/status.out
  ANSIBLE_LOAD_CALLBACK_PLUGINS=true ANSIBLE_STDOUT_CALLBACK=oneline \
    ansible -i "$INVENTORY" zorvane -m zorvane.core.status \
    -a "base_dir={{ zorvane_base_dir }} runtime_dir={{ zorvane_runtime_dir }} $*" \
    >"$out" 2>&1 || true
  python3 -c '
import json, sys
for line in sorted(open(sys.argv[1])):
    # "HOST | SUCCESS => {...}" or "HOST | FAILED! => {...}"
    head, sep, result = line.partition(" => ")
    if not sep:
        continue
    host, _, verdict = head.partition(" | ")
    failed = verdict.startswith("FAILED")
    r = json.loads(result)
    facts = r.get("ansible_facts", {}).get("zorvane_core", {})
    fields = [host, "failed" if failed else "ok", str(r.get("health")),
              str(facts.get("core", {}).get("distress"))]
    print(" ".join(fields + ([r.get("msg", "")] if failed else [])))' "$out"
}
expected="host1 ok distress True
host2 ok healthy False
host3 ok healthy False
host4 ok healthy False"
got=$(status_of) || fail "no status results: $(cat "$SCRATCH/status.out")"
[ "$got" = "$expected" ] || fail "status of the fleet:
$got
$(cat "$SCRATCH/status.out")"
got=$(status_of fail_unhealthy=true) || fail "no status results"
got=$(echo "$got" | head -n 1)
[ "$got" = "host1 failed distress True the Core reports distress" ] ||
  fail "status of the canary with fail_unhealthy: $got"
step "the status module reads the fleet"

# --- A healthy build reaches every machine
rollout good "$GOOD"
out=$SCRATCH/good.out
[ "$rc" -eq 0 ] || { cat "$out"; fail "the play failed with a healthy build"; }
for h in $HOSTS; do
  recap_line "$out" "$h" | grep -q "failed=0" || { cat "$out"; fail "$h failed"; }
  [ "$(installed_hash "$h")" = "$GOOD_HASH" ] || fail "$h does not run the new build"
  [ "$(update_outcomes "$h" | tail -n 1)" = kept ] ||
    fail "$h's Core has on record: $(update_outcomes "$h")"
  wait_for "$h runs the new build" 30 runs_only "$h" "$GOOD_HASH"
done
[ "$(grep -c '^ *"msg": "kept: ' "$out")" -eq 4 ] ||
  { cat "$out"; fail "four reports of a kept build expected"; }
step "the healthy build reached all four"

# --- The same play again: nothing to do
rollout again "$GOOD"
out=$SCRATCH/again.out
[ "$rc" -eq 0 ] || { cat "$out"; fail "the second run failed"; }
for h in $HOSTS; do
  recap_line "$out" "$h" | grep -q " changed=0 .*failed=0" ||
    { cat "$out"; fail "the second run changed $h"; }
done
[ "$(update_outcomes "$CANARY" | wc -l)" -eq 2 ] ||
  fail "the second run sent an update: $(update_outcomes "$CANARY")"
[ "$(grep -c '^ *"msg": "unchanged: ' "$out")" -eq 4 ] ||
  { cat "$out"; fail "four unchanged builds expected"; }
step "PASS"
