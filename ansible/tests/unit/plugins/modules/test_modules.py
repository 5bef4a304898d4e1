# -*- coding: utf-8 -*-
# Copyright (c) 2026 Tarnwick developers
# MIT License (see LICENSE)
"""Each module's main() with tarnwick-cli stood in for: the command line and environment it
runs, and what the task returns from the report (the failure message, the diff, check mode).
Ansible's own masking of no_log values is left out, so that a secret in what a module returns
shows here."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes
from ansible_collections.tarnwick.cameras.plugins.modules import (
    camera_firmware, camera_info, camera_reset)

CLI = '/usr/bin/tarnwick-cli'
ADMIN = 'Adm1n-Qz7-secret'
MAKER = 'Mak3r-Lp4-secret'
REFUSED = ('Read Camera info Fail: answer refused: wrong user or password (HTTP 401) for admin')


class Ended(Exception):
    pass


@pytest.fixture
def run_module(monkeypatch):
    """run_module(module, args, rc, records, err) runs module.main() with args; tarnwick-cli
    answers rc, records as its JSON report, err on stderr. Returns the task's result and the
    argument lists and environments tarnwick-cli was run with."""
    def run(module, args, rc=0, records=(), err='', check_mode=False, diff=False):
        calls = []

        def run_command(self, argv, environ_update=None, check_rc=False, **kwargs):
            calls.append(dict(argv=list(argv), env=dict(environ_update or {})))
            return rc, json.dumps(list(records)), err

        def end(failed):
            def ending(self, **result):
                result['failed'] = failed
                raise Ended(result)
            return ending

        monkeypatch.setattr(basic.AnsibleModule, 'run_command', run_command)
        monkeypatch.setattr(basic.AnsibleModule, 'exit_json', end(False))
        monkeypatch.setattr(basic.AnsibleModule, 'fail_json', end(True))
        given = dict(args, cli=CLI, _ansible_check_mode=check_mode, _ansible_diff=diff)
        monkeypatch.setattr(basic, '_ANSIBLE_ARGS',
                            to_bytes(json.dumps(dict(ANSIBLE_MODULE_ARGS=given))))
        with pytest.raises(Ended) as ended:
            module.main()
        return ended.value.args[0], calls
    return run


def camera(port, outcome='success', reason='ok', message='', **more):
    return dict(host='127.0.0.1', port=port, outcome=outcome, reason=reason, message=message,
                **more)


def no_secret(result, calls):
    """Neither password anywhere in the result or on a command line."""
    text = json.dumps(result) + json.dumps([call['argv'] for call in calls])
    return ADMIN not in text and MAKER not in text


def test_a_failed_read_names_each_camera_with_its_cause(run_module):
    records = [camera(18951, 'failure', 'wrong_admin_credentials', REFUSED),
               camera(18952, message='SC-100 1.0.6'),
               camera(18953, 'failure', 'connect_failed', 'Read Camera info Fail: connection '
                      'failed')]
    result, calls = run_module(camera_info, dict(hosts=['127.0.0.1:18951'], password=ADMIN),
                               rc=1, records=records)
    assert result['failed']
    assert result['msg'] == ('2 of 3 cameras could not be read: 127.0.0.1:18951: '
                             'wrong_admin_credentials (%s); 127.0.0.1:18953: connect_failed '
                             '(Read Camera info Fail: connection failed)' % REFUSED)
    assert result['cameras'] == records
    assert no_secret(result, calls)


@pytest.mark.parametrize('module, args, head', [
    (camera_info, {}, '12 of 12 cameras could not be read: '),
    (camera_reset, dict(confirm=True), '12 of 12 cameras failed: '),
    (camera_firmware, dict(src='/tmp/fw.pck'), 'Cameras failed (12 failed): '),
])
def test_every_module_caps_the_cameras_it_names_and_keeps_them_all(run_module, module, args,
                                                                    head):
    records = [camera(8000 + i, 'failure', 'answer_timeout', 'Read Camera info Fail: timeout '
                      'with %s' % ADMIN) for i in range(12)]
    result, calls = run_module(module, dict(args, hosts=['cam'], password=ADMIN), rc=3,
                               records=records)
    assert result['failed']
    assert result['msg'].startswith(head + '127.0.0.1:8000: answer_timeout (Read Camera info '
                                    'Fail: timeout with ********); ')
    assert result['msg'].endswith('127.0.0.1:8004: answer_timeout (Read Camera info Fail: '
                                  'timeout with ********); and 7 more')
    assert len(result['cameras']) == 12
    assert ADMIN not in result['msg']
    assert no_secret(dict(msg=result['msg'], cmd=result['cmd']), calls)


def test_discovery_alone_names_the_unread_camera_with_its_cause(run_module):
    records = [dict(host='10.2.0.7', port=80, interface='eth1', model=None, version=None,
                    reason='connect_failed',
                    message='Read Camera info Fail: connection failed\x1b[2J'),
               dict(host='10.2.0.8', port=80, interface='eth1', model='SimCam',
                    version='SC-100-1.0.6', reason='ok')]
    result, calls = run_module(camera_info, dict(discover=True, target=['10.2.0.255']), rc=0,
                               records=records)
    assert calls[0]['argv'] == [CLI, 'discover', '--info', '--format', 'json', '--target',
                                '10.2.0.255']
    assert result['msg'] == ('1 of 2 cameras could not be read: 10.2.0.7:80: connect_failed '
                             '(Read Camera info Fail: connection failed\\x1b[2J)')


@pytest.mark.parametrize('module, args, command', [
    (camera_info, {}, ['info']),
    (camera_reset, dict(confirm=True), ['reset', '--format', 'json', '--yes']),
    (camera_firmware, dict(src='/tmp/fw.pck'), ['update', '--format', 'json', '--package',
                                                '/tmp/fw.pck']),
])
def test_every_module_takes_every_shared_option(run_module, module, args, command):
    shared = dict(hosts=['cam-1'], hosts_file='/etc/cams.txt', discover=True,
                  target=['127.0.0.1:62721'], jobs=2, user='operator', password=ADMIN,
                  auth='digest', tls_ca='/etc/ca.pem', tls_new='refuse', maker_user='maker',
                  maker_password=MAKER)
    result, calls = run_module(module, dict(args, **shared), records=[camera(80)])
    assert not result['failed'], result['msg']
    argv = calls[0]['argv']
    assert argv[1:1 + len(command)] == command
    assert argv[argv.index('--hosts-file'):] == [
        '--hosts-file', '/etc/cams.txt', '--discover', '--discover-target', '127.0.0.1:62721',
        '--jobs', '2', '--user', 'operator', '--auth', 'digest', '--tls-ca', '/etc/ca.pem',
        '--tls-new', 'refuse', '--', 'cam-1']
    uploads = module is camera_firmware
    assert calls[0]['env'] == dict(
        TARNWICK_DEFAULT_PASSWORD=ADMIN,
        **(dict(TARNWICK_MAKER_USER='maker', TARNWICK_MAKER_PASSWORD=MAKER) if uploads else {}))
    assert no_secret(result, calls)


@pytest.mark.parametrize('module, args', [
    (camera_info, {}),
    (camera_reset, dict(confirm=True)),
    (camera_firmware, dict(src='/tmp/fw.pck')),
])
def test_a_target_without_discover_or_like_an_option_is_refused_before_anything_runs(
        run_module, module, args):
    for given, says in (
            (dict(target=['10.2.0.255']), 'set discover: true'),
            (dict(target=['--yes'], discover=True), "begins with -: '--yes'"),
            (dict(target=[''], discover=True), 'an empty address')):
        result, calls = run_module(module, dict(args, hosts=['cam'], **given))
        assert result['failed']
        assert says in result['msg']
        assert calls == []


FLEET = [camera(1, version='SC-100-1.0', version_after='SC-100-2.0', package='fw.pck'),
         camera(2, 'current', 'already_current', version='SC-100-2.0'),
         camera(3, version='SC-100-1.0', package='fw.pck'),
         camera(4, 'failure', 'install_failed', 'Update FW Fail', version='SC-100-1.0',
                package='fw.pck')]


def test_diff_shows_each_cameras_version_before_and_after(run_module):
    result, calls = run_module(camera_firmware, dict(src='/tmp/fw.pck', hosts=['cam']), rc=1,
                               records=FLEET, diff=True)
    assert result['changed'] and result['failed']
    assert result['diff']['before'] == ('127.0.0.1:1: SC-100-1.0\n127.0.0.1:2: SC-100-2.0\n'
                                        '127.0.0.1:3: SC-100-1.0\n127.0.0.1:4: SC-100-1.0\n')
    assert result['diff']['after'] == ('127.0.0.1:1: SC-100-2.0\n127.0.0.1:2: SC-100-2.0\n'
                                       '127.0.0.1:3: fw.pck installed\n'
                                       '127.0.0.1:4: SC-100-1.0\n')
    # Without --diff, none.
    result, calls = run_module(camera_firmware, dict(src='/tmp/fw.pck', hosts=['cam']), rc=1,
                               records=FLEET)
    assert 'diff' not in result


@pytest.mark.parametrize('args, after', [
    (dict(expect_version='2.0', skip_current=True),
     '127.0.0.1:1: 2.0 (fw.pck)\n127.0.0.1:2: SC-100-2.0\n'),
    (dict(), '127.0.0.1:1: fw.pck\n127.0.0.1:2: SC-100-2.0\n'),
])
def test_diff_in_check_mode_shows_what_the_dry_run_plans(run_module, tmp_path, args, after):
    package = tmp_path / 'fw.pck'
    package.write_bytes(b'P')
    records = [camera(1, 'planned', 'would_update', version='SC-100-1.0', package='fw.pck'),
               camera(2, 'current', 'already_current', version='SC-100-2.0')]
    result, calls = run_module(camera_firmware, dict(args, src=str(package), hosts=['cam']),
                               records=records, check_mode=True, diff=True)
    assert '--dry-run' in calls[0]['argv']
    assert result['changed'] and not result['failed']
    assert result['diff']['before'] == '127.0.0.1:1: SC-100-1.0\n127.0.0.1:2: SC-100-2.0\n'
    assert result['diff']['after'] == after


@pytest.mark.parametrize('module, args, records', [
    (camera_firmware, dict(src='/tmp/fw.pck'),
     [camera(1, 'current', 'already_current', version='SC-100-2.0')]),
    (camera_firmware, dict(src='/tmp/fw.pck'), []),
    (camera_reset, dict(confirm=True), [camera(1, 'failure', 'connect_failed')]),
    (camera_info, {}, [camera(1, version='SC-100-2.0')]),
])
def test_no_diff_when_nothing_changes(run_module, module, args, records):
    result, calls = run_module(module, dict(args, hosts=['cam']), records=records, diff=True)
    assert 'diff' not in result


def test_a_reset_camera_goes_to_factory_settings_in_the_diff(run_module):
    records = [camera(1, message='Factory reset ordered'), camera(2, 'failure', 'reset_failed')]
    result, calls = run_module(camera_reset, dict(hosts=['cam'], confirm=True), rc=1,
                               records=records, diff=True)
    assert result['diff']['before'] == '127.0.0.1:1: own settings\n127.0.0.1:2: own settings\n'
    assert result['diff']['after'] == ('127.0.0.1:1: factory settings\n'
                                       '127.0.0.1:2: own settings\n')
    assert result['msg'] == '1 of 2 cameras failed: 127.0.0.1:2: reset_failed'


@pytest.mark.parametrize('args', [
    dict(hosts=['cam'], discover=True, interface=['eth1']),
    dict(hosts_file='/etc/cams.txt', discover=True, timeout=2.5),
])
def test_interface_and_timeout_go_with_discovery_alone(run_module, args):
    result, calls = run_module(camera_info, args)
    assert result['failed']
    assert result['msg'] == 'interface and timeout go with discover alone'
    assert calls == []
