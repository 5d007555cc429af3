#!/usr/bin/env python3
"""Brings one deck's copy of the page runtime up to date with this toolkit.

    python3 kit-sync.py --sync-one --json <deck folder>

Prints exactly one JSON object on standard output:
- {"ok": true, "status": "current" | "refreshed", "deck": <deck folder>} with exit status 0;
- {"ok": false, "status": <code>, "detail": <text>} with a non-zero exit status when it refuses.

The runtime files are taken from this toolkit's template folder and written into the deck
atomically (temporary file, flush, rename, folder flush). Syncs are serialised across processes by
an flock of dudodozo-kit-sync.lock in the sync state folder.
"""
import fcntl
import json
import os
import sys
import tempfile

KIT_ROOT = os.path.dirname(os.path.abspath(__file__))
RUNTIME_FILES = ("deck-runtime.js",)
DERIVED_SOURCES = ("deck-presented.html", "deck-handout.html")


def answer(payload, status):
    sys.stdout.write(json.dumps(payload, sort_keys=True, ensure_ascii=False) + "\n")
    sys.stdout.flush()
    return status


def refuse(code, detail, status=1):
    return answer({"ok": False, "status": code, "detail": detail}, status)


def deck_source(folder):
    """The deck's source HTML, chosen as the application chooses it."""
    names = sorted(os.listdir(folder))
    for preferred in ("deck.html", "deck-v0.1.html"):
        if preferred in names:
            return preferred
    for name in names:
        if name.startswith("deck") and name.endswith(".html") and name not in DERIVED_SOURCES:
            return name
    return None


def state_folder():
    base = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "state")
    folder = os.path.join(base, "corvantis", "kit-sync")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return folder


def write_atomically(folder, name, data):
    fd, temporary = tempfile.mkstemp(prefix=".dudodozo-kit-sync-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, os.path.join(folder, name))
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise
    dirfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dirfd)
    finally:
        os.close(dirfd)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def sync_one(deck):
    deck = os.path.realpath(deck)
    if not os.path.isdir(deck):
        return refuse("deck-missing", "no deck folder at " + deck)
    if deck_source(deck) is None:
        return refuse("not-a-deck", "no deck source HTML in " + deck)
    template = os.path.join(KIT_ROOT, "template")
    shipped = [(name, read_bytes(os.path.join(template, name))) for name in RUNTIME_FILES]
    shipped = [(name, data) for name, data in shipped if data is not None]
    if not shipped:
        return refuse("kit-runtime-missing", "this toolkit carries no page runtime to sync")

    with open(os.path.join(state_folder(), "dudodozo-kit-sync.lock"), "a+b") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        changed = False
        for name, data in shipped:
            if read_bytes(os.path.join(deck, name)) != data:
                write_atomically(deck, name, data)
                changed = True
    return answer({"ok": True, "status": "refreshed" if changed else "current", "deck": deck}, 0)


def main(argv):
    if len(argv) != 3 or argv[0] != "--sync-one" or argv[1] != "--json":
        return refuse("usage", "usage: kit-sync.py --sync-one --json <deck folder>", 2)
    try:
        return sync_one(argv[2])
    except OSError as error:
        return refuse("io", str(error))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
