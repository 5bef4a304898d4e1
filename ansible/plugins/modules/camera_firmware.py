#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: camera_firmware
short_description: Updates the cameras of a site to a firmware package
description:
  - Runs C(tarnwick-cli update) on the managed host, which uploads the package I(src) to each
    camera with the maker account and follows it until it reports the outcome, with the safe
    rollout options of the command line.
  - The task is C(changed) when some camera was updated (outcome C(success)) and C(failed) when
    any camera failed or was interrupted; each camera's record is returned either way.
  - With I(expect_version) and I(skip_current) a camera already at that version is sent nothing,
    so running the same task again changes nothing.
  - In check mode it runs C(tarnwick-cli update --dry-run) with the same options, which refuses
    what the real run refuses, reads each camera's version and sends nothing; it returns the
    cameras that would be updated (outcome C(planned)) in C(would_update). An I(src) that is not
    on the managed host yet (the task copying it there made no copy in check mode) is left out,
    with a warning.
version_added: 1.0.6
author: Tarnwick developers (@tarnwick)
extends_documentation_fragment:
  - tarnwick.cameras.cameras
options:
  src:
    description:
      - The firmware package (a C(.pck) file), already on the managed host (copy it there first,
        for example with M(ansible.builtin.copy)).
    type: path
    required: true
  verify:
    description:
      - Read each camera's version before the upload and again after its restart; it counts as
        updated only when its version changed, or is I(expect_version).
    type: bool
    default: false
  expect_version:
    description:
      - With I(verify), the version each camera must come back with; with I(skip_current), the
        version that needs no update. The whole C(ProdNbr-ProdBuild) text or the build alone.
    type: str
  skip_current:
    description:
      - With I(expect_version), send nothing to a camera already at it (outcome C(current)).
    type: bool
    default: false
  verify_timeout:
    description:
      - With I(verify), seconds to wait for a camera to come back (C(tarnwick-cli) defaults to 300).
    type: float
  verify_interval:
    description:
      - With I(verify), seconds between version reads (C(tarnwick-cli) defaults to 3).
    type: float
  product:
    description:
      - Update only cameras whose product number (C(ProdNbr)) is one of these; others are
        C(skipped).
    type: list
    elements: str
    default: []
  canary:
    description:
      - Update the first N cameras alone first; the rest start only if all of them succeeded.
    type: int
  max_failures:
    description:
      - Start no further camera after K failures (C(3)) or after P percent of the cameras started
        (C(10%)).
    type: str
  retries:
    description:
      - Try a camera up to N more times when it cannot have had the whole package.
    type: int
  retry_delay:
    description:
      - Seconds before the first retry, doubling up to 60 (C(tarnwick-cli) defaults to 5).
    type: float
  limit_rate:
    description:
      - The upload rate of the whole run on this site, shared by its jobs, such as C(8MB/s) or
        C(50Mbit/s).
    type: str
  journal:
    description:
      - A file on the managed host to which every camera's progress is appended, for
        C(tarnwick-cli report) and C(tarnwick-cli update --resume).
    type: path
  maker_user:
    description:
      - The camera maker account that uploads use. It reaches C(tarnwick-cli) in its environment
        (C(TARNWICK_MAKER_USER)); without it the managed host's environment or settings file
        gives it.
    type: str
  maker_password:
    description:
      - Its password, passed in the environment (C(TARNWICK_MAKER_PASSWORD)), never on a command
        line.
    type: str
attributes:
  check_mode:
    support: full
    description: Reads the cameras' versions and sends nothing.
  diff_mode:
    support: none
    description: No diff is made.
'''

EXAMPLES = r'''
- name: Copy the package to the site machine
  ansible.builtin.copy:
    src: files/fw-2.1.pck
    dest: /var/cache/tarnwick/fw-2.1.pck
    mode: "0644"

- name: Update the site's cameras, proven by their version, the same run again changing nothing
  tarnwick.cameras.camera_firmware:
    src: /var/cache/tarnwick/fw-2.1.pck
    hosts_file: /etc/tarnwick/cameras.txt
    verify: true
    expect_version: "2.1"
    skip_current: true
    canary: 1
    max_failures: 10%
    retries: 2
    jobs: 8
    limit_rate: 50Mbit/s
    journal: /var/lib/tarnwick/rollout.journal
    password: "{{ vault_camera_admin_password }}"
    maker_user: "{{ vault_camera_maker_user }}"
    maker_password: "{{ vault_camera_maker_password }}"
  register: rollout
