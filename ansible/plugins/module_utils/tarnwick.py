# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)

"""What the modules share: the camera options, the tarnwick-cli command line built from them,
the secrets passed in its environment, its JSON report read back, and what a task says of it
(the failed cameras, the diff of their versions)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

# Options of every module, so that module_defaults can give them to the whole action group;
# documented in the cameras doc fragment.
CAMERA_ARGUMENTS = dict(
    hosts=dict(type='list', elements='str', default=[]),
    hosts_file=dict(type='path'),
    discover=dict(type='bool', default=False),
    target=dict(type='list', elements='str', default=[]),
    jobs=dict(type='int'),
    user=dict(type='str'),
    password=dict(type='str', no_log=True),
    auth=dict(type='str', choices=['basic', 'digest', 'auto']),
    tls_ca=dict(type='path'),
    tls_fingerprint=dict(type='str'),
    tls_new=dict(type='str', choices=['accept', 'refuse']),
    cli=dict(type='path'),
    maker_user=dict(type='str'),
    maker_password=dict(type='str', no_log=True),
)

# The options that are only ever passed in tarnwick-cli's environment.
ENVIRONMENT = (
    ('password', 'TARNWICK_DEFAULT_PASSWORD'),
    ('maker_user', 'TARNWICK_MAKER_USER'),
    ('maker_password', 'TARNWICK_MAKER_PASSWORD'),
)
# Of those, the secrets (the account name is shown in tarnwick-cli's messages).
SECRETS = ('password', 'maker_password')
# The maker account is for uploads alone: the other modules pass it nowhere.
MAKER = ('maker_user', 'maker_password')

OUTCOMES = ('success', 'current', 'failure', 'skipped', 'interrupted')

EXIT_MEANING = {
    2: 'usage error, nothing was done',
    3: 'no camera succeeded, or there was none',
    4: 'the report or the journal could not be written',
    5: 'paused after the first wave',
    130: 'interrupted',
}

# A failure's message names this many cameras, then how many more failed (cameras has them all).
NAMED_FAILURES = 5
# And cuts each camera's message to this many characters.
MESSAGE_LENGTH = 200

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
    if params['target'] and not params['discover']:
        module.fail_json(msg='target aims discovery: set discover: true with it', cameras=[])
    for target in params['target']:
        # tarnwick-cli judges the address; none may be taken for an option.
        if not target or target != target.strip() or target.startswith('-'):
            module.fail_json(msg='target holds an empty address, one with spaces or one that '
                                 'begins with -: %r' % target, cameras=[])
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


def camera_arguments(params, command, extra=None):
    """COMMAND --format json [extra] [camera options] -- HOSTS: the hosts come after --, so that
    none is taken for an option. A discovery is aimed at each target."""
    args = [command, '--format', 'json']
    args.extend(extra or [])
    cameras = dict(params, discover_target=params.get('target') if params.get('discover') else None)
    args.extend(long_options(cameras, ('hosts_file', 'discover', 'discover_target', 'jobs')))
    args.extend(connection_options(params))
    args.append('--')
    args.extend(params['hosts'])
    return args


def camera_command(module, command, extra=None):
    """tarnwick-cli and camera_arguments."""
    return [cli_path(module)] + camera_arguments(module.params, command, extra)


def secrets(module):
    return [module.params[name] for name in SECRETS if module.params.get(name)]


def masked_secrets(text, values):
    """text with each of values masked."""
    for secret in values:
        if secret:
            text = text.replace(secret, '********')
    return text


def scrub(module, text):
    """text with every secret the module was given masked, for what is returned."""
    return masked_secrets(text, secrets(module))


def environment(params, uploads=False):
    """The variables that hand tarnwick-cli the accounts; the maker account only for uploads."""
    variables = {}
    for option, variable in ENVIRONMENT:
        if params.get(option) is not None and (uploads or option not in MAKER):
            variables[variable] = params[option]
    return variables


def parse_report(out):
    """The records of tarnwick-cli's JSON report, or None when out holds no list of records."""
    try:
        report = json.loads(out) if out.strip() else None
    except ValueError:
        return None
    if not isinstance(report, list) or not all(isinstance(r, dict) for r in report):
        return None
    return report


def run(module, args, uploads=False):
    """Runs tarnwick-cli with the secrets in its environment only. Returns its exit status, its
    JSON report (None when standard output holds none) and a result dict of what it ran."""
    rc, out, err = module.run_command(args, environ_update=environment(module.params, uploads),
                                      check_rc=False)
    report = parse_report(out)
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


