#!/usr/bin/python3
"""Prints the accessibility tree of one process as a screen reader gets it
over AT-SPI: one JSON list of the nodes of every window of the process.

    atspi_tree.py PID
"""
import json
import sys
import time
import warnings

import pyatspi

warnings.simplefilter("ignore", DeprecationWarning)


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        a = desktop.getChildAtIndex(i)
        try:
            if a is not None and a.get_process_id() == pid:
                return a
        except Exception:  # an application that went away meanwhile
            continue
    return None


def walk(node, out, depth=0):
    if node is None or depth > 60:
        return
    states = node.getState()
    entry = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "showing": states.contains(pyatspi.STATE_SHOWING),
    }
    try:
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["extents"] = [x, y, w, h]
    except NotImplementedError:
        pass
    out.append(entry)
    for i in range(node.childCount):
        walk(node.getChildAtIndex(i), out, depth + 1)


def main():
    pid = int(sys.argv[1])
    # The bus may list the process a moment after its first window.
    deadline = time.monotonic() + 20
    app = app_of(pid)
    while app is None and time.monotonic() < deadline:
        time.sleep(0.05)
        app = app_of(pid)
    if app is None:
        print("no application of process %d on the accessibility bus" % pid, file=sys.stderr)
        return 1
    nodes = []
    walk(app, nodes)
    json.dump(nodes, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