'''

RETURN = r'''
cameras:
  description:
    - One record per camera, as C(tarnwick-cli update --format json) prints it (in check mode,
      with C(--dry-run)).
  returned: always
  type: list
  elements: dict
  contains:
    host:
      description: The camera as named, or its address when found by discovery.
      type: str
      sample: 10.0.0.21
    port:
      description: Its web port.
      type: int
      sample: 80
    model:
      description: Its model, null when it was not read.
      type: str
    version:
      description: Its firmware version before the update, null when it was not read.
      type: str
      sample: SC-100-2.0
    version_after:
      description: Its version after the restart (with I(verify)), null when it was not read.
      type: str
      sample: SC-100-2.1
    outcome:
      description:
        - C(success), C(current), C(failure), C(skipped) or C(interrupted); in check mode
          C(planned) for a camera that would be updated.
      type: str
      sample: success
    message:
      description: What happened to the camera.
      type: str
    seconds:
      description: How long its work took.
      type: float
    bytes:
      description: The package bytes sent to it.
      type: int
    product:
      description: Its product number (C(ProdNbr)), null when not read.
      type: str
    build:
      description: Its build (C(ProdBuild)), null when not read.
      type: str
    attempts:
      description: How many times its upload was tried.
      type: int
    interface:
      description: The network card discovery found it through; only for discovered cameras.
      type: str
    reason:
      description:
        - Why it ended so, a stable word for programs (the message may be reworded), such as
          C(ok), C(already_current), C(connect_failed), C(wrong_maker_credentials),
          C(install_failed), C(version_unchanged), C(canary_failed) or C(halted).
      type: str
      sample: ok
summary:
  description: How many cameras ended with each outcome (in check mode, of the dry run, with
    C(planned) too).
  returned: always
  type: dict
  sample: {success: 5, current: 1, failure: 0, skipped: 0, interrupted: 0}
would_update:
  description: In check mode, the cameras (C(host:port)) that the task would update.
  returned: in check mode
  type: list
  elements: str
  sample: [10.0.0.21:80]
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
  description: What it printed on standard error (its progress lines), secrets masked.
  returned: always
  type: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarnwick.cameras.plugins.module_utils.tarnwick import (
    camera_command, check_cameras, count, fail_unless_report, long_options, module_options,
    name, named_reason, run)

# The summary's words for the outcomes, as tarnwick-cli's own summary line has them.
WORDS = dict(success='updated', current='already current', failure='failed',
             skipped='skipped', interrupted='interrupted')

UPDATE_OPTIONS = ('verify', 'expect_version', 'verify_timeout', 'verify_interval',
                  'skip_current', 'product', 'canary', 'max_failures', 'retries', 'retry_delay',
                  'journal', 'limit_rate')


def check_mode(module, extra):
    """The real run's command with --dry-run: tarnwick-cli refuses what it would refuse and
    tells which cameras it would update."""
    rc, cameras, result = run(module, camera_command(module, 'update', extra + ['--dry-run']))
    fail_unless_report(module, rc, cameras, result)
    result['summary'] = count(cameras, ('planned',))
    unread = [c for c in cameras if c.get('outcome') in ('failure', 'interrupted')]
    chosen = [name(c) for c in cameras if c.get('outcome') == 'planned']
    if unread:
        module.fail_json(msg='%d of %d cameras could not be read: %s' % (
            len(unread), len(cameras), ', '.join(named_reason(c) for c in unread)),
            cameras=cameras, would_update=chosen, **result)
    module.exit_json(changed=bool(chosen), cameras=cameras, would_update=chosen,
                     msg='%d of %d cameras would be updated' % (len(chosen), len(cameras)),
                     **result)


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            src=dict(type='path', required=True),
            verify=dict(type='bool', default=False),
            expect_version=dict(type='str'),
            skip_current=dict(type='bool', default=False),
            verify_timeout=dict(type='float'),
            verify_interval=dict(type='float'),
            product=dict(type='list', elements='str', default=[]),
            canary=dict(type='int'),
            max_failures=dict(type='str'),
            retries=dict(type='int'),
            retry_delay=dict(type='float'),
            limit_rate=dict(type='str'),
            journal=dict(type='path'),
            maker_user=dict(type='str'),
            maker_password=dict(type='str', no_log=True),
        ),
        supports_check_mode=True,
    )
    params = module.params
    check_cameras(module)
    # Which options go together is tarnwick-cli's to say, in both modes.
    extra = ['--package', params['src']] + long_options(params, UPDATE_OPTIONS)
    if module.check_mode:
        if not os.path.lexists(params['src']):
            # The task that copies it there made no copy in check mode either.
            module.warn('src %s is not on the managed host yet: check mode reads the cameras '
                        'without checking the package' % params['src'])
            extra = extra[2:]
        check_mode(module, extra)

    rc, cameras, result = run(module, camera_command(module, 'update', extra))
    fail_unless_report(module, rc, cameras, result)
    summary = count(cameras)
    result['summary'] = summary
    changed = summary['success'] > 0
    text = ', '.join('%d %s' % (summary[o], WORDS[o]) for o in summary if summary[o]) or 'no cameras'
    if summary['failure'] or summary['interrupted'] or (rc == 3 and not cameras):
        failed = [named_reason(c) for c in cameras
              if c.get('outcome') in ('failure', 'interrupted')]
        module.fail_json(msg='Cameras failed (%s): %s' % (text, ', '.join(failed)),
                         changed=changed, cameras=cameras, **result)
    module.exit_json(changed=changed, cameras=cameras, msg=text, **result)


if __name__ == '__main__':
    main()
