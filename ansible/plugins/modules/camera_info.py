#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: camera_info
short_description: Finds the cameras of a site and reads their model and firmware version
description:
  - Runs C(tarnwick-cli info) on the managed host for the cameras named by I(hosts),
    I(hosts_file) and I(discover), or C(tarnwick-cli discover --info) when I(discover) alone
    is given, and returns each camera's record.
  - Never changes anything.
version_added: 1.0.6
author: Tarnwick developers (@tarnwick)
extends_documentation_fragment:
  - tarnwick.cameras.cameras
options:
  interface:
    description:
      - With I(discover) alone, search through these network cards only (not with I(target)).
    type: list
    elements: str
    default: []
  timeout:
    description:
      - With I(discover) alone, listen at most this many seconds (C(tarnwick-cli) defaults to 10;
        the search ends once 2 seconds pass without a reply).
    type: float
attributes:
  check_mode:
    support: full
    description: Reads only, so it runs the same in check mode.
  diff_mode:
    support: none
    description: Nothing changes.
'''

EXAMPLES = r'''
- name: Read the cameras listed for this site
  tarnwick.cameras.camera_info:
    hosts_file: /etc/tarnwick/cameras.txt
    password: "{{ vault_camera_admin_password }}"
  register: site

- name: Find the cameras on the site's network cards and read them
  tarnwick.cameras.camera_info:
    discover: true
    interface: [eth1]
  register: found

- name: Find the cameras of a subnet behind a router and read them
  tarnwick.cameras.camera_info:
    discover: true
    target: [10.2.0.255]
  register: found

- name: Show each camera's version
  ansible.builtin.debug:
    msg: "{{ site.cameras | map(attribute='version') | list }}"
'''

RETURN = r'''
cameras:
  description:
    - One record per camera, as C(tarnwick-cli --format json) prints it.
    - With I(discover) alone the records are those of C(discover --info) (C(host), C(port),
      C(interface), C(model), C(version), C(reason), and C(message) for a camera that could not
      be read); otherwise those of C(info), listed below.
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
      description: Its model, null when it could not be read.
      type: str
      sample: SC-100
    version:
      description: Its firmware version, C(ProdNbr-ProdBuild), null when it could not be read.
      type: str
      sample: SC-100-1.0.6
    product:
      description: Its product number (C(ProdNbr)).
      type: str
      sample: SC-100
    build:
      description: Its firmware build (C(ProdBuild)).
      type: str
      sample: 1.0.6
    interface:
      description: The network card discovery found it through; only for discovered cameras.
      type: str
      sample: eth1
    outcome:
      description: C(success) when the camera was read, else C(failure) or C(skipped).
      type: str
      sample: success
    message:
      description: What happened, such as the reason a camera could not be read.
      type: str
      sample: "Read Camera info Fail: connection failed"
    reason:
      description:
        - Why it ended so, a stable word for programs (the message may be reworded), such as
          C(ok), C(connect_failed), C(answer_timeout) or C(wrong_admin_credentials).
      type: str
      sample: ok
summary:
  description: How many records have each outcome.
  returned: unless discover alone
  type: dict
  sample: {success: 3, current: 0, failure: 0, skipped: 0, interrupted: 0}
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

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tarnwick.cameras.plugins.module_utils.tarnwick import (
    camera_arguments, cameras_of, check_cameras, cli_path, connection_options, count,
    counted_cameras, fail_unless_report, failed_message, long_options, module_options, run,
    secrets)


def discover_alone(params):
    return params['discover'] and not params['hosts'] and not params['hosts_file']


def arguments(params):
    """tarnwick-cli's arguments: discover --info when discovery alone names the cameras (with its
    own interface, target and timeout), else info."""
    if not discover_alone(params):
        return camera_arguments(params, 'info')
    args = ['discover', '--info', '--format', 'json']
    args.extend(long_options(params, ('interface', 'target', 'timeout')))
    args.extend(connection_options(params))
    return args


def unread(params, cameras):
    """The cameras that could not be read (discover --info tells them by their missing version)."""
    if discover_alone(params):
        return [c for c in cameras if c.get('version') is None]
    return [c for c in cameras if c.get('outcome') in ('failure', 'interrupted')]


def main():
    module = AnsibleModule(
        argument_spec=module_options(
            interface=dict(type='list', elements='str', default=[]),
            timeout=dict(type='float'),
        ),
        mutually_exclusive=[('interface', 'target')],
        supports_check_mode=True,
    )
    params = module.params
    check_cameras(module)
    alone = discover_alone(params)
    if not alone and (params['interface'] or params['timeout']):
        module.fail_json(msg='interface and timeout go with discover alone', cameras=[])

    rc, cameras, result = run(module, [cli_path(module)] + arguments(params))
    if alone and rc == 3 and cameras == []:
        module.exit_json(changed=False, cameras=[], msg='No camera answered', **result)
    fail_unless_report(module, rc, cameras, result)

    if not alone:
        result['summary'] = count(cameras)
    failed = unread(params, cameras)
    if failed:
        module.fail_json(msg=failed_message('%s could not be read' % cameras_of(
            len(failed), len(cameras)), failed, secrets(module)),
            changed=False, cameras=cameras, **result)
    module.exit_json(changed=False, cameras=cameras,
                     msg='%s read' % counted_cameras(len(cameras)), **result)


if __name__ == '__main__':
    main()
