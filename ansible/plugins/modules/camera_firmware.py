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
  - With I(catalog) instead of I(src), each camera gets the package the catalog has for its
    product and version (with I(until_current), each step of its path until it is at the latest);
    each camera's record names the package (C(package)) and the wave it went in (C(wave)).
  - One I(src) for cameras of several products is refused before any upload (the task fails
    naming the products) unless I(any_product) says it is meant.
  - A run paused after its first wave (I(pause_after_canary)) does not fail the task; it
    returns C(paused) and says how to go on with the journal.
  - The task is C(changed) when some camera was updated (outcome C(success)) and C(failed) when
    any camera failed or was interrupted; each camera's record is returned either way.
  - With I(expect_version) and I(skip_current) a camera already at that version is sent nothing,
    so running the same task again changes nothing.
  - In check mode it runs C(tarnwick-cli update --dry-run) with the same options, which refuses
    what the real run refuses, reads each camera's version and sends nothing; it returns the
    cameras that would be updated (outcome C(planned)) in C(would_update). An I(src) that is not
    on the managed host yet (the task copying it there made no copy in check mode) is left out,
    with a warning. A I(catalog) must be there already (copy it in a task whose C(check_mode) is false), so
    that the dry run can name each camera's package (C(would_send)).
  - With C(--diff) it shows each camera's version before and after, one line per camera (its
    address, a colon and its version; in check mode, what the dry run says each camera would
    get); no diff when no camera changed.
version_added: 1.0.6
author: Tarnwick developers (@tarnwick)
extends_documentation_fragment:
  - tarnwick.cameras.cameras
options:
  src:
    description:
      - The firmware package (a C(.pck) file), already on the managed host (copy it there first,
        for example with M(ansible.builtin.copy)). One of I(src) and I(catalog) is required.
    type: path
  catalog:
    description:
      - A package catalog (YAML) on the managed host, its packages in the paths it names
        (relative to its folder); each camera gets the entry for its product and version.
        C(tarnwick-cli) checks it whole before any camera is asked.
      - Instead of I(src).
    type: path
  until_current:
    description:
      - With I(catalog), take each camera step by step along the catalog, each step verified,
        until nothing newer is left for it.
    type: bool
    default: false
  any_product:
    description:
      - Send the one I(src) to cameras of several products on purpose (otherwise such a fleet is
        refused before any upload).
    type: bool
    default: false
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
  canary_per_product:
    description:
      - The first wave holds one camera of each product (the cameras are read for it first).
    type: bool
    default: false
  waves:
    description:
      - The waves the cameras are updated in, each the number or percent of the cameras updated
        by its end (cumulative), such as C([1, 10%, 50%, 100%]) or C(1,10%,100%); a wave starts
        only when the one before passed (under I(max_failures) failures, and after I(bake)).
    type: list
    elements: str
  bake:
    description:
      - After each wave, wait this long and read every camera of it again before the next wave
        starts, such as C(10m) or C(1h).
    type: str
  window:
    description:
      - The hours in which cameras may be started, C(HH:MM-HH:MM) (may span midnight, such as
        C(22:00-05:00)); outside them the run waits.
    type: str
  window_tz:
    description:
      - The time zone of I(window), such as C(Europe/Berlin) (the managed host's own without
        it).
    type: str
  pause_after_canary:
    description:
      - Stop after the first wave passed; the task returns C(paused) and the rest can follow
        with C(tarnwick-cli update --resume) and the I(journal).
    type: bool
    default: false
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
attributes:
  check_mode:
    support: full
    description: Reads the cameras' versions and sends nothing.
  diff_mode:
    support: full
    description: Each camera's version before and after (in check mode, the package it would
      get).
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

- name: Copy the catalog and its packages (also in check mode, so that it can plan per camera)
  ansible.builtin.copy:
    src: files/catalog/
    dest: /var/cache/tarnwick/catalog/
    mode: "0644"
  check_mode: false

