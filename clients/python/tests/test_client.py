"""Unit tests of zorvane_client against a scripted Core on a real Unix
socket in a temporary directory. Pauses run on a manual clock: no test
waits in real time.

    PYTHONPATH=clients/python python3 -m unittest discover -s clients/python/tests

(CI runs them against the package pip installed instead.)
"""
import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest

from zorvane_client import (CoreClient, CoreError, NotCoreError,
                            backoff_pauses, last_update_id, runtime_dir)

# A reply that makes the scripted Core close the connection instead.
HANG_UP = object()


class ManualClock:
    """time.monotonic and time.sleep for a client: sleeping advances now."""

    def __init__(self):
        self.now = 1000.0
        self.pauses = []

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.pauses.append(seconds)
        self.now += seconds


class ScriptedCore:
    """Listens on a socket file and answers each request line with the next
    reply of `script`, a list of (expected request type, reply); HANG_UP
    closes the connection instead. Records every request it reads."""

    def __init__(self, path, script):
        self.script = list(script)
        self.requests = []
        self.failures = []
        self.connections = 0
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(8)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            with conn, conn.makefile("rb") as lines:
                for line in lines:
                    request = json.loads(line)
                    self.requests.append(request)
                    if not self.script:
                        self.failures.append("unscripted %r" % request)
                        return
                    expected, reply = self.script.pop(0)
                    if request.get("type") != expected:
                        self.failures.append("got %r, expected %s" % (request, expected))
                    if reply is HANG_UP:
                        break
                    conn.sendall(json.dumps(reply).encode() + b"\n")

    def close(self):
        self._listener.close()


def status_with(record=None, epoch=1):
    reply = {"type": "CORE_STATUS", "core": {"pid": os.getpid(), "epoch": epoch}}
    if record is not None:
        reply["last_update"] = record
    return reply


def record(id, outcome, path="/opt/x/zorvane-command.new", kind="command"):
    return {"id": id, "kind": kind, "path": path, "from_version": "1",
            "to_version": "2", "started": "2026-12-18T09:00:00Z",
            "ended": "", "outcome": outcome, "reason": ""}


class ClientTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "zorvane-core")
        self.time = ManualClock()
        self.core = None

    def tearDown(self):
        if self.core is not None:
            self.core.close()
            self.assertEqual(self.core.failures, [])
        self.dir.cleanup()

    def serve(self, script):
        self.core = ScriptedCore(self.path, script)
        return self.core

    def client(self, **options):
        return CoreClient(path=self.path, clock=self.time.clock,
                          sleep=self.time.sleep, **options)

    def test_runtime_dir_is_the_cores(self):
        cases = [
            ({"ZORVANE_RUNTIME_DIR": "/x"}, 0, "/x"),
            ({"ZORVANE_RUNTIME_DIR": "/x", "XDG_RUNTIME_DIR": "/r"}, 1000, "/x"),
            ({"XDG_RUNTIME_DIR": "/run/user/1000"}, 0, "/run/zorvane"),
            ({"XDG_RUNTIME_DIR": "/run/user/1000"}, 1000, "/run/user/1000/zorvane"),
            ({}, 1000, "/tmp/zorvane-1000"),
        ]
        for environ, euid, expected in cases:
            with self.subTest(environ=environ, euid=euid):
                self.assertEqual(runtime_dir(environ, euid), expected)

    def test_backoff_doubles_up_to_five_seconds(self):
        pauses = backoff_pauses()
        self.assertEqual([next(pauses) for _ in range(8)],
                         [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 5.0, 5.0])

    def test_connect_gives_up_after_its_patience_with_the_dials_error(self):
        client = self.client()
        with self.assertRaises(FileNotFoundError):
            client.connect(patience=2.0)
        self.assertEqual(self.time.pauses, [0.1, 0.2, 0.4, 0.8])
        self.assertFalse(client.connected)

    def test_connect_dials_again_until_the_core_listens(self):
        client = self.client()
        sleep = self.time.sleep

        def sleep_then_listen(seconds):
            sleep(seconds)
            if len(self.time.pauses) == 3 and self.core is None:
                self.serve([("PING", {"type": "PONG"})])

        client._sleep = sleep_then_listen
        client.connect()
        self.assertEqual(self.time.pauses, [0.1, 0.2, 0.4])
        self.assertEqual(client.ping(), {"type": "PONG"})
        client.close()

    def test_requests_are_compact_lines_and_ping_carries_the_version(self):
        core = self.serve([("PING", {"type": "PONG"}),
                           ("STATUS", {"type": "STATUS", "version": "2.0.1"})])
        with self.client(version="2.0.1") as client:
            client.connect(patience=0)
            self.assertEqual(client.ping(), {"type": "PONG"})
            self.assertEqual(client.status()["version"], "2.0.1")
        self.assertEqual(core.requests, [{"type": "PING", "version": "2.0.1"},
                                         {"type": "STATUS"}])

    def test_a_server_of_another_pid_is_not_trusted(self):
        self.serve([("PING", {"type": "PONG"})])
        with self.assertRaises(NotCoreError):
            self.client(core_pid=os.getpid() + 1).dial()
        trusted = self.client(core_pid=os.getpid())
        trusted.dial()
        self.assertEqual(trusted.ping(), {"type": "PONG"})
        trusted.close()

    def test_a_closed_connection_fails_the_request_and_closes_the_client(self):
        self.serve([("STATUS", HANG_UP)])
        client = self.client()
        client.connect(patience=0)
        with self.assertRaises(ConnectionError):
            client.status()
        self.assertFalse(client.connected)
        with self.assertRaises(ConnectionError):
            client.status()

    def test_update_without_wait_returns_once_begun(self):
        core = self.serve([("APPLY_UPDATE", {"type": "OK"})])
        with self.client() as client:
            client.connect(patience=0)
            self.assertEqual(client.apply_update("/opt/x/new"), {"type": "OK"})
        self.assertEqual(core.requests,
                         [{"type": "APPLY_UPDATE", "path": "/opt/x/new"}])

    def test_a_refused_update_raises_with_the_reply(self):
        for refusal in ({"type": "BUSY"},
                        {"type": "ERROR", "error": "x: not an absolute path"}):
            with self.subTest(refusal=refusal):
                if self.core is not None:
                    self.core.close()
                    os.unlink(self.path)
                self.serve([("CORE_STATUS", status_with()),
                            ("APPLY_UPDATE", refusal)])
                with self.client() as client:
                    client.connect(patience=0)
                    with self.assertRaises(CoreError) as raised:
                        client.apply_update("x", wait=True)
                self.assertEqual(raised.exception.reply, refusal)

    def test_update_wait_returns_the_newer_record_of_its_path_once_ended(self):
        path = "/opt/x/zorvane-command.new"
        self.serve([
            ("CORE_STATUS", status_with(record(3, "kept", path))),
            ("APPLY_UPDATE", {"type": "OK"}),
            # Still the older update's record, then the new one pending,
            # then a record of another path and of a Core update.
            ("CORE_STATUS", status_with(record(3, "kept", path))),
            ("CORE_STATUS", status_with(record(4, "pending", path))),
            ("CORE_STATUS", status_with(record(5, "kept", "/opt/x/other"))),
            ("CORE_STATUS", status_with(record(5, "kept", path, kind="core"))),
            ("CORE_STATUS", status_with(record(6, "rolled_back", path))),
        ])
        with self.client() as client:
            client.connect(patience=0)
            outcome = client.apply_update(path, wait=True)
        self.assertEqual(outcome["id"], 6)
        self.assertEqual(outcome["outcome"], "rolled_back")
        self.assertEqual(self.time.pauses, [1.0] * 4)

    def test_core_update_wait_reconnects_to_the_next_core(self):
        path = "/opt/x/zorvane-core.new"
        core = self.serve([
            ("CORE_STATUS", status_with(epoch=7)),
            ("CORE_UPDATE", {"type": "OK"}),
            # The Core ends for the update ...
            ("CORE_STATUS", HANG_UP),
            # ... and its successor tells the outcome.
            ("CORE_STATUS", status_with(record(1, "kept", path, "core"), epoch=8)),
        ])
        with self.client() as client:
            client.connect(patience=0)
            outcome = client.core_update(path, expected_hash="ab" * 32, wait=True)
        self.assertEqual(outcome["outcome"], "kept")
        self.assertEqual(core.connections, 2)
        self.assertEqual(core.requests[1], {"type": "CORE_UPDATE", "path": path,
                                            "expected_hash": "ab" * 32})

    def test_update_wait_times_out_on_the_clock(self):
        path = "/opt/x/zorvane-command.new"
        self.serve([("CORE_STATUS", status_with()),
                    ("APPLY_UPDATE", {"type": "OK"})] +
                   [("CORE_STATUS", status_with(record(1, "pending", path)))] * 5)
        with self.client() as client:
            client.connect(patience=0)
            with self.assertRaises(TimeoutError):
                client.apply_update(path, wait=True, timeout=4.5)
        self.assertEqual(self.time.pauses, [1.0] * 5)

    def test_last_update_id_is_zero_without_a_record(self):
        self.assertEqual(last_update_id(status_with()), 0)
        self.assertEqual(last_update_id(status_with(record(9, "kept"))), 9)

    def test_heartbeat_pings_each_interval_and_reconnects_after_a_drop(self):
        core = self.serve([("PING", {"type": "PONG"}), ("PING", HANG_UP),
                           ("PING", {"type": "PONG"})])

        class CountingStop(threading.Event):
            waits = []

            def wait(self, timeout=None):
                self.waits.append(timeout)
                if len(self.waits) == 3:
                    self.set()
                return self.is_set()

        stop = CountingStop()
        client = self.client(version="3.1")
        client.run_heartbeat(stop, interval=5.0)
        # The dropped PING is sent again after the first pause of the
        # back-off, on a new connection.
        self.assertEqual(stop.waits, [5.0, 0.1, 5.0])
        self.assertEqual([r.get("version") for r in core.requests], ["3.1"] * 3)
        self.assertEqual(core.connections, 2)
        self.assertFalse(client.connected)

    def test_heartbeat_backs_off_while_no_core_listens(self):
        class CountingStop(threading.Event):
            waits = []

            def wait(self, timeout=None):
                self.waits.append(timeout)
                if len(self.waits) == 8:
                    self.set()
                return self.is_set()

        stop = CountingStop()
        self.client().run_heartbeat(stop)
        self.assertEqual(stop.waits, [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 5.0, 5.0])

    def test_heartbeat_ends_once_the_core_is_gone(self):
        # A process that has ended stands for the Core that started us.
        child = subprocess.Popen(["true"])
        child.wait()
        stop = threading.Event()
        client = self.client(core_pid=child.pid)
        client.run_heartbeat(stop)
        self.assertFalse(stop.is_set())
        self.assertFalse(client.connected)


if __name__ == "__main__":
    unittest.main()
