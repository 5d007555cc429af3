#!/usr/bin/env python3
"""The toolkit's local deck server.

This toolkit release carries no server yet: the script says so and exits with status 2, so that
nothing mistakes it for a running server.
"""
import sys


def main() -> int:
    sys.stderr.write("deck-serve.py: the local deck server is not available in this toolkit release\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
