#!/usr/bin/env python3
"""The toolkit's local deck server.

    /usr/bin/python3 deck-serve.py [--managed-parent-stdin]

Settings come from the environment: DECK_PORT (else DUDODOZO_PORT, else 8123), DUDODOZO_REGISTRY
(else ~/.dudodozo-registry.json) and DUDODOZO_PROFILE_STATE_ROOT (the application's private state,
which no deck may overlap).

Everything is served on 127.0.0.1 only:
- the control port answers GET /ping (this server's identity, re-verified from the toolkit's
  release record and payload at every ping; the registered decks with their canonical path
  digests and document addresses; the decks it cannot serve; while it can be retired, the
  retirement offer), GET /connection/retirement-proof and POST /connection/retire;
- every deck gets a document port of its own, so that decks never share a browser origin: the
  deck's files under /<slug>/, its slide file as /<slug>/deck.html.

With --managed-parent-stdin the server belongs to the process that started it and exits when its
standard input reaches end of file (that process is gone). Without it the server is an orphan:
an application that holds the same local master token (the file beside the registry, named as the
registry plus ".token", created here when missing) can prove so and ask it to retire. It exits
promptly on SIGTERM. Log lines go to standard error.
"""
import argparse
import errno
import fcntl
import hashlib
import hmac
import json
import mimetypes
import os
import secrets
import signal
import stat
import sys
import threading
import time
import unicodedata
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROTOCOL = 1
RETIREMENT_PROTOCOL = 1
RETIREMENT_HEADER = "dudodozo.connection-retirement.v1\n"
RELEASE_RECORD = "dudodozo-release.json"
KIT_MANIFEST = "template/kit-manifest.json"
SERVER_SCRIPT = "deck-serve.py"
DERIVED_SOURCES = ("deck-presented.html", "deck-handout.html")
HEX = frozenset("0123456789abcdef")
SEGMENT_SAFE = "-._~"
PROOF_LIFETIME = 120.0
MAXIMUM_PROOFS = 16
MAXIMUM_RETIRE_BODY = 16 * 1024
IDENTITY_WAIT = 60.0

MESSAGE_PRIVATE = ("This folder contains corvantis private data and cannot be opened as a deck. "
                   "Choose a different deck folder.")
MESSAGE_NO_SLIDES = ("This deck has no slide file. Check that its deck HTML file is still in the "
                     "deck folder, then reload.")
MESSAGE_MISSING = ("This deck folder is missing. Reconnect its drive or restore the folder to its "
                   "registered location, then reload.")
MESSAGE_NOT_UTF8 = ("This deck contains text corvantis cannot read. Ask your agent to save the "
                    "slide file as UTF-8, then reload.")
MESSAGE_UNSAFE = ("corvantis could not safely open this deck. Check that its folder and slide "
                  "file are accessible, then reload.")


def log(text):
    sys.stderr.write("deck-serve: %s\n" % text)
    sys.stderr.flush()


