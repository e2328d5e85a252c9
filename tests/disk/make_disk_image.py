#!/usr/bin/env python3
"""Makes a logger disk image for the tests with the real tools: a sparse file with one
partition (MBR entry at sector 0, FAT32 made by mkfs.vfat at sector 2048), files copied in
with mcopy, and directory entries the tools cannot make (the parts of split recordings,
whose sizes are far beyond the image) written straight into the root directory.

Prints a JSON manifest of what the image holds, taken from mtools (mshowfat, minfo):
{"files": [{"name", "size", "cluster", "first_sector", "time"}]} in directory order.

  make_disk_image.py IMAGE --size-mb N [--spc S] [--stamp "YYYY-MM-DD hh:mm:ss"]
                     [--file NAME=SOURCE ...] [--entry NAME:SIZE:CLUSTER ...]
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

PART_START = 2048


def run(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout


def fat_name(name):
    base, _, ext = name.partition(".")
    return (base.ljust(8)[:8] + ext.ljust(3)[:3]).encode("ascii")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--size-mb", type=int, required=True)
    ap.add_argument("--spc", type=int, default=8)
    ap.add_argument("--stamp", default="2024-03-15 13:45:58")
    ap.add_argument("--file", action="append", default=[])
    ap.add_argument("--entry", action="append", default=[])
    a = ap.parse_args()

    if os.path.exists(a.image):
        os.remove(a.image)
    with open(a.image, "wb") as f:
        f.truncate(a.size_mb * 1024 * 1024)
    run("mkfs.vfat", "-F", "32", "-s", str(a.spc), "--offset", str(PART_START), a.image)
    total = a.size_mb * 2048
    with open(a.image, "r+b") as f:
        f.seek(446)
        f.write(bytes([0, 0, 0, 0, 0x0C, 0, 0, 0]) + struct.pack("<II", PART_START, total - PART_START))
        f.seek(510)
        f.write(b"\x55\xaa")

    drive = a.image + "@@" + str(PART_START * 512)
    for spec in a.file:
        name, _, source = spec.partition("=")
        run("mcopy", "-i", drive, source, "::" + name)

    info = run("minfo", "-i", drive, "::")
    reserved = int(re.search(r"reserved \(boot\) sectors: (\d+)", info).group(1))
    fats = int(re.search(r"fats: (\d+)", info).group(1))
    fatlen = int(re.search(r"Big fatlen=(\d+)", info).group(1))
    spc = int(re.search(r"cluster size: (\d+) sectors", info).group(1))
    first_data = PART_START + reserved + fats * fatlen

    y, mo, d, h, mi, s = map(int, re.split(r"[- :]", a.stamp))
    date = d | mo << 5 | (y - 1980) << 9
    time = s // 2 | mi << 5 | h << 11
    with open(a.image, "r+b") as f:
        f.seek(first_data * 512)
        root = bytearray(f.read(spc * 512))
        end = 0
        while root[end] != 0:
            end += 32
        for spec in a.entry:
            name, size, cluster = spec.split(":")
            e = bytearray(32)
            e[0:11] = fat_name(name)
            e[11] = 0x20
            cl = int(cluster, 0)
            struct.pack_into("<HI", e, 26, cl & 0xFFFF, int(size, 0))
            struct.pack_into("<H", e, 20, cl >> 16)
            root[end:end + 32] = e
            end += 32
        for at in range(0, end, 32):
            if root[at] != 0xE5 and root[at + 11] & 0x0F != 0x0F and not root[at + 11] & 0x18:
                struct.pack_into("<HH", root, at + 14, time, date)
        f.seek(first_data * 512)
        f.write(root)

    files = []
    for at in range(0, end, 32):
        e = root[at:at + 32]
        if e[0] == 0xE5 or e[11] & 0x0F == 0x0F or e[11] & 0x18:
            continue
        base = e[0:8].decode("ascii").rstrip()
        ext = e[8:11].decode("ascii").rstrip()
        name = base + ("." + ext if ext else "")
        size = struct.unpack_from("<I", e, 28)[0]
        cluster = struct.unpack_from("<H", e, 20)[0] << 16 | struct.unpack_from("<H", e, 26)[0]
        if size and name in [s.partition("=")[0] for s in a.file]:
            shown = run("mshowfat", "-i", drive, "::" + name)
            mshow = int(re.search(r"<(\d+)", shown).group(1))
            if mshow != cluster:
                sys.exit(f"{name}: mshowfat says cluster {mshow}, the entry {cluster}")
        files.append({"name": name, "size": size, "cluster": cluster,
                      "first_sector": (cluster - 2) * spc + first_data,
                      "time": "%02u.%02u.%04u  %02u:%02u:%02u" % (d, mo, y, h, mi, s - s % 2)})
    json.dump({"files": files, "first_data_sector": first_data, "sectors_per_cluster": spc},
              sys.stdout)


if __name__ == "__main__":
    main()
