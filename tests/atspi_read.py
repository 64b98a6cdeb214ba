#!/usr/bin/python3
'''Reads a program's window as a screen reader does, through AT-SPI.

    atspi_read.py tree APP     prints APP's tree as JSON: each node with its
                               role, name, relations (type -> names of the
                               targets), states and children
    atspi_read.py events APP   prints "ready", then one JSON line for each
                               change of an accessible name in APP, until
                               ended; start it before APP

APP is the application's name as AT-SPI lists it.
'''

import json
import sys
import time

import pyatspi


def application(name, seconds=30):
    end = time.monotonic() + seconds
    seen = []
    while time.monotonic() < end:
        seen = [app.name for app in pyatspi.Registry.getDesktop(0) if app is not None]
        if name in seen:
            return next(app for app in pyatspi.Registry.getDesktop(0) if app is not None and app.name == name)
        time.sleep(0.2)
    sys.exit(f'{name} did not appear on the accessibility bus; there were {seen}')


def relation_name(relation):
    return relation.getRelationType().value_nick


def node(accessible):
    return {
        'role': accessible.getRoleName(),
        'name': accessible.name,
        'relations': {relation_name(r): [r.getTarget(i).name for i in range(r.getNTargets())]
                      for r in accessible.getRelationSet()},
        'states': sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates()),
        'children': [node(c) for c in accessible if c is not None],
    }


def events(name):
    # Listening before the program starts, so that it knows of the listener
    # from its first event on.
    def changed(event):
        if event.host_application is not None and event.host_application.name == name:
            print(json.dumps({'type': event.type, 'role': event.source.getRoleName(),
                              'name': event.source.name}), flush=True)

    pyatspi.Registry.registerEventListener(changed, 'object:property-change:accessible-name')
    print('ready', flush=True)
    pyatspi.Registry.start()


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] not in ('tree', 'events'):
        sys.exit(__doc__)
    if sys.argv[1] == 'tree':
        print(json.dumps(node(application(sys.argv[2]))))
    else:
        events(sys.argv[2])