def is_digest(value):
    return isinstance(value, str) and len(value) == 64 and all(c in HEX for c in value)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def canonical_digest(value):
    """The digest form the release builder and the application use: compact JSON, keys sorted,
    "/" unescaped."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return sha256(text.encode("utf-8"))


# ---- The toolkit release ----------------------------------------------------------------------

class KitError(Exception):
    def __init__(self, member, detail):
        super().__init__("%s: %s" % (member, detail))
        self.member = member
        self.detail = detail


def _is_range(pair, name):
    value = pair.get(name)
    if not isinstance(value, dict):
        return False
    low, high = value.get("min"), value.get("max")
    return is_int(low) and is_int(high) and low >= 1 and high >= low


def _check_record(record):
    ok = (isinstance(record, dict)
          and is_int(record.get("schema"))
          and record.get("channel") in ("stable", "development")
          and is_int(record.get("releaseSequence")) and record["releaseSequence"] >= 1
          and is_digest(record.get("releaseID"))
          and is_digest(record.get("payloadSHA256"))
          and isinstance(record.get("pairProtocol"), dict)
          and _is_range(record["pairProtocol"], "shellServer")
          and _is_range(record["pairProtocol"], "coordinatorABI")
          and isinstance(record.get("runtimeManifest"), dict)
          and record["runtimeManifest"].get("schema") == 1
          and is_int(record["runtimeManifest"].get("schema"))
          and isinstance(record["runtimeManifest"].get("files"), dict)
          and len(record["runtimeManifest"]["files"]) > 0
          and isinstance(record.get("components"), dict)
          and all(is_digest(record["components"].get(key))
                  for key in ("deckServeSHA256", "shellSourceABI", "templateContentSHA256")))
    if not ok:
        raise KitError(RELEASE_RECORD, "schema, identity, protocol ranges or file hashes are invalid")


def _read_member(root, path):
    """The bytes and mode (493 or 420) of one payload file; no link anywhere below the root."""
    parts = [part for part in path.split("/") if part]
    if not parts:
        return None
    at = root
    for index, part in enumerate(parts):
        at = os.path.join(at, part)
        try:
            status = os.lstat(at)
        except OSError:
            return None
        last = index == len(parts) - 1
        if last and not _is_regular(status.st_mode):
            return None
        if not last and not _is_directory(status.st_mode):
            return None
    if not os.path.normpath(at).startswith(root + "/"):
        return None
    try:
        fd = os.open(at, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "rb") as handle:
        status = os.fstat(handle.fileno())
        if not _is_regular(status.st_mode):
            return None
        data = handle.read()
    return data, (493 if status.st_mode & 0o111 else 420)


def _is_regular(mode):
    return stat.S_ISREG(mode)


def _is_directory(mode):
    return stat.S_ISDIR(mode)


def kit_identity(kit_root, server_sha256):
    """Verifies the toolkit release at kit_root file by file and answers the identity this server
    reports: its own code's digest, the runtime version, and the release's values. Raises KitError
    naming the file at fault."""
    try:
        with open(os.path.join(kit_root, RELEASE_RECORD), "rb") as handle:
            record_bytes = handle.read()
    except OSError as error:
        raise KitError(RELEASE_RECORD, error.strerror or str(error))
    try:
        record = json.loads(record_bytes)
    except ValueError:
        record = None
    _check_record(record)

    payload = {}
    for path, member in record["runtimeManifest"]["files"].items():
        parts = path.split("/")
        if (not path or path.startswith("/") or ".." in parts or not isinstance(member, dict)
                or not is_digest(member.get("sha256")) or member.get("mode") not in (493, 420)
                or not is_int(member.get("mode"))):
            raise KitError(RELEASE_RECORD, "runtime payload member %s has an invalid hash or mode" % path)
        payload[path] = member
    binding = {"files": payload, "schema": 1}
    if canonical_digest(binding) != record["payloadSHA256"]:
        raise KitError(RELEASE_RECORD, "payload manifest digest does not match its file inventory")

    root = os.path.realpath(kit_root)
    contents = {}
    for path in sorted(payload):
        read = _read_member(root, path)
        if read is None:
            raise KitError(path, "declared payload member is missing, non-regular or symbolic")
        data, mode = read
        if sha256(data) != payload[path]["sha256"] or mode != payload[path]["mode"]:
            raise KitError(path, "bytes or executable mode do not match the selected release")
        contents[path] = data

    if SERVER_SCRIPT not in contents:
        raise KitError(SERVER_SCRIPT, "member is absent from the runtime payload")
    if sha256(contents[SERVER_SCRIPT]) != record["components"]["deckServeSHA256"]:
        raise KitError(SERVER_SCRIPT, "bytes do not match the selected release manifest")
    if KIT_MANIFEST not in contents:
        raise KitError(KIT_MANIFEST, "member is absent from the runtime payload")
    try:
        manifest = json.loads(contents[KIT_MANIFEST])
    except ValueError:
        manifest = None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("version"), str) or not manifest["version"]:
        raise KitError(KIT_MANIFEST, "missing non-empty version")
    files = manifest.get("files")
    if (not isinstance(files, dict) or not all(is_digest(value) for value in files.values())
            or canonical_digest({"files": files, "schema": 1}) != record["components"]["templateContentSHA256"]):
        raise KitError(KIT_MANIFEST, "bytes or content digest do not match the selected release")

    return {
        "protocol": PROTOCOL,
        "protocolMin": 1,
        "protocolMax": record["pairProtocol"]["shellServer"]["max"],
        "serverSha256": server_sha256,
        "runtimeVersion": manifest["version"],
        "releaseSequence": record["releaseSequence"],
        "releaseID": record["releaseID"],
        "payloadSHA256": record["payloadSHA256"],
        "releaseManifestSHA256": sha256(record_bytes),
    }


class IdentityWorker:
    """Hashes the release on its own thread. Every caller waits for a pass that began after it
    asked, so an answer never predates its request; callers that arrive while a pass runs share
    the next one."""

    def __init__(self, compute):
        self._compute = compute
        self._condition = threading.Condition()
        self._wanted = 0
        self._started = 0
        self._finished = 0
        self._result = None
        threading.Thread(target=self._run, name="identity", daemon=True).start()

    def current(self, timeout=IDENTITY_WAIT):
        """The identity, or raises the pass's KitError; TimeoutError when no pass finished."""
        with self._condition:
            need = self._started + 1
            self._wanted = max(self._wanted, need)
            self._condition.notify_all()
            if not self._condition.wait_for(lambda: self._finished >= need, timeout):
                raise TimeoutError("the toolkit could not be verified in time")
            result = self._result
        if isinstance(result, Exception):
            raise result
        return result

    def _run(self):
        while True:
            with self._condition:
                self._condition.wait_for(lambda: self._wanted > self._started)
                self._started += 1
                number = self._started
            try:
                result = self._compute()
            except KitError as error:
                result = error
            except Exception as error:  # a pass must never end the worker
                result = KitError(RELEASE_RECORD, str(error))
            with self._condition:
                self._result = result
                self._finished = number
                self._condition.notify_all()


