# -*- coding: utf-8 -*-
# What the zorvane.core modules share: finding zorvane-ctl, running it with
# the Core's runtime directory, reading its JSON line, and hashing builds.
# Python 3 standard library only.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import json
import os
import shutil
import subprocess

DEFAULT_BASE_DIR = "/var/lib/zorvane-core"

# zorvane-ctl's exit statuses.
EXIT_OK = 0
EXIT_REFUSED = 1
EXIT_USAGE = 2
EXIT_NO_CORE = 3
EXIT_DENIED = 4
EXIT_NOT_KEPT = 7
EXIT_NO_VERDICT = 8

# zorvane-ctl status: the first trouble that applies, in this order.
STATUS_HEALTH = {
    0: "healthy",
    10: "gave_up",
    11: "no_command",
    12: "distress",
    13: "last_update_failed",
}


def base_dir_of(params):
    return params.get("base_dir") or DEFAULT_BASE_DIR


def find_ctl(params):
    """The zorvane-ctl to run: the one named, else the one beside the Core
    (the same build as the Core), else the one on PATH. None when there is
    none."""
    named = params.get("ctl")
    if named:
        return named if os.access(named, os.X_OK) else None
    beside = os.path.join(base_dir_of(params), "zorvane-ctl")
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    return shutil.which("zorvane-ctl")


def run_ctl(params, args, timeout=None):
    """Runs zorvane-ctl ARGS against the Core of params' runtime_dir.
    Returns (rc, stdout, stderr); rc is None when the run itself timed out."""
    env = dict(os.environ)
    if params.get("runtime_dir"):
        env["ZORVANE_RUNTIME_DIR"] = params["runtime_dir"]
    try:
        done = subprocess.run(
            args,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=timeout,
            check=False,
        )
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode("utf-8", "replace") if e.stdout else ""
        err = e.stderr.decode("utf-8", "replace") if e.stderr else ""
        return None, out, err
    return (
        done.returncode,
        done.stdout.decode("utf-8", "replace"),
        done.stderr.decode("utf-8", "replace"),
    )


def last_json_line(text):
    """The last non-empty line of TEXT as a JSON object, or None."""
    for line in reversed(text.splitlines()):
        line = line.strip()
        if not line:
            continue
        try:
            value = json.loads(line)
        except ValueError:
            return None
        return value if isinstance(value, dict) else None
    return None


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
