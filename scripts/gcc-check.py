#!/usr/bin/env python3
"""Checks that the tree compiles warning-free under GCC as well.

The dev build (clang) compiles everything once, for the tests and the fuzz
targets alike; the release build is GCC's. This runs GCC's front end
(-fsyntax-only: parsing, templates, and the warnings they give) on every
unit of the dev build's compile_commands.json with the same flags and
-Werror, and writes no objects. It reads the dev build's generated sources
(API records, protocol buffers), so that build must have run first, or be
running: with --follow the check starts as soon as the build is configured,
takes each unit once the build's log says its object is made (its
generated sources exist by then), and takes the rest, longest first, once
it gets SIGUSR2 (the build has ended). Units are checked without clang's
precompiled test header.

GCC's collector runs only once a unit's heap passes 512 MB (instead of 128
MB): on the heaviest units it took a fifth of the time, for a sixth more
memory at the peak.

A unit that passed is not checked again while its command, its source and
every file GCC read for it are unchanged (GCC's own list of them, with a
hash of each one's content): the same idea as ccache's direct mode, in a
cache of its own (default ~/.cache/vdk/gcc-check) that other clones of the
tree share, since paths in it are relative to the source and build folders.
Failures are never cached; records unused for 30 days are dropped (only
its own records: the folder may hold other files too).

    scripts/gcc-check.py [build-dir] [-j N] [--widen-to M] [--follow --follow-jobs K]
                         [--no-cache] [--top N]

At most N units at once (K while it follows a build that runs); SIGUSR1
widens that to M. Exits 1 if any unit fails, after printing each failure's
diagnostics.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

# Options of the clang build that GCC lacks or that only shape the output;
# each takes this many following arguments.
DROP = {
    "-o": 1,
    "-MD": 0,
    "-MT": 1,
    "-MF": 1,
    "-c": 0,
    "-fsanitize=fuzzer-no-link": 0,
    "-fno-sanitize=fuzzer-no-link": 0,
    "-U__DEPRECATED": 0,
    "-Winvalid-pch": 0,
    # Debug information changes no diagnostic, and a precompiled header
    # made with it is slower to make and to read.
    "-g": 0,
}

# Bump when what a cache entry means changes.
CACHE_FORMAT = "1"

# GCC collects its heap first at 128 MB on this kind of machine, and again each
# time it doubles; the heaviest units spent a fifth of their time there.
GC_PARAMS = ["--param", "ggc-min-heapsize=524288"]


def unit_args(entry):
    return entry.get("arguments") or shlex.split(entry["command"])


def gcc_command(entry, gxx):
    args = unit_args(entry)
    # The clang build may run through a launcher (ccache, cmake -E env):
    # the compiler is the first clang argument.
    i = next(n for n, a in enumerate(args) if "clang" in os.path.basename(a))
    args = args[i + 1 :]
    out = [gxx]
    n = 0
    while n < len(args):
        a = args[n]
        if a == "-Xclang":
            # -Xclang -include-pch -Xclang F, -Xclang -include -Xclang F
            # and -Xclang -fno-pch-timestamp: the precompiled header.
            n += 4 if n + 1 < len(args) and args[n + 1].startswith("-include") else 2
            continue
        if a in DROP:
            n += 1 + DROP[a]
            continue
        out.append(a)
        n += 1
    # A warning fails the unit here whether or not the build made warnings
    # errors (CI's does; a developer's need not).
    if "-Werror" not in out:
        out.append("-Werror")
    out.append("-fsyntax-only")
    return out


def read_depfile(path):
    """The files a make-style dependency file names (target "x")."""
    with open(path) as f:
        text = f.read().replace("\\\n", " ")
    _, _, deps = text.partition(":")
    return [d for d in deps.split() if d]


class Paths:
    """Maps the absolute paths of one clone to names that any clone shares."""

    def __init__(self, pairs):
        # Longest first: the build folder lies inside the source folder.
        self.pairs = sorted(((p.rstrip("/") + "/", tag) for p, tag in pairs if p),
                            key=lambda pt: -len(pt[0]))

    def shared(self, s):
        for prefix, tag in self.pairs:
            s = s.replace(prefix, tag + "/")
        return s

    def local(self, s):
        for prefix, tag in self.pairs:
            if s.startswith(tag + "/"):
                return prefix + s[len(tag) + 1 :]
        return s


class Hashes:
    """Content hashes of files, each read once per run."""

    def __init__(self):
        self.known = {}
        self.lock = threading.Lock()

    def of(self, path):
        with self.lock:
            if path in self.known:
                return self.known[path]
        try:
            with open(path, "rb") as f:
                h = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            h = None
        with self.lock:
            self.known[path] = h
        return h


def source_dir_of(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return os.path.dirname(build_dir)


def wanted(entry, build_dir):
    f = entry["file"]
    if "/proto_gen/" in f or "cmake_pch" in f or f.endswith("cmake/vdk_test_pch.cpp"):
        return False  # protocol buffers' own code is built with -w
    if "/fuzz/" in f and not f.startswith(build_dir):
        return False  # fuzz targets are clang's only
    if "-w" in unit_args(entry):
        return False  # protocol buffers' code, combined into one unit
    return True


def build_deps(build_dir):
    """Every object's headers as the dev build's compiler found them
    (Ninja's log of depfiles), by the object's absolute path."""
    try:
        out = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps, current = {}, None
    for line in out.splitlines():
        if not line.strip():
            continue
        if line[0].isspace():
            if current is not None:
                current.add(os.path.normpath(os.path.join(build_dir, line.strip())))
        else:
            current = deps.setdefault(
                os.path.normpath(os.path.join(build_dir, line.split(": #deps", 1)[0])), set())
    return deps


def object_of(entry):
    out = entry.get("output")
    if not out:
        args = unit_args(entry)
        out = args[args.index("-o") + 1] if "-o" in args else ""
    return os.path.normpath(os.path.join(entry["directory"], out))


class Gate:
    """At most `limit` units at once. The limit only grows: CI checks beside
    its own build on a core or two, beside the tests on part of the cores,
    and on all of them once the tests are done."""

    def __init__(self, limit):
        self.limit, self.busy = limit, 0
        self.cv = threading.Condition()

    def raise_to(self, limit):
        with self.cv:
            self.limit = max(self.limit, limit)
            self.cv.notify_all()

    def __enter__(self):
        with self.cv:
            while self.busy >= self.limit:
                self.cv.wait()
            self.busy += 1

    def __exit__(self, *_):
        with self.cv:
            self.busy -= 1
            self.cv.notify()


class Work:
    """The units still to check, in order. Units come while a followed build
    runs; when it has ended, those left are re-ordered longest first."""

    def __init__(self):
        self.items, self.closed = [], False
        self.cv = threading.Condition()

    def put(self, item):
        with self.cv:
            self.items.append(item)
            self.cv.notify()

    def reorder(self, key):
        with self.cv:
            self.items.sort(key=key)

    def close(self):
        with self.cv:
            self.closed = True
            self.cv.notify_all()

    def get(self):
        """The next unit, or None once closed and empty."""
        with self.cv:
            while not self.items and not self.closed:
                self.cv.wait()
            return self.items.pop(0) if self.items else None


class BuildLog:
    """The objects a running Ninja build has made since this run began, from
    its log (one line a finished step). An object counts only when it is no
    older than this run: a log kept from an earlier build, or rewritten by
    Ninja as it starts, names objects that may be made again."""

    def __init__(self, build_dir):
        self.path = os.path.join(build_dir, ".ninja_log")
        self.build_dir = build_dir
        self.start = time.time()
        self.offset, self.partial, self.inode = 0, "", None

    def new_objects(self):
        try:
            st = os.stat(self.path)
        except OSError:
            return []
        if st.st_ino != self.inode or st.st_size < self.offset:
            self.inode, self.offset, self.partial = st.st_ino, 0, ""
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                text = f.read()
                self.offset = f.tell()
        except OSError:
            return []
        lines = (self.partial + text).split("\n")
        self.partial = lines.pop()  # a line Ninja has not finished writing
        found = []
        for line in lines:
            parts = line.split("\t")
            if len(parts) != 5:
                continue
            path = os.path.normpath(os.path.join(self.build_dir, parts[3]))
            try:
                if os.stat(path).st_mtime >= self.start - 1:
                    found.append(path)
            except OSError:
                pass
        return found


# A record's place in the cache: a folder named by the first two hex digits
# of its key, a file by the other 62; a run killed while writing one leaves
# "<record>.<pid>.<thread>" behind.
RECORD_FOLDER = re.compile(r"[0-9a-f]{2}\Z")
RECORD_FILE = re.compile(r"[0-9a-f]{62}\.json(\.[0-9]+\.[0-9]+)?\Z")


def is_record(path):
    """Whether path holds a record as check_unit writes it."""
    try:
        with open(path) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(record, dict) and set(record) == {"file", "deps"}


def prune(cache, days=30):
    """Drops the records no run has used for some weeks.

    Only this script's own: the cache folder may be shared with anything
    else (--cache names any folder), so a file goes only when its folder and
    name are a record's, and a finished record's content is one, too."""
    limit = time.time() - days * 86400
    try:
        folders = os.listdir(cache)
    except OSError:
        return
    for folder in folders:
        folder_path = os.path.join(cache, folder)
        if not RECORD_FOLDER.match(folder) or os.path.islink(folder_path):
            continue
        try:
            names = os.listdir(folder_path)
        except OSError:
            continue
        for name in names:
            if not RECORD_FILE.match(name):
                continue
            path = os.path.join(folder_path, name)
            try:
                st = os.lstat(path)
                if not stat.S_ISREG(st.st_mode) or st.st_mtime >= limit:
                    continue
                # A left-over temporary copy may be cut short: its name says
                # enough.
                if name.endswith(".json") and not is_record(path):
                    continue
                os.unlink(path)
            except OSError:
                pass


def main():
    began = time.monotonic()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--widen-to", type=int, default=os.cpu_count() or 1,
                    help="units at once after a SIGUSR1")
    ap.add_argument("--follow", action="store_true",
                    help="check units as a running build makes them, until a SIGUSR2")
    ap.add_argument("--follow-jobs", type=int, default=1,
                    help="units at once while following the build")
    ap.add_argument("--gxx", default=shutil.which("g++") or "g++")
    default_cache = os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vdk", "gcc-check")
    ap.add_argument("--cache", default=os.environ.get("VDK_GCC_CHECK_CACHE") or default_cache)
    ap.add_argument("--no-cache", action="store_true")
    ap.add_argument("--top", type=int, default=0, help="slowest units to list")
    args = ap.parse_args()
    build_done = threading.Event()
    if not args.follow:
        build_done.set()
    gate = Gate(args.follow_jobs if args.follow else args.j)
    most = max(args.j, args.widen_to, args.follow_jobs)
    signal.signal(signal.SIGUSR1, lambda *_: gate.raise_to(args.widen_to))
    signal.signal(signal.SIGUSR2, lambda *_: build_done.set())
    build_dir = os.path.abspath(args.build_dir)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if wanted(e, build_dir)]
    if not entries:
        sys.exit(f"gcc-check: no units in {build_dir}/compile_commands.json")

    paths = Paths([(build_dir, "@build"), (source_dir_of(build_dir), "@source")])
    hashes = Hashes()
    version = subprocess.run([args.gxx, "--version"], stdout=subprocess.PIPE, text=True).stdout
    cache = None if args.no_cache else args.cache
    if cache:
        os.makedirs(cache, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="gcc-check.")

    def lookup(entry):
        """The unit's key and record, or None when a record says it passed."""
        key = hashlib.sha256("\0".join(
            [CACHE_FORMAT, version, paths.shared(entry["directory"]), str(hashes.of(entry["file"]))] +
            [paths.shared(a) for a in gcc_command(entry, args.gxx)]).encode()).hexdigest()
        record = os.path.join(cache, key[:2], key[2:] + ".json") if cache else None
        if record and os.path.exists(record):
            try:
                with open(record) as f:
                    deps = json.load(f)["deps"]
                if all(hashes.of(paths.local(p)) == h for p, h in deps):
                    os.utime(record)  # in use: kept by prune()
                    return None
            except (OSError, ValueError, KeyError, TypeError):
                pass  # an unreadable record is a miss
        return key, record

    def check_unit(entry, key, record):
        cmd = gcc_command(entry, args.gxx)
        # Not part of the key: the collector's schedule changes no diagnostic.
        cmd[1:1] = GC_PARAMS
        depfile = os.path.join(scratch, key + ".d")
        start = time.monotonic()
        r = subprocess.run(cmd + ["-MD", "-MT", "x", "-MF", depfile], cwd=entry["directory"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seconds = time.monotonic() - start
        if r.returncode == 0 and record:
            try:
                deps = {}
                for d in read_depfile(depfile):
                    d = os.path.normpath(os.path.join(entry["directory"], d))
                    deps[paths.shared(d)] = hashes.of(d)
                deps = sorted(deps.items())
                os.makedirs(os.path.dirname(record), exist_ok=True)
                tmp = f"{record}.{os.getpid()}.{threading.get_ident()}"
                with open(tmp, "w") as f:
                    json.dump({"file": paths.shared(entry["file"]), "deps": deps}, f)
                os.replace(tmp, record)
            except OSError as e:
                print(f"gcc-check: not cached: {entry['file']}: {e}", flush=True)
        try:
            os.unlink(depfile)
        except OSError:
            pass
        return r.returncode, r.stdout, seconds

    lock = threading.Lock()
    results = {"failed": 0, "times": []}
    work = Work()

    def worker():
        while True:
            entry = work.get()
            if entry is None:
                return
            miss = lookup(entry)
            if not miss:
                continue
            with gate:
                status, output, seconds = check_unit(entry, *miss)
            with lock:
                results["times"].append((seconds, entry["file"]))
                if status != 0:
                    results["failed"] += 1
                    print(f"gcc-check: {entry['file']}\n{output}", flush=True)

    by_object = {object_of(e): e for e in entries}
    queued = set()
    workers = [threading.Thread(target=worker) for _ in range(most)]
    try:
        for t in workers:
            t.start()
        if args.follow:
            log = BuildLog(build_dir)
            while True:
                done = build_done.is_set()  # the log is read once more after the end
                for obj in log.new_objects():
                    e = by_object.get(obj)
                    if e is not None and obj not in queued:
                        queued.add(obj)
                        work.put(e)
                if done:
                    break
                build_done.wait(0.5)
        # The longest units first (by how many headers they read), so that no
        # long one is left alone at the end.
        deps = build_deps(build_dir)
        for obj, e in by_object.items():
            if obj not in queued:
                work.put(e)
        work.reorder(key=lambda e: -len(deps.get(object_of(e), ())))
        gate.raise_to(args.j)
        work.close()
        for t in workers:
            t.join()
    finally:
        work.close()
        shutil.rmtree(scratch, ignore_errors=True)
    if cache:
        prune(cache)
    times, failed = results["times"], results["failed"]
    for seconds, file in sorted(times, reverse=True)[: args.top]:
        print(f"{seconds:8.1f} s  {file}")
    print(f"gcc-check: {len(entries)} units, {len(entries) - len(times)} unchanged since they "
          f"passed, {len(times)} checked in {sum(s for s, _ in times):.0f} s, {failed} failed "
          f"({time.monotonic() - began:.0f} s in all)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