# ---- The registry and its decks ----------------------------------------------------------------

def read_registry(path):
    """slug -> registered folder, read under a shared lock of the registry's lock file."""
    lock = None
    try:
        lock = os.open(path + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(lock, fcntl.LOCK_SH)
    except OSError:
        pass
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return {}
    except OSError as error:
        log("registry unreadable: %s" % error)
        return {}
    finally:
        if lock is not None:
            os.close(lock)
    try:
        registry = json.loads(data)
    except ValueError:
        registry = None
    if not isinstance(registry, dict) or not all(isinstance(v, str) for v in registry.values()):
        log("registry is not an object of deck folders")
        return {}
    return registry


def segment_of(slug):
    """The slug as one URL path segment, or None when it cannot be one (then it is not served)."""
    if not slug or slug in (".", "..") or "/" in slug or "\\" in slug or len(slug.encode("utf-8")) > 255:
        return None
    for char in slug:
        if unicodedata.category(char) in ("Cc", "Cf") or char in "<>":
            return None
    return urllib.parse.quote(slug, safe=SEGMENT_SAFE)


def deck_source(folder):
    """The deck's slide file, chosen as the application chooses it."""
    names = sorted(os.listdir(folder))
    for preferred in ("deck.html", "deck-v0.1.html"):
        if preferred in names:
            return preferred
    for name in names:
        if name.startswith("deck") and name.endswith(".html") and name not in DERIVED_SOURCES:
            return name
    return None


def overlaps(a, b):
    return a == b or a.startswith(b.rstrip("/") + "/") or b.startswith(a.rstrip("/") + "/")


class Deck:
    def __init__(self, slug, root, source):
        self.slug = slug
        self.root = root
        self.source = source
        self.segment = segment_of(slug)


def inspect_deck(slug, registered, private_root):
    """A Deck, or (status, error code, message) when the deck cannot be served."""
    folder = os.path.expanduser(registered)
    try:
        root = os.path.realpath(folder, strict=True)
        if not os.path.isdir(root):
            return 404, "deck-folder-missing", MESSAGE_MISSING
        if private_root and overlaps(root, private_root):
            return 409, "deck-private-state", MESSAGE_PRIVATE
        source = deck_source(root)
        if source is None:
            return 404, "deck-source-missing", MESSAGE_NO_SLIDES
        with open(os.path.join(root, source), "rb") as handle:
            handle.read().decode("utf-8")
    except (FileNotFoundError, NotADirectoryError):
        return 404, "deck-folder-missing", MESSAGE_MISSING
    except UnicodeDecodeError:
        return 422, "deck-source-not-utf8", MESSAGE_NOT_UTF8
    except OSError:
        return 503, "deck-unavailable", MESSAGE_UNSAFE
    return Deck(slug, root, source)


# ---- Document ports ------------------------------------------------------------------------------

def allowed_host(handler):
    """Only requests addressed to this very loopback port are served, so that a page of another
    site whose name was made to point at 127.0.0.1 cannot read from here."""
    port = handler.server.server_address[1]
    return handler.headers.get("Host", "") in ("127.0.0.1:%d" % port, "localhost:%d" % port)


class JSONHandler(BaseHTTPRequestHandler):
    server_version = "deck-serve"
    sys_version = ""

    def log_message(self, format, *args):
        log("%s %s" % (self.server.label, format % args))

    def answer(self, status, body, headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body, sort_keys=True).encode("utf-8")
        self.send_response(status)
        content_type = "application/json" if not isinstance(body, bytes) else None
        for name, value in headers:
            if name.lower() == "content-type":
                content_type = value
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            if name.lower() != "content-type":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def refuse(self, status, code):
        self.answer(status, {"ok": False, "error": code})


class DocumentHandler(JSONHandler):
    def do_GET(self):
        if not allowed_host(self):
            return self.refuse(421, "host-not-allowed")
        deck = self.server.deck
        path = urllib.parse.urlsplit(self.path).path
        prefix = "/%s/" % deck.segment
        if not path.startswith(prefix):
            return self.refuse(404, "not-found")
        try:
            parts = [urllib.parse.unquote(part, errors="strict") for part in path[len(prefix):].split("/")]
        except UnicodeDecodeError:
            return self.refuse(404, "not-found")
        if parts == ["deck.html"]:
            parts = [deck.source]
        for part in parts:
            if not part or part.startswith(".") or "\\" in part or "\0" in part:
                return self.refuse(404, "not-found")
        target = os.path.join(deck.root, *parts)
        try:
            real = os.path.realpath(target, strict=True)
            if not real.startswith(deck.root + "/"):
                return self.refuse(404, "not-found")
            fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            with os.fdopen(fd, "rb") as handle:
                if not _is_regular(os.fstat(handle.fileno()).st_mode):
                    return self.refuse(404, "not-found")
                data = handle.read()
        except OSError:
            return self.refuse(404, "not-found")
        content_type = mimetypes.guess_type(parts[-1])[0] or "application/octet-stream"
        if content_type.startswith("text/") or content_type in ("application/javascript", "application/json"):
            content_type += "; charset=utf-8"
        self.answer(200, data, [("Content-Type", content_type)])

    do_HEAD = do_GET


class DocumentServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, deck):
        self.deck = deck
        self.label = "deck %s" % deck.slug
        super().__init__(("127.0.0.1", 0), DocumentHandler)
        threading.Thread(target=self.serve_forever, name=self.label, daemon=True).start()

    def url(self):
        return "http://127.0.0.1:%d/%s/deck.html" % (self.server_address[1], self.deck.segment)

    def stop(self):
        self.shutdown()
        self.server_close()


