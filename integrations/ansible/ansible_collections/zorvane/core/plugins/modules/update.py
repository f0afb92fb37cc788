#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: update
short_description: Installs a Command or Core build through the local Zorvane Core and waits for its verdict
description:
  - Hands the build at I(path) to the Zorvane Core of the machine with
    C(zorvane-ctl apply-update --wait --json) (or C(core-update) for the
    Core itself) and returns once the Core has judged it (kept, rolled back,
    failed, refused or interrupted).
  - Idempotent. When the installed build (C(zorvane-command) or
    C(zorvane-core) in I(base_dir)) already has the SHA-256 of I(path),
    nothing is sent and the task reports C(changed=false) with the outcome
    C(unchanged). When the last update of that very build is still being
    judged (a run that timed out before), the module waits for its verdict
    instead of sending it again.
  - The Core moves the file it is given into its base directory. The module
    therefore hands it a copy made in I(base_dir) (with C(PATH.sig) beside it
    when there is one), so that I(path) stays where it is and a second run
    finds it unchanged.
  - Fails when the build is rolled back, fails, is refused or interrupted,
    or when no verdict comes within I(timeout), with the Core's reason.
  - Needs zorvane-ctl with C(--wait), and the rights to talk to the Core
    (root on Linux).
version_added: "1.0.0"
options:
  path:
    description: The new build on the managed machine.
    type: path
    required: true
  kind:
    description: Whether the build is a new Command or a new Core.
    type: str
    choices: [command, core]
    default: command
  sha256:
    description:
      - The SHA-256 the build must have, in hex. Checked here before
        anything is sent; for a Core also handed to the Core, which checks
        it again before installing.
    type: str
  timeout:
    description:
      - Seconds to wait for the verdict, the wait for a busy Core
        included. A Command build is judged about 47 seconds after the Core
        takes it.
    type: int
    default: 300
  runtime_dir:
    description:
      - The Core's runtime directory, where its socket lies, when it is not
        the default (C(/run/zorvane) for root). Passed to zorvane-ctl as
        C(ZORVANE_RUNTIME_DIR).
    type: path
  base_dir:
    description:
      - The Core's base directory, which holds the installed build. An
        option of this collection beyond the Core's own interface.
    type: path
    default: /var/lib/zorvane-core
  ctl:
    description:
      - The zorvane-ctl program to run. By default the one in I(base_dir)
        beside the Core, else the one on C(PATH). An option of this
        collection beyond the Core's own interface.
    type: path
notes:
  - Supports check mode, which reports whether the build would be sent.
  - Uses the Python 3 standard library only.
author:
  - Zorvane Core developers
"""

EXAMPLES = r"""
- name: Install a new Command build and wait for the Core's verdict
  zorvane.core.update:
    path: /var/lib/zorvane-core/incoming/zorvane-command

- name: Replace the Core itself, checked against its published hash
  zorvane.core.update:
    path: /var/lib/zorvane-core/incoming/zorvane-core
    kind: core
    sha256: "{{ core_build_sha256 }}"
    timeout: 600
"""

RETURN = r"""
outcome:
  description:
    - The verdict. C(kept), C(rolled_back), C(failed), C(refused),
      C(interrupted) or C(pending) (no verdict within I(timeout)) come from
      the Core's record; C(unchanged) means the build was installed already
      and nothing was sent; C(would_update) is the answer of check mode.
  returned: always
  type: str
  sample: kept
from_version:
  description: The version of the build before the update.
  returned: when known
  type: str
  sample: 1.4.2
to_version:
  description: The version of the new build.
  returned: when known
  type: str
  sample: 1.5.0
reason:
  description: Why the update was not kept, in the Core's words.
  returned: when the update was not kept
  type: str
  sample: crashed
record:
  description:
    - The update's record as zorvane-ctl printed it (id, kind, path,
      from_version, to_version, sha256, started, ended, outcome, stage,
      reason, epoch).
  returned: when the Core answered with one
  type: dict
sha256:
  description: The SHA-256 of I(path).
  returned: when I(path) exists
  type: str
installed_sha256:
  description: The SHA-256 of the installed build before the task, if any.
  returned: when I(path) exists
  type: str
ctl_exit_status:
  description:
    - The exit status of zorvane-ctl. Not named C(rc), which Ansible would
      take for the task's own failure.
  returned: when zorvane-ctl ran
  type: int