- name: Bring each camera to the latest firmware of its model, a canary of each model first
  tarnwick.cameras.camera_firmware:
    catalog: /var/cache/tarnwick/catalog/catalog.yml
    until_current: true
    hosts_file: /etc/tarnwick/cameras.txt
    canary_per_product: true
    waves: [1, 10%, 100%]
    bake: 10m
    window: "22:00-05:00"
    window_tz: Europe/Berlin
    journal: /var/lib/tarnwick/rollout.journal
    password: "{{ vault_camera_admin_password }}"
    maker_user: "{{ vault_camera_maker_user }}"
    maker_password: "{{ vault_camera_maker_password }}"
  register: rollout

- name: Show which package each camera would get (in check mode)
  ansible.builtin.debug:
    var: rollout.would_send
  when: ansible_check_mode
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
    package:
      description:
        - The package it was sent or would be (the file's name; with I(until_current) every
          step's, joined by C(, )), null when none.
      type: str
      sample: sc100-1.5.0.pck, sc100-2.0.0.pck
    wave:
      description: The wave it went in (or would go in), as the run names it; null without waves.
      type: str
      sample: "1"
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
would_send:
  description: In check mode, the package each camera of I(would_update) would get.
  returned: in check mode
  type: dict
  sample: {"10.0.0.21:80": sc100-2.0.0.pck}
diff:
  description:
    - With C(--diff), each camera's version before and after the run, one line per camera (its
      address, a colon and its version). A camera updated without I(verify) has its package and
      C(installed) after it, its version not read again. In check mode the after text has, for
      each camera that would be updated, I(expect_version) with the package it would get in
      brackets, or the package alone.
  returned: in diff mode, when some camera changed (or would)
  type: dict
  contains:
    before:
      description: The versions read before the run.
      type: str
      sample: "10.0.0.21:80: SC-100-2.0\n10.0.0.22:80: SC-100-2.1\n"
    after:
      description: The versions after it (in check mode, what each camera would get).
      type: str
      sample: "10.0.0.21:80: SC-100-2.1\n10.0.0.22:80: SC-100-2.1\n"
paused:
  description: Whether the run stopped after its first wave (I(pause_after_canary)).
  returned: when the update ran and reported (not in check mode)
  type: bool
  sample: false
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
    camera_command, cameras_of, check_cameras, count, fail_unless_report, failed_message,
    long_options, module_options, name, run, secrets, state_diff, version)

# The summary's words for the outcomes, as tarnwick-cli's own summary line has them.
WORDS = dict(success='updated', current='already current', failure='failed',
             skipped='skipped', interrupted='interrupted')

UPDATE_OPTIONS = ('until_current', 'verify', 'expect_version', 'verify_timeout',
                  'verify_interval', 'skip_current', 'product', 'any_product', 'canary',
                  'max_failures', 'retries', 'retry_delay', 'journal', 'limit_rate', 'waves',
                  'canary_per_product', 'bake', 'window', 'window_tz', 'pause_after_canary')

# The exit status of a run that stopped, as asked, after its first wave passed.
PAUSED = 5


def update_arguments(params):
    """The update's own options: the package or the catalog, then the rollout's. The waves are
    one option, however the task lists them."""
    options = dict(params, waves=','.join(params['waves']) if params['waves'] else None)
    if params['src'] is not None:
        extra = ['--package', params['src']]
    else:
        extra = ['--catalog', params['catalog']]
    return extra + long_options(options, UPDATE_OPTIONS)


def updated_version(camera):
    """A camera's version after the run, None when the run left it as it was."""
    if camera.get('version_after'):
        return camera['version_after']
    if camera.get('outcome') == 'success':
        # Without verify its version is not read again.
        return '%s installed' % camera['package'] if camera.get('package') else 'installed'
    return None


def planned_version(expect_version):
    """What the dry run says a camera would get: expect_version and its package, or the package;
    None for a camera that would not be updated."""
    def planned(camera):
        if camera.get('outcome') != 'planned':
            return None
        package = camera.get('package')
        if expect_version and package:
            return '%s (%s)' % (expect_version, package)
        return expect_version or package or 'an update'
    return planned


