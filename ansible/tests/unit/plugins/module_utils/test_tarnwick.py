# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)
"""What the modules share: the command line, the report read back, the failure message, the diff
and the escaping of camera text."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import pytest

from ansible_collections.tarnwick.cameras.plugins.module_utils import tarnwick

SECRET = 'Adm1n-Qz7-secret'


def params(**given):
    """The module's parameters as AnsibleModule hands them over: every option, defaults filled."""
    values = dict((option, spec.get('default')) for option, spec in
                  tarnwick.CAMERA_ARGUMENTS.items())
    values.update(given)
    return values


@pytest.mark.parametrize('text, shown', [
    ('SC-100-1.0.6', 'SC-100-1.0.6'),
    ('caf\u00e9 \u4e2d', 'caf\u00e9 \u4e2d'),
    ('red\x1b[31m', 'red\\x1b[31m'),
    ('two\nlines\r\t', 'two\\x0alines\\x0d\\x09'),
    ('del\x7f', 'del\\x7f'),
    ('csi\x9b2J', 'csi\\xc2\\x9b2J'),
    ('turned\u202eround', 'turned\\u202Eround'),
    ('tag\U000E0001', 'tag\\U000E0001'),
    ('byte\udcff', 'byte\\xff'),
    (7, '7'),
])
def test_camera_text_is_escaped_as_tarnwick_cli_escapes_it(text, shown):
    assert tarnwick.terminal_text(text) == shown


@pytest.mark.parametrize('camera, shown', [
    (dict(host='10.0.0.1', port=80, reason='wrong_admin_credentials',
          message='Read Camera info Fail: answer refused'),
     '10.0.0.1:80: wrong_admin_credentials (Read Camera info Fail: answer refused)'),
    (dict(host='10.0.0.1', port=80, reason='connect_failed'), '10.0.0.1:80: connect_failed'),
    # discover --info names no reason.
    (dict(host='10.0.0.1', port=80, message='connection failed'),
     '10.0.0.1:80: connection failed'),
    (dict(host='10.0.0.1', port=80), '10.0.0.1:80'),
    (dict(host='cam\x1b]0;x\x07', port=80, reason='bad_answer', message='Model \u202eevil\x1b[2J'),
     'cam\\x1b]0;x\\x07:80: bad_answer (Model \\u202Eevil\\x1b[2J)'),
])
def test_a_failed_camera_is_named_with_its_cause(camera, shown):
    assert tarnwick.failure_text(camera) == shown


def test_a_secret_in_a_message_is_masked_before_it_is_cut():
    # The secret stands across the cut: cut first, its start would be left.
    message = 'x' * (tarnwick.MESSAGE_LENGTH - 4) + SECRET + ' more'
    text = tarnwick.failure_text(dict(host='h', port=1, reason='bad_answer', message=message),
                                 [SECRET])
    assert SECRET[:4] not in text
    assert text.endswith('x' * (tarnwick.MESSAGE_LENGTH - 4) + '****...)')


def test_many_failures_are_capped_and_counted():
    cameras = [dict(host='10.0.0.%d' % i, port=80, reason='connect_failed') for i in range(8)]
    listed = tarnwick.failure_list(cameras)
    assert listed == '; '.join('10.0.0.%d:80: connect_failed' % i for i in range(5)) + \
        '; and 3 more'
    assert tarnwick.failure_list(cameras[:5]).count('10.0.0.') == 5
    assert 'more' not in tarnwick.failure_list(cameras[:5])
    assert tarnwick.failed_message('0 of 0 cameras failed', []) == \
        '0 of 0 cameras failed: no camera was found to work on'


def test_counts_take_the_noun_that_agrees():
    assert [tarnwick.cameras_of(1, 1), tarnwick.cameras_of(1, 2), tarnwick.cameras_of(0, 0)] == \
        ['1 of 1 camera', '1 of 2 cameras', '0 of 0 cameras']
    assert [tarnwick.counted_cameras(n) for n in (0, 1, 2)] == \
        ['0 cameras', '1 camera', '2 cameras']


