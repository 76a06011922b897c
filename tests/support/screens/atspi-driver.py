#!/usr/bin/python3
"""Reads a program's screen through the desktop's accessibility tree (AT-SPI).

A screen test starts this script inside the program's private D-Bus session and asks it,
one JSON line at a time on standard input, for the controls a person would look for: by
role ("push button", "slider", "text" …) and by the name a screen reader says. Every
answer is one JSON line on standard output. The script ends when its input closes, which
also ends the D-Bus session it runs in.

Requests (all keys but "op" optional):
  {"op": "find", "app": "…", "role": "…", "name": "…", "contains": "…", "description": "…",
   "within": {"role": …, "name": …}, "index": 0, "timeout": ms}
      waits for a showing node that matches and answers {"ok": true, "node": {…}}
  {"op": "all", …}       every showing match now: {"ok": true, "nodes": [{…}, …]}
  {"op": "every", "roles": [...], "layers": [...]}
      every showing node of any of these roles, in one walk; each also says, as "layer", the
      position in the answer of the nearest enclosing node whose role is one of "layers"
      (a dialog, a menu), or -1
  {"op": "absent", …}    waits until no showing node matches
  {"op": "setText", …, "text": "…"}  replaces an editable field's text
  {"op": "act", …, "action": "…"}   runs one of the node's accessible actions by name
  {"op": "tree", "app": "…"}          the showing tree as indented text, for failure reports
Each answer line starts with "@atspi " and the JSON follows: the services that D-Bus starts
on demand share this script's standard output and may print lines of their own there.

A node is {"role", "name", "description", "x", "y", "width", "height", "states": [...],
and where the node has them "text", "value", "selection": [start, end]}, its rectangle in
screen pixels.
"""

import json
import os
import sys
import time

import pyatspi
from gi.repository import GLib

POLL_SECONDS = 0.05


def states_of(accessible):
    return [pyatspi.stateToString(state) for state in accessible.getState().getStates()]


def describe(accessible):
    node = {
        "role": accessible.getRoleName(),
        "name": accessible.name or "",
        "description": accessible.description or "",
        "states": states_of(accessible),
    }
    try:
        x, y, width, height = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        node.update({"x": x, "y": y, "width": width, "height": height})
    except NotImplementedError:
        pass
    try:
        text = accessible.queryText()
        node["text"] = text.getText(0, -1)
        if text.getNSelections() > 0:
            node["selection"] = list(text.getSelection(0))
    except NotImplementedError:
        pass
    try:
        node["value"] = accessible.queryValue().currentValue
    except NotImplementedError:
        pass
    return node


def application(name):
    # The library keeps what it read of the tree and mends it from the program's events;
    # take those events in, then read the tree afresh: a search must see the screen as it is.
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)
    desktop = pyatspi.Registry.getDesktop(0)
    desktop.clear_cache()
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and (not name or app.name == name):
            app.clear_cache()
            return app
    return None


def showing_children(accessible):
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is None:
            continue
        # A node that is not on screen hides its whole subtree: hidden pages of a screen
        # stay in the tree, and walking them would only slow every search down.
        if child.getState().contains(pyatspi.STATE_SHOWING):
            yield child


def walk(root):
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(list(showing_children(node))))


def matches(accessible, query):
    role = query.get("role")
    if role and accessible.getRoleName() != role:
        return False
    if "name" in query and (accessible.name or "") != query["name"]:
        return False
    if "contains" in query and query["contains"] not in (accessible.name or ""):
        return False
    if "description" in query and (accessible.description or "") != query["description"]:
        return False
    return True


def roots(query):
    app = application(query.get("app", ""))
    if app is None:
        return []
    within = query.get("within")
    if not within:
        return list(showing_children(app))
    return [node for top in showing_children(app) for node in walk(top) if matches(node, within)][:1]


def search(query):
    found = []
    for root in roots(query):
        for node in walk(root):
            if matches(node, query):
                found.append(node)
    return found


