#!/usr/bin/env python3
"""A minimal Command for Zorvane Core on Linux, built on the Python client
package (pip install ./clients/python).

Install it as zorvane-command (executable) in the Core's base directory.
It keeps the heartbeat going, reconnecting with back-off when the Core
restarts, and ends when the Core that started it is gone. See
docs/command-contract.md for the contract it follows.
"""
import signal
import sys
import threading

from zorvane_client import CoreClient

VERSION = "1.0.0"


def main(argv):
    if argv == ["-version"]:
        print("Example Command " + VERSION)
        return 0
    args = dict(zip(argv[::2], argv[1::2]))
    if args.get("-m") != "agentsvc" or "-core-pid" not in args:
        print("usage: zorvane-command -version | -m agentsvc -epoch E -core-pid P",
              file=sys.stderr)
        return 2
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    client = CoreClient(core_pid=int(args["-core-pid"]), version=VERSION)
    # The agent's own work would run on other threads; the heartbeat keeps
    # this one until the Core that owns us is gone or we are asked to stop.
    client.run_heartbeat(stop)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
