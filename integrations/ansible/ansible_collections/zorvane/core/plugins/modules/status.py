#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: status
short_description: Reads the state of the local Zorvane Core as facts
description:
  - Asks the Zorvane Core of the machine for its status with
    C(zorvane-ctl status --json) and sets the fact C(zorvane_core) to the
    Core's reply (members C(version), C(core), C(command) and
    C(last_update)).
  - Also returns C(health), from zorvane-ctl's exit status. By default
    the task does not fail on trouble the Core reports (distress, restarts
    stopped, no Command running, last update rolled back); set
    I(fail_unhealthy) to fail then.
  - Fails when no Core answers or its socket refuses this user.
version_added: "1.0.0"
options:
  fail_unhealthy:
    description: Fail the task unless the health is C(healthy).
    type: bool
    default: false
  runtime_dir:
    description:
      - The Core's runtime directory, where its socket lies, when it is not
        the default. Passed to zorvane-ctl as C(ZORVANE_RUNTIME_DIR).
    type: path
  base_dir:
    description:
      - The Core's base directory, where zorvane-ctl is looked for first.
        An option of this collection beyond the Core's own interface.
    type: path
    default: /var/lib/zorvane-core
  ctl:
    description:
      - The zorvane-ctl program to run. By default the one in I(base_dir),
        else the one on C(PATH).
    type: path
notes:
  - Supports check mode; it changes nothing.
  - Uses the Python 3 standard library only.
author:
  - Zorvane Core developers
"""

EXAMPLES = r"""
- name: Read the Core's state
  zorvane.core.status:

- name: Stop here unless the Core and its Command are healthy
  zorvane.core.status:
    fail_unhealthy: true

- name: Show the version of the running Command
  ansible.builtin.debug:
    msg: "{{ ansible_facts.zorvane_core.version | default('unknown') }}"
"""

RETURN = r"""
ansible_facts:
  description: The fact C(zorvane_core), the Core's status reply.
  returned: when a Core answers
  type: dict
  contains:
    zorvane_core:
      description: The parsed JSON line of C(zorvane-ctl status --json).
      type: dict
health:
  description:
    - C(healthy), C(gave_up) (restarts stopped), C(no_command),
      C(distress) or C(last_update_failed) (rolled back or failed), the
      first that applies, in this order.
  returned: when a Core answers
  type: str
  sample: healthy
ctl_exit_status:
  description:
    - The exit status of zorvane-ctl status. Not named C(rc), which Ansible
      would take for the task's own failure.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zorvane.core.plugins.module_utils.ctl import (
    EXIT_DENIED,
    EXIT_NO_CORE,
    STATUS_HEALTH,
    find_ctl,
    last_json_line,
    run_ctl,
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            fail_unhealthy=dict(type="bool", default=False),
            runtime_dir=dict(type="path"),
            base_dir=dict(type="path", default="/var/lib/zorvane-core"),
            ctl=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    ctl = find_ctl(module.params)
    if ctl is None:
        module.fail_json(msg="zorvane-ctl not found beside the Core nor on PATH "
                         "(set ctl)")
    rc, out, err = run_ctl(module.params, [ctl, "status", "--json"], timeout=60)
    result = dict(changed=False, ctl_exit_status=rc)
    problem = err.strip().splitlines()[0] if err.strip() else ""
    if rc == EXIT_NO_CORE:
        module.fail_json(msg="no Core answers: " + problem, **result)
    if rc == EXIT_DENIED:
        module.fail_json(msg="the Core's socket refuses this user: " + problem,
                         **result)
    status = last_json_line(out)
    if rc not in STATUS_HEALTH or status is None:
        module.fail_json(
            msg="zorvane-ctl status exited with %s: %s" % (rc, problem or out.strip()),
            stdout=out, **result
        )
    result["health"] = STATUS_HEALTH[rc]
    result["ansible_facts"] = dict(zorvane_core=status)
    if module.params["fail_unhealthy"] and rc != 0:
        module.fail_json(msg="the Core reports " + result["health"], **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
