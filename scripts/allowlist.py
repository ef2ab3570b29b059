"""The allow-list of known findings the source checkers share: one finding a
line, whole-line comments with "#". A listed finding is reported as known and
does not fail the run; a line whose finding is gone fails it until it is
removed, so the list only shrinks."""

import os


def read(path):
    allowed = set()
    if path and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.strip() and not line.lstrip().startswith("#"):
                    allowed.add(line.strip())
    return allowed


def report(tool, bad, known, stale, allow_name, rules_name, ok="ok"):
    """Prints the findings and the verdict; the exit status."""
    for f in bad:
        print(f)
    for s in stale:
        print(f"{allow_name}: no longer found, remove the line: {s}")
    if known:
        print(f"{tool}: {len(known)} known finding(s) listed in {allow_name}, still to fix")
    if bad or stale:
        print(f"{tool}: {len(bad)} new finding(s); the rules are in {rules_name}")
        return 1
    print(f"{tool}: {ok}")
    return 0
