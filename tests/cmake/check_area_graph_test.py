#!/usr/bin/env python3
"""The area graph check passes a tree that keeps the order and refuses each kind of breach."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.environ.get("AREA_GRAPH_CHECKER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "cmake", "check-area-graph.py")

# A small tree that keeps every rule: file -> text.
CLEAN = {
    "src/platform/Fs.h": '#include <string>\n',
    "src/model/DeckContext.h": '#include "platform/Fs.h"\n',
    "src/store/FileStore.h": '#include "model/DeckContext.h"\n#include "platform/Fs.h"\n',
    "src/feedback/Send.h": '#include "store/FileStore.h"\n#include "bridge/Peer.h"\n',
    "src/bridge/Peer.h": '#include "store/FileStore.h"\n',
    "src/app/AppDelegate.h": '#include "feedback/Send.h"\n',
    "src/clockaddon/tickwell.c": '#include "clockaddon/TickwellClock.h"\n',
    "src/clockaddon/TickwellClock.h": '#include <stdint.h>\n',
    "tests/store/FileStoreTest.cpp": '#include "store/FileStore.h"\n#include "support/TempDir.h"\n',
    "tests/app/AppDelegateTest.cpp": '#include "app/AppDelegate.h"\n#include "store/Fixture.h"\n',
    "tests/support/TempDir.h": '#include "platform/Fs.h"\n',
    "tests/cmake/notes.py": 'print("no C++ here")\n',
}
LINKS = {
    "platform": "", "model": "platform", "store": "model platform", "feedback": "store bridge",
    "bridge": "store", "app": "feedback", "clockaddon": "",
}

# name -> (files changed or added, links changed, a text the report must hold)
BREACHES = {
    "upward include": ({"src/store/Up.h": '#include "app/AppDelegate.h"\n'}, {},
                       'store includes "app/AppDelegate.h", which it may not'),
    "upward include in angle brackets": ({"src/model/Up.h": '#include <store/FileStore.h>\n'}, {},
                                         'model includes "store/FileStore.h"'),
    "cycle among peers": ({"src/bridge/Back.h": '#include "feedback/Send.h"\n'},
                          {"bridge": "store feedback"}, "bridge -> feedback (src/bridge/Back.h:1)"),
    "standalone area included": ({"src/app/Clock.cpp": '#include "clockaddon/TickwellClock.h"\n'},
                                 {}, "clockaddon stands alone"),
    "test above its area": ({"tests/store/Up.cpp": '#include "app/AppDelegate.h"\n'}, {},
                            'store includes "app/AppDelegate.h"'),
    "support above platform": ({"tests/support/Fixture.h": '#include "store/FileStore.h"\n'}, {},
                               'support includes "store/FileStore.h"'),
    "relative path": ({"src/store/Rel.cpp": '#include "../app/AppDelegate.h"\n'}, {},
                      "by a relative or absolute path"),
    "area outside the order": ({"src/gadgets/G.h": '#include "platform/Fs.h"\n'}, {},
                               "src/gadgets/ is not an area of the order"),
    "suite of no area": ({"tests/gadgets/GTest.cpp": '#include "platform/Fs.h"\n'}, {},
                         "tests/gadgets/ holds C++ sources but is no area's suite"),
    "include not linked": ({"src/model/More.h": '#include "platform/Fs.h"\n'}, {"model": ""},
                           "model includes platform, but corvantis_area(model AREAS ...) does "
                           "not link it"),
    "link not included": ({}, {"store": "model platform coordinator"},
                          "links coordinator, but no source of src/store/ includes it"),
    "area not built": ({}, {"model": None}, "CMakeLists.txt has no corvantis_area(model)"),
}


def run(files, links):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        links_path = os.path.join(root, "area-links.txt")
        with open(links_path, "w") as f:
            for area, linked in links.items():
                if linked is not None:
                    f.write(f"{area}: {linked}\n")
        done = subprocess.run([sys.executable, CHECKER, "--source-dir", root, "--links",
                               links_path], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class AreaGraphCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_order_passes(self):
        code, out = run(CLEAN, LINKS)
        self.assertEqual(code, 0, out)

    def test_each_breach_is_refused_and_named(self):
        for name, (files, links, expected) in BREACHES.items():
            with self.subTest(name):
                code, out = run({**CLEAN, **files}, {**LINKS, **links})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main()
