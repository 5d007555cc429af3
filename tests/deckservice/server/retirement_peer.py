"""A deck server of another build for the application's retirement tests: the toolkit's server,
run as an orphan from the kit given, with one behaviour changed.

    python3 retirement_peer.py <kit> retire-200|retire-drop|redirect-ping
"""
import importlib.util
import os
import sys

kit, behaviour = sys.argv[1], sys.argv[2]
spec = importlib.util.spec_from_file_location("deck_serve", os.path.join(kit, "deck-serve.py"))
deck_serve = importlib.util.module_from_spec(spec)
spec.loader.exec_module(deck_serve)
handler = deck_serve.ControlHandler

if behaviour == "retire-200":
    def retire(self):
        self.answer(200, {"ok": True, "state": "requested", "instance": self.server.instance})
    handler.retire = retire
elif behaviour == "retire-drop":
    def retire(self):
        self.close_connection = True
        self.connection.shutdown(2)
    handler.retire = retire
elif behaviour == "redirect-ping":
    def ping(self):
        identity = self.server.identities.current()
        self.answer(302, self.server.ping_reply(identity), [("Location", "/elsewhere")])
    handler.ping = ping
else:
    sys.exit("unknown behaviour " + behaviour)

sys.exit(deck_serve.main([]))
