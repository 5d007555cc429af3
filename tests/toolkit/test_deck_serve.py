"""Tests of the toolkit's local deck server, toolkit/deck-serve.py.

Real server processes run from fixture kits that cmake/generate-kit-release.py lays out (so the
server and the release builder are checked against each other), on free loopback ports, with a
fixture registry in a private temporary home folder.
"""
import hashlib
import hmac
import http.client
import importlib.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("CORVANTIS_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLKIT = os.path.join(SOURCE, "toolkit")
GENERATOR = os.path.join(SOURCE, "cmake", "generate-kit-release.py")


def load_server_module():
    spec = importlib.util.spec_from_file_location("deck_serve", os.path.join(TOOLKIT, "deck-serve.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


deck_serve = load_server_module()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_closed(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


def make_kit(folder, template_version="1"):
    """Lays out the toolkit as the build lays out the bundle's kit; answers the kit's path."""
    kit = os.path.join(folder, "kit")
    plist_in = os.path.join(folder, "Info.plist.in")
    with open(plist_in, "w") as handle:
        handle.write("<plist/>\n")
    subprocess.run([sys.executable, GENERATOR, "--toolkit", TOOLKIT, "--kit", kit,
                    "--header", os.path.join(folder, "values.h"), "--plist-in", plist_in,
                    "--plist-out", os.path.join(folder, "Info.plist"), "--sequence", "3",
                    "--channel", "stable", "--shell-server", "1-1", "--coordinator-abi", "1-1",
                    "--template-version", template_version, "--release-date", "2025-01-01",
                    "--display-version", "0.1"], check=True)
    return kit


def request(port, method, path, body=None, headers=None, host=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        all_headers = {"Host": host or "127.0.0.1:%d" % port}
        all_headers.update(headers or {})
        connection.request(method, path, body=body, headers=all_headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def get_json(port, path, **options):
    status, data = request(port, "GET", path, **options)
    return status, json.loads(data)


class ServerCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="deck-serve-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.kit = make_kit(self.home)
        self.registry = os.path.join(self.home, ".dudodozo-registry.json")
        self.private = os.path.join(self.home, "private-state")
        os.makedirs(self.private)
        self.write_registry({})

    def write_registry(self, entries):
        with open(self.registry, "w") as handle:
            json.dump(entries, handle)

    def make_deck(self, name, files=None):
        folder = os.path.join(self.home, "Decks", name)
        os.makedirs(folder, exist_ok=True)
        for path, data in (files if files is not None else {"deck.html": b"<section class=\"slide\"></section>"}).items():
            os.makedirs(os.path.dirname(os.path.join(folder, path)), exist_ok=True)
            with open(os.path.join(folder, path), "wb") as handle:
                handle.write(data)
        return folder

    def start(self, managed=True, kit=None):
        port = free_port()
        environment = dict(os.environ, HOME=self.home, DECK_PORT=str(port), DUDODOZO_PORT=str(port),
                           DUDODOZO_REGISTRY=self.registry,
                           DUDODOZO_PROFILE_STATE_ROOT=self.private, PYTHONDONTWRITEBYTECODE="1")
        arguments = [sys.executable, os.path.join(kit or self.kit, "deck-serve.py")]
        if managed:
            arguments.append("--managed-parent-stdin")
        log = open(os.path.join(self.home, "server-%d.log" % port), "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(arguments, stdin=subprocess.PIPE, stdout=log, stderr=log,
                                   cwd=kit or self.kit, env=environment)
        self.addCleanup(self.stop, process)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                request(port, "GET", "/ping")
                return process, port
            except OSError:
                if process.poll() is not None:
                    self.fail("the server exited with %s" % process.returncode)
                time.sleep(0.05)
        self.fail("the server did not start")

    def stop(self, process):
        if process.poll() is None:
            process.kill()
        process.wait()
        if process.stdin:
            process.stdin.close()

    def log_text(self, port):
        with open(os.path.join(self.home, "server-%d.log" % port), "rb") as handle:
            return handle.read().decode("utf-8", "replace")


class IdentityTest(ServerCase):
    def test_ping_reports_the_release_it_runs_from(self):
        _, port = self.start()
        status, reply = get_json(port, "/ping")
        self.assertEqual(status, 200)
        with open(os.path.join(self.kit, "dudodozo-release.json"), "rb") as handle:
            record_bytes = handle.read()
        record = json.loads(record_bytes)
        with open(os.path.join(self.kit, "deck-serve.py"), "rb") as handle:
            server_sha = sha256(handle.read())
        self.assertEqual(reply["identity"], {
            "protocol": 1, "protocolMin": 1, "protocolMax": 1, "serverSha256": server_sha,
            "runtimeVersion": "1", "releaseSequence": 3, "releaseID": record["releaseID"],
            "payloadSHA256": record["payloadSHA256"], "releaseManifestSHA256": sha256(record_bytes)})
        self.assertIs(reply["ok"], True)
        self.assertEqual(reply["decks"], [])
        self.assertNotIn("connectionRetirement", reply)

    def test_a_payload_file_edited_on_disk_fails_the_next_ping(self):
        _, port = self.start()
        self.assertEqual(request(port, "GET", "/ping")[0], 200)
        with open(os.path.join(self.kit, "AGENTS.md"), "a") as handle:
            handle.write("edited\n")
        status, reply = get_json(port, "/ping")
        self.assertEqual(status, 503)
        self.assertIs(reply["ok"], False)
        self.assertIn("bytes or executable mode do not match the selected release", reply["detail"])

    def test_release_checks_name_the_file_at_fault(self):
        server_sha = "0" * 64

        def refusal(edit):
            folder = tempfile.mkdtemp(dir=self.home)
            kit = make_kit(folder)
            edit(kit)
            with self.assertRaises(deck_serve.KitError) as raised:
                deck_serve.kit_identity(kit, server_sha)
            return raised.exception.member, raised.exception.detail

        def link(kit):
            os.rename(os.path.join(kit, "AGENTS.md"), os.path.join(kit, "AGENTS.copy"))
            os.symlink("AGENTS.copy", os.path.join(kit, "AGENTS.md"))

        self.assertEqual(refusal(link), ("AGENTS.md", "declared payload member is missing, non-regular or symbolic"))
        self.assertEqual(refusal(lambda kit: os.chmod(os.path.join(kit, "deck-serve.py"), 0o644)),
                         ("deck-serve.py", "bytes or executable mode do not match the selected release"))
        self.assertEqual(refusal(lambda kit: os.unlink(os.path.join(kit, "dudodozo-release.json"))),
                         ("dudodozo-release.json", "No such file or directory"))

    def test_identity_passes_never_predate_the_request(self):
        values = iter(range(100))
        worker = deck_serve.IdentityWorker(lambda: next(values))
        first = worker.current()
        self.assertGreater(worker.current(), first)


class DeckTest(ServerCase):
    def test_decks_document_ports_and_unavailable_decks(self):
        talk = self.make_deck("talk", {"deck.html": "<h1>Caf\u00e9</h1>".encode(),
                                       "assets/p.svg": b"<svg/>",
                                       ".dudodozo/feedback.json": b"{}"})
        spaced = self.make_deck("my talk")
        os.symlink(os.path.join(self.home, ".dudodozo-registry.json"), os.path.join(talk, "assets", "leak.json"))
        inside_private = os.path.join(self.private, "deck")
        os.makedirs(inside_private)
        with open(os.path.join(inside_private, "deck.html"), "w") as handle:
            handle.write("x")
        self.write_registry({
            "talk": os.path.join(self.home, "Decks", ".", "talk"),
            "my talk": spaced,
            "gone": os.path.join(self.home, "Decks", "gone"),
            "empty": self.make_deck("empty", {"notes.md": b"x"}),
            "latin": self.make_deck("latin", {"deck.html": b"caf\xe9"}),
            "private": inside_private,
            "a/b": talk,
        })
        _, port = self.start()
        status, reply = get_json(port, "/ping")
        self.assertEqual(status, 200)
        self.assertEqual(reply["decks"], ["my talk", "talk"])
        self.assertEqual(reply["deckPathSha256"]["talk"], sha256(os.path.realpath(talk).encode()))
        self.assertEqual(sorted(reply["unavailableDecks"]), ["empty", "gone", "latin", "private"])
        expected = {
            "gone": (404, deck_serve.MESSAGE_MISSING),
            "empty": (404, deck_serve.MESSAGE_NO_SLIDES),
            "latin": (422, deck_serve.MESSAGE_NOT_UTF8),
            "private": (409, deck_serve.MESSAGE_PRIVATE),
        }
        for slug, (code, message) in expected.items():
            entry = reply["unavailableDecks"][slug]
            self.assertEqual(sorted(entry), ["error", "ok", "status", "userMessage"])
            self.assertEqual((entry["ok"], entry["status"], entry["userMessage"]), (False, code, message))

        urls = reply["deckDocumentURLs"]
        self.assertEqual(sorted(urls), ["my talk", "talk"])
        talk_port = int(urls["talk"].split(":")[2].split("/")[0])
        spaced_port = int(urls["my talk"].split(":")[2].split("/")[0])
        self.assertEqual(urls["talk"], "http://127.0.0.1:%d/talk/deck.html" % talk_port)
        self.assertEqual(urls["my talk"], "http://127.0.0.1:%d/my%%20talk/deck.html" % spaced_port)
        self.assertEqual(len({port, talk_port, spaced_port}), 3)

        self.assertEqual(request(talk_port, "GET", "/talk/deck.html"), (200, "<h1>Caf\u00e9</h1>".encode()))
        self.assertEqual(request(talk_port, "GET", "/talk/assets/p.svg"), (200, b"<svg/>"))
        self.assertEqual(request(spaced_port, "GET", "/my%20talk/deck.html")[0], 200)
        for path in ("/talk/.dudodozo/feedback.json", "/talk/%2e%2e/latin/deck.html", "/talk/../latin/deck.html",
                     "/talk/assets/leak.json", "/talk/assets", "/talk/", "/my%20talk/deck.html", "/talk/nothing",
                     "/talk/%FF.html"):
            self.assertEqual(request(talk_port, "GET", path)[0], 404, path)
        self.assertEqual(request(talk_port, "GET", "/talk/deck.html", host="evil.example:%d" % talk_port)[0], 421)
        self.assertEqual(request(port, "GET", "/ping", host="evil.example")[0], 421)

    def test_a_deck_removed_from_the_registry_loses_its_port(self):
        self.write_registry({"talk": self.make_deck("talk")})
        _, port = self.start()
        url = get_json(port, "/ping")[1]["deckDocumentURLs"]["talk"]
        talk_port = int(url.split(":")[2].split("/")[0])
        self.write_registry({})
        self.assertEqual(get_json(port, "/ping")[1]["decks"], [])
        self.assertTrue(port_closed(talk_port))


class LifetimeTest(ServerCase):
    def test_end_of_standard_input_ends_a_managed_server(self):
        process, port = self.start()
        process.stdin.close()
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertTrue(port_closed(port))

    def test_the_termination_signal_ends_it_promptly(self):
        process, port = self.start(managed=False)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=5), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertTrue(port_closed(port))


class RetirementTest(ServerCase):
    def token(self):
        with open(self.registry + ".token") as handle:
            return handle.read().strip()

    def proof(self, port, challenge):
        status, reply = get_json(port, "/connection/retirement-proof?challenge=" + challenge)
        self.assertEqual(status, 200)
        return reply

    def retire(self, port, reply, authorization=None, client="dudodozo-reconnect"):
        message = deck_serve.retirement_message("retire", reply["challenge"], reply["proof"],
                                                reply["instance"], "orphan", reply["identity"])
        body = {"instance": reply["instance"], "challenge": reply["challenge"], "proof": reply["proof"],
                "authorization": authorization or hmac.new(self.token().encode(), message, hashlib.sha256).hexdigest()}
        return request(port, "POST", "/connection/retire", body=json.dumps(body),
                       headers={"X-Deck-Client": client, "Content-Type": "application/json"})

    def test_the_retirement_message_counts_every_identity_field(self):
        identity = {"protocol": 1, "protocolMin": 1, "protocolMax": 2, "serverSha256": "s",
                    "runtimeVersion": "0.9", "releaseSequence": 12, "releaseID": "r",
                    "payloadSHA256": "p", "releaseManifestSHA256": "m"}
        self.assertEqual(deck_serve.retirement_message("proof", "C", "P", "I", "orphan", identity),
                         b"dudodozo.connection-retirement.v1\nproof\nC\nP\nI\norphan\n"
                         b"1:11:11:21:s3:0.92:121:r1:p1:m")

    def test_a_managed_server_offers_no_retirement(self):
        _, port = self.start()
        self.assertNotIn("connectionRetirement", get_json(port, "/ping")[1])
        self.assertEqual(request(port, "GET", "/connection/retirement-proof?challenge=" + "a" * 64)[0], 409)

    def test_an_orphan_proves_the_token_and_retires_only_when_authorised(self):
        process, port = self.start(managed=False)
        self.assertEqual(os.stat(self.registry + ".token").st_mode & 0o777, 0o600)
        offer = get_json(port, "/ping")[1]["connectionRetirement"]
        self.assertEqual(offer["protocol"], 1)
        self.assertTrue(deck_serve.is_digest(offer["instance"]))

        self.assertEqual(request(port, "GET", "/connection/retirement-proof?challenge=" + "A" * 64)[0], 400)
        challenge = "c" * 64
        reply = self.proof(port, challenge)
        self.assertEqual((reply["protocol"], reply["instance"], reply["challenge"], reply["mode"]),
                         (1, offer["instance"], challenge, "orphan"))
        message = deck_serve.retirement_message("proof", challenge, reply["proof"], offer["instance"],
                                                "orphan", reply["identity"])
        self.assertEqual(reply["authentication"],
                         hmac.new(self.token().encode(), message, hashlib.sha256).hexdigest())
        self.assertEqual(reply["identity"], get_json(port, "/ping")[1]["identity"])

        # A wrong authorisation, or a request without the client header, is refused; the proof is
        # spent either way.
        self.assertEqual(self.retire(port, reply, authorization="0" * 64)[0], 403)
        self.assertEqual(self.retire(port, reply)[0], 403)
        fresh = self.proof(port, challenge)
        self.assertEqual(self.retire(port, fresh, client="someone")[0], 403)
        self.assertIsNone(process.poll())
        self.assertEqual(request(port, "GET", "/ping")[0], 200)
        self.assertIn("retirement refused", self.log_text(port))

        fresh = self.proof(port, "d" * 64)
        status, data = self.retire(port, fresh)
        self.assertEqual(status, 202)
        self.assertEqual(json.loads(data), {"ok": True, "state": "requested", "instance": offer["instance"]})
        self.assertEqual(process.wait(timeout=10), 0)
        self.assertTrue(port_closed(port))

    def test_an_existing_token_is_kept(self):
        with open(self.registry + ".token", "w") as handle:
            handle.write("  kept-token\n")
        _, port = self.start(managed=False)
        self.assertEqual(self.token(), "kept-token")
        reply = self.proof(port, "e" * 64)
        message = deck_serve.retirement_message("proof", reply["challenge"], reply["proof"], reply["instance"],
                                                "orphan", reply["identity"])
        self.assertEqual(reply["authentication"], hmac.new(b"kept-token", message, hashlib.sha256).hexdigest())


if __name__ == "__main__":
    unittest.main()
