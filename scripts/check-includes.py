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

Every source and header includes, itself or through the project's headers it
includes, the header of each library name it uses (LIBRARY_NAMES), of each
standard name in STD_HEADERS, and of each project name it qualifies with its
namespace (platform::ReadFile): a unity batch lends a source its neighbours'
includes, and the build file by file breaks on what it lacks.

Each check first checks itself on planted code. Prints one line per include,
call or name that breaks a rule and exits 1 when there is any.

  scripts/check-includes.py [--direct] [ROOT]

--direct: a package must name every package it includes itself (not only
through another package's list).
"""
import os
import re
import sys
import tempfile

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
# Where a comment, a string or a character literal may begin.
LEXEME = re.compile(r"//|/\*|[\"']")


def strip_text(code):
    """code with comments, string and character literals (raw strings too)
    blanked out by spaces; line breaks stay, so line numbers do too."""
    out = list(code)
    i, n = 0, len(code)

    def blank(a, b):
        b = min(b, n)
        out[a:b] = [" " if ch != "\n" else ch for ch in code[a:b]]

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
            m = LEXEME.search(code, i + 1)
            i = m.start() if m else n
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



# ---- names and the headers that declare them ----
# A unity batch compiles a source after its neighbours, with their includes:
# a source that uses a library or a standard header it never includes
# compiles there, and breaks the build file by file (the default one) or the
# next batch that shifts. So a source or header that names one of the
# libraries below, or a name of the standard library in STD_HEADERS, includes
# that library's header itself or through the project's headers it includes
# (followed to the end: that is what the compiler sees). A library header
# counts for every header of its library (any OpenSSL header for EVP_ names):
# the libraries include their own headers alike in every build.
LIBRARY_NAMES = [
    # (library, texts one of which each of its names holds, what names it
    #  in code, the headers any of which declares it, its namespace: a file
    #  that opens it declares what it names itself)
    ("GoogleMock", ["_THAT", "_CALL", "MOCK_METHOD"],
     r"\b(?:EXPECT_THAT|ASSERT_THAT|EXPECT_CALL|ON_CALL|MOCK_METHOD\w*)\s*\(", ["gmock/"], None),
    ("GoogleTest", ["TEST", "EXPECT_", "ASSERT_", "GTEST_", "FAIL", "SUCCEED", "SCOPED_TRACE"],
     r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST\w*|INSTANTIATE_TEST_SUITE_P|GTEST_\w+|ADD_FAILURE\w*|FAIL|SUCCEED"
     r"|SCOPED_TRACE|(?:EXPECT|ASSERT)_(?!THAT\b|CALL\b)[A-Z0-9_]+)\s*\(", ["gtest/", "gmock/"], None),
    ("nlohmann's JSON", ["nlohmann::", "NLOHMANN_"], r"\bnlohmann::|\bNLOHMANN_\w+", ["nlohmann/"], "nlohmann"),
    ("yaml-cpp", ["YAML::"], r"\bYAML::", ["yaml-cpp/"], "YAML"),
    ("toml++", ["toml::"], r"\btoml::", ["toml++/"], "toml"),
    ("cpp-httplib", ["httplib::"], r"\bhttplib::", ["httplib.h"], "httplib"),
    ("Google Benchmark", ["benchmark::", "BENCHMARK"], r"\bbenchmark::|\bBENCHMARK(?:_\w+)?\s*\(", ["benchmark/"],
     "benchmark"),
    ("RE2", ["RE2", "re2::"], r"\bRE2\b|\bre2::", ["re2/"], "re2"),
    ("libcurl", ["curl_", "CURL"],
     r"\bcurl_(?:easy|multi|slist|global|url|share|mime|version|free|ws)\w*|\bCURL[A-Z_]*(?:code)?\b", ["curl/"],
     None),
    ("OpenSSL", ["EVP", "PEM_", "BIO", "X509", "BN_", "ERR_", "OPENSSL_", "ASN1_", "PKCS", "RSA_", "EC_KEY_", "SHA",
                 "BIGNUM"],
     r"\b(?:EVP|PEM|BIO|X509|BN|ERR|OPENSSL|ASN1|PKCS\d*|RSA|EC_KEY|SHA\d+)_\w+|\b(?:BIO|X509|BIGNUM)\b",
     ["openssl/"], None),
    ("zlib", ["z_stream", "Z_", "flate"],
     r"\bz_stream\b|\bZ_[A-Z_]+\b|\b(?:inflate|deflate)(?:Init2?|End|Reset|Bound)?\s*\(", ["zlib.h"], None),
    ("libarchive", ["archive_", "ARCHIVE_"],
     r"\barchive_(?:read|write|entry|error|errno|free|version|match)\w*\s*\(|\bARCHIVE_[A-Z_]+\b",
     ["archive.h", "archive_entry.h"], None),
    ("libyaml", ["yaml_", "YAML_"],
     r"\byaml_[a-z_]+_t\b|\byaml_(?:parser|emitter|event|document|token|node|get)_\w+\s*\(|\bYAML_[A-Z_]+\b",
     ["yaml.h"], None),
    ("libjq", ["jq_", "jv_", "JV_"], r"\b(?:jq|jv)_[a-z_]+\s*\(|\bJV_[A-Z_]+\b", ["jq.h", "jv.h"], None),
    ("expat", ["XML_"], r"\bXML_\w+", ["expat.h", "expat_external.h"], None),
    ("libsecret", ["secret_", "SecretSchema", "SECRET_"],
     r"\bsecret_(?:password|service|item|collection|value|schema|attributes)_\w+|\bSecretSchema\w*\b"
     r"|\bSECRET_[A-Z_]+\b", ["libsecret/"], None),
]
LIBRARY_NAMES = [(what, hints, re.compile(pattern), headers, ns) for what, hints, pattern, headers, ns in LIBRARY_NAMES]
# The names under testing:: of GoogleTest and of GoogleMock. The project has
# testing namespaces of its own (tav::download::testing and the like), so a
# name in neither list is taken for one of those.
GTEST_NAMES = set("""
    AddGlobalTestEnvironment AssertionFailure AssertionResult AssertionSuccess Bool Combine ConvertGenerator
    EmptyTestEventListener Environment ExitedWithCode FLAGS_gtest_filter InitGoogleTest KilledBySignal Message
    PrintToString PrintToStringParamName Range RegisterTest ScopedTrace SrcDir TempDir Test TestEventListener
    TestEventListeners TestInfo TestParamInfo TestPartResult TestPartResultArray TestProperty TestSuite
    TestWithParam Types UnitTest Values ValuesIn WithParamInterface internal""".split())
GMOCK_NAMES = set("""
    _ A Address AllOf An AnyNumber AnyOf Args Assign AtLeast AtMost BeginEndDistanceIs Between Conditional
    ContainerEq Contains ContainsRegex DescribeMatcher DoAll DoDefault DoubleEq Each ElementsAre ElementsAreArray
    EndsWith Eq Exactly ExplainMatchResult Field FieldsAre FloatEq Ge Gt HasSubstr InSequence Invoke
    InvokeWithoutArgs IsEmpty IsFalse IsNan IsNull IsSubsetOf IsSupersetOf IsTrue Key Le Lt Matcher MatcherCast
    MatcherInterface MatchResultListener MatchesRegex Mock MockFunction NaggyMock Ne NiceMock Not NotNull Optional
    Pair Pointee Property Ref ResultOf Return ReturnArg ReturnRef SafeMatcherCast SaveArg Sequence SetArgPointee
    SizeIs StartsWith StrCaseEq StrEq StrNe StrictMock Throws ThrowsMessage Truly UnorderedElementsAre
    UnorderedElementsAreArray VariantWith WhenSorted WithArg WithArgs""".split())
# The standard library: a name and its header, for each name that one header
# alone declares (std::size_t, std::move or std::begin are declared by many,
# and are left out).
STD_HEADERS = {
    "algorithm": "adjacent_find all_of any_of binary_search clamp copy copy_if copy_n count count_if equal "
                 "equal_range fill fill_n find find_end find_first_of find_if find_if_not for_each generate includes "
                 "is_permutation is_sorted lexicographical_compare lower_bound max max_element merge min min_element "
                 "minmax minmax_element mismatch next_permutation none_of nth_element partial_sort partition remove_if "
                 "replace replace_if reverse rotate search set_difference set_intersection set_union shuffle sort "
                 "stable_partition stable_sort transform unique upper_bound",
    "any": "any any_cast bad_any_cast",
    "array": "array to_array",
    "atomic": "atomic atomic_flag memory_order memory_order_acquire memory_order_acq_rel memory_order_relaxed "
              "memory_order_release memory_order_seq_cst",
    "bit": "bit_cast bit_ceil bit_floor bit_width byteswap countl_one countl_zero countr_one countr_zero endian "
           "has_single_bit popcount rotl rotr",
    "bitset": "bitset",
    "cctype": "isalnum isalpha iscntrl isdigit isgraph islower isprint ispunct isspace isupper isxdigit tolower "
              "toupper",
    "charconv": "chars_format from_chars from_chars_result to_chars to_chars_result",
    "chrono": "chrono chrono_literals",
    "cmath": "ceil floor fmod isfinite isinf isnan llround log lround pow round signbit sqrt trunc",
    "concepts": "assignable_from common_reference_with common_with constructible_from convertible_to "
                "copy_constructible copyable default_initializable derived_from destructible equality_comparable "
                "equality_comparable_with equivalence_relation floating_point integral invocable move_constructible "
                "movable predicate regular regular_invocable relation same_as semiregular signed_integral "
                "strict_weak_order swappable swappable_with totally_ordered totally_ordered_with unsigned_integral",
    "condition_variable": "condition_variable condition_variable_any cv_status",
    "csignal": "raise sig_atomic_t signal",
    "cstddef": "byte max_align_t",
    "cstdint": "int8_t int16_t int32_t int64_t intmax_t intptr_t uint8_t uint16_t uint32_t uint64_t uintmax_t "
               "uintptr_t",
    "cstdio": "FILE fclose fflush fgets fopen fprintf fputs fread fwrite perror printf puts snprintf",
    "cstdlib": "_Exit abort atexit atoi calloc exit free getenv malloc quick_exit realloc strtod strtol strtoll "
               "strtoul strtoull system",
    "cstring": "memchr memcmp memcpy memmove memset strchr strcmp strcpy strerror strlen strncmp strncpy strrchr "
               "strstr",
    "ctime": "difftime gmtime localtime mktime strftime time time_t tm",
    "deque": "deque",
    "exception": "current_exception exception exception_ptr make_exception_ptr rethrow_exception terminate "
                 "uncaught_exceptions",
    "filesystem": "filesystem",
    "forward_list": "forward_list",
    "fstream": "basic_fstream basic_ifstream basic_ofstream fstream ifstream ofstream",
    "functional": "bind bind_front cref function invoke mem_fn not_fn ref reference_wrapper",
    "future": "async future future_status launch packaged_task promise shared_future",
    "initializer_list": "initializer_list",
    "iomanip": "get_time put_time quoted setfill setprecision setw",
    "iostream": "cerr cin clog cout",
    "iterator": "advance back_inserter distance front_inserter inserter istreambuf_iterator istream_iterator "
                "make_move_iterator next ostreambuf_iterator ostream_iterator prev",
    "limits": "numeric_limits",
    "list": "list",
    "locale": "locale use_facet",
    "map": "map multimap",
    "memory": "allocate_shared default_delete enable_shared_from_this make_shared make_unique shared_ptr unique_ptr "
              "weak_ptr",
    "mutex": "call_once lock_guard mutex once_flag recursive_mutex scoped_lock timed_mutex unique_lock",
    "new": "bad_alloc nothrow",
    "numeric": "accumulate gcd iota lcm partial_sum reduce transform_reduce",
    "optional": "bad_optional_access make_optional nullopt nullopt_t optional",
    "ostream": "basic_ostream endl ends flush ostream wostream",
    "queue": "priority_queue queue",
    "random": "default_random_engine mt19937 mt19937_64 random_device uniform_int_distribution "
              "uniform_real_distribution",
    "ranges": "views",
    "regex": "regex regex_match regex_replace regex_search smatch sregex_iterator",
    "set": "multiset set",
    "shared_mutex": "shared_lock shared_mutex",
    "span": "as_bytes as_writable_bytes dynamic_extent span",
    "sstream": "basic_istringstream basic_ostringstream basic_stringstream istringstream ostringstream stringstream",
    "stack": "stack",
    "stdexcept": "domain_error invalid_argument length_error logic_error out_of_range overflow_error range_error "
                 "runtime_error",
    "string": "basic_string stod stoi stol stoll stoul stoull string to_string u8string wstring",
    "string_view": "basic_string_view string_view",
    "system_error": "errc error_category error_code error_condition generic_category make_error_code "
                    "system_category system_error",
    "thread": "jthread this_thread thread",
    "tuple": "apply forward_as_tuple make_tuple tie tuple tuple_cat",
    "type_traits": "conditional conditional_t conjunction_v decay decay_t disjunction_v enable_if enable_if_t "
                   "false_type integral_constant invoke_result_t is_arithmetic_v is_base_of_v is_constructible_v "
                   "is_convertible_v is_enum_v is_floating_point_v is_integral_v is_invocable_v is_pointer_v is_same "
                   "is_same_v is_signed_v is_trivially_copyable_v is_unsigned_v make_signed_t make_unsigned_t "
                   "remove_cv_t remove_cvref_t remove_reference_t true_type underlying_type_t void_t",
    "typeindex": "type_index",
    "typeinfo": "type_info",
    "unordered_map": "unordered_map unordered_multimap",
    "unordered_set": "unordered_multiset unordered_set",
    "utility": "as_const declval exchange in_place index_sequence integer_sequence make_index_sequence make_pair pair",
    "variant": "get_if holds_alternative monostate variant variant_alternative_t visit",
    "vector": "vector",
}
STD_NAME = {name: header for header, names in STD_HEADERS.items() for name in names.split()}
# The standard headers that must declare another's names: a type of their
# own derives from it, or their functions take it.
STD_ALSO = {
    "concepts": ["iterator", "ranges"],
    "exception": ["any", "filesystem", "functional", "future", "new", "optional", "regex", "stdexcept", "system_error",
                  "typeinfo", "variant"],
    "initializer_list": ["algorithm", "any", "array", "deque", "forward_list", "iterator", "list", "map", "optional",
                         "queue", "random", "ranges", "regex", "set", "stack", "string", "unordered_map",
                         "unordered_set", "utility", "variant", "vector"],
    "ostream": ["iostream"],
    "stdexcept": ["filesystem", "system_error"],
    "string": ["filesystem", "sstream"],
    "system_error": ["filesystem"],
}
# Names another header declares too: a type of its own holds one.
STD_NAME_ALSO = {
    "errc": ["charconv"],  # std::from_chars_result::ec
    # The stream types: named by <iosfwd> and <ios>, derived from by the
    # input and string and file streams.
    "basic_ostream": ["fstream", "ios", "iosfwd", "istream", "sstream"],
    "ostream": ["fstream", "ios", "iosfwd", "istream", "sstream"],
    "wostream": ["fstream", "ios", "iosfwd", "istream", "sstream"],
}
STD_ACCEPTS = {header: {header} for header in STD_HEADERS}
for header, others in STD_ALSO.items():
    STD_ACCEPTS[header].update(others)
# std::ranges::<algorithm> is <algorithm>'s; std::ranges::views and
# std::views are <ranges>'.
STD_RE = re.compile(r"\bstd::(?:ranges::)?(\w+)")
# testing:: unqualified or from the global namespace, not someone's (x::testing::).
TESTING_RE = re.compile(r"(?<![\w:])(?:::)?testing::(\w+)")
INCLUDE_RE = re.compile(r'\s*#\s*include\s*([<"])([^>"]+)[>"]')
# Where the project's own headers are found (the include directories of the
# CMakeLists.txt files), after the including file's own directory.
INCLUDE_DIRS = ["src", "tests", "bench"]


def used_names(code):
    """[(offset, what, headers)] for each library or standard name in stripped code."""
    found = []
    for what, hints, pattern, headers, ns in LIBRARY_NAMES:
        if not any(h in code for h in hints):
            continue
        if ns is not None and re.search(r"\bnamespace\s+" + ns + r"\b", code):
            continue  # declared here (a forward declaration)
        for m in pattern.finditer(code):
            found.append((m.start(), what, headers))
    for m in TESTING_RE.finditer(code) if "testing::" in code else []:
        if m.group(1) in GTEST_NAMES:
            found.append((m.start(), "GoogleTest", ["gtest/", "gmock/"]))
        elif m.group(1) in GMOCK_NAMES:
            found.append((m.start(), "GoogleMock", ["gmock/"]))
    for m in STD_RE.finditer(code):
        header = STD_NAME.get(m.group(1))
        if header is not None:
            accepts = STD_ACCEPTS[header] | set(STD_NAME_ALSO.get(m.group(1), []))
            found.append((m.start(), f"std::{m.group(1)}", sorted(accepts)))
    return found


def includes_of(text, code):
    """(line, include) of each #include of a file; code is its stripped text
    (an #include inside a comment does not count)."""
    lines, stripped = text.split("\n"), code.split("\n")
    out = []
    for n, line in enumerate(lines):
        m = INCLUDE_RE.match(line)
        if m and INCLUDE_RE.match(stripped[n]):
            out.append((n + 1, m.group(2)))
    return out


def resolve(tree, including, include):
    """The project file an include names (relative to tree), or None for a
    system or library header."""
    for base in [os.path.dirname(including)] + INCLUDE_DIRS:
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(tree, candidate)):
            return candidate
    return None


def read_source(tree, path, cache):
    """(text, stripped code, [(project file or None, include)]) of a file,
    read once."""
    if path not in cache:
        with open(os.path.join(tree, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        code = strip_text(text)
        cache[path] = (text, code, [(resolve(tree, path, inc), inc) for _, inc in includes_of(text, code)])
    return cache[path]


def reached_files(tree, path, cache):
    """(every system and library header, every project file) a project file
    includes, itself or through the project's headers it includes (each
    once: include cycles end); the file itself is among the project's."""
    reached, seen, todo = set(), {path}, [path]
    while todo:
        for own, include in read_source(tree, todo.pop(), cache)[2]:
            if own is None:
                reached.add(include)
            elif own not in seen:
                seen.add(own)
                todo.append(own)
    return reached, seen


def declared_by(reached, headers):
    """Whether one of the reached headers is one of headers (a name ending in
    "/" stands for every header under it)."""
    for h in headers:
        if h.endswith("/"):
            if any(r.startswith(h) for r in reached):
                return True
        elif h in reached:
            return True
    return False


# ---- the project's own names ----
# The same for the project's names a source qualifies with their namespace
# (platform::ReadFile, testutil::TempDir) and the project's macros it uses
# outside the preprocessor's lines: one of the files that declare the name
# in a namespace of that name (or define the macro) is among those it
# reaches. Names used unqualified inside their own namespace are not
# checked: they cannot be told from locals and members without a compiler.
PREPROCESSOR_LINE = re.compile(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*")
SCOPE_EDGE = re.compile(r"[{};]")
NAMESPACE_HEAD = re.compile(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*$")
TYPE_HEAD = re.compile(r"^(?:struct|class|union|enum(?:\s+(?:class|struct))?|concept)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)")
ALIAS_HEAD = re.compile(r"^using\s+(\w+)\s*=")
USING_HEAD = re.compile(r"^using\s+(?:typename\s+)?[\w:]*::(\w+)$")
QUALIFIED = re.compile(r"(?<![\w:])((?:\w+::)+)(\w+)")
MACRO_DEFINITION = re.compile(r"(?m)^[ \t]*#[ \t]*define[ \t]+(\w+)")
MACRO_USE = re.compile(r"\b[A-Z][A-Z0-9_]+\b")


def without_preprocessor(code):
    """Stripped code with the preprocessor's lines blanked (line breaks stay)."""
    return PREPROCESSOR_LINE.sub(lambda m: "\n" * m.group(0).count("\n"), code)


def drop_template_heads(head):
    """A declaration without its template<...> heads."""
    while head.startswith("template"):
        at = head.find("<")
        if at < 0:
            return head
        depth = 0
        for k in range(at, len(head)):
            if head[k] == "<":
                depth += 1
            elif head[k] == ">":
                depth -= 1
                if depth == 0:
                    head = head[k + 1:].lstrip()
                    break
        else:
            return head
    return head


def declared_name(head):
    """The name a declaration at namespace scope declares, or None (an
    operator, a member defined out of line, something else)."""
    head = drop_template_heads(" ".join(head.split()))
    head = re.sub(r"^(?:\[\[[^\]]*\]\]\s*)+", "", head)
    for pattern in (TYPE_HEAD, ALIAS_HEAD, USING_HEAD):
        m = pattern.match(head)
        if m:
            return m.group(1)
    if head.startswith(("typedef ", "friend ", "static_assert", "using namespace")):
        m = re.search(r"(\w+)\s*$", head) if head.startswith("typedef ") else None
        return m.group(1) if m else None
    # A function (the name before its parameters) or a variable (the name
    # before its initialiser).
    depth = 0
    for k, c in enumerate(head):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth <= 0 and c in "(={[":
            m = re.search(r"(::)?\s*(\w+)\s*$", head[:k])
            if not m or m.group(1) or m.group(2) == "operator" or "operator" in head[:k].split():
                return None
            return m.group(2)
    m = re.search(r"(::)?\s*(\w+)\s*$", head)
    return m.group(2) if m and not m.group(1) else None


def declarations(code):
    """{(namespace, name)} of what stripped code declares at namespace scope;
    namespace is the innermost one's name ("" outside any)."""
    code = without_preprocessor(code)
    found = set()
    scopes = []  # per open brace: the namespace's name, or None for a body
    start = 0
    for m in SCOPE_EDGE.finditer(code):
        edge = m.group(0)
        if edge == "}":
            scope = scopes.pop() if scopes else None
            if isinstance(scope, tuple):
                # An unscoped enum's enumerators are its namespace's names.
                for item in code[scope[1]:m.start()].split(","):
                    word = re.match(r"\s*(\w+)", item)
                    if word:
                        found.add((scope[0], word.group(1)))
            start = m.end()
            continue
        if any(not isinstance(s, str) for s in scopes):
            if edge == "{":
                scopes.append(None)
            start = m.end()
            continue
        head = code[start:m.start()].strip()
        start = m.end()
        ns = NAMESPACE_HEAD.match(" ".join(head.split())) if edge == "{" else None
        if ns:
            scopes.append(ns.group(1).split("::")[-1] if ns.group(1) else "")
            continue
        here = scopes[-1] if scopes else ""
        if edge == "{" and head.startswith("extern \""):
            scopes.append(here)  # extern "C" { ... }
            continue
        name = declared_name(head) if head else None
        if name:
            found.add((here, name))
        if edge == "{":
            unscoped_enum = re.match(r"enum\s+(?!class\b|struct\b)", head)
            scopes.append((here, m.end()) if unscoped_enum else None)
    return found


def project_index(tree, files, cache):
    """(namespace, name) -> the files that declare it at namespace scope, and
    ("#define", name) -> the files that define the macro."""
    index = {}
    for path in files:
        code = read_source(tree, path, cache)[1]
        for key in declarations(code):
            index.setdefault(key, set()).add(path)
        for m in MACRO_DEFINITION.finditer(code):
            index.setdefault(("#define", m.group(1)), set()).add(path)
    return index


# Qualified names of the libraries, not the project's: the standard
# library's, GoogleTest's and those of the libraries listed above.
FOREIGN_NAMESPACES = {ns for *_, ns in LIBRARY_NAMES if ns} | {"std", "testing"}


def missing_includes(tree, path, cache, index):
    """(line, what, headers, files) of each name a file uses without including
    its header: a library's or the standard library's (headers), or the
    project's (files: those that declare it)."""
    code = read_source(tree, path, cache)[1]
    reached, seen_files = reached_files(tree, path, cache)
    out, seen = [], set()
    for at, what, headers in sorted(used_names(code)):
        if what in seen or declared_by(reached, headers):
            continue
        seen.add(what)
        out.append((code.count("\n", 0, at) + 1, what, headers, None))
    for m in QUALIFIED.finditer(code):
        chain = m.group(1).split("::")[:-1]
        key = (chain[-1], m.group(2))
        declaring = index.get(key)
        # The file is among those it reaches: what it declares itself (a
        # forward declaration) counts.
        if not declaring or chain[0] in FOREIGN_NAMESPACES or declaring & seen_files:
            continue
        what = "::".join(key)
        if what in seen:
            continue
        seen.add(what)
        out.append((code.count("\n", 0, m.start()) + 1, what, None, sorted(declaring)))
    # Macros, but in #if and #ifdef lines, where one that is missing is no fault.
    outside = without_preprocessor(code)
    for m in MACRO_USE.finditer(outside):
        declaring = index.get(("#define", m.group(0)))
        if not declaring or declaring & seen_files or m.group(0) in seen:
            continue
        seen.add(m.group(0))
        out.append((outside.count("\n", 0, m.start()) + 1, m.group(0), None, sorted(declaring)))
    return out


def name_problems(tree, files, cache):
    """The problems of the files, each name of a library, of the standard
    library or of the project used without an include of its header."""
    index = project_index(tree, files, cache)
    out = []
    for path in files:
        for line, what, headers, declaring in missing_includes(tree, path, cache, index):
            if declaring:
                own = [f for f in declaring if not f.endswith((".cpp", ".cc"))]
                if len(own) > 3:
                    own = own[:3] + [f"{len(own) - 3} more"]
                if own:
                    out.append(f"{path}:{line}: {what} without an include of {' or '.join(own)}")
                else:
                    out.append(f"{path}:{line}: {what} is declared only in {' and '.join(declaring)}")
            else:
                wanted = " or ".join(f"<{h}...>" if h.endswith("/") else f"<{h}>" for h in headers)
                out.append(f"{path}:{line}: {what} without an include of {wanted}")
    return out


# Every source and header of the tree, relative to root.
sources = []
for top in RAW_CALL_DIRS:
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        sources += [os.path.relpath(os.path.join(dirpath, fn), root) for fn in sorted(filenames)
                    if fn.endswith(SOURCE_SUFFIXES)]

read_cache = {}
for rel in sources:
    if rel.startswith(os.path.join("src", "platform") + os.sep):
        continue
    code = read_source(root, rel, read_cache)[1]
    for at, name in raw_calls(code):
        if name in RAW_CALL_EXCEPTIONS.get(rel, ()):
            continue
        line = code.count("\n", 0, at) + 1
        problems.append(f"{rel}:{line}: {name}() outside src/platform; use {RAW_CALLS[name]}")

call_problems = len(problems) - include_problems


def self_check_names():
    """The name check finds what it must and nothing else, on planted code
    and on a planted tree."""
    must = [
        # (code, what it must find)
        ("auto j = nlohmann::json::parse(text);", "nlohmann's JSON"),
        ("std::filesystem::create_directory(dir);", "std::filesystem"),
        ("namespace fs = std::filesystem;", "std::filesystem"),
        ("YAML::Node n = YAML::Load(s);", "yaml-cpp"),
        ("auto t = toml::parse(s);", "toml++"),
        ("httplib::Server svr;", "cpp-httplib"),
        ("BENCHMARK(BM_Parse)->Arg(8);", "Google Benchmark"),
        ("static void Run(benchmark::State& state) {}", "Google Benchmark"),
        ("bool ok = RE2::FullMatch(s, *re);", "RE2"),
        ("CURL* easy = curl_easy_init();", "libcurl"),
        ("EVP_MD_CTX* ctx = EVP_MD_CTX_new();", "OpenSSL"),
        ("z_stream zs{};", "zlib"),
        ("archive_read_support_format_tar(a);", "libarchive"),
        ("yaml_parser_t parser;", "libyaml"),
        ("jv v = jv_parse(text);", "libjq"),
        ("XML_Parser p = XML_ParserCreate(nullptr);", "expat"),
        ("TEST(Parse, Empty) {}", "GoogleTest"),
        ("  EXPECT_EQ(got, want);", "GoogleTest"),
        ("class ParseTest : public ::testing::Test {};", "GoogleTest"),
        ("EXPECT_THAT(out, HasSubstr(\"x\"));", "GoogleMock"),
        ("using ::testing::HasSubstr;", "GoogleMock"),
        ("using testing::ElementsAre;", "GoogleMock"),
        ("std::vector<int> v;", "std::vector"),
        ("auto it = std::find(v.begin(), v.end(), 1);", "std::find"),
        ("std::ranges::sort(v);", "std::sort"),
        ("std::this_thread::sleep_for(d);", "std::this_thread"),
        ("using namespace std::chrono_literals;", "std::chrono_literals"),
        ("std::optional<int> n = std::nullopt;", "std::optional"),
        ("auto n = std::numeric_limits<int>::max();", "std::numeric_limits"),
        ("auto bits = std::bit_cast<uint64_t>(d);", "std::bit_cast"),
        ("int ones = std::popcount(mask);", "std::popcount"),
        ("template <std::integral T> T Half(T n);", "std::integral"),
        ("requires std::derived_from<T, Base>", "std::derived_from"),
        ("std::ostream& operator<<(std::ostream& os, const Version& v);", "std::ostream"),
        ("std::cout << n << std::endl;", "std::endl"),
        ("void Add(std::initializer_list<int> values);", "std::initializer_list"),
    ]
    never = [
        # Another namespace's testing, a forward declaration, comments and
        # texts, members and variables that only look like a library's.
        "auto bomb = yamldoc::testing::AliasBomb(); testing::Case c; using testing::FakeClock;",
        "auto env = panel::testing::Environment(); bool b = fake::testing::Not(x);",
        "namespace httplib { class Server; }\nhttplib::Server* svr_;",
        "struct jq_state; struct archive; auto curl_down = jv;",
        "// nlohmann::json and std::vector<int> in a comment\n/* YAML::Load */",
        'const char* s = "std::filesystem::path and EXPECT_EQ(a, b)";',
        "std::size_t n = std::move(m).size(); std::swap(a, b); auto e = std::begin(v);",
        "g.curl_up.seconds; int yaml_text; bool sha_ok;",
    ]
    wrong = []
    for code, what in must:
        found = [w for _, w, _ in used_names(strip_text(code))]
        if what not in found:
            wrong.append(f"missed {what}: {code}")
    for code in never:
        found = [w for _, w, _ in used_names(strip_text(code))]
        if found:
            wrong.append(f"flagged {', '.join(found)}: {code}")
    declared = declarations(strip_text(
        "#define OPEN {\n"
        "namespace tav::x {\n"
        "template <typename T, typename = std::enable_if_t<(sizeof(T) > 1)>>\n"
        "std::optional<std::vector<T>> Parse(std::string_view s, int n = 3);\n"
        "struct Options { int Member(); std::string text = \"};\"; };\n"
        "template <typename T>\nclass Box : public Options {};\n"
        "enum class Mode { kA };\n"
        "enum Kind { kOne, kTwo = 2 };\n"
        "using Alias = std::map<int, int>;\n"
        "using base::Result;\n"
        "inline constexpr int kLimit = 5;\n"
        "extern const char* const kName;\n"
        "const std::vector<std::string> kWords = {\"a\", \"b\"};\n"
        "bool operator==(const Options& a, const Options& b);\n"
        "int Options::Member() { return 1; }\n"
        "inline int Twice(int n) { return [&] { return n * 2; }(); }\n"
        "namespace {\nint Hidden();\n}\n"
        "}  // namespace tav::x\n"
        'extern "C" {\nint c_function(void);\n}\n'))
    names = "Parse Options Box Mode Kind kOne kTwo Alias Result kLimit kName kWords Twice"
    want_declared = {("x", n) for n in names.split()}
    want_declared |= {("", "Hidden"), ("", "c_function")}
    for key in sorted(declared ^ want_declared):
        wrong.append(f"{'declared' if key in declared else 'missed'} {'::'.join(key)} in planted declarations")
    planted = {
        # Headers that include the library, itself or through another, in
        # an include cycle; sources that reach it or not.
        "src/a/json.h": "#pragma once\n#include <nlohmann/json.hpp>\n",
        "src/a/b.h": '#pragma once\n#include "a/json.h"\n#include "a/c.h"\n',
        "src/a/c.h": '#pragma once\n#include "b.h"\n#include <vector>\n',
        "src/a/d.h": "#pragma once\n#include <vector>\n",
        "src/a/reaches_test.cpp": '#include "a/c.h"\nnlohmann::json j; std::vector<int> v;\n',
        "src/a/lacks_test.cpp": '#include "a/d.h"\n// #include <filesystem>\n#include <gtest/gtest.h>\n'
                                "TEST(A, B) { nlohmann::json j; std::filesystem::path p; }\n",
        "tests/t/own.cpp": '#include "t/own.h"\n#include <string>\n'
                           'std::string s = "#include <map>"; std::map<int, int> m;\n',
        "tests/t/own.h": "#pragma once\n",
        # The names of <bit>, <concepts>, <ostream> and <initializer_list>:
        # missing, reached through a library's header only (which does not
        # count), and declared by a header that must declare them.
        "src/a/bits.cpp": "#include <cstdint>\nuint64_t B(double d) { return std::bit_cast<uint64_t>(d); }\n",
        "src/a/print_test.cpp": "#include <gtest/gtest.h>\n"
                                "void PrintTo(int v, std::ostream* os) { *os << v << std::endl; }\n",
        "src/a/kinds.h": "#pragma once\ntemplate <class T>\nconcept Kind = std::same_as<T, int>;\n",
        "src/a/list.h": "#pragma once\n#include <iostream>\n#include <iterator>\n#include <vector>\n"
                        "template <class T>\n  requires std::convertible_to<T, int>\n"
                        "void Add(std::initializer_list<T> values, std::ostream& os) { os << std::endl; }\n",
        # The project's names: declared in a header, reached or not; declared
        # by the source itself; declared in a namespace of another name.
        "src/p/api.h": "#pragma once\nnamespace tav::p {\nint Parse();\nstruct Options {};\nenum Kind { kOne };\n}\n",
        "src/p/api.cpp": '#include "p/api.h"\nnamespace tav::p {\nint Parse() { return kOne; }\n}\n',
        "src/p/helper.cpp": "namespace tav::p {\nint Helper() { return 1; }\n}\n",
        "src/q/uses.cpp": '#include "p/api.h"\nint a = tav::p::Parse() + p::kOne;\n',
        "src/q/lacks.cpp": "namespace tav::p { struct Options; }\nint a = p::Parse() + p::Helper();\n"
                           "p::Options* o; int b = q::Parse(); struct p::Options* c;\n",
        # The project's macros: used outside the preprocessor's lines or in
        # them only.
        "src/p/peer.h": "#pragma once\n#define TAV_SKIP_MISSING(name) return\n#define TAV_PEER 1\n",
        "src/q/peer.cpp": "#ifdef TAV_PEER\n#endif\n#if TAV_PEER\n#endif\nvoid F() { TAV_SKIP_MISSING(x); }\n",
        # A library's name a project header declares too (a forward declaration).
        "src/p/fwd.h": "#pragma once\nnamespace YAML { class Node; }\n",
        "src/q/yaml.cpp": "#include <yaml-cpp/yaml.h>\nYAML::Node n;\n",
    }
    want = [
        "src/a/lacks_test.cpp:4: nlohmann's JSON without an include of <nlohmann/...>",
        "src/a/lacks_test.cpp:4: std::filesystem without an include of <filesystem>",
        "tests/t/own.cpp:3: std::map without an include of <map>",
        "src/a/bits.cpp:2: std::bit_cast without an include of <bit>",
        "src/a/print_test.cpp:2: std::ostream without an include of <fstream> or <ios> or <iosfwd> or <iostream> or "
        "<istream> or <ostream> or <sstream>",
        "src/a/print_test.cpp:2: std::endl without an include of <iostream> or <ostream>",
        "src/a/kinds.h:3: std::same_as without an include of <concepts> or <iterator> or <ranges>",
        "src/q/lacks.cpp:2: p::Parse without an include of src/p/api.h",
        "src/q/lacks.cpp:2: p::Helper is declared only in src/p/helper.cpp",
        "src/q/peer.cpp:5: TAV_SKIP_MISSING without an include of src/p/peer.h",
    ]
    with tempfile.TemporaryDirectory() as tree:
        for rel, text in planted.items():
            os.makedirs(os.path.join(tree, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w", encoding="utf-8") as f:
                f.write(text)
        got = name_problems(tree, sorted(planted), {})
    for line in sorted(set(got) - set(want)):
        wrong.append(f"flagged in a planted tree: {line}")
    for line in sorted(set(want) - set(got)):
        wrong.append(f"missed in a planted tree: {line}")
    return wrong


wrong = self_check_names()
for w in wrong:
    print(f"check-includes: the name check is broken, {w}")
if wrong:
    sys.exit(1)

names_at = len(problems)
problems += name_problems(root, sources, read_cache)

for p in problems:
    print(p)
if include_problems:
    print(f"check-includes: {include_problems} include(s) outside what the package may use", file=sys.stderr)
if call_problems:
    print(f"check-includes: {call_problems} system call(s) outside src/platform", file=sys.stderr)
if len(problems) > names_at:
    print(f"check-includes: {len(problems) - names_at} name(s) used without an include of their header "
          "(they compile only beside another source's includes)", file=sys.stderr)
if problems:
    sys.exit(1)