class DocumentPorts:
    """One document server per served deck, kept in step with the registry at every ping."""

    def __init__(self):
        self._lock = threading.Lock()
        self._servers = {}

    def sync(self, decks):
        """slug -> document address for the decks given; a deck whose port cannot be opened is
        left out."""
        addresses = {}
        with self._lock:
            for slug in list(self._servers):
                if slug not in decks:
                    self._servers.pop(slug).stop()
            for slug, deck in decks.items():
                server = self._servers.get(slug)
                if server is None:
                    try:
                        server = self._servers[slug] = DocumentServer(deck)
                    except OSError as error:
                        log("no document port for %s: %s" % (slug, error))
                        continue
                server.deck = deck
                addresses[slug] = server.url()
        return addresses

    def stop(self):
        with self._lock:
            for server in self._servers.values():
                server.stop()
            self._servers.clear()


# ---- The local master token and retirement ----------------------------------------------------

def ensure_token(path):
    """The local master token, created (0600) when the file is missing or empty."""
    for _ in range(3):
        try:
            with open(path, "r", encoding="utf-8") as handle:
                token = handle.read().strip()
            if token:
                return token
            os.unlink(path)
        except FileNotFoundError:
            pass
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
        except FileExistsError:
            continue  # another server made it first
        with os.fdopen(fd, "w", encoding="utf-8") as handle:
            handle.write(secrets.token_hex(32) + "\n")
            handle.flush()
            os.fsync(handle.fileno())
    raise OSError(errno.EIO, "the local master token could not be kept at %s" % path)


IDENTITY_FIELDS = ("protocol", "protocolMin", "protocolMax", "serverSha256", "runtimeVersion",
                   "releaseSequence", "releaseID", "payloadSHA256", "releaseManifestSHA256")


def retirement_message(kind, challenge, proof, instance, mode, identity):
    pieces = []
    for field in IDENTITY_FIELDS:
        text = str(identity[field])
        pieces.append("%d:%s" % (len(text.encode("utf-8")), text))
    return (RETIREMENT_HEADER + kind + "\n" + challenge + "\n" + proof + "\n" + instance + "\n"
            + mode + "\n" + "".join(pieces)).encode("utf-8")