def versions_diff(cameras, check_mode, expect_version=None):
    after = planned_version(expect_version) if check_mode else updated_version
    return state_diff(cameras, version, after,
                      ('versions', 'versions planned' if check_mode else 'versions after'))


def failed_cameras(cameras, paused=False):
    """The cameras that failed or were interrupted; not those a pause left for later."""
    return [c for c in cameras if c.get('outcome') in ('failure', 'interrupted') and
            not (paused and c.get('reason') == 'paused')]


def summary_text(summary):
    """'2 updated, 1 failed' as tarnwick-cli's summary line has it."""
    return ', '.join('%d %s' % (summary[o], WORDS[o]) for o in summary if summary[o]) or \
        'no cameras'


def add_diff(module, result, cameras):
    if module._diff:
        diff = versions_diff(cameras, module.check_mode, module.params['expect_version'])
        if diff:
            result['diff'] = diff


def check_mode(module, extra):
    """The real run's command with --dry-run: tarnwick-cli refuses what it would refuse and
    tells which cameras it would update."""
    rc, cameras, result = run(module, camera_command(module, 'update', extra + ['--dry-run']),
                              uploads=True)
    fail_unless_report(module, rc, cameras, result)
    result['summary'] = count(cameras, ('planned',))
    unread = failed_cameras(cameras)
    chosen = [name(c) for c in cameras if c.get('outcome') == 'planned']
    result['would_send'] = dict((name(c), c.get('package')) for c in cameras
                                if c.get('outcome') == 'planned')
    add_diff(module, result, cameras)
    if unread:
        module.fail_json(msg=failed_message('%s could not be read' % cameras_of(
            len(unread), len(cameras)), unread, secrets(module)),
            cameras=cameras, would_update=chosen, **result)
    module.exit_json(changed=bool(chosen), cameras=cameras, would_update=chosen,
                     msg='%s would be updated' % cameras_of(len(chosen), len(cameras)),
                     **result)


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            src=dict(type='path'),
            catalog=dict(type='path'),
            until_current=dict(type='bool', default=False),
            any_product=dict(type='bool', default=False),
            waves=dict(type='list', elements='str'),
            canary_per_product=dict(type='bool', default=False),
            bake=dict(type='str'),
            window=dict(type='str'),
            window_tz=dict(type='str'),
            pause_after_canary=dict(type='bool', default=False),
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
        ),
        mutually_exclusive=[('src', 'catalog')],
        required_one_of=[('src', 'catalog')],
        supports_check_mode=True,
    )
    params = module.params
    check_cameras(module)
    # Which options go together is tarnwick-cli's to say, in both modes.
    extra = update_arguments(params)
    if module.check_mode:
        if params['src'] is not None and not os.path.lexists(params['src']):
            # The task that copies it there made no copy in check mode either.
            module.warn('src %s is not on the managed host yet: check mode reads the cameras '
                        'without checking the package' % params['src'])
            extra = extra[2:]
        check_mode(module, extra)

    rc, cameras, result = run(module, camera_command(module, 'update', extra), uploads=True)
    paused = rc == PAUSED and cameras is not None
    if not paused:
        fail_unless_report(module, rc, cameras, result)
    summary = count(cameras)
    result['summary'] = summary
    result['paused'] = paused
    changed = summary['success'] > 0
    text = summary_text(summary)
    add_diff(module, result, cameras)
    failed = failed_cameras(cameras, paused)
    if failed or (rc == 3 and not cameras):
        module.fail_json(msg=failed_message('Cameras failed (%s)' % text, failed, secrets(module)),
                         changed=changed, cameras=cameras, **result)
    if paused:
        if params['journal']:
            text += ('; paused after the first wave: go on with tarnwick-cli update --resume %s'
                     % params['journal'])
        else:
            text += '; paused after the first wave, without a journal to resume from'
    module.exit_json(changed=changed, cameras=cameras, msg=text, **result)


if __name__ == '__main__':
    main()
