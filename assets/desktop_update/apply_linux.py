#!/usr/bin/python3
"""Entry point of the desktop updater on Linux.

Started by the program as a transient user service:
    systemd-run --user --collect --unit=<unit> /usr/bin/python3 apply_linux.py \
        --request <attempt>/request.json --unit <unit>
It runs on its own after the program has been stopped, and reports its outcome in
"result.json" beside the request, which the program's updates card reads.

Started by the program at its start with "--recover-cache <cache>", it rolls back any
attempt in the update cache that was cut short while it replaced files, and ends.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import guarded_desktop_update  # noqa: E402
from update_transaction import UpdateError  # noqa: E402


def main(argv):
    parser = argparse.ArgumentParser(description="Tessary desktop updater")
    parser.add_argument("--request", help="request.json of this attempt")
    parser.add_argument("--unit", help="name of the transient unit running this updater")
    parser.add_argument("--recover-cache", help="only roll back the interrupted attempts of this update cache")
    parser.add_argument("--grace-seconds", type=float, default=guarded_desktop_update.GRACE_SECONDS,
                        help="how long the new program must stay up before it counts as started")
    parser.add_argument("--verify-seconds", type=float, default=guarded_desktop_update.VERIFY_SECONDS,
                        help="how long to wait for the new program to report its connection")
    options = parser.parse_args(argv)
    if options.recover_cache:
        try:
            guarded_desktop_update.recover_cache(options.recover_cache)
        except (UpdateError, OSError) as error:
            print(error, file=sys.stderr)
            return 1
        return 0
    if not options.request or not options.unit:
        parser.error("--request and --unit are required")
    return guarded_desktop_update.run(options.request, options.unit, options.grace_seconds, options.verify_seconds)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
