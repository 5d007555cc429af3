#!/usr/bin/env python3
"""Checks that the areas of src/ depend on each other in one direction only.

Every `#include "area/..."` (or `<area/...>`) in src/ and tests/ is compared with the order of
areas below; the areas a library's sources include must be exactly the areas CMake links it with
(the file written by corvantis_area_graph_test); and the include graph must have no cycle (areas of
one rank may include each other, so that rank needs the cycle check). Prints every problem found
and exits 1, or prints a one-line summary and exits 0.

Test suites follow their area's rule: tests/<area>/ may include what src/<area>/ may, plus the
shared helpers in tests/support/, which themselves include only the platform layer.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

# The order of areas: an area includes its own rank's peers (without a cycle) and lower ranks.
RANKS = [
    ["platform"],
    ["model"],
    ["store"],
    ["coordinator"],
    ["deckservice"],
    ["install", "feedback", "bridge", "agents", "council", "webchat", "workflows", "exchange",
     "photostory"],
    ["app"],
]
# Areas outside the order: they include only themselves and nobody includes them.
STANDALONE = {"clockaddon"}
# The test suites' shared helpers, and the areas those helpers may include.
SUPPORT = "support"
SUPPORT_INCLUDES = {"platform"}

RANK = {area: i for i, rank in enumerate(RANKS) for area in rank}
KNOWN = set(RANK) | STANDALONE
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')


def allowed(src, dst):
    if src == dst:
        return True
    if src in STANDALONE or dst in STANDALONE:
        return False
    return RANK[dst] < RANK[src] or (RANK[dst] == RANK[src] and len(RANKS[RANK[src]]) > 1)


def rule(area):
    if area in STANDALONE:
        return f"{area} stands alone"
    lower = [a for rank in RANKS[: RANK[area]] for a in rank]
    peers = [a for a in RANKS[RANK[area]] if a != area]
    text = f"{area} may include {', '.join(reversed(lower)) or 'no other area'}"
    return text + (f", and its peers without a cycle ({', '.join(peers)})" if peers else "")


def source_files(root):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def includes(path):
    """(line number, quote character, included path) of each include line."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def read_links(path):
    links = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if ":" not in line:
                continue
            name, _, rest = line.partition(":")
            links[name.strip()] = set(rest.split())
    return links


def find_cycle(graph):
    """One cycle of graph (area -> set of areas) as a list of areas, first repeated last."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(source_dir, links_path):
    problems = []
    src_root = os.path.join(source_dir, "src")
    tests_root = os.path.join(source_dir, "tests")
    rel = lambda p: os.path.relpath(p, source_dir)

    src_areas = sorted(d for d in os.listdir(src_root) if os.path.isdir(os.path.join(src_root, d)))
    for area in src_areas:
        if area not in KNOWN:
            problems.append(f"src/{area}/ is not an area of the order; add it to the order first")

    edges = defaultdict(dict)  # area -> included area -> first "file:line" that includes it
    counted = 0

    def scan(path, area, may_include):
        nonlocal counted
        for number, quote, target in includes(path):
            where = f"{rel(path)}:{number}"
            if quote == '"' and ("../" in target or target.startswith("/")):
                problems.append(f"{where}: includes \"{target}\" by a relative or absolute path; "
                                f"name it from its area (\"area/File.h\")")
                continue
            head = target.split("/", 1)[0]
            if "/" not in target or (head not in KNOWN and head != SUPPORT):
                continue
            counted += 1
            if not may_include(head):
                if head in STANDALONE:
                    reason = f"{head} stands alone"
                elif area == SUPPORT:
                    reason = "the shared test helpers include only platform"
                else:
                    reason = rule(area)
                problems.append(f"{where}: {area} includes \"{target}\", which it may not: {reason}")
            elif head != area and head != SUPPORT:
                edges[area].setdefault(head, where)

    for area in src_areas:
        if area not in KNOWN:
            continue
        for path in source_files(os.path.join(src_root, area)):
            scan(path, area, lambda head, a=area: head != SUPPORT and allowed(a, head))
    src_edges = {a: dict(d) for a, d in edges.items()}

    if os.path.isdir(tests_root):
        for suite in sorted(os.listdir(tests_root)):
            folder = os.path.join(tests_root, suite)
            if not os.path.isdir(folder):
                continue
            files = list(source_files(folder))
            if suite == SUPPORT:
                for path in files:
                    scan(path, SUPPORT, lambda head: head in SUPPORT_INCLUDES or head == SUPPORT)
            elif suite in KNOWN:
                for path in files:
                    scan(path, suite, lambda head, a=suite: head == SUPPORT or allowed(a, head))
            elif files:
                problems.append(f"tests/{suite}/ holds C++ sources but is no area's suite")

    cycle = find_cycle({a: set(d) for a, d in src_edges.items()})
    if cycle:
        steps = [f"{a} -> {b} ({src_edges[a][b]})" for a, b in zip(cycle, cycle[1:])]
        problems.append("areas include each other in a cycle: " + "; ".join(steps))

    links = read_links(links_path)
    for area in sorted(set(links) - KNOWN):
        problems.append(f"corvantis_area({area}) is not an area of the order; add it to the order")
    for area in sorted(KNOWN & (set(src_areas) | set(links))):
        if area not in links:
            problems.append(f"src/{area}/ is not built: CMakeLists.txt has no corvantis_area({area})")
            continue
        used = set(src_edges.get(area, {}))
        for missing in sorted(used - links[area]):
            problems.append(f"{src_edges[area][missing]}: {area} includes {missing}, but "
                            f"corvantis_area({area} AREAS ...) does not link it")
        for unused in sorted(links[area] - used):
            problems.append(f"corvantis_area({area} AREAS ...) links {unused}, but no source of "
                            f"src/{area}/ includes it")

    if problems:
        print("area graph: %d problem(s)" % len(problems))
        for p in problems:
            print("  " + p)
        return 1
    print(f"area graph: {counted} area includes follow the order, no cycle, links match")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--links", required=True, help="area-links.txt written by CMake")
    args = parser.parse_args()
    return check(args.source_dir, args.links)


if __name__ == "__main__":
    sys.exit(main())
