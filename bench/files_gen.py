#!/usr/bin/env python3
"""Generates the media set of the files benchmark under DIR, deterministically:
5,000 files from 12 KiB to 8 MiB (most small, a few large, like a phone's pictures and videos),
10 % of them exact copies elsewhere, some hard links, and a few "near copies": files of the same
size as another that differ only in bytes the sampled fingerprint does not read."""
import os, random, sys

root = sys.argv[1]
rng = random.Random(20270104)
dirs = ["DCIM/Camera", "Pictures/Screenshots", "Pictures/WeiXin", "Download", "Movies", "Music",
        "Android/media/com.tencent.mm/WeiXin", "Documents", "Backup/2024", "Backup/2025"]
for d in dirs:
    os.makedirs(os.path.join(root, d), exist_ok=True)
exts = [".jpg", ".png", ".mp4", ".heic", ".webp", ".mkv", ".pdf", ".mp3", ".zip", ".bin"]

def size_of():
    u = rng.random()
    if u < 0.85:
        return rng.randint(12 * 1024, 128 * 1024)
    if u < 0.98:
        return rng.randint(128 * 1024, 1024 * 1024)
    return rng.randint(1024 * 1024, 8 * 1024 * 1024)

TOTAL, COPIES, LINKS, NEAR = 5000, 500, 60, 20
originals = []
n = 0
for i in range(TOTAL - COPIES - NEAR):
    path = os.path.join(root, rng.choice(dirs), "f%05d%s" % (i, rng.choice(exts)))
    size = size_of()
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
    originals.append((path, size))
for i in range(COPIES):
    src, size = rng.choice(originals)
    dst = os.path.join(root, rng.choice(dirs), "copy%04d_%s" % (i, os.path.basename(src)))
    with open(src, "rb") as f, open(dst, "wb") as g:
        g.write(f.read())
# Same size as an original, one byte changed where no sampled block lies.
bigger = [o for o in originals if o[1] >= 64 * 1024]
for i in range(NEAR):
    src, size = rng.choice(bigger)
    data = bytearray(open(src, "rb").read())
    data[4096 + 17] ^= 0xFF
    with open(os.path.join(root, "Backup/2025", "near%02d_%s" % (i, os.path.basename(src))), "wb") as g:
        g.write(data)
for i in range(LINKS):
    src, _ = rng.choice(originals)
    dst = os.path.join(root, rng.choice(dirs), "link%03d_%s" % (i, os.path.basename(src)))
    if not os.path.exists(dst):
        os.link(src, dst)
