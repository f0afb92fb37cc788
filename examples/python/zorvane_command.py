#!/usr/bin/env python3
"""A minimal Command for Zorvane Core on Linux, speaking the pipe's protocol
directly: newline-delimited JSON over the Core's Unix socket.

Install it as zorvane-command (executable) in the Core's base directory.
See docs/command-contract.md for the contract it follows.
"""
import json
import os
import socket
import sys
import time

VERSION = "1.0.0"
HEARTBEAT_SECONDS = 5


def socket_path():
    directory = os.environ.get("ZORVANE_RUNTIME_DIR") or "/run/zorvane"
    return os.path.join(directory, "zorvane-core")


def request(conn, replies, message):
    conn.sendall((json.dumps(message) + "\n").encode())
    line = replies.readline()
    if not line:
        raise ConnectionError("the Core closed the connection")
    return json.loads(line)


def serve(core_pid):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(socket_path())
    with conn, conn.makefile("r", encoding="utf-8") as replies:
        while True:
            reply = request(conn, replies, {"type": "PING", "version": VERSION})
            if reply.get("type") != "PONG":
                raise RuntimeError("unexpected reply: %r" % reply)
            time.sleep(HEARTBEAT_SECONDS)
            os.kill(core_pid, 0)  # the Core that owns us is gone: end


def main(argv):
    if argv == ["-version"]:
        print("Example Command " + VERSION)
        return 0
    args = dict(zip(argv[::2], argv[1::2]))
    if args.get("-m") != "agentsvc" or "-core-pid" not in args:
        print("usage: zorvane-command -version | -m agentsvc -epoch E -core-pid P",
              file=sys.stderr)
        return 2
    core_pid = int(args["-core-pid"])
    pause = 0.1
    while True:
        try:
            serve(core_pid)
        except ProcessLookupError:
            return 0
        except (OSError, ValueError, RuntimeError):
            # The Core restarts, or is not listening yet: try again.
            time.sleep(pause)
            pause = min(pause * 2, HEARTBEAT_SECONDS)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
