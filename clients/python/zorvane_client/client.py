"""The Core's pipe on Linux: newline-delimited JSON over the Core's Unix
stream socket, one reply line per request, in order.

A CoreClient holds one connection. It is meant for one thread at a time,
except that another thread may set the `stop` event a blocking call was
given. Time is taken from the `clock` and `sleep` functions given to the
constructor, so that tests can drive the pauses.
"""
import json
import os
import socket
import struct
import time

SOCKET_NAME = "zorvane-core"
HEARTBEAT_SECONDS = 5.0
REPLY_SECONDS = 10.0
# The pauses between dials while nobody listens: 0.1 s, doubled up to 5 s.
FIRST_PAUSE = 0.1
LONGEST_PAUSE = 5.0
# How often an update's waiter asks for CORE_STATUS.
POLL_SECONDS = 1.0
# Outcomes of an update that ended.
PENDING = "pending"


class CoreError(Exception):
    """The Core answered a request with ERROR or BUSY; `reply` is its reply."""

    def __init__(self, reply):
        super().__init__("%s: %s" % (reply.get("type"), reply.get("error", "")))
        self.reply = reply


class NotCoreError(ConnectionError):
    """The server on the socket is not the Core this client trusts."""


class Stopped(Exception):
    """The stop event was set while the call waited."""


def runtime_dir(environ=None, euid=None):
    """The directory of the Core's socket, as the Core chooses it:
    $ZORVANE_RUNTIME_DIR, else /run/zorvane for root, $XDG_RUNTIME_DIR/zorvane
    for another user, and /tmp/zorvane-UID without that."""
    environ = os.environ if environ is None else environ
    euid = os.geteuid() if euid is None else euid
    if environ.get("ZORVANE_RUNTIME_DIR"):
        return environ["ZORVANE_RUNTIME_DIR"]
    if euid == 0:
        return "/run/zorvane"
    if environ.get("XDG_RUNTIME_DIR"):
        return os.path.join(environ["XDG_RUNTIME_DIR"], "zorvane")
    return "/tmp/zorvane-%d" % euid


def backoff_pauses(first=FIRST_PAUSE, longest=LONGEST_PAUSE):
    """The pauses between dials: first, doubled each time, capped at longest."""
    pause = first
    while True:
        yield pause
        pause = min(pause * 2, longest)


def last_update_id(status):
    """The id of the update record in a CORE_STATUS reply, 0 without one."""
    record = status.get("last_update") or {}
    return int(record.get("id", 0))


