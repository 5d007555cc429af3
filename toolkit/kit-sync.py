#!/usr/bin/env python3
"""Brings one deck's copy of the page runtime up to date with this toolkit.

    python3 kit-sync.py --sync-one --json <deck folder>

Prints exactly one JSON object on standard output:
- {"ok": true, "status": "current" | "refreshed", "deck": <deck folder>} with exit status 0;
- {"ok": false, "status": <code>, "detail": <text>} with a non-zero exit status when it refuses.

The runtime files are the template members the kit manifest lists (the manifest itself and Python
authoring leftovers excepted); the deck's language table deck-langs.json is only seeded when the
deck has none. Each is written into the deck atomically (temporary file, flush, rename, folder
flush) with its mode, and the deck's runtime stamp .dudodozo.json then names exactly those members:
their digests, their modes (420 or 493) and the runtime version. Syncs are serialised across
processes by an flock of dudodozo-kit-sync.lock in the sync state folder.
"""
import fcntl
import hashlib
import json
import os
import sys
import tempfile

KIT_ROOT = os.path.dirname(os.path.abspath(__file__))
RUNTIME_FILES = ("deck-runtime.js",)
LANGUAGE_TABLE = "deck-langs.json"
STAMP = ".dudodozo.json"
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


def is_authoring_leftover(name):
    parts = name.split("/")
    if "__pycache__" in parts:
        return True
    last = parts[-1]
    dot = last.rfind(".")
    return dot > 0 and last[dot + 1:].lower() in ("py", "pyc", "pyo")


def runtime_inventory(template):
    """(version, [(member, bytes, mode)]) from the kit manifest, or None without a usable one."""
    try:
        with open(os.path.join(template, "kit-manifest.json"), "rb") as f:
            manifest = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return None
    files = manifest.get("files") if isinstance(manifest, dict) else None
    version = manifest.get("version") if isinstance(manifest, dict) else None
    if not isinstance(files, dict) or not isinstance(version, str) or not version:
        return None
    members = []
    for name in sorted(files):
        if name == "kit-manifest.json" or is_authoring_leftover(name):
            continue
        path = os.path.join(template, name)
        data = read_bytes(path)
        if data is None or hashlib.sha256(data).hexdigest() != files[name]:
            return None
        members.append((name, data, 0o755 if os.stat(path).st_mode & 0o111 else 0o644))
    return version, members


def stamp_bytes(version, members):
    """The stamp as the application writes it: sorted keys, two-space indent, " : "."""
    stamp = {
        "files": {name: hashlib.sha256(data).hexdigest() for name, data, _ in members},
        "modes": {name: 493 if mode & 0o111 else 420 for name, _, mode in members},
        "version": version,
    }
    text = json.dumps(stamp, indent=2, sort_keys=True, separators=(",", " : "), ensure_ascii=False)
    return (text + "\n").encode("utf-8")


def write_atomically(folder, name, data, mode=0o644):
    fd, temporary = tempfile.mkstemp(prefix=".dudodozo-kit-sync-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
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
    if read_bytes(os.path.join(template, RUNTIME_FILES[0])) is None:
        return refuse("kit-runtime-missing", "this toolkit carries no page runtime to sync")
    inventory = runtime_inventory(template)
    if inventory is None:
        # A toolkit without a usable manifest syncs its page runtime alone, without a stamp.
        version = None
        members = [(name, read_bytes(os.path.join(template, name)), 0o644) for name in RUNTIME_FILES]
    else:
        version, members = inventory

    with open(os.path.join(state_folder(), "dudodozo-kit-sync.lock"), "a+b") as lock:
        fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
        changed = False
        for name, data, mode in members:
            target = os.path.join(deck, name)
            current = read_bytes(target)
            if name == LANGUAGE_TABLE and current is not None:
                continue  # the deck's own language table is never replaced
            if current != data or (os.stat(target).st_mode & 0o777) != mode:
                os.makedirs(os.path.dirname(target), exist_ok=True)
                write_atomically(os.path.dirname(target), os.path.basename(target), data, mode)
                changed = True
        if version is not None:
            stamp = stamp_bytes(version, members)
            stamp_path = os.path.join(deck, STAMP)
            if read_bytes(stamp_path) != stamp or (os.stat(stamp_path).st_mode & 0o777) != 0o644:
                write_atomically(deck, STAMP, stamp)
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
