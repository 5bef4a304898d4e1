#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: camera_reset
short_description: Orders cameras back to their factory settings
description:
  - Runs C(tarnwick-cli reset --yes) on the managed host, which orders each camera back to its
    factory settings with the admin account. Every setting of the cameras is erased.
  - Nothing is done without I(confirm=true); the task then fails and no camera is sent anything.
  - The task is C(changed) when some camera took the order and C(failed) when any camera failed.
  - In check mode it reads the cameras (C(tarnwick-cli info)) and returns those that would be
    reset in C(would_reset), sending no reset.
  - With C(--diff) it shows, one line per camera, C(own settings) before and C(factory settings)
    after for each camera reset (in check mode, that would be reset).
version_added: 1.0.6
author: Tarnwick developers (@tarnwick)
extends_documentation_fragment:
  - tarnwick.cameras.cameras
options:
  confirm:
    description:
      - Confirms the factory reset. Without it the task fails and nothing is sent.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reads the cameras and sends no reset.
  diff_mode:
    support: full
    description: Each camera reset (or, in check mode, that would be) is shown going from its
      own settings to the factory settings.
'''

EXAMPLES = r'''
- name: Reset two cameras of this site
  tarnwick.cameras.camera_reset:
    hosts: [10.0.0.23, "10.0.0.24:8080"]
    confirm: true
    password: "{{ vault_camera_admin_password }}"
'''

RETURN = r'''
cameras:
  description:
    - One record per camera, as C(tarnwick-cli reset --format json) prints it (in check mode, as
      C(tarnwick-cli info) does), with C(host), C(port), C(outcome), C(message) and C(reason)
      (a stable word such as C(ok), C(connect_failed) or C(wrong_admin_credentials), for
      programs; the message may be reworded) among its fields.
  returned: always
  type: list
  elements: dict
summary:
  description: How many cameras ended with each outcome.
  returned: always
  type: dict
  sample: {success: 2, current: 0, failure: 0, skipped: 0, interrupted: 0}
would_reset:
  description: In check mode, the cameras (C(host:port)) that would be reset.
  returned: in check mode
  type: list
  elements: str
diff:
  description:
    - With C(--diff), one line per camera, its address, a colon and C(own settings) before and,
      for each camera reset (or that would be), C(factory settings) after; not when no camera is
      reset.
  returned: in diff mode, when some camera was (or would be) reset
  type: dict
  contains:
    before:
      description: The cameras as they were.
      type: str
      sample: "10.0.0.23:80: own settings\n"
    after:
      description: The cameras as they are (in check mode, would be).
      type: str
      sample: "10.0.0.23:80: factory settings\n"
cmd:
  description: The command that ran on the managed host.
  returned: always
  type: list
  elements: str
rc:
  description: Its exit status.
  returned: always
  type: int
stderr:
  description: What it printed on standard error, secrets masked.
  returned: always
  type: str
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarnwick.cameras.plugins.module_utils.tarnwick import (
    camera_command, cameras_of, check_cameras, count, counted_cameras, fail_unless_report,
    failed_message, module_options, name, run, secrets, state_diff)


def reset_diff(cameras, check_mode):
    """Each camera reset (in check mode, read and so to be reset) from its own settings to the
    factory settings."""
    return state_diff(
        cameras, lambda camera: 'own settings',
        lambda camera: 'factory settings' if camera.get('outcome') == 'success' else None,
        ('settings', 'settings after the reset' + (' (check mode)' if check_mode else '')))


def main():
    module = AnsibleModule(
        argument_spec=module_options(confirm=dict(type='bool', default=False)),
        supports_check_mode=True,
    )
    if not module.params['confirm']:
        module.fail_json(msg='A factory reset erases every setting of the cameras: '
                             'set confirm: true to order it', cameras=[])
    check_cameras(module)

    command = 'info' if module.check_mode else 'reset'
    rc, cameras, result = run(module, camera_command(module, command,
                                                     [] if module.check_mode else ['--yes']))
    fail_unless_report(module, rc, cameras, result)
    summary = count(cameras)
    result['summary'] = summary
    failed = [c for c in cameras if c.get('outcome') in ('failure', 'interrupted')]
    if module.check_mode:
        result['would_reset'] = [name(c) for c in cameras if c.get('outcome') == 'success']
        changed = bool(result['would_reset'])
    else:
        changed = summary['success'] > 0
    if module._diff:
        diff = reset_diff(cameras, module.check_mode)
        if diff:
            result['diff'] = diff
    if failed or (rc == 3 and not cameras):
        module.fail_json(msg=failed_message('%s failed' % cameras_of(len(failed), len(cameras)),
                                            failed, secrets(module)),
                         changed=changed, cameras=cameras, **result)
    module.exit_json(changed=changed, cameras=cameras,
                     msg='%s %s' % (counted_cameras(summary['success']), 'would be reset'
                                            if module.check_mode else 'reset'), **result)


if __name__ == '__main__':
    main()
