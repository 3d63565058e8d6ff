#!/usr/bin/env python3
"""Fails when a source includes a header of a room above its own.

    include_directions.py SOURCE_ROOT

Reads every #include "room/..." of the program's folders and checks it
against the table below: a room may include itself and the rooms its row
names, nothing else. A room that the table does not know fails too, so that
a new folder takes its place in the table."""

import pathlib
import re
import sys

# From the top down. Each row names every room the room may include.
BELOW_COMMON = {"common", "i18n"}
BASE = {"storage", "seal", "pairing", "services"}
ALLOWED = {
    # The executables and the windows.
    "app": {"ui", "engine", "bundle", "share", "pages", "zip"} | BASE | BELOW_COMMON,
    "cli": {"engine", "bundle", "share", "pages", "zip"} | BASE | BELOW_COMMON,
    "ui": {"engine", "bundle", "share", "pages", "zip"} | BASE | BELOW_COMMON,
    # The jobs on threads, over the protocol and the shares.
    "engine": {"bundle", "share", "pages", "zip"} | BASE | BELOW_COMMON,
    # A bundle's life in the bucket, over the format, the client, the
    # sealing formats and the registry.
    "bundle": {"zip"} | BASE | BELOW_COMMON,
    # Files shared by a link and drops from a phone, beside the bundles: the
    # zip format for a folder, the client and its presigned links, the pages
    # they upload, and (for a drop's files) the placing of bundle/.
    "share": {"zip", "pages", "bundle"} | BASE | BELOW_COMMON,
    # The pages a browser opens from the bucket, and the sealed chunk format
    # they share with this computer: at the level of share/, over the base.
    "pages": BASE | BELOW_COMMON,
    # The zip format alone.
    "zip": BELOW_COMMON,
    # One layer of siblings, with the edges they have: the settings load
    # their secrets through the keyring and check the sealing key; the
    # passphrase's set-up keeps its public object through the client; the
    # keyring holds the sealing key and the obfuscated form; the registry
    # lives in the bucket.
    "storage": {"seal", "services"} | BELOW_COMMON,
    "seal": {"storage"} | BELOW_COMMON,
    "pairing": {"storage"} | BELOW_COMMON,
    "services": {"seal", "storage"} | BELOW_COMMON,
    "i18n": set(),
    "common": set(),
}

# Folders that may include any room: what tests, measures, fuzzes or
# packages the program is not part of it.
OUTSIDE = {"tests", "bench", "fuzz", "resources", "packaging", "docs", "scripts"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)


def main(root: pathlib.Path) -> int:
    faults = []
    for folder in sorted(root.iterdir()):
        name = folder.name
        if not folder.is_dir() or name.startswith((".", "build")) or name in ALLOWED or name in OUTSIDE:
            continue
        if any(f.suffix in (".h", ".cpp") for f in folder.rglob("*")):
            faults.append(f"{name}/: a room of sources that the table does not know")
    for room, allowed in sorted(ALLOWED.items()):
        folder = root / room
        if not folder.is_dir():
            faults.append(f"{room}/: in the table but not in the tree")
            continue
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".h", ".cpp", ".in"):
                continue
            text = source.read_text(encoding="utf-8", errors="replace")
            for line_number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                if included == room or included in allowed:
                    continue
                where = f"{source.relative_to(root)}:{line_number}"
                if included not in ALLOWED:
                    faults.append(f"{where}: includes {included}/, a room the table does not know")
                else:
                    faults.append(f"{where}: {room}/ may not include {included}/ (an include that runs upwards)")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) against the table of rooms")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))
