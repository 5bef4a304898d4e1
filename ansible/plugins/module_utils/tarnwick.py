# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

"""What the modules share: the camera options, the tarnwick-cli command line built from them,
the secrets passed in its environment, and its JSON report read back."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# Options of every module; documented in the cameras doc fragment.
CAMERA_ARGUMENTS = dict(
    hosts=dict(type='list', elements='str', default=[]),
    hosts_file=dict(type='path'),
    discover=dict(type='bool', default=False),
    jobs=dict(type='int'),
    user=dict(type='str'),
    password=dict(type='str', no_log=True),
    auth=dict(type='str', choices=['basic', 'digest', 'auto']),
    tls_ca=dict(type='path'),
    tls_fingerprint=dict(type='str'),
    tls_new=dict(type='str', choices=['accept', 'refuse']),
    cli=dict(type='path'),
)

# The options that are only ever passed in tarnwick-cli's environment.
ENVIRONMENT = (
    ('password', 'TARNWICK_DEFAULT_PASSWORD'),
    ('maker_user', 'TARNWICK_MAKER_USER'),
    ('maker_password', 'TARNWICK_MAKER_PASSWORD'),
)
# Of those, the secrets (the account name is shown in tarnwick-cli's messages).
SECRETS = ('password', 'maker_password')

OUTCOMES = ('success', 'current', 'failure', 'skipped', 'interrupted')

EXIT_MEANING = {
    2: 'usage error, nothing was done',
    3: 'no camera succeeded, or there was none',
    4: 'the report or the journal could not be written',
    5: 'paused after the first wave',
    130: 'interrupted',
}


def module_options(**extra):
    options = dict((name, dict(value)) for name, value in CAMERA_ARGUMENTS.items())
    options.update(extra)
    return options


def cli_path(module):
    if module.params['cli']:
        return module.params['cli']
    return module.get_bin_path('tarnwick-cli', required=True)


def check_cameras(module):
    """Fails before anything is run when no camera is named or the names could be taken for
    something else."""
    params = module.params
    for host in params['hosts']:
        # Ansible echoes the task's arguments: a password in a host is masked there too.
        password = credentials_password(host)
        if password:
            module.no_log_values.add(password)
    if not params['hosts'] and not params['hosts_file'] and not params['discover']:
        module.fail_json(msg='No cameras: give hosts, hosts_file or discover: true', cameras=[])
    if params['hosts_file'] == '-':
        module.fail_json(msg='hosts_file must name a file on the managed host', cameras=[])
    for host in params['hosts']:
        # tarnwick-cli judges every other form; a password must not reach even the command
        # line shown in the result.
        if '@' in host:
            module.fail_json(msg='hosts holds a name with a user or password, which a camera '
                                 'address takes none of: %r' % masked(host), cameras=[])
        if not host or host != host.strip() or host.startswith('-'):
            module.fail_json(msg='hosts holds an empty name, one with spaces or one that '
                                 'begins with -: %r' % masked(host), cameras=[])


def password_span(text):
    """Where the password of 'user:password@' stands in text: (start, end), or None."""
    at = text.rfind('@')
    if at < 0:
        return None
    scheme = text.find('://')
    start = scheme + 3 if 0 <= scheme < at else 0
    colon = text.find(':', start)
    if colon < 0 or colon > at:
        return None
    return colon + 1, at


def credentials_password(text):
    span = password_span(text)
    return text[span[0]:span[1]] if span else ''


def masked(text):
    """text with the password of 'user:password@' written as '****', as tarnwick-cli names it."""
    span = password_span(text)
    return text[:span[0]] + '****' + text[span[1]:] if span else text


def long_options(params, names):
    """--name VALUE for each option in names that is set (true for a flag)."""
    args = []
    for name in names:
        value = params.get(name)
        if value is None or value is False or value == []:
            continue
        option = '--' + name.replace('_', '-')
        if value is True:
            args.append(option)
        elif isinstance(value, list):
            for item in value:
                args.extend([option, str(item)])
        else:
            args.extend([option, str(value)])
    return args


def connection_options(params):
    return long_options(params, ('user', 'auth', 'tls_ca', 'tls_fingerprint', 'tls_new'))


def camera_command(module, command, extra=None):
    """tarnwick-cli COMMAND --format json [extra] [camera options] -- HOSTS: the hosts come
    after --, so that none is taken for an option."""
    params = module.params
    args = [cli_path(module), command, '--format', 'json']
    args.extend(extra or [])
    args.extend(long_options(params, ('hosts_file', 'discover', 'jobs')))
    args.extend(connection_options(params))
    args.append('--')
    args.extend(params['hosts'])
    return args


def secrets(module):
    return [module.params[name] for name in SECRETS if module.params.get(name)]


def scrub(module, text):
    """text with every secret the module was given masked, for what is returned."""
    for secret in secrets(module):
        text = text.replace(secret, '********')
    return text


def run(module, args):
    """Runs tarnwick-cli with the secrets in its environment only. Returns its exit status, its
    JSON report (None when standard output holds none) and a result dict of what it ran."""
    environment = {}
    for name, variable in ENVIRONMENT:
        if module.params.get(name) is not None:
            environment[variable] = module.params[name]
    rc, out, err = module.run_command(args, environ_update=environment, check_rc=False)
    try:
        report = json.loads(out) if out.strip() else None
    except ValueError:
        report = None
    if report is not None and not isinstance(report, list):
        report = None
    result = dict(cmd=[scrub(module, arg) for arg in args], rc=rc, stderr=scrub(module, err))
    return rc, report, result


def fail_unless_report(module, rc, report, result):
    """Fails the task when tarnwick-cli ended without its report (a usage error, a report that
    could not be written, an interruption)."""
    if report is None or rc in (2, 4, 130) or rc not in (0, 1, 3):
        meaning = EXIT_MEANING.get(rc, 'no report')
        lines = [line for line in result['stderr'].strip().splitlines() if line.strip()]
        # A usage error says what is wrong first (the option parser then adds where help is),
        # after the cameras' progress lines when the cameras had to be read to judge it; other
        # ends are told last.
        own = [line for line in lines if line.startswith('tarnwick-cli: ')]
        told = ((own or lines)[0] if rc == 2 else lines[-1]) if lines else ''
        module.fail_json(msg='tarnwick-cli ended with status %d (%s)%s' % (
            rc, meaning, (': ' + told) if told else ''), cameras=report or [], **result)


def count(cameras, more=()):
    """How many cameras ended with each outcome (those of OUTCOMES and more)."""
    summary = dict((outcome, 0) for outcome in OUTCOMES + tuple(more))
    for camera in cameras:
        outcome = camera.get('outcome')
        if outcome in summary:
            summary[outcome] += 1
    return summary


def name(camera):
    return '%s:%s' % (camera.get('host'), camera.get('port'))


def named_reason(camera):
    """The camera and why it ended so (the report's reason word), for a failure's message."""
    reason = camera.get('reason')
    return '%s (%s)' % (name(camera), reason) if reason else name(camera)
