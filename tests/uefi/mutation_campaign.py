#!/usr/bin/python3
"""Fault injection over the UEFI stub's C++ and lib/: one textual change at a time, each
built into the host (non-sanitizer) stub tests that link the changed file and run there.
Not part of CTest: it takes minutes.

    mutation_campaign.py --work DIR [--jobs N] [--files F ...] [--limit N] [--list]
                         [--retry REPORT]

DIR receives one copy of the source tree and its build per job (made once; a later run
refreshes the sources over it), and the reports: report.txt (every mutation, one a line,
with what caught it) and summary.txt (per file and per kind: tried, caught, survived, not
compiled; the survivors with the original line; the catch rate, caught / (tried - not
compiled)).

Files: every .cpp of uefi_stub/, uefi_stub/services/ and lib/, and the inline code of their
headers (function bodies, `constexpr` constants, enumerator values). uefi.h is left out: it
holds the firmware's type definitions and constants. Comments, string and character
literals, preprocessor lines (#include, #pragma, #if, #define) and static_assert
declarations are never changed.

The sites, by a fixed rule over the tokens (not chosen by what the tests cover):
  rel      every ==, !=, <=, >= and every < or > with a blank on both sides (so template
           brackets are not taken): to its boundary neighbour (< <=, <= <, > >=, >= >) and
           to its negation (< >=, <= >, > <=, >= <, == !=, != ==)
  logic    every && and || with a blank on both sides: swapped
  not      every unary !: dropped
  cond     every if (...) and while (...) condition: negated
  status   every EFI status constant (as uefi.h defines them): EFI_SUCCESS to
           EFI_LOAD_ERROR, any other to EFI_SUCCESS; and the true/false of every
           `return true;` / `return false;`: swapped
  int      every integer literal: n to n + 1 (so 0 to 1), its base and suffix kept
  release  every statement calling a release (FreePool, FreePages, give_back_pages, Close,
           CloseEvent, CloseProtocol, UninstallProtocolInterface,
           UninstallMultipleProtocolInterfaces, fb_description_free, or
           InstallConfigurationTable with nullptr, a withdrawal): removed
  exit     every return, continue and break statement that is not a function's last
           statement (one directly followed by the } closing the function): removed
  stmt     every other expression statement (an assignment, increment or call): removed
A removed statement becomes {}, so that it stays a statement wherever it stood.

--limit N keeps about N of them: every k-th site of each kind in each file, k the same
for all, so that every file and kind keeps its share.

A mutant is caught when a test binary fails (--gtest_fail_fast, first failure), crashes or
runs past the timeout (reported as timeout); not compiled (build) is counted apart; a
changed file that no host test links is reported as untested.
"""
import argparse
import bisect
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DIRS = ["uefi_stub", "uefi_stub/services", "lib"]
SKIPPED = {"uefi_stub/uefi.h"}
TEST_TIMEOUT = 60
RELEASES = {"FreePool", "FreePages", "give_back_pages", "Close", "CloseEvent", "CloseProtocol",
            "UninstallProtocolInterface", "UninstallMultipleProtocolInterfaces", "fb_description_free"}
REL = {"<": ["<=", ">="], "<=": ["<", ">"], ">": [">=", "<="], ">=": [">", "<"], "==": ["!="], "!=": ["=="]}
KEYWORDS = {"if", "else", "for", "while", "do", "switch", "case", "default", "return", "break", "continue",
            "goto", "using", "typedef", "struct", "class", "enum", "union", "namespace", "static", "const",
            "constexpr", "auto", "template", "extern", "inline", "unsigned", "signed", "void", "int", "char",
            "bool", "long", "short", "volatile", "asm", "__asm__", "register", "public", "private", "protected"}
