#!/usr/bin/env python3
"""Independent reader and writer of zip archives for the transfer tests.

  zip_tool.py list ARCHIVE         one JSON object per entry, then a summary
  zip_tool.py make ARCHIVE ENTRIES writes the entries listed in ENTRIES (a JSON file)

ENTRIES is a list of entries, or an object {"entries": [...]} with archives
that no honest writer makes:
  "aliases": {"b": "a"}       a central directory entry "b" for a's bytes
  "declared": {"a": 12345}    a's size in the central directory, whatever it holds
An entry is {"name", "data", "mode" (st_mode, default 0o100644), "system"
(default 3), "method" (8, 0, 12 or 14), "zeros" (that many zero bytes as data)}.
"""
import copy
import hashlib
import json
import sys
import zipfile


def entry_md5(archive, info):
    """MD5 of an entry's content, read in pieces (entries may be larger than
    memory); None when its CRC or size does not match."""
    digest = hashlib.md5()
    try:
        with archive.open(info) as stream:
            for piece in iter(lambda: stream.read(1 << 20), b""):
                digest.update(piece)
    except zipfile.BadZipFile:
        return None
    return digest.hexdigest()


def list_archive(path):
    with zipfile.ZipFile(path) as archive:
        bad = None
        for info in archive.infolist():
            md5 = entry_md5(archive, info)
            if md5 is None and bad is None:
                bad = info.filename
            print(json.dumps({
                "name": info.filename,
                "method": info.compress_type,
                "flags": info.flag_bits,
                "system": info.create_system,
                "mode": info.external_attr >> 16,
                "date_time": list(info.date_time),
                "size": info.file_size,
                "csize": info.compress_size,
                "md5": md5 or "",
            }, ensure_ascii=True))
        print(json.dumps({"summary": True, "bad": bad, "count": len(archive.infolist())}))


def make_archive(path, entries_path):
    with open(entries_path, encoding="utf-8") as entries_file:
        request = json.load(entries_file)
    if isinstance(request, list):
        request = {"entries": request}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in request["entries"]:
            info = zipfile.ZipInfo(entry["name"], date_time=tuple(entry.get("date_time", (2024, 5, 6, 7, 8, 10))))
            info.compress_type = entry.get("method", zipfile.ZIP_DEFLATED)
            info.create_system = entry.get("system", 3)
            info.external_attr = entry.get("mode", 0o100644) << 16
            data = bytes(entry["zeros"]) if "zeros" in entry else entry.get("data", "").encode("utf-8")
            archive.writestr(info, data)
        for alias, original in request.get("aliases", {}).items():
            info = copy.copy(archive.getinfo(original))
            info.filename = alias
            info.orig_filename = alias
            archive.filelist.append(info)
            archive.NameToInfo[alias] = info
        for name, size in request.get("declared", {}).items():
            archive.getinfo(name).file_size = size


if __name__ == "__main__":
    if sys.argv[1] == "list":
        list_archive(sys.argv[2])
    elif sys.argv[1] == "make":
        make_archive(sys.argv[2], sys.argv[3])
    else:
        sys.exit(2)