def wait_for(query, condition):
    deadline = time.monotonic() + query.get("timeout", 5000) / 1000.0
    while True:
        try:
            found = search(query)
        except Exception:  # the tree changes under the walk; look again
            found = None
        if found is not None and condition(found):
            return found
        if time.monotonic() >= deadline:
            return found
        time.sleep(POLL_SECONDS)


def tree(query):
    app = application(query.get("app", ""))
    if app is None:
        return "(no application %r)" % query.get("app", "")
    lines = []

    def add(node, depth):
        lines.append("%s%s %r" % ("  " * depth, node.getRoleName(), node.name or ""))
        for child in showing_children(node):
            add(child, depth + 1)

    add(app, 0)
    return "\n".join(lines)


# Roles whose extent clips what they hold: a row scrolled under a list's or a scrolled
# panel's edge is still "showing" on the bus, but no one sees it. A node that lies only
# partly inside is left out too: half a button is not judged by its half.
CLIPPING_ROLES = {"list", "scroll pane", "viewport", "table", "tree table", "tree", "panel"}


def extent_of(node):
    try:
        return tuple(node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))
    except NotImplementedError:
        return None


def inside(rect, clip):
    if clip is None or rect is None:
        return True
    x, y, w, h = rect
    cx, cy, cw, ch = clip
    return x >= cx and y >= cy and x + w <= cx + cw and y + h <= cy + ch


def every(query):
    roles = set(query.get("roles", []))
    layers = set(query.get("layers", []))
    found = []
    stack = [(root, -1, None) for root in reversed(roots(query))]
    while stack:
        node, layer, clip = stack.pop()
        role = node.getRoleName()
        if role in roles and inside(extent_of(node), clip):
            found.append(dict(describe(node), layer=layer))
            if role in layers:
                layer = len(found) - 1
        if role in CLIPPING_ROLES:
            extent = extent_of(node)
            if extent is not None and extent[2] > 0 and extent[3] > 0:
                clip = extent if clip is None else intersect(clip, extent)
        stack.extend((child, layer, clip) for child in reversed(list(showing_children(node))))
    return found


def intersect(a, b):
    left, top = max(a[0], b[0]), max(a[1], b[1])
    right, bottom = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    return (left, top, max(0, right - left), max(0, bottom - top))


def one(query):
    index = query.get("index", 0)
    found = wait_for(query, lambda nodes: len(nodes) > index)
    if not found or len(found) <= index:
        return None, {"ok": False, "error": "nothing showing matches", "tree": tree(query)}
    return found[index], None


def handle(query):
    op = query.get("op")
    if op == "find":
        node, failure = one(query)
        return failure or {"ok": True, "node": describe(node)}
    if op == "all":
        return {"ok": True, "nodes": [describe(node) for node in search(query)]}
    if op == "absent":
        found = wait_for(query, lambda nodes: len(nodes) == 0)
        if found:
            return {"ok": False, "error": "still showing", "tree": tree(query)}
        return {"ok": True}
    if op == "setText":
        node, failure = one(query)
        if failure:
            return failure
        node.queryEditableText().setTextContents(query.get("text", ""))
        return {"ok": True, "node": describe(node)}
    if op == "act":
        node, failure = one(query)
        if failure:
            return failure
        actions = node.queryAction()
        for index in range(actions.nActions):
            if actions.getName(index) == query.get("action"):
                actions.doAction(index)
                return {"ok": True}
        names = [actions.getName(index) for index in range(actions.nActions)]
        return {"ok": False, "error": "no action %r among %r" % (query.get("action"), names)}
    if op == "every":
        return {"ok": True, "nodes": every(query)}
    if op == "tree":
        return {"ok": True, "tree": tree(query)}
    return {"ok": False, "error": "unknown op %r" % op}


def answer(reply):
    sys.stdout.write("@atspi " + json.dumps(reply, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    # Bring the accessibility bus up before the program starts: its launcher also writes
    # the bus address onto the display, and the program then finds the bus already there.
    pyatspi.Registry.getDesktop(0).childCount
    # The first line tells the test which session bus the program must join.
    answer({"ready": True, "bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = handle(json.loads(line))
        except Exception as error:  # report, never die: the test reads one answer per line
            reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        answer(reply)


if __name__ == "__main__":
    main()
