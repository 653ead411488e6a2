# Prints one anchored regular expression (for fdfind --full-path) matching what a built-in list's
# patterns name under the simulated device DIR: deep_regex.py LIST DIR
import sys

ALIASES = [("/sdcard/", "/data/media/0/"), ("/storage/emulated/", "/data/media/"),
           ("/storage/self/primary/", "/data/media/0/"), ("/mnt/sdcard/", "/data/media/0/")]
META = set("\\.+()[]{}|^$")


def literal(text):
    return "".join("\\" + c if c in META else c for c in text)


def pattern(p):
    p = p.rstrip("/")
    for alias, real in ALIASES:
        if p.startswith(alias):
            p = real + p[len(alias):]
            break
    return "".join("[^/]*" if c == "*" else "[^/]" if c == "?" else literal(c) for c in p)


rules = [l.strip() for l in open(sys.argv[1], encoding="utf-8")]
rules = [r for r in rules if r and not r.startswith("#")]
print("^" + literal(sys.argv[2]) + "(" + "|".join(pattern(r) for r in rules) + ")$")
