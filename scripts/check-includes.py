#!/usr/bin/env python3
"""Keeps each package's includes inside what it may use.

A package under src/ may include the headers of the packages its
CMakeLists.txt names in `tav_package(... DEPS ...)`, and of what those name in
turn; its tests may also include what TEST_DEPS names. Every package it
includes must sit on its own floor or below, as the floor list of
docs/ARCHITECTURE.md gives them (a nested package without a floor of its own
takes the floor of the directory above it). Prints one line per include that
breaks a rule and exits 1 when there is any.

  scripts/check-includes.py [--direct] [ROOT]

--direct: a package must name every package it includes itself (not only
through another package's list).
"""
import os
import re
import sys

args = sys.argv[1:]
direct = "--direct" in args
args = [a for a in args if a != "--direct"]
root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
src = os.path.join(root, "src")

# ---- the packages: directory (relative to src) -> name, DEPS, TEST_DEPS ----
packages = {}  # dir -> {"name", "deps", "test_deps"}
by_name = {}  # name -> dir
call_re = re.compile(r"tav_package\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
for dirpath, dirnames, filenames in os.walk(src):
    dirnames.sort()
    if "CMakeLists.txt" not in filenames:
        continue
    with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    m = call_re.search(text)
    if not m:
        continue
    words = m.group(2).split()
    lists = {"DEPS": [], "TEST_DEPS": []}
    current = None
    for w in words:
        if w in lists:
            current = w
        elif current:
            lists[current].append(w)
    rel = os.path.relpath(dirpath, src)
    name = m.group(1)
    packages[rel] = {"name": name, "deps": lists["DEPS"], "test_deps": lists["TEST_DEPS"]}
    by_name[name] = rel


def package_of(include):
    """The package directory an include path lies in (the longest match), or None."""
    best = None
    for d in packages:
        if include.startswith(d + "/") and (best is None or len(d) > len(best)):
            best = d
    return best


def closure(targets):
    """The package directories reachable through a list of link targets."""
    seen = set()
    todo = [t[4:] for t in targets if t.startswith("tav_")]
    while todo:
        name = todo.pop()
        d = by_name.get(name)
        if d is None or d in seen:
            continue
        seen.add(d)
        if direct:
            continue
        todo.extend(t[4:] for t in packages[d]["deps"] if t.startswith("tav_"))
    return seen


# ---- the floors, from docs/ARCHITECTURE.md ----
floors = {}  # dir or name -> floor
with open(os.path.join(root, "docs", "ARCHITECTURE.md"), encoding="utf-8") as f:
    doc = f.read()
start = doc.find("Packages are stacked in floors")
if start < 0:
    sys.exit("check-includes: no floor list in docs/ARCHITECTURE.md")
block = doc[start:].split("\n\n", 2)[1]
for m in re.finditer(r"^(\d+)\. (.*?)(?=^\d+\. |\Z)", block, re.S | re.M):
    for word in re.findall(r"`([^`]+)`", m.group(2)):
        word = word.strip("/")
        if word.startswith("src/"):
            word = word[4:]
        if "." in word:
            continue  # a header, not a package
        floors.setdefault(word, int(m.group(1)))


def floor_of(d):
    """A package's floor: by its directory, its name, or the nearest directory above."""
    path = d
    while path:
        if path in floors:
            return floors[path]
        if path == d and packages[d]["name"] in floors:
            return floors[packages[d]["name"]]
        path = os.path.dirname(path)
    return None


problems = []
for d in sorted(packages):
    own = floor_of(d)
    if own is None:
        problems.append(f"src/{d}: package {packages[d]['name']} has no floor in docs/ARCHITECTURE.md")
    allowed = closure(packages[d]["deps"]) | {d}
    allowed_tests = allowed | closure(packages[d]["test_deps"])
    pkg_dir = os.path.join(src, d)
    for dirpath, dirnames, filenames in os.walk(pkg_dir):
        # Nested packages are checked on their own.
        dirnames[:] = sorted(x for x in dirnames if os.path.relpath(os.path.join(dirpath, x), src) not in packages)
        for fn in sorted(filenames):
            if not fn.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, fn)
            # Tests and the programs beside them (testdata) link more than the library.
            is_test = fn.endswith("_test.cpp") or fn.endswith("_test.h") or "testdata" in os.path.relpath(path, pkg_dir)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    target = package_of(m.group(1))
                    if target is None or target == d:
                        continue
                    where = f"{os.path.relpath(path, root)}:{n}"
                    name = packages[target]["name"]
                    if target not in (allowed_tests if is_test else allowed):
                        problems.append(f"{where}: {m.group(1)}: tav_{name} is not among the dependencies of "
                                        f"tav_{packages[d]['name']} (src/{d}/CMakeLists.txt)")
                    if is_test:
                        continue
                    theirs = floor_of(target)
                    if own is not None and theirs is not None and theirs > own:
                        problems.append(f"{where}: {m.group(1)}: {name} is on floor {theirs}, above "
                                        f"{packages[d]['name']} on floor {own}")

for p in problems:
    print(p)
if problems:
    print(f"check-includes: {len(problems)} include(s) outside what the package may use", file=sys.stderr)
    sys.exit(1)