ASSIGN = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "++", "--", "("}
OPERATORS = sorted(["<<=", ">>=", "->", "::", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
                    "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "..."], key=len, reverse=True)
TOKEN = re.compile(r"[A-Za-z_]\w*|\.?\d(?:[\w.]|'(?=\w)|[eEpP][+-])*|" +
                   "|".join(re.escape(o) for o in OPERATORS) + r"|\S")
INTEGER = re.compile(r"^(0[xX][0-9a-fA-F]+|0[bB][01]+|\d+)([uUlLzZ]*)$")


def mask(text):
    """The text with comments, string and character literals, preprocessor lines and
    static_assert declarations blanked (newlines kept, so offsets stay)."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            j = i
            while j < n and (text[j] != "\n" or text[j - 1] == "\\"):
                j += 1
            blank(i, j)
            i = j
            continue
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t":
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2) + 2
            blank(i, j)
            i = j
        elif c in "\"'" and not (c == "'" and re.search(r"(?<![\w])\d\w*$", text[max(0, i - 40):i])):
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            blank(i, j + 1)
            i = j + 1
        else:
            i += 1
    masked = "".join(out)
    for m in re.finditer(r"\bstatic_assert\b", masked):
        j = masked.find(";", m.start())
        masked = masked[:m.start()] + re.sub(r"[^\n]", " ", masked[m.start():j + 1]) + masked[j + 1:]
    return masked


def tokens(masked):
    return [(m.start(), m.end(), m.group()) for m in TOKEN.finditer(masked)]


def status_constants():
    with open(os.path.join(ROOT, "uefi_stub/uefi.h")) as f:
        return set(re.findall(r"constexpr EFI_STATUS (EFI_\w+) = EFI_ERROR_BIT \| ", f.read())) | {"EFI_SUCCESS"}


def matching(toks, i):
    """Index of the bracket closing toks[i]."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    depth, open_, close = 0, toks[i][2], pairs[toks[i][2]]
    for k in range(i, len(toks)):
        if toks[k][2] == open_:
            depth += 1
        elif toks[k][2] == close:
            depth -= 1
            if depth == 0:
                return k
    return len(toks) - 1


def code_regions(toks, header):
    """Per token: may it be changed, and is it inside a function body. In a header only
    function bodies, constexpr declarations and enum bodies count."""
    n = len(toks)
    body = [False] * n
    ends = set()  # the } closing each function body
    stack = []  # per open brace: is it (inside) a function body
    for i, (_, _, t) in enumerate(toks):
        inside = bool(stack) and stack[-1]
        if t == "{":
            prev = toks[i - 1][2] if i else ""
            opens = inside or prev in (")", "const", "noexcept", "override")
            stack.append(opens)
            body[i] = inside
        elif t == "}":
            body[i] = inside
            if stack:
                stack.pop()
            if inside and not (stack and stack[-1]):
                ends.add(i)
        else:
            body[i] = inside
    if not header:
        return [True] * n, body, ends
    allowed = list(body)
    for i, (_, _, t) in enumerate(toks):
        if t == "constexpr":
            k = i
            while k < n and toks[k][2] != ";":
                allowed[k] = True
                k += 1
        elif t == "enum":
            k = i
            while k < n and toks[k][2] not in ("{", ";"):
                k += 1
            if k < n and toks[k][2] == "{":
                for j in range(k, matching(toks, k) + 1):
                    allowed[j] = True
    return allowed, body, ends


def statements(toks, body):
    """(first token, last token) of each statement inside a function body: what follows
    ; { } at bracket depth 0, the ) of an if/for/while/switch condition, else and do, with
    case and goto labels skipped."""
    n = len(toks)
    starts = set()
    depth_stack, depth = [], 0
    for i, (_, _, t) in enumerate(toks):
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
        elif t == "{":
            depth_stack.append(depth)
            depth = 0
            starts.add(i + 1)
        elif t == "}":
            depth = depth_stack.pop() if depth_stack else 0
            starts.add(i + 1)
        elif t == ";" and depth == 0:
            starts.add(i + 1)
        elif t in ("else", "do"):
            starts.add(i + 1)
        if t in ("if", "for", "while", "switch") and i + 1 < n and toks[i + 1][2] == "(":
            starts.add(matching(toks, i + 1) + 1)
    out = []
    for s in sorted(starts):
        if s >= n or not body[s]:
            continue
        # Labels: case X:, default:, name: (not ::).
        while s < n and (toks[s][2] in ("case", "default") or
                         (s + 1 < n and toks[s + 1][2] == ":" and re.match(r"[A-Za-z_]", toks[s][2]) and
                          toks[s][2] not in KEYWORDS)):
            while s < n and toks[s][2] != ":":
                s += 1
            s += 1
        if s >= n or toks[s][2] in ("{", "}", ";"):
            continue
        depth, e = 0, s
        while e < n:
            t = toks[e][2]
            if t in ("(", "[", "{"):
                depth += 1
            elif t in (")", "]", "}"):
                depth -= 1
                if depth < 0:
                    break
            elif t == ";" and depth == 0:
                break
            e += 1
        if e < n and toks[e][2] == ";" and depth == 0:
            out.append((s, e))
    return out


def is_expression_statement(toks, s, e):
    t = toks[s][2]
    if t in ("++", "--", "*", "("):
        return True
    if not re.match(r"[A-Za-z_]", t) or t in KEYWORDS:
        return False
    k = s + 1
    while k <= e:
        t = toks[k][2]
        if t in (".", "->", "::") and k + 1 <= e and re.match(r"[A-Za-z_]", toks[k + 1][2]):
            k += 2
        elif t == "[":
            k = matching(toks, k) + 1
        else:
            return t in ASSIGN
    return False


def file_sites(rel):
    """(rel, offset, end, replacement, kind) of every mutation of one file."""
    with open(os.path.join(ROOT, rel)) as f:
        text = f.read()
    masked = mask(text)
    toks = tokens(masked)
    allowed, body, ends = code_regions(toks, rel.endswith(".h"))
    statuses = status_constants()
    sites = []

    def blank_around(i):
        a, b = toks[i][0], toks[i][1]
        return a > 0 and masked[a - 1] in " \t\n" and b < len(masked) and masked[b] in " \t\n"

    for i, (a, b, t) in enumerate(toks):
        if not allowed[i]:
            continue
        if t in REL and (t not in ("<", ">") or blank_around(i)):
            for r in REL[t]:
                sites.append((a, b, r, "rel"))
        elif t in ("&&", "||") and blank_around(i):
            sites.append((a, b, "||" if t == "&&" else "&&", "logic"))
        elif t == "!":
            sites.append((a, b, "", "not"))
        elif t in ("if", "while") and i + 1 < len(toks) and toks[i + 1][2] == "(":
            k = matching(toks, i + 1)
            inner = text[toks[i + 1][1]:toks[k][0]]
            sites.append((toks[i + 1][0], toks[k][1], f"(!({inner}))", "cond"))
        elif t in statuses:
            sites.append((a, b, "EFI_LOAD_ERROR" if t == "EFI_SUCCESS" else "EFI_SUCCESS", "status"))
        elif t in ("true", "false") and i > 0 and toks[i - 1][2] == "return" and toks[i + 1][2] == ";":
            sites.append((a, b, "false" if t == "true" else "true", "status"))
        else:
            m = INTEGER.match(t)
            if m:
                digits, suffix = m.groups()
                v = int(digits, 0) if not re.match(r"0\d", digits) else int(digits, 8)
                if digits[:2] in ("0x", "0X"):
                    w = f"{v + 1:x}" if digits[2:] == digits[2:].lower() else f"{v + 1:X}"
                    new = digits[:2] + w.zfill(len(digits) - 2)
                elif digits[:2] in ("0b", "0B"):
                    new = digits[:2] + f"{v + 1:b}"
                elif re.match(r"0\d", digits):
                    new = f"0{v + 1:o}"
                else:
                    new = str(v + 1)
                sites.append((a, b, new + suffix, "int"))
    for s, e in statements(toks, body):
        first = toks[s][2]
        a, b = toks[s][0], toks[e][1]
        if not allowed[s]:
            continue
        if first in ("return", "continue", "break"):
            if first == "return" and e + 1 in ends:
                continue
            sites.append((a, b, "{}", "exit"))
        elif is_expression_statement(toks, s, e):
            names = {toks[k][2] for k in range(s, e) if toks[k + 1][2] == "("}
            withdrawal = "InstallConfigurationTable" in names and re.search(r"\bnullptr\s*\)", masked[a:b])
            sites.append((a, b, "{}", "release" if names & RELEASES or withdrawal else "stmt"))
    return [(rel, a, b, r, kind) for a, b, r, kind in sites]


def source_files(selected):
    out = []
    for d in DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            rel = f"{d}/{name}"
            if name.endswith((".cpp", ".h")) and rel not in SKIPPED:
                out.append(rel)
    if selected:
        wanted = {os.path.relpath(os.path.abspath(f), ROOT) if os.path.exists(f) else f for f in selected}
        out = [f for f in out if f in wanted]
    return out


def mutations(files, limit):
    every = [site for rel in files for site in file_sites(rel)]
    if limit and len(every) > limit:
        k = -(-len(every) // limit)
        groups = collections.defaultdict(list)
        for site in every:
            groups[(site[0], site[4])].append(site)
        every = [site for group in groups.values() for site in group[::k]]
    return every


class Lines:
    def __init__(self, text):
        self.text = text
        self.starts = [0] + [m.end() for m in re.finditer("\n", text)]

    def number(self, offset):
        return bisect.bisect_right(self.starts, offset)

    def line(self, number):
        end = self.starts[number] - 1 if number < len(self.starts) else len(self.text)
        return self.text[self.starts[number - 1]:end]


def describe(mutation, texts):
    rel, a, b, new, kind = mutation
    text = texts[rel]
    lines = Lines(text)
    n = lines.number(a)
    original = lines.line(n).strip()
    changed = text[:a] + new + text[b:]
    last = Lines(changed).line(n).strip() if "\n" not in text[a:b] else (text[a:b].split("\n")[0] + " ...")
    was, now = (" ".join(x.split())[:100] for x in (text[a:b], new))
    column = a - lines.starts[n - 1] + 1
    return f"{rel}:{n}:{column}", kind, f"`{was}` -> `{now}`", original, last


# --- the build copies ---------------------------------------------------------------------

def host_targets(build):
    out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], capture_output=True, text=True,
                         check=True).stdout
    return sorted({m.group(1) for m in re.finditer(r"^(uefi_\w+_test):", out, re.M)})


def target_files(build, targets):
    """For each host test target, the files of this tree its build reads (sources and the
    headers their objects include)."""
    deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
    includes = collections.defaultdict(set)
    source = None
    for line in deps.split("\n"):
        if line and not line[0].isspace():
            source = None
        elif line.strip():
            path = line.strip()
            if source is None:
                source = path
            includes[source].add(path)
    out = {}
    for t in targets:
        inputs = subprocess.run(["ninja", "-C", build, "-t", "inputs", t], capture_output=True, text=True,
                                check=True).stdout.split()
        files = set()
        for s in inputs:
            s = os.path.abspath(os.path.join(build, s))
            files.add(s)
            files |= includes.get(s, set())
        out[t] = files
    return out


def setup_copy(work, k, parallel):
    src, build = os.path.join(work, f"src{k}"), os.path.join(work, f"build{k}")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        shutil.rmtree(src, ignore_errors=True)
        shutil.copytree(ROOT, src, ignore=shutil.ignore_patterns("build", ".git", "report"))
    # The sources and tests as they are now, over a copy made earlier (which a stopped run
    # may have left mutated); new times, so that the build sees every file. Configured
    # again: a new test file is a new target.
    for tree in ("uefi_stub", "lib", "tests", "cmake"):
        shutil.copytree(os.path.join(ROOT, tree), os.path.join(src, tree), dirs_exist_ok=True,
                        copy_function=shutil.copy)
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DZALIX_FUZZ=OFF"], check=True, capture_output=True)
    targets = host_targets(build)
    r = subprocess.run(["ninja", "-C", build, f"-j{parallel}"] + targets, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"copy {k} does not build:\n{r.stdout[-3000:]}")
    return src, build, targets


def run_tests(build, targets):
    """The first target whose tests fail ("<target>" or "<target> timeout"), or None."""
    for t in targets:
        binary = os.path.join(build, "tests", "uefi", t)
        try:
            r = subprocess.run([binary, "--gtest_brief=1", "--gtest_fail_fast"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=TEST_TIMEOUT)
        except subprocess.TimeoutExpired:
            return f"{t} timeout"
        if r.returncode != 0:
            return t
    return None


def order_for(rel, targets):
    """The file's own test first (memory.cpp: uefi_memory_test), then the others."""
    stem = os.path.splitext(os.path.basename(rel))[0]
    own = f"uefi_{stem}_test"
    return sorted(targets, key=lambda t: (t != own, t))


def try_one(slot, mutation, file_targets):
    rel, a, b, new, _ = mutation
    src, build, _ = slot
    targets = order_for(rel, file_targets[rel])
    if not targets:
        return "untested"
    path = os.path.join(src, rel)
    with open(path) as f:
        original = f.read()
    try:
        with open(path, "w") as f:
            f.write(original[:a] + new + original[b:])
        r = subprocess.run(["ninja", "-C", build, "-j2"] + targets, capture_output=True)
        if r.returncode != 0:
            return "build"
        return run_tests(build, targets) or "SURVIVED"
    finally:
        with open(path, "w") as f:
            f.write(original)


def summarise(results, texts, wall):
    per = collections.OrderedDict()
    kinds = collections.OrderedDict()
    survivors = []
    for mutation, verdict in results:
        rel, kind = mutation[0], mutation[4]
        for key, table in ((rel, per), (kind, kinds)):
            row = table.setdefault(key, collections.Counter())
            row["tried"] += 1
            if verdict == "SURVIVED":
                row["survived"] += 1
            elif verdict == "build":
                row["build"] += 1
            elif verdict == "untested":
                row["untested"] += 1
            else:
                row["caught"] += 1
                if verdict.endswith("timeout"):
                    row["timeout"] += 1
        if verdict == "SURVIVED":
            survivors.append(describe(mutation, texts))

    def table(title, rows):
        out = [f"{title:44} {'tried':>6} {'caught':>6} {'(tmo)':>5} {'surv':>5} {'build':>5} {'untst':>5} {'rate':>7}"]
        total = collections.Counter()
        for key, row in rows.items():
            total.update(row)
            out.append(line(key, row))
        out.append(line("total", total))
        return out, total

    def line(key, row):
        counted = row["tried"] - row["build"] - row["untested"]
        rate = f"{100 * row['caught'] / counted:6.1f}%" if counted else "      -"
        return (f"{key:44} {row['tried']:6} {row['caught']:6} {row['timeout']:5} {row['survived']:5} "
                f"{row['build']:5} {row['untested']:5} {rate}")

    lines, total = table("file", per)
    klines, _ = table("kind", kinds)
    counted = total["tried"] - total["build"] - total["untested"]
    head = [f"{total['tried']} mutations: {total['caught']} caught ({total['timeout']} by timeout), "
            f"{total['survived']} survived, {total['build']} not compiled, {total['untested']} in files no "
            f"host test links; catch rate {total['caught']}/{counted} = "
            f"{100 * total['caught'] / counted if counted else 0:.1f}%; wall time {wall / 60:.1f} min", ""]
    surv = ["", f"survivors ({len(survivors)}):"]
    for where, kind, change, original, _ in survivors:
        surv.append(f"{where}\t{kind}\t{change}\t| {original}")
    return "\n".join(head + lines + [""] + klines + surv) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--work", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--files", nargs="*", help="only these files (paths relative to the tree)")
    ap.add_argument("--limit", type=int, help="keep about this many: every k-th site per file and kind")
    ap.add_argument("--list", action="store_true", help="print the mutations and stop")
    ap.add_argument("--retry", help="a report.txt: try again only the mutations it lists as survivors")
    args = ap.parse_args(argv)
    files = source_files(args.files)
    texts = {}
    for rel in files:
        with open(os.path.join(ROOT, rel)) as f:
            texts[rel] = f.read()
    todo = mutations(files, args.limit)
    if args.retry:
        with open(args.retry) as f:
            again = {tuple(line.rstrip("\n").split("\t")[1:4]) for line in f if line.startswith("SURVIVED")}
        todo = [m for m in todo if describe(m, texts)[:3] in again]
    if args.list:
        for m in todo:
            where, kind, change, original, _ = describe(m, texts)
            print(f"{where}\t{kind}\t{change}\t| {original}")
        counts = collections.Counter(m[4] for m in todo)
        print(f"{len(todo)} mutations: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        return 0
    started = time.time()
    os.makedirs(args.work, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        slots = list(pool.map(lambda k: setup_copy(args.work, k, max(2, 8 // args.jobs)), range(args.jobs)))
    src0, build0, targets = slots[0]
    baseline = run_tests(build0, targets)
    if baseline:
        print(f"the unchanged tree fails {baseline}: nothing to measure", file=sys.stderr)
        return 1
    reads = target_files(build0, targets)
    file_targets = {rel: [t for t in targets if os.path.join(src0, rel) in reads[t]] for rel in files}
    print(f"{len(todo)} mutations over {len(files)} files, {args.jobs} jobs; set up in "
          f"{(time.time() - started) / 60:.1f} min", flush=True)
    free = list(slots)
    results = []

    def work(mutation):
        slot = free.pop()
        try:
            return mutation, try_one(slot, mutation, file_targets)
        finally:
            free.append(slot)

    name = "retry" if args.retry else "report"
    with open(os.path.join(args.work, f"{name}.txt"), "w") as report, \
            concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for mutation, verdict in pool.map(work, todo):
            results.append((mutation, verdict))
            where, kind, change, original, _ = describe(mutation, texts)
            row = f"{verdict}\t{where}\t{kind}\t{change}\t| {original}"
            report.write(row + "\n")
            report.flush()
            print(row, flush=True)
    summary = summarise(results, texts, time.time() - started)
    with open(os.path.join(args.work, f"{name}-summary.txt" if args.retry else "summary.txt"), "w") as f:
        f.write(summary)
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