"""

import hashlib
import os
import re
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zorvane.core.plugins.module_utils.ctl import (
    EXIT_DENIED,
    EXIT_NO_CORE,
    EXIT_NO_VERDICT,
    EXIT_NOT_KEPT,
    EXIT_OK,
    EXIT_REFUSED,
    EXIT_USAGE,
    STATUS_HEALTH,
    base_dir_of,
    find_ctl,
    last_json_line,
    run_ctl,
    sha256_of,
)

INSTALLED_NAME = {"command": "zorvane-command", "core": "zorvane-core"}
# Beyond zorvane-ctl's own --timeout: it ends by itself.
CTL_GRACE_SECONDS = 60
PENDING_POLL_SECONDS = 2


def stage_copy(source, base_dir, name, expected_hash):
    """Copies SOURCE (and SOURCE.sig) into BASE_DIR under a name of its own,
    on the Core's file system, and returns the copy's path. Fails when the
    copy's hash is not EXPECTED_HASH: the file changed while it was read."""
    fd, staged = tempfile.mkstemp(prefix="." + name + ".ansible-", dir=base_dir)
    try:
        digest = hashlib.sha256()
        with os.fdopen(fd, "wb") as out, open(source, "rb") as src:
            for block in iter(lambda: src.read(1 << 20), b""):
                digest.update(block)
                out.write(block)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(staged, 0o755)
        if digest.hexdigest() != expected_hash:
            raise ValueError(source + " changed while it was copied")
        signature = source + ".sig"
        if os.path.isfile(signature):
            with open(signature, "rb") as src, open(staged + ".sig", "wb") as out:
                out.write(src.read())
    except Exception:
        remove_staged(staged)
        raise
    return staged


def remove_staged(staged):
    # What the Core took is gone already; a refused build comes back here.
    for leftover in (staged, staged + ".sig"):
        try:
            os.remove(leftover)
        except FileNotFoundError:
            pass


def core_status(module, ctl):
    """The Core's CORE_STATUS reply as a dict, or None when none answers."""
    rc, out, _ = run_ctl(module.params, [ctl, "status", "--json"], timeout=60)
    return last_json_line(out) if rc in STATUS_HEALTH else None


def unchanged(module, result, ctl, file_hash):
    """The build is installed already: reports so, after waiting for the
    verdict when the last update, of this very build, is still pending."""
    kind = module.params["kind"]
    result["outcome"] = "unchanged"
    status = core_status(module, ctl) if ctl else None
    deadline = time.monotonic() + module.params["timeout"]
    while status is not None:
        last = status.get("last_update") or {}
        if last.get("sha256") != file_hash or last.get("kind") != kind:
            break
        result["record"] = last
        if last.get("outcome") != "pending":
            break
        if time.monotonic() > deadline:
            module.fail_json(
                msg="update %s of the %s is still being judged after %ds"
                % (last.get("id"), kind, module.params["timeout"]),
                **dict(result, outcome="pending")
            )
        time.sleep(PENDING_POLL_SECONDS)
        status = core_status(module, ctl)
    record = result.get("record")
    if record and record.get("outcome") not in ("kept", "pending"):
        # The build in place is one whose update the Core did not keep: a
        # rollback that failed, an interrupted Core update.
        module.fail_json(
            msg=describe_failure(record, kind),
            **dict(result, outcome=record.get("outcome"), reason=record.get("reason"))
        )
    version = None
    if kind == "command" and status is not None and status.get("version"):
        version = status["version"]
    elif record:
        version = record.get("to_version")
    if version:
        result["from_version"] = result["to_version"] = version
    module.exit_json(**result)