def test_the_command_line_puts_hosts_after_dashes_and_aims_discovery():
    args = tarnwick.camera_arguments(
        params(hosts=['--discover', 'cam-2:8081'], hosts_file='/etc/cams.txt', discover=True,
               target=['10.2.0.255', '127.0.0.1:62721'], jobs=8, user='operator', auth='digest',
               tls_fingerprint='AB:CD', password=SECRET, maker_user='maker',
               maker_password=SECRET + '2'),
        'update', ['--package', '/tmp/fw.pck'])
    assert args == ['update', '--format', 'json', '--package', '/tmp/fw.pck',
                    '--hosts-file', '/etc/cams.txt', '--discover',
                    '--discover-target', '10.2.0.255', '--discover-target', '127.0.0.1:62721',
                    '--jobs', '8', '--user', 'operator', '--auth', 'digest',
                    '--tls-fingerprint', 'AB:CD', '--', '--discover', 'cam-2:8081']
    assert not [arg for arg in args if SECRET in arg or 'maker' in arg]
    # A target without discover is refused by the modules before this; it is never a host.
    assert '--discover-target' not in tarnwick.camera_arguments(
        params(hosts=['cam'], target=['10.2.0.255']), 'info')


@pytest.mark.parametrize('uploads, variables', [
    (False, dict(TARNWICK_DEFAULT_PASSWORD=SECRET)),
    (True, dict(TARNWICK_DEFAULT_PASSWORD=SECRET, TARNWICK_MAKER_USER='maker',
                TARNWICK_MAKER_PASSWORD='Mak3r')),
])
def test_the_accounts_go_in_the_environment_the_maker_only_for_uploads(uploads, variables):
    given = params(password=SECRET, maker_user='maker', maker_password='Mak3r')
    assert tarnwick.environment(given, uploads) == variables
    # An empty password is a password (it wins over the settings file); no password is none.
    assert tarnwick.environment(params(password=''), False) == dict(TARNWICK_DEFAULT_PASSWORD='')
    assert tarnwick.environment(params(), True) == {}


@pytest.mark.parametrize('out, records', [
    ('[{"host": "a", "port": 80, "outcome": "success"}]\n',
     [dict(host='a', port=80, outcome='success')]),
    ('[]\n', []),
    ('', None),
    ('  \n', None),
    ('{"host": "a"}', None),
    ('["a", 1]', None),
    ('[{"host": "a"}', None),
    ('tarnwick-cli: usage error', None),
])
def test_only_a_list_of_records_is_a_report(out, records):
    assert tarnwick.parse_report(out) == records


def test_a_diff_shows_each_camera_and_is_none_when_nothing_changed():
    cameras = [dict(host='10.0.0.1', port=80, version='SC-100-1.0'),
               dict(host='10.0.0.2', port=80, version=None),
               dict(host='10.0.0.3', port=80, version='SC-100-1.0\x1b[2J')]
    diff = tarnwick.state_diff(cameras, tarnwick.version,
                               lambda c: 'SC-100-2.0' if c['host'] == '10.0.0.1' else None)
    assert diff['before'] == ('10.0.0.1:80: SC-100-1.0\n10.0.0.2:80: unknown\n'
                              '10.0.0.3:80: SC-100-1.0\\x1b[2J\n')
    assert diff['after'] == ('10.0.0.1:80: SC-100-2.0\n10.0.0.2:80: unknown\n'
                             '10.0.0.3:80: SC-100-1.0\\x1b[2J\n')
    assert tarnwick.state_diff(cameras, tarnwick.version, lambda c: None) is None
    assert tarnwick.state_diff(cameras, tarnwick.version, tarnwick.version) is None
    assert tarnwick.state_diff([], tarnwick.version, lambda c: 'x') is None


@pytest.mark.parametrize('text, shown', [
    ('admin:pw@10.0.0.1', 'admin:****@10.0.0.1'),
    ('https://admin:p@ss@10.0.0.1', 'https://admin:****@10.0.0.1'),
    ('10.0.0.1:8080', '10.0.0.1:8080'),
    ('admin@10.0.0.1', 'admin@10.0.0.1'),
])
def test_a_password_in_a_camera_name_is_masked(text, shown):
    assert tarnwick.masked(text) == shown
