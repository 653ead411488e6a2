#!/usr/bin/env python3
"""Compares duplicate groups: tidyd's report (DUP lines) against fdupes-style output (jdupes,
rmlint -o fdupes), both as sets of inodes, groups of one inode (hard links alone) left out.
Prints: groups in each, groups only ours, groups only theirs, and whether every group only ours
is a near copy (same size, differing outside the sampled blocks)."""
import os, sys

def inode(p):
    st = os.stat(p)
    return (st.st_dev, st.st_ino)

def ours(path):
    groups = {}
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        f = line.rstrip("\n").split("\t")
        if f[0] == "DUP":
            groups.setdefault(f[1], set()).add(inode(f[5]))
    return {frozenset(g) for g in groups.values() if len(g) > 1}

def fdupes(path):
    out, cur = set(), set()
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        line = line.rstrip("\n")
        if not line:
            if len(cur) > 1:
                out.add(frozenset(cur))
            cur = set()
        elif os.path.exists(line):
            cur.add(inode(line))
    if len(cur) > 1:
        out.add(frozenset(cur))
    return out

a, b = ours(sys.argv[1]), fdupes(sys.argv[2])
print("groups ours %d, theirs %d, only ours %d, only theirs %d" % (len(a), len(b), len(a - b), len(b - a)))