def describe_failure(record, kind):
    text = "update %s of the %s was not kept: %s" % (
        record.get("id"),
        record.get("kind", kind),
        record.get("outcome"),
    )
    if record.get("reason"):
        text += " (%s)" % record["reason"]
    return text


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            kind=dict(type="str", default="command", choices=["command", "core"]),
            sha256=dict(type="str"),
            timeout=dict(type="int", default=300),
            runtime_dir=dict(type="path"),
            base_dir=dict(type="path", default="/var/lib/zorvane-core"),
            ctl=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    kind = params["kind"]
    path = params["path"]
    base_dir = base_dir_of(params)
    expected = params["sha256"]
    if expected is not None:
        expected = expected.strip().lower()
        if not re.fullmatch(r"[0-9a-f]{64}", expected):
            module.fail_json(msg="sha256 must be 64 hex digits")
    if params["timeout"] <= 0:
        module.fail_json(msg="timeout must be a positive number of seconds")
    # No "path" member: AnsibleModule would add the file's owner and mode.
    result = dict(changed=False, kind=kind)

    if not os.path.isfile(path):
        if module.check_mode:
            # A build that an earlier task of the same run would deliver.
            module.exit_json(
                **dict(result, changed=True, outcome="would_update",
                       msg=path + " is not there yet")
            )
        module.fail_json(msg=path + ": no such file", **result)
    if not os.path.isdir(base_dir):
        module.fail_json(
            msg="base_dir " + base_dir + ": no such directory "
            "(set base_dir to the Core's base directory)",
            **result
        )
    file_hash = sha256_of(path)
    result["sha256"] = file_hash
    if expected is not None and expected != file_hash:
        module.fail_json(
            msg="%s has the SHA-256 %s, not %s" % (path, file_hash, expected),
            **result
        )
    installed = os.path.join(base_dir, INSTALLED_NAME[kind])
    result["installed_sha256"] = (
        sha256_of(installed) if os.path.isfile(installed) else None
    )

    ctl = find_ctl(params)
    if result["installed_sha256"] == file_hash:
        unchanged(module, result, ctl, file_hash)
    if module.check_mode:
        module.exit_json(**dict(result, changed=True, outcome="would_update"))
    if ctl is None:
        module.fail_json(
            msg="zorvane-ctl not found beside the Core in %s nor on PATH "
            "(set ctl)" % base_dir,
            **result
        )

    try:
        staged = stage_copy(path, base_dir, INSTALLED_NAME[kind], file_hash)
    except (OSError, ValueError) as e:
        module.fail_json(msg="cannot copy the build into %s: %s" % (base_dir, e),
                         **result)
    args = [ctl, "apply-update" if kind == "command" else "core-update",
            "--wait", "--json", "--timeout", str(params["timeout"]), staged]
    if kind == "core" and expected is not None:
        args.append(expected)
    try:
        rc, out, err = run_ctl(
            params, args, timeout=params["timeout"] + CTL_GRACE_SECONDS
        )
    finally:
        remove_staged(staged)

    result.update(ctl_exit_status=rc, stdout=out, stderr=err)
    reply = last_json_line(out) or {}
    record = reply if "outcome" in reply else None
    if record is not None:
        result["record"] = record
        result["outcome"] = record.get("outcome")
        result["from_version"] = record.get("from_version")
        result["to_version"] = record.get("to_version")
        if record.get("reason"):
            result["reason"] = record["reason"]
        # Whatever the verdict, the Core acted on the machine unless it
        # refused the build outright.
        result["changed"] = record.get("outcome") != "refused"
    # zorvane-ctl's first line says what went wrong; its usage text follows.
    problem = err.strip().splitlines()[0] if err.strip() else ""

    if rc == EXIT_OK:
        result["msg"] = "update %s of the %s kept: %s -> %s" % (
            record.get("id") if record else "?", kind,
            result.get("from_version") or "unknown",
            result.get("to_version") or "unknown",
        )
        result["changed"] = True
        module.exit_json(**result)
    if rc == EXIT_NOT_KEPT and record is not None:
        module.fail_json(msg=describe_failure(record, kind), **result)
    if rc == EXIT_NO_VERDICT:
        result.setdefault("outcome", "pending")
        module.fail_json(
            msg="no verdict within %ds: the update may still be under way "
            "(a second run waits for it)" % params["timeout"],
            **result
        )
    if rc == EXIT_REFUSED:
        result["outcome"] = "refused"
        if record is not None:
            why = record.get("reason")
        elif reply.get("type") == "BUSY":
            why = "the Core is busy"
        else:
            why = reply.get("error") or problem or "no reason given"
        result["reason"] = why
        module.fail_json(msg="the Core refused the update: " + why, **result)
    if rc == EXIT_NO_CORE:
        module.fail_json(msg="no Core answers: " + problem, **result)
    if rc == EXIT_DENIED:
        module.fail_json(msg="the Core's socket refuses this user: " + problem,
                         **result)
    if rc == EXIT_USAGE:
        module.fail_json(
            msg="zorvane-ctl refused its command line (one without --wait is "
            "too old for this module): " + problem,
            **result
        )
    if rc is None:
        module.fail_json(msg="zorvane-ctl did not end in time", **result)
    module.fail_json(msg="zorvane-ctl exited with %d: %s" % (rc, problem),
                     **result)


if __name__ == "__main__":
    main()