def retirement_mac(token, message):
    return hmac.new(token.encode("utf-8"), message, hashlib.sha256).hexdigest()


# ---- The control port -------------------------------------------------------------------------

class ControlHandler(JSONHandler):
    def do_GET(self):
        if not allowed_host(self):
            return self.refuse(421, "host-not-allowed")
        split = urllib.parse.urlsplit(self.path)
        if split.path == "/ping":
            return self.ping()
        if split.path == "/connection/retirement-proof":
            return self.retirement_proof(split.query)
        self.refuse(404, "not-found")

    def do_POST(self):
        if not allowed_host(self):
            return self.refuse(421, "host-not-allowed")
        if urllib.parse.urlsplit(self.path).path == "/connection/retire":
            return self.retire()
        self.refuse(404, "not-found")

    def log_request(self, code="-", size="-"):
        # The status poll pings every few seconds: only what differs from that is worth a line.
        if self.path != "/ping" or code != 200:
            super().log_request(code, size)

    def identity(self):
        try:
            return self.server.identities.current(), None
        except (KitError, TimeoutError) as error:
            log("toolkit not verified: %s" % error)
            return None, error

    def ping(self):
        identity, error = self.identity()
        if identity is None:
            return self.answer(503, {"ok": False, "error": "kit-identity-unavailable", "detail": str(error)})
        self.answer(200, self.server.ping_reply(identity))

    def retirement_proof(self, query):
        app = self.server
        if not app.orphan:
            return self.refuse(409, "not-retirable")
        values = urllib.parse.parse_qs(query, keep_blank_values=True).get("challenge", [])
        if len(values) != 1 or not is_digest(values[0]):
            return self.refuse(400, "invalid-challenge")
        challenge = values[0]
        identity, _ = self.identity()
        if identity is None:
            return self.refuse(503, "kit-identity-unavailable")
        proof = secrets.token_hex(32)
        authentication = retirement_mac(
            app.token, retirement_message("proof", challenge, proof, app.instance, "orphan", identity))
        app.remember_proof(challenge, proof, identity)
        self.answer(200, {"ok": True, "protocol": RETIREMENT_PROTOCOL, "instance": app.instance,
                          "challenge": challenge, "mode": "orphan", "proof": proof,
                          "authentication": authentication, "identity": identity})

    def retire(self):
        app = self.server
        if not app.orphan:
            return self.refuse(409, "not-retirable")
        if self.headers.get("X-Deck-Client") != "dudodozo-reconnect":
            return self.refuse(403, "retirement-unauthorized")
        if not (self.headers.get("Content-Type") or "").startswith("application/json"):
            return self.refuse(415, "json-required")
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self.refuse(411, "length-required")
        if length < 0 or length > MAXIMUM_RETIRE_BODY:
            return self.refuse(413, "request-too-large")
        try:
            body = json.loads(self.rfile.read(length))
        except ValueError:
            body = None
        fields = ("instance", "challenge", "proof", "authorization")
        if not isinstance(body, dict) or not all(isinstance(body.get(key), str) for key in fields):
            return self.refuse(400, "invalid-request")
        identity = app.take_proof(body["challenge"], body["proof"])
        expected = None
        if identity is not None and body["instance"] == app.instance:
            expected = retirement_mac(app.token, retirement_message(
                "retire", body["challenge"], body["proof"], app.instance, "orphan", identity))
        if expected is None or not hmac.compare_digest(expected.encode(), body["authorization"].encode()):
            log("retirement refused: the authorization does not verify")
            return self.refuse(403, "retirement-unauthorized")
        self.answer(202, {"ok": True, "state": "requested", "instance": app.instance})
        self.wfile.flush()
        log("retiring at the request of another corvantis build")
        app.request_stop()


