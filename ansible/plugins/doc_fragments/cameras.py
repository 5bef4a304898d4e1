# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module shares (and module_defaults can give the action group
    # tarnwick.cameras.cameras): which cameras, with which accounts, through which program. Each
    # is the tarnwick-cli long option of the same name (underscores for dashes) or, for the
    # accounts, its environment.
    DOCUMENTATION = r'''
options:
  hosts:
    description:
      - The cameras, as C(host) or C(host:port) (port 80 unless given), as seen from the managed
        host.
      - A camera named twice is worked on once.
    type: list
    elements: str
    default: []
  hosts_file:
    description:
      - A file on the managed host with more cameras, one a line; blank lines and lines starting
        with C(#) are skipped.
    type: path
  discover:
    description:
      - Also work on the cameras that a discovery search finds on every network card of the
        managed host (a broadcast inside the site's segments), or at each I(target).
    type: bool
    default: false
  target:
    description:
      - With I(discover), send the discovery request to each of these C(ADDRESS[:PORT]) (a dotted
        IPv4 address, port 62720 unless given) instead of broadcasting it, as
        C(tarnwick-cli discover --target) and C(--discover-target) do; it reaches a camera on
        the managed host itself, one behind a router, or every camera of a subnet through its
        broadcast address (such as C(10.2.0.255)).
      - Without I(discover) the task fails and nothing is sent.
    type: list
    elements: str
    default: []
  jobs:
    description:
      - Cameras worked on at once, 1 to 1024 (C(tarnwick-cli) defaults to 4).
    type: int
  user:
    description:
      - The camera's admin account (C(tarnwick-cli) defaults to C(admin)).
    type: str
  password:
    description:
      - The admin account's password.
      - It reaches C(tarnwick-cli) in its environment (C(TARNWICK_DEFAULT_PASSWORD)), never on its
        command line. Without it, the managed host's own environment or settings file gives it.
    type: str
  auth:
    description:
      - How to answer a camera's request for credentials.
      - C(auto) (what tarnwick-cli does when the option is left out) sends a camera's first request
        without credentials, then Digest when the camera offers it, Basic only when it offers
        Basic alone. C(digest) never sends Basic. C(basic) sends Basic, readable on plain HTTP,
        from the first request.
    type: str
    choices: [basic, digest, auto]
  tls_ca:
    description:
      - For C(https://) cameras, a file of CA certificates on the managed host that a camera's
        certificate must chain to.
    type: path
  tls_fingerprint:
    description:
      - For C(https://) cameras, the SHA-256 fingerprint that the camera's certificate must have.
    type: str
  tls_new:
    description:
      - For C(https://) cameras whose certificate is not known yet, C(accept) (what tarnwick-cli
        does when the option is left out) stores it, C(refuse) refuses the camera.
    type: str
    choices: [accept, refuse]
  cli:
    description:
      - The path of C(tarnwick-cli) on the managed host; by default it is looked for on C(PATH).
    type: path
  maker_user:
    description:
      - The camera maker account that firmware uploads use (M(tarnwick.cameras.camera_firmware)
        alone; the other modules take it, so that C(module_defaults) can give it to the whole
        group, and pass it nowhere).
      - It reaches C(tarnwick-cli) in its environment (C(TARNWICK_MAKER_USER)); without it the
        managed host's environment or settings file gives it.
    type: str
  maker_password:
    description:
      - Its password, passed in the environment (C(TARNWICK_MAKER_PASSWORD)), never on a command
        line; as I(maker_user), for M(tarnwick.cameras.camera_firmware) alone.
    type: str
notes:
  - Every camera operation is C(tarnwick-cli ... --format json) run on the managed host, which
    must reach the cameras (install the C(tarnwick) Debian package there).
  - The C(cameras) returned are C(tarnwick-cli)'s JSON records, unchanged.
  - A failed task's message names each failed camera (the first five, then how many more) with
    its reason code and message, escaped as C(tarnwick-cli) escapes camera text, passwords
    masked.
  - Every module is in the action group C(tarnwick.cameras.cameras), so that
    C(module_defaults) with C(group/tarnwick.cameras.cameras) gives these options to all of them.
seealso:
  - name: tarnwick-cli manual
    description: C(man tarnwick-cli) on the managed host describes every option and field.
    link: https://github.com/tarnwick/tarnwick/blob/main/docs/man/tarnwick-cli.1.scd
'''