def cameras_of(part, whole):
    """'1 of 1 camera', '2 of 3 cameras': the noun agrees with the whole."""
    return '%d of %d camera%s' % (part, whole, '' if whole == 1 else 's')


def counted_cameras(number):
    return '%d camera%s' % (number, '' if number == 1 else 's')


def name(camera):
    return '%s:%s' % (camera.get('host'), camera.get('port'))


# Characters that show nothing themselves but reorder, join or hide the text around them
# (Unicode's format characters) and the line and paragraph separators, as tarnwick-cli has them.
HIDDEN = (
    (0xAD, 0xAD), (0x600, 0x605), (0x61C, 0x61C), (0x6DD, 0x6DD), (0x70F, 0x70F),
    (0x890, 0x891), (0x8E2, 0x8E2), (0x180E, 0x180E), (0x200B, 0x200F), (0x2028, 0x202E),
    (0x2060, 0x2064), (0x2066, 0x206F), (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFB), (0x110BD, 0x110BD),
    (0x110CD, 0x110CD), (0x13430, 0x1343F), (0x1BCA0, 0x1BCA3), (0x1D173, 0x1D17A),
    (0xE0001, 0xE0001), (0xE0020, 0xE007F),
)


def terminal_text(text):
    """text from a camera made safe for a terminal, as tarnwick-cli writes it there: controls
    (C0, DEL, C1 by their UTF-8 bytes) and bytes that were no UTF-8 as \\xNN, characters that
    reorder or hide text as \\uNNNN (\\UNNNNNNNN beyond U+FFFF)."""
    out = []
    for char in '%s' % text:
        code = ord(char)
        if code < 0x20 or code == 0x7F:
            out.append('\\x%02x' % code)
        elif 0x80 <= code <= 0x9F:
            out.append('\\xc2\\x%02x' % code)
        elif 0xDC80 <= code <= 0xDCFF:
            # A byte that was no UTF-8, kept by Python as a lone surrogate.
            out.append('\\x%02x' % (code - 0xDC00))
        elif 0xD800 <= code <= 0xDFFF or any(first <= code <= last for first, last in HIDDEN):
            out.append('\\U%08X' % code if code > 0xFFFF else '\\u%04X' % code)
        else:
            out.append(char)
    return ''.join(out)


def failure_text(camera, values=()):
    """'ADDRESS: REASON (MESSAGE)' for a camera that failed: its reason code and message, the
    secrets of values masked, the message cut to MESSAGE_LENGTH, all escaped for a terminal."""
    text = terminal_text(name(camera))
    reason = camera.get('reason')
    message = camera.get('message')
    if message:
        message = masked_secrets('%s' % message, values)
        if len(message) > MESSAGE_LENGTH:
            message = message[:MESSAGE_LENGTH] + '...'
        message = terminal_text(message)
    if reason and message:
        return '%s: %s (%s)' % (text, terminal_text(reason), message)
    if reason or message:
        return '%s: %s' % (text, terminal_text(reason or message))
    return text


def failure_list(cameras, values=(), limit=NAMED_FAILURES):
    """The failed cameras for a task's message, each with its cause: the first limit of them,
    then how many more."""
    named = [failure_text(camera, values) for camera in cameras[:limit]]
    if len(cameras) > limit:
        named.append('and %d more' % (len(cameras) - limit))
    return '; '.join(named)


def failed_message(head, cameras, values=()):
    """head, then the failed cameras (none: tarnwick-cli found no camera to work on)."""
    if not cameras:
        return '%s: no camera was found to work on' % head
    return '%s: %s' % (head, failure_list(cameras, values))


def state_diff(cameras, before, after, headers=('before', 'after')):
    """Ansible's diff of the cameras, one line 'ADDRESS: STATE' per camera in each text:
    before(camera) as it was, after(camera) as it is (or would be), None for unchanged. None
    when no camera changed."""
    old = []
    new = []
    for camera in cameras:
        address = terminal_text(name(camera))
        was = terminal_text(before(camera))
        now = after(camera)
        old.append('%s: %s\n' % (address, was))
        new.append('%s: %s\n' % (address, was if now is None else terminal_text(now)))
    if old == new:
        return None
    return dict(before=''.join(old), after=''.join(new), before_header=headers[0],
                after_header=headers[1])


def version(camera):
    """The camera's version as read before the work, or unknown."""
    return camera.get('version') or 'unknown'
