#!/usr/bin/python3
"""The collection's modules against a stand-in zorvane-ctl: what each exit
status and reply of zorvane-ctl makes of a task, what is sent and what is
not, and what is left in the Core's base directory. The real Cores are
tests/ansible/fleet_rollout_test.sh's.

    modules_test.py COLLECTIONS
"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

COLLECTIONS = None

# Stands in for zorvane-ctl: writes its arguments, its ZORVANE_RUNTIME_DIR
# and what the file it was given holds to $STANDIN_LOG, optionally takes that
# file as the Core does (renames it over the installed build), then prints
# $STANDIN_OUT and exits with $STANDIN_RC.
STANDIN = textwrap.dedent(
    """\
    #!/usr/bin/python3
    import hashlib, json, os, sys
    args = sys.argv[1:]
    given = next((a for a in args if a.startswith("/")), None)
    entry = {"args": args, "runtime_dir": os.environ.get("ZORVANE_RUNTIME_DIR")}
    if given and os.path.isfile(given):
        entry["given_sha256"] = hashlib.sha256(open(given, "rb").read()).hexdigest()
        entry["given_mode"] = oct(os.stat(given).st_mode & 0o777)
        entry["signature"] = os.path.isfile(given + ".sig")
    with open(os.environ["STANDIN_LOG"], "a") as log:
        log.write(json.dumps(entry) + "\\n")
    if given and os.environ.get("STANDIN_TAKE") == "1":
        os.rename(given, os.path.join(os.path.dirname(given), "zorvane-command"))
    sys.stdout.write(os.environ.get("STANDIN_OUT", ""))
    sys.exit(int(os.environ.get("STANDIN_RC", "0")))
    """
)


def record(outcome, reason=""):
    return json.dumps(
        {
            "id": 4,
            "kind": "command",
            "path": "/x",
            "from_version": "1.0.0",
            "to_version": "1.1.0",
            "sha256": "",
            "started": "2026-12-18T10:00:00Z",
            "ended": "2026-12-18T10:00:47Z",
            "outcome": outcome,
            "stage": "verdict",
            "reason": reason,
            "epoch": 3,
        }
    )


def status_line(distress=False, last_update=None):
    reply = {
        "type": "CORE_STATUS",
        "version": "1.1.0",
        "core": {"pid": 10, "epoch": 3, "state": "IDLE", "crash_count": 0,
                 "distress": distress, "gave_up": False},
        "command": {"pid": 11, "uptime_s": 60},
    }
    if last_update is not None:
        reply["last_update"] = last_update
    return json.dumps(reply)


class ModuleFixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.base = os.path.join(self.dir, "base")
        os.mkdir(self.base)
        self.ctl = os.path.join(self.base, "zorvane-ctl")
        with open(self.ctl, "w") as f:
            f.write(STANDIN)
        os.chmod(self.ctl, 0o755)
        self.log = os.path.join(self.dir, "ctl.log")
        self.write(os.path.join(self.base, "zorvane-command"), b"old build")
        self.build = os.path.join(self.dir, "incoming")
        self.write(self.build, b"new build")
        self.write(self.build + ".sig", b"signature")

    def tearDown(self):
        self.tmp.cleanup()

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def run_module(self, name, args, rc=0, out="", take=False, check=False):
        """Runs zorvane.core.NAME as Ansible would, with the stand-in
        answering RC and OUT; returns its result."""
        module_args = dict(args, _ansible_check_mode=check)
        args_file = os.path.join(self.dir, "args.json")
        with open(args_file, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": module_args}, f)
        env = dict(
            os.environ,
            PYTHONPATH=COLLECTIONS,
            STANDIN_LOG=self.log,
            STANDIN_RC=str(rc),
            STANDIN_OUT=out,
            STANDIN_TAKE="1" if take else "0",
        )
        done = subprocess.run(
            [sys.executable, "-m",
             "ansible_collections.zorvane.core.plugins.modules." + name, args_file],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False,
        )
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.fail("no result: %r %r" % (done.stdout, done.stderr))

    def ctl_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def left_in_base(self):
        return sorted(os.listdir(self.base))


class UpdateModuleTest(ModuleFixture):
    def update(self, **kw):
        args = {"path": self.build, "base_dir": self.base, "runtime_dir": "/run/z1"}
        args.update(kw.pop("args", {}))
        return self.run_module("update", args, **kw)

    def test_verdicts(self):
        # zorvane-ctl's exit status and last line -> the task.
        cases = [
            # rc, stdout, failed, changed, outcome, words in msg
            (0, "OK\n" + record("kept"), False, True, "kept", "kept: 1.0.0 -> 1.1.0"),
            (7, record("rolled_back", "crashed"), True, True, "rolled_back",
             "was not kept: rolled_back (crashed)"),
            (7, record("failed", "no heartbeat; no previous build"), True, True,
             "failed", "failed (no heartbeat; no previous build)"),
            (7, record("interrupted", "the Core ended"), True, True, "interrupted",
             "interrupted (the Core ended)"),
            (8, record("pending"), True, True, "pending", "no verdict within 300s"),
            (8, "", True, False, "pending", "no verdict within 300s"),
            (1, record("refused", "not executable"), True, False, "refused",
             "refused the update: not executable"),
            (1, '{"type":"ERROR","error":"/x: no such file"}\n', True, False,
             "refused", "refused the update: /x: no such file"),
            (1, '{"type":"BUSY"}\n', True, False, "refused", "the Core is busy"),
            (3, "", True, False, None, "no Core answers"),
            (4, "", True, False, None, "refuses this user"),
            (2, "", True, False, None, "too old for this module"),
        ]
        for rc, out, failed, changed, outcome, words in cases:
            with self.subTest(rc=rc, out=out):
                os.remove(self.log) if os.path.exists(self.log) else None
                r = self.update(rc=rc, out=out)
                self.assertEqual(bool(r.get("failed")), failed, r)
                self.assertEqual(r["changed"], changed, r)
                self.assertEqual(r.get("outcome"), outcome, r)
                self.assertIn(words, r["msg"])
                # The copy the Core did not take is gone again; the build
                # stays where it was.
                self.assertEqual(self.left_in_base(), ["zorvane-command", "zorvane-ctl"])
                self.assertTrue(os.path.exists(self.build))
                self.assertEqual(len(self.ctl_calls()), 1)

    def test_hands_the_core_a_copy_in_its_base_directory(self):
        r = self.update(rc=0, out=record("kept"), take=True,
                        args={"timeout": 120})
        self.assertFalse(r.get("failed"), r)
        self.assertEqual((r["from_version"], r["to_version"]), ("1.0.0", "1.1.0"))
        (call,) = self.ctl_calls()
        staged = call["args"][-1]
        self.assertEqual(call["args"][:-1],
                         ["apply-update", "--wait", "--json", "--timeout", "120"])
        self.assertEqual(os.path.dirname(staged), self.base)
        self.assertEqual(call["runtime_dir"], "/run/z1")
        self.assertEqual(call["given_sha256"], hashlib.sha256(b"new build").hexdigest())
        self.assertEqual(call["given_mode"], "0o755")
        self.assertTrue(call["signature"])
        # The Core took the copy; its signature does not stay behind.
        self.assertEqual(self.left_in_base(), ["zorvane-command", "zorvane-ctl"])
        self.assertTrue(os.path.exists(self.build))

        # Installed now: a second run sends nothing (a status is all it asks).
        r = self.update(out=status_line())
        self.assertFalse(r.get("failed"), r)
        self.assertFalse(r["changed"])
        self.assertEqual(r["outcome"], "unchanged")
        self.assertEqual(r["to_version"], "1.1.0")
        self.assertEqual([c["args"][0] for c in self.ctl_calls()],
                         ["apply-update", "status"])

    def test_a_core_build_with_its_hash(self):
        digest = hashlib.sha256(b"new build").hexdigest()
        self.update(rc=0, out=record("kept"), args={"kind": "core", "sha256": digest.upper()})
        (call,) = self.ctl_calls()
        self.assertEqual(call["args"][0], "core-update")
        self.assertEqual(call["args"][-1], digest)

    def test_nothing_is_sent(self):
        digest = hashlib.sha256(b"new build").hexdigest()
        cases = [
            # args, check mode, failed, outcome, words in msg
            ({"sha256": "0" * 64}, False, True, None, "not " + "0" * 64),
            ({"sha256": "abc"}, False, True, None, "64 hex digits"),
            ({"path": "/nonexistent/build"}, False, True, None, "no such file"),
            ({"base_dir": "/nonexistent"}, False, True, None, "no such directory"),
            ({"ctl": "/nonexistent/zorvane-ctl"}, False, True, None,
             "zorvane-ctl not found"),
            ({"timeout": 0}, False, True, None, "positive"),
            ({}, True, False, "would_update", None),
            ({"path": "/nonexistent/build"}, True, False, "would_update", None),
            ({"sha256": digest}, True, False, "would_update", None),
        ]
        for args, check, failed, outcome, words in cases:
            with self.subTest(args=args, check=check):
                r = self.update(args=args, check=check)
                self.assertEqual(bool(r.get("failed")), failed, r)
                self.assertEqual(r.get("outcome"), outcome, r)
                if words:
                    self.assertIn(words, r["msg"])
                self.assertEqual(self.ctl_calls(), [])
                self.assertEqual(self.left_in_base(), ["zorvane-command", "zorvane-ctl"])

    def test_an_installed_build_under_judgement_is_waited_for(self):
        digest = hashlib.sha256(b"new build").hexdigest()
        self.write(os.path.join(self.base, "zorvane-command"), b"new build")
        judged = json.loads(record("rolled_back", "crashed"))
        judged["sha256"] = digest
        # The stand-in answers the same each time: a verdict on record.
        r = self.update(out=status_line(last_update=judged))
        self.assertTrue(r.get("failed"), r)
        self.assertEqual(r["outcome"], "rolled_back")
        self.assertIn("was not kept: rolled_back (crashed)", r["msg"])
        judged["outcome"] = "pending"
        r = self.update(out=status_line(last_update=judged), args={"timeout": 1})
        self.assertTrue(r.get("failed"), r)
        self.assertEqual(r["outcome"], "pending")
        self.assertIn("still being judged", r["msg"])
        self.assertTrue(all(c["args"][0] == "status" for c in self.ctl_calls()))


class StatusModuleTest(ModuleFixture):
    def test_health(self):
        cases = [
            # rc, fail_unhealthy, failed, health
            (0, False, False, "healthy"),
            (0, True, False, "healthy"),
            (10, False, False, "gave_up"),
            (11, False, False, "no_command"),
            (12, False, False, "distress"),
            (12, True, True, "distress"),
            (13, False, False, "last_update_failed"),
            (13, True, True, "last_update_failed"),
        ]
        for rc, fail_unhealthy, failed, health in cases:
            with self.subTest(rc=rc, fail_unhealthy=fail_unhealthy):
                r = self.run_module(
                    "status",
                    {"base_dir": self.base, "fail_unhealthy": fail_unhealthy},
                    rc=rc, out=status_line(distress=rc == 12))
                self.assertEqual(bool(r.get("failed")), failed, r)
                self.assertEqual(r["health"], health)
                self.assertFalse(r["changed"])
                # Ansible fails any task whose result has a non-zero "rc".
                self.assertNotIn("rc", r)
                self.assertEqual(r["ctl_exit_status"], rc)
                facts = r["ansible_facts"]["zorvane_core"]
                self.assertEqual(facts["core"]["distress"], rc == 12)
                if failed:
                    self.assertEqual(r["msg"], "the Core reports " + health)

    def test_no_status(self):
        for rc, words in [(3, "no Core answers"), (4, "refuses this user"),
                          (2, "exited with 2")]:
            with self.subTest(rc=rc):
                r = self.run_module("status", {"base_dir": self.base}, rc=rc)
                self.assertTrue(r.get("failed"), r)
                self.assertIn(words, r["msg"])
                self.assertNotIn("ansible_facts", r)


if __name__ == "__main__":
    COLLECTIONS = os.path.realpath(sys.argv.pop(1))
    unittest.main()