class CoreClient:
    """A client of the Core's socket.

    core_pid: the Core's process id (a Command gets it as -core-pid); a
      server with another pid is not trusted. 0 trusts any Core, which is
      what an operator's script wants across a Core's self-update.
    version: sent with every PING; "" sends none.
    path: the socket; the Core's own by default.
    """

    def __init__(self, core_pid=0, version="", path=None,
                 clock=time.monotonic, sleep=time.sleep):
        self.core_pid = int(core_pid)
        self.version = version
        self.path = path or os.path.join(runtime_dir(), SOCKET_NAME)
        self._clock = clock
        self._sleep = sleep
        self._sock = None
        self._replies = None

    # --- the connection ----------------------------------------------------

    @property
    def connected(self):
        return self._sock is not None

    def dial(self):
        """Connects once. Raises FileNotFoundError or ConnectionRefusedError
        while no Core listens, NotCoreError for a server not trusted."""
        if self._sock is not None:
            return
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(REPLY_SECONDS)
            sock.connect(self.path)
            self._check_peer(sock)
        except BaseException:
            sock.close()
            raise
        self._sock = sock
        self._replies = sock.makefile("rb")

    def _check_peer(self, sock):
        # The Core runs as root or as this user; under core_pid, it is that
        # process.
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                struct.calcsize("3i"))
        pid, uid, _ = struct.unpack("3i", creds)
        if uid not in (0, os.geteuid()):
            raise NotCoreError("%s: the server runs as uid %d" % (self.path, uid))
        if self.core_pid and pid != self.core_pid:
            raise NotCoreError("%s: the server is pid %d, not the Core %d"
                               % (self.path, pid, self.core_pid))

    def connect(self, patience=None, stop=None):
        """Connects, dialling again with growing pauses while no Core
        listens or the server is not trusted. patience: seconds before
        giving up with the last dial's error; None waits until connected,
        or until `stop` (a threading.Event) is set, which raises Stopped."""
        deadline = None if patience is None else self._clock() + patience
        pauses = backoff_pauses()
        while True:
            if stop is not None and stop.is_set():
                raise Stopped()
            try:
                self.dial()
                return
            except (OSError, NotCoreError):
                pause = next(pauses)
                if deadline is not None and self._clock() + pause > deadline:
                    raise
                self._sleep(pause)

    def close(self):
        if self._replies is not None:
            self._replies.close()
        if self._sock is not None:
            self._sock.close()
        self._sock = None
        self._replies = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- requests ----------------------------------------------------------

    def request(self, message):
        """Sends one request (a dict with "type") and returns the reply as a
        dict. Not connected: ConnectionError. Any failure closes the
        connection, so that a late reply never answers the next request."""
        if self._sock is None:
            raise ConnectionError("not connected to %s" % self.path)
        try:
            self._sock.sendall(json.dumps(message, separators=(",", ":"))
                               .encode() + b"\n")
            line = self._replies.readline()
            if not line.endswith(b"\n"):
                raise ConnectionError("the Core closed the connection")
            return json.loads(line)
        except BaseException:
            self.close()
            raise

    def ping(self):
        message = {"type": "PING"}
        if self.version:
            message["version"] = self.version
        return self.request(message)

    def status(self):
        """STATUS: {"type":"STATUS","version":...}, the Command's version."""
        return self.request({"type": "STATUS"})

    def core_status(self):
        """CORE_STATUS: the reply with "core", "command" and, once an update
        was recorded, "last_update"."""
        return self.request({"type": "CORE_STATUS"})

    def clear_distress(self):
        return self._expect_ok(self.request({"type": "CLEAR_DISTRESS"}))

    @staticmethod
    def _expect_ok(reply):
        if reply.get("type") != "OK":
            raise CoreError(reply)
        return reply

    # --- the heartbeat -----------------------------------------------------

    def run_heartbeat(self, stop, interval=HEARTBEAT_SECONDS):
        """Sends PING every `interval` seconds until `stop` (a
        threading.Event) is set, connecting and, after a failure,
        reconnecting with back-off. Returns when stopped, or once the Core
        of core_pid has ended (a Command then ends too: the next Core
        starts its own). Every pause is a wait on `stop`."""
        pauses = backoff_pauses()
        while not stop.is_set():
            if self.core_pid and not _process_exists(self.core_pid):
                break
            try:
                self.dial()
                reply = self.ping()
                if reply.get("type") != "PONG":
                    raise ConnectionError("unexpected reply %r" % reply)
                pauses = backoff_pauses()
                pause = interval
            except (OSError, ValueError, NotCoreError):
                self.close()
                pause = next(pauses)
            stop.wait(pause)
        self.close()

    # --- updates -----------------------------------------------------------

    def apply_update(self, path, wait=False, timeout=None):
        """APPLY_UPDATE: the Command's new build at the absolute `path`.
        Without wait, returns the OK reply once the update has begun. With
        wait, returns the update's record once it has an outcome ("kept",
        "rolled_back", "refused" or "interrupted"). A refusal (ERROR, BUSY)
        raises CoreError; timeout (seconds) raises TimeoutError."""
        return self._update("command", {"type": "APPLY_UPDATE", "path": path},
                            wait, timeout)

    def core_update(self, path, expected_hash=None, wait=False, timeout=None):
        """CORE_UPDATE, as apply_update. The Core's process ends for the
        update and a new one answers later: the wait reconnects with
        back-off, so make the client with core_pid 0 to wait on it."""
        message = {"type": "CORE_UPDATE", "path": path}
        if expected_hash:
            message["expected_hash"] = expected_hash
        return self._update("core", message, wait, timeout)

    def _update(self, kind, message, wait, timeout):
        deadline = None if timeout is None else self._clock() + timeout
        before = last_update_id(self.core_status()) if wait else 0
        reply = self._expect_ok(self.request(message))
        if not wait:
            return reply
        return self.wait_for_update(kind, message["path"], before, deadline)

    def wait_for_update(self, kind, path, after_id, deadline=None):
        """Polls CORE_STATUS about once a second until an update record of
        `kind` for `path` with an id above `after_id` has an outcome, and
        returns it. Reconnects with back-off while the Core is away."""
        while True:
            if deadline is not None and self._clock() >= deadline:
                raise TimeoutError("no outcome of the update of %s in time" % path)
            try:
                if not self.connected:
                    patience = None
                    if deadline is not None:
                        patience = max(0.0, deadline - self._clock())
                    self.connect(patience=patience)
                record = self.core_status().get("last_update") or {}
                if (int(record.get("id", 0)) > after_id and
                        record.get("kind") == kind and
                        record.get("path") == path and
                        record.get("outcome") not in (None, "", PENDING)):
                    return record
            except (OSError, ValueError, NotCoreError):
                self.close()
                if deadline is not None and self._clock() >= deadline:
                    raise TimeoutError(
                        "no outcome of the update of %s in time" % path)
            self._sleep(POLL_SECONDS)


def _process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True
