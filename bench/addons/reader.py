#!/usr/bin/env python3
"""A plain Python reader of the same add-on trees, for comparison.

    python3 bench/addons/reader.py GAME

Does what "korvalinde-toolkit addons conflicts --json --game GAME" does:
reads addonlist.txt, walks every add-on's VPK directory tree (never the file
data, apart from a small addoninfo.txt), and prints the conflicts between
switched-on add-ons as JSON: paths compared without regard to case, content
the same when CRC and size agree, addoninfo.txt and addonimage.* left out.
"""
import json
import os
import re
import struct
import sys


def addon_files(game):
    files = []
    for prefix, folder in (("", os.path.join(game, "addons")), ("workshop/", os.path.join(game, "addons", "workshop"))):
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.lower().endswith(".vpk") and os.path.isfile(os.path.join(folder, name)):
                files.append(prefix + name)
    files.sort(key=str.lower)
    return files


def disabled(game):
    off = set()
    try:
        with open(os.path.join(game, "addonlist.txt"), "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return off
    for key, value in re.findall(r'"([^"]*)"\s+"([^"]*)"', text):
        if value == "0":
            off.add(key.replace("\\", "/").lower())
    return off


def read_tree(path):
    """Yields (path, crc, size, record) for every entry of a single-file VPK."""
    with open(path, "rb") as f:
        signature, version, tree_size = struct.unpack("<III", f.read(12))
        if signature != 0x55AA1234 or version not in (1, 2):
            raise ValueError("not a VPK")
        if version == 2:
            f.read(16)
        tree = f.read(tree_size)
    pos = 0
    while True:
        end = tree.index(b"\0", pos)
        ext = tree[pos:end].decode("utf-8", "replace")
        pos = end + 1
        if not ext:
            break
        while True:
            end = tree.index(b"\0", pos)
            folder = tree[pos:end].decode("utf-8", "replace")
            pos = end + 1
            if not folder:
                break
            while True:
                end = tree.index(b"\0", pos)
                name = tree[pos:end].decode("utf-8", "replace")
                pos = end + 1
                if not name:
                    break
                crc, preload, index, offset, length, terminator = struct.unpack_from("<IHHIIH", tree, pos)
                pos += 18 + preload
                if terminator != 0xFFFF:
                    raise ValueError("bad terminator")
                rel = (name if folder == " " else folder + "/" + name) + "." + ext
                yield rel, crc, preload + length, (offset, length, 12 + tree_size if version == 1 else 28 + tree_size)


def main():
    game = sys.argv[1]
    off = disabled(game)
    holders = {}
    for file in addon_files(game):
        if file.lower() in off:
            continue
        path = os.path.join(game, "addons", *file.split("/"))
        seen = set()
        info = None
        try:
            for rel, crc, size, record in read_tree(path):
                key = rel.lower()
                if key == "addoninfo.txt":
                    info = record
                if key == "addoninfo.txt" or key.startswith("addonimage."):
                    continue
                if key in seen:
                    continue
                seen.add(key)
                holders.setdefault(key, []).append((file, rel, crc, size))
        except (OSError, ValueError, struct.error):
            continue
        if info is not None and info[1] <= 65536:
            with open(path, "rb") as f:
                f.seek(info[2] + info[0])
                re.search(r'"?addontitle"?\s+"([^"]*)"', f.read(info[1]).decode("utf-8", "replace"), re.I)
    conflicts = []
    for key, found in holders.items():
        if len(found) < 2:
            continue
        first = found[0]
        if all(h[3] == first[3] and h[2] == first[2] and (h[2] != 0 or h[3] == 0) for h in found[1:]):
            continue
        conflicts.append((key, {"path": first[1], "addons": [h[0] for h in found]}))
    conflicts.sort(key=lambda item: item[0])
    print(json.dumps([c for _, c in conflicts], indent=2, ensure_ascii=False))


if __name__ == "__main__":
    main()