class ControlServer(ThreadingHTTPServer):
    daemon_threads = True
    label = "control"

    def __init__(self, port, kit_root, registry, private_root, orphan, stop_event):
        self.kit_root = kit_root
        self.registry = registry
        self.private_root = private_root
        self.orphan = orphan
        self.instance = secrets.token_hex(32)
        self.token = ensure_token(registry + ".token")
        with open(os.path.join(kit_root, SERVER_SCRIPT), "rb") as handle:
            # The code that runs is the code read at start: a later change on disk makes this
            # server another build than the toolkit's.
            self.server_sha256 = sha256(handle.read())
        self.identities = IdentityWorker(lambda: kit_identity(self.kit_root, self.server_sha256))
        self.documents = DocumentPorts()
        self._proofs = {}
        self._proof_lock = threading.Lock()
        self._stop_event = stop_event
        super().__init__(("127.0.0.1", port), ControlHandler)

    def ping_reply(self, identity):
        decks, unavailable = {}, {}
        for slug, registered in sorted(read_registry(self.registry).items()):
            if segment_of(slug) is None:
                log("registry slug %r cannot be served" % slug)
                continue
            found = inspect_deck(slug, registered, self.private_root)
            if isinstance(found, Deck):
                decks[slug] = found
            else:
                status, code, message = found
                unavailable[slug] = {"ok": False, "error": code, "status": status, "userMessage": message}
        addresses = self.documents.sync(decks)
        for slug in list(decks):
            if slug not in addresses:
                decks.pop(slug)
                unavailable[slug] = {"ok": False, "error": "deck-port-unavailable", "status": 503,
                                     "userMessage": MESSAGE_UNSAFE}
        reply = {
            "ok": True,
            "decks": sorted(decks),
            "deckPathSha256": {slug: sha256(deck.root.encode("utf-8")) for slug, deck in decks.items()},
            "deckDocumentURLs": addresses,
            "identity": identity,
            "unavailableDecks": unavailable,
        }
        if self.orphan:
            reply["connectionRetirement"] = {"protocol": RETIREMENT_PROTOCOL, "instance": self.instance}
        return reply

    def remember_proof(self, challenge, proof, identity):
        now = time.monotonic()
        with self._proof_lock:
            for key in [key for key, (_, expiry) in self._proofs.items() if expiry <= now]:
                del self._proofs[key]
            while len(self._proofs) >= MAXIMUM_PROOFS:
                del self._proofs[next(iter(self._proofs))]
            self._proofs[(challenge, proof)] = (identity, now + PROOF_LIFETIME)

    def take_proof(self, challenge, proof):
        """The identity a proof was made over, once: a proof cannot authorise twice."""
        with self._proof_lock:
            found = self._proofs.pop((challenge, proof), None)
        if found is None or found[1] <= time.monotonic():
            return None
        return found[0]

    def request_stop(self):
        self._stop_event.set()


def settings(environment):
    port_text = environment.get("DECK_PORT") or environment.get("DUDODOZO_PORT") or "8123"
    try:
        port = int(port_text)
    except ValueError:
        port = -1
    if not 0 < port < 65536:
        raise ValueError("the deck server port %r is not a port number" % port_text)
    registry = os.path.expanduser(environment.get("DUDODOZO_REGISTRY") or "~/.dudodozo-registry.json")
    private = environment.get("DUDODOZO_PROFILE_STATE_ROOT") or ""
    private_root = os.path.realpath(os.path.expanduser(private)) if private else ""
    return port, registry, private_root


def watch_parent(stop_event):
    """Ends the server when standard input reaches end of file: the parent is gone."""
    try:
        while os.read(0, 65536):
            pass
    except OSError:
        pass
    log("standard input closed: the managing application is gone")
    stop_event.set()


def main(argv=None):
    parser = argparse.ArgumentParser(description="The toolkit's local deck server.")
    parser.add_argument("--managed-parent-stdin", action="store_true",
                        help="exit when standard input reaches end of file")
    args = parser.parse_args(argv)
    try:
        port, registry, private_root = settings(os.environ)
    except ValueError as error:
        log(str(error))
        return 2

    stop_event = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop_event.set())
    signal.signal(signal.SIGINT, lambda *_: stop_event.set())
    kit_root = os.path.dirname(os.path.abspath(__file__))
    try:
        server = ControlServer(port, kit_root, registry, private_root,
                               not args.managed_parent_stdin, stop_event)
    except OSError as error:
        log("cannot serve on 127.0.0.1:%d: %s" % (port, error))
        return 1
    threading.Thread(target=server.serve_forever, name="control", daemon=True).start()
    if args.managed_parent_stdin:
        threading.Thread(target=watch_parent, args=(stop_event,), name="parent", daemon=True).start()
    log("serving on 127.0.0.1:%d (%s)" % (port, "managed" if args.managed_parent_stdin else "orphan"))

    while not stop_event.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    server.documents.stop()
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
