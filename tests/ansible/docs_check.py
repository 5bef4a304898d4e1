#!/usr/bin/python3
"""Holds each module of an installed collection to its documentation: every option of its
declared options documented with the same type, default, choices, elements and required, no
documented option missing from it, secrets no_log, EXAMPLES valid YAML that uses the module,
RETURN present. Usage: docs_check.py COLLECTIONS_PATH NAMESPACE.NAME MODULE...
Prints one line per fault and exits 1 when there is any."""

import importlib
import json
import subprocess
import sys

import yaml


class Captured(Exception):
    pass


def declared_options(fqcn):
    """The options the module hands AnsibleModule, taken without running the module."""
    import ansible.module_utils.basic as basic
    seen = {}

    class Capture(object):
        def __init__(self, argument_spec, **kwargs):
            seen['options'] = argument_spec
            raise Captured()

    module = importlib.import_module('ansible_collections.%s.plugins.modules.%s' % tuple(
        fqcn.rsplit('.', 1)))
    original = module.AnsibleModule
    module.AnsibleModule = Capture
    try:
        module.main()
    except Captured:
        pass
    finally:
        module.AnsibleModule = original
        basic.AnsibleModule = original
    return seen.get('options')


def compare(fqcn, options, doc, faults):
    documented = doc.get('options') or {}
    for name, option in options.items():
        if name not in documented:
            faults.append('%s: option %s is not documented' % (fqcn, name))
            continue
        entry = documented[name]
        for key, fallback in (('type', 'str'), ('default', None), ('choices', None),
                              ('elements', None), ('required', False)):
            if option.get(key, fallback) != entry.get(key, fallback):
                faults.append('%s: option %s has %s %r in the code but %r in the documentation'
                              % (fqcn, name, key, option.get(key, fallback),
                                 entry.get(key, fallback)))
        if 'password' in name and not option.get('no_log'):
            faults.append('%s: option %s is a secret without no_log' % (fqcn, name))
        if not entry.get('description'):
            faults.append('%s: option %s has no description' % (fqcn, name))
    for name in documented:
        if name not in options:
            faults.append('%s: documented option %s is not in the code' % (fqcn, name))


def main():
    collections, collection, modules = sys.argv[1], sys.argv[2], sys.argv[3:]
    sys.path.insert(0, collections)
    names = ['%s.%s' % (collection, m) for m in modules]
    docs = json.loads(subprocess.run(['ansible-doc', '--json', '-t', 'module'] + names,
                                     check=True, stdout=subprocess.PIPE).stdout)
    faults = []
    for fqcn in names:
        if fqcn not in docs:
            faults.append('%s: ansible-doc gives no documentation' % fqcn)
            continue
        entry = docs[fqcn]
        doc = entry.get('doc') or {}
        for key in ('short_description', 'description', 'author'):
            if not doc.get(key):
                faults.append('%s: no %s' % (fqcn, key))
        if not entry.get('return'):
            faults.append('%s: no RETURN' % fqcn)
        try:
            examples = yaml.safe_load(entry.get('examples') or '')
        except yaml.YAMLError as e:
            faults.append('%s: EXAMPLES is not YAML: %s' % (fqcn, e))
            examples = None
        if not isinstance(examples, list) or not any(fqcn in task for task in examples):
            faults.append('%s: EXAMPLES holds no task that uses it' % fqcn)
        options = declared_options(fqcn)
        if options is None:
            faults.append('%s: main() makes no AnsibleModule' % fqcn)
        else:
            compare(fqcn, options, doc, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
