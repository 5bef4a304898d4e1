# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module shares: which cameras, with which account, through which program.
    # Each is the tarnwick-cli long option of the same name (underscores for dashes).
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
        managed host (a broadcast inside the site's segments).
    type: bool
    default: false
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
notes:
  - Every camera operation is C(tarnwick-cli ... --format json) run on the managed host, which
    must reach the cameras (install the C(tarnwick) Debian package there).
  - The C(cameras) returned are C(tarnwick-cli)'s JSON records, unchanged.
seealso:
  - name: tarnwick-cli manual
    description: C(man tarnwick-cli) on the managed host describes every option and field.
    link: https://github.com/tarnwick/tarnwick/blob/main/docs/man/tarnwick-cli.1.scd
'''
