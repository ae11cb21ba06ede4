#!/usr/bin/env python3
"""Keeps each package's includes inside what it may use, and the operating
system's own calls inside src/platform.

A package under src/ may include the headers of the packages its
CMakeLists.txt names in `tav_package(... DEPS ...)`, and of what those name in
turn; its tests may also include what TEST_DEPS names. Every package it
includes must sit on its own floor or below, as the floor list of
docs/ARCHITECTURE.md gives them (a nested package without a floor of its own
takes the floor of the directory above it).

Code outside src/platform (tests and benchmarks included) does not call
open(2), mkdir(2), getrandom(2), tcsetattr(3) or poll(2) itself: the platform
does each once (see RAW_CALLS below).

Prints one line per include or call that breaks a rule and exits 1 when there
is any.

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

include_problems = len(problems)


# ---- the operating system's own calls, in src/platform only ----
# What code outside src/platform calls instead.
RAW_CALLS = {
    "open": "platform::OpenRead (platform/openfile.h) or the file functions of platform/files.h",
    "mkdir": "platform::MakeDirs (platform/files.h)",
    "getrandom": "platform::RandomBytes (platform/random.h)",
    "tcsetattr": "platform::EchoOff or RawKeys (platform/terminal.h)",
    "poll": "platform::WaitFds or WaitReadable (platform/fdio.h)",
}
# Files outside src/platform that may make the calls all the same, each with
# the reason it must.
RAW_CALL_EXCEPTIONS = {
    # Between fork and exec a child may make only async-signal-safe calls.
    "bench/frame/startup_bench.cpp": {"open"},
    # Writes to /dev/full, a device that no platform function opens for
    # writing: the program itself never needs to.
    "src/download/copy_test.cpp": {"open"},
}
RAW_CALL_DIRS = ["src", "app", "tests", "bench"]
SOURCE_SUFFIXES = (".cpp", ".cc", ".h", ".hpp")
IDENT = re.compile(r"[A-Za-z0-9_]")


def strip_text(code):
    """code with comments, string and character literals (raw strings too)
    blanked out by spaces; line breaks stay, so line numbers do too."""
    out = list(code)
    i, n = 0, len(code)

    def blank(a, b):
        for k in range(a, min(b, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = code[i]
        if code.startswith("//", i):
            j = code.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == '"':
            m = re.search(r'(?:u8|[uUL])?R$', code[max(0, i - 3):i])
            start = i - len(m.group(0)) if m else i
            raw = m is not None and (start == 0 or not IDENT.match(code[start - 1]))
            if raw:
                paren = code.find("(", i)
                delim = code[i + 1:paren]
                end = code.find(")" + delim + '"', paren)
                j = n if end < 0 else end + len(delim) + 2
            else:
                j = i + 1
                while j < n and code[j] != '"' and code[j] != "\n":
                    j += 2 if code[j] == "\\" else 1
                j += 1
            blank(i + 1, j - 1)
            i = j
        elif c == "'" and not (i > 0 and re.match(r"[0-9A-Fa-f]", code[i - 1])):
            # A character literal; a quote after a digit separates digits (1'000).
            j = i + 1
            while j < n and code[j] != "'" and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching_paren(code, open_at):
    """The index of the ")" that closes the "(" at open_at, or len(code)."""
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return len(code)


def raw_calls(code):
    """(offset, name) of each call of a RAW_CALLS function in stripped code."""
    found = []
    for m in re.finditer(r"\b(" + "|".join(RAW_CALLS) + r")\b", code):
        name, at = m.group(1), m.start()
        after = code[m.end():].lstrip()
        called = after.startswith("(")
        before = code[:at].rstrip()
        if before.endswith("::"):
            scope = before[:-2].rstrip()
            # Someone's member (Fetcher::open), not the global function.
            if scope.endswith(">") or (IDENT.match(scope[-1:]) and not re.search(r"\breturn$", scope)):
                continue
            global_scope = True
        else:
            global_scope = False
            if before.endswith((".", "->", ">")):
                continue  # a member (f.open, p->open) or a declaration (Result<T> open)
            word = re.search(r"[A-Za-z0-9_]+$", before)
            if word and word.group(0) != "return":
                continue  # a declaration (int open) or another name's end
        if name in ("getrandom", "tcsetattr"):
            found.append((at, name))  # no other function has these names
            continue
        if not called:
            continue
        if name == "open" and not global_scope:
            # A bare open() is the system's when its arguments name an O_ flag;
            # lambdas and methods named open take none.
            paren = m.end() + (len(code[m.end():]) - len(after))
            if not re.search(r"\bO_[A-Z]+", code[paren:matching_paren(code, paren)]):
                continue
        found.append((at, name))
    return found


def self_check():
    """The call check finds what it must and nothing else, on planted code."""
    must = [
        "int fd = ::open(path.c_str(), O_RDONLY);",
        "int fd = open(path.c_str(),\n              O_WRONLY | O_CREAT, 0600);",
        "if (mkdir(dir.c_str(), 0700) != 0) return;",
        "ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);",
        "ssize_t n = getrandom(buf, 16, 0);",
        "tcsetattr(fd, TCSANOW, &t);",
        "int r = poll(&p, 1, -1);",
        "return ::poll(fds, 2, 100);",
        "auto fd = std::make_shared<int>(open(f.c_str(), O_RDONLY));",
    ]
    never = [
        "auto got = req.Open ? req.Open(ctx) : open(ctx, req.URL, true);",
        "auto r = open();",
        "auto resp = Fetcher::open(ctx, url);",
        "f->open(x); stream.open(path, std::ios::binary); std::ifstream::open(p);",
        "base::Result<Response> open(const Context& ctx, const std::string& url);",
        "int open(int flags); bool poll(int ms);",
        "// poll(fds) and ::open(path, O_RDONLY) in a comment",
        "/* mkdir(\"x\", 0700) */ int x = 1;",
        'const char* s = "mkdir -p x; poll(&p, 1, 0); getrandom(";',
        'const char* py = R"py(open(out, "wb").write(O_RDONLY); os.mkdir(d))py";',
        "CURLMcode curl_multi_poll(CURLM* m, int ms); MkdirAll(p, 0700);",
        "int n = 1'000'000; char c = '('; char q = '\"'; fs::create_directories(p);",
        "platform::WaitFds(waits, timeout); platform::MakeDirs(d, 0700);",
    ]
    wrong = []
    for snippet in must:
        if not raw_calls(strip_text(snippet)):
            wrong.append(f"missed: {snippet}")
    for snippet in never:
        if raw_calls(strip_text(snippet)):
            wrong.append(f"flagged: {snippet}")
    return wrong


wrong = self_check()
for w in wrong:
    print(f"check-includes: the call check is broken, {w}")
if wrong:
    sys.exit(1)

for top in RAW_CALL_DIRS:
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        if os.path.relpath(dirpath, root) == os.path.join("src", "platform"):
            dirnames[:] = []
            continue
        for fn in sorted(filenames):
            if not fn.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8", errors="replace") as f:
                code = strip_text(f.read())
            for at, name in raw_calls(code):
                if name in RAW_CALL_EXCEPTIONS.get(rel, ()):
                    continue
                line = code.count("\n", 0, at) + 1
                problems.append(f"{rel}:{line}: {name}() outside src/platform; use {RAW_CALLS[name]}")

for p in problems:
    print(p)
if include_problems:
    print(f"check-includes: {include_problems} include(s) outside what the package may use", file=sys.stderr)
if len(problems) > include_problems:
    print(f"check-includes: {len(problems) - include_problems} system call(s) outside src/platform", file=sys.stderr)
if problems:
    sys.exit(1)
