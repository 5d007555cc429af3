#!/usr/bin/env python3
"""Every registered GoogleTest case gets all of the environment its suite asks for.

Reads the tests CTest would run (CTEST_COMMAND, BUILD_DIR) as JSON and checks each suite's
variables, not just the first of them.
"""

import json
import os
import subprocess
import unittest

SUPPRESSIONS = "LSAN_OPTIONS=suppressions=" + os.path.join(
    os.environ.get("SOURCE_DIR", ""), "tests", "lsan.supp")
# Suite executable -> the variables each of its tests must carry.
WANTED = {
    "webkit_tests": {"ASAN_OPTIONS=detect_leaks=0",
                     "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1", "GTK_A11Y=none"},
    "gtk_tests": {"ASAN_OPTIONS=detect_leaks=0"},
}


def registered_tests():
    listing = subprocess.run(
        [os.environ["CTEST_COMMAND"], "--test-dir", os.environ["BUILD_DIR"], "-N",
         "--show-only=json-v1"], check=True, capture_output=True, text=True).stdout
    return json.loads(listing)["tests"]


class TestEnvironment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tests = [t for t in registered_tests()
                     if t.get("command") and t["command"][0].endswith("_tests")]

    def properties(self, test):
        return {p["name"]: p["value"] for p in test.get("properties", [])}

    def test_every_suite_test_carries_all_its_variables(self):
        seen = set()
        for test in self.tests:
            suite = os.path.basename(test["command"][0])
            seen.add(suite)
            wanted = WANTED.get(suite, {SUPPRESSIONS})
            environment = set(self.properties(test).get("ENVIRONMENT", []))
            self.assertLessEqual(wanted, environment, f"{test['name']} ({suite})")
        self.assertIn("platform_tests", seen)

    def test_no_variable_is_taken_for_a_property(self):
        for test in self.tests:
            for name in self.properties(test):
                self.assertNotIn("=", name, test["name"])


if __name__ == "__main__":
    unittest.main()
