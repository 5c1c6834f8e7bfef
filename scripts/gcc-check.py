#!/usr/bin/env python3
"""Checks that the tree compiles warning-free under GCC as well.

The dev build (clang) compiles everything once, for the tests and the fuzz
targets alike; the release build is GCC's. This runs GCC's front end
(-fsyntax-only: parsing, templates, and the warnings they give) on every
unit of the dev build's compile_commands.json with the same flags and
-Werror, and writes no objects. It reads the dev build's generated sources
(API records, protocol buffers), so that build must have run first. Units
are checked without clang's precompiled test header.

Reading GoogleTest, GoogleMock, nlohmann::json and protobuf's messages is a
large part of every unit's front end that includes them. So a unit gets
those of them that it reads anyway (the dev build's record of its headers
says which) first, from a GCC precompiled header of just those, made once
for all units that read the same ones: third-party headers, which mean the
same whatever the unit defines or includes before them.

A unit that passed is not checked again while its command, its source and
every file GCC read for it are unchanged (GCC's own list of them, with a
hash of each one's content): the same idea as ccache's direct mode, in a
cache of its own (default ~/.cache/vdk/gcc-check) that other clones of the
tree share, since paths in it are relative to the source and build folders.
Failures are never cached; records unused for 30 days are dropped (only
its own records: the folder may hold other files too).

    scripts/gcc-check.py [build-dir] [-j N] [--widen-to M] [--no-cache] [--top N]

Exits 1 if any unit fails, after printing each failure's diagnostics.
"""
import argparse
import concurrent.futures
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
    return True


class SharedHeader:
    """One precompiled header for the units that read the same heavy
    headers. The files it was made of go into each unit's record."""

    def __init__(self, lines, flags, directory, folder, paths):
        text = "".join(line + "\n" for line in lines)
        name = hashlib.sha256("\0".join([text] + [paths.shared(a) for a in flags]).encode())
        self.path = os.path.join(folder, f"shared-{name.hexdigest()[:20]}.h")
        self.text = text
        self.directory = directory
        self.make_cmd = flags + ["-x", "c++-header", self.path, "-o", self.path + ".gch",
                                 "-MD", "-MT", "x", "-MF", self.path + ".d"]
        self.deps = None  # what it was made of; None where it could not be made
        self.made = threading.Event()
        self.lock = threading.Lock()
        self.users = 0  # units not yet checked: the header goes with the last

    def make(self):
        """Its units read the text where it cannot be made: a fault in one
        of the headers is then reported by each unit."""
        try:
            with open(self.path, "w") as f:
                f.write(self.text)
            r = subprocess.run(self.make_cmd, cwd=self.directory, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
            if r.returncode == 0:
                self.deps = [os.path.normpath(os.path.join(self.directory, d))
                             for d in read_depfile(self.path + ".d")]
        finally:
            self.made.set()

    def release(self):
        with self.lock:
            self.users -= 1
            if self.users == 0:
                # A GCC precompiled header takes some hundred megabytes.
                for p in (self.path, self.path + ".gch", self.path + ".d"):
                    try:
                        os.unlink(p)
                    except OSError:
                        pass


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


# Heavy third-party headers a precompiled header may give a unit that reads
# them (by the end of the path its record names).
HEAVY = ["gmock/gmock.h", "gtest/gtest.h", "nlohmann/json.hpp", "google/protobuf/message.h"]


def language_flags(cmd):
    """The flags a precompiled header must be made with to serve a unit:
    all but its include folders and definitions (GCC takes the header for
    any of those that the header does not read)."""
    out, n = [], 0
    while n < len(cmd):
        a = cmd[n]
        if a in ("-I", "-isystem", "-D", "-U", "-include"):
            n += 2
            continue
        if a.startswith(("-I", "-D", "-U")) or a == "-fsyntax-only":
            n += 1
            continue
        out.append(a)
        n += 1
    return out


def shared_headers(entries, deps, gxx, folder, paths):
    """The shared precompiled header of each unit that has one, by file."""
    groups = {}
    for e in entries:
        read = deps.get(object_of(e), ())
        heavy = tuple(h for h in HEAVY if any(p.endswith("/" + h) for p in read))
        if not heavy:
            continue
        flags = [a for a in gcc_command(e, gxx) if a != e["file"]]
        groups.setdefault((tuple(language_flags(flags)), heavy), []).append(e)
    found = {}
    for (flags, heavy), units in groups.items():
        if len(units) < 2:
            continue
        header = SharedHeader([f"#include <{h}>" for h in heavy], list(flags), units[0]["directory"],
                              folder, paths)
        for e in units:
            found[e["file"]] = header
    return found


class Gate:
    """At most `limit` units at once; widen() (on SIGUSR1) lets in `most`:
    CI checks beside the tests on part of the cores, and on all of them
    once the tests are done."""

    def __init__(self, limit, most):
        self.limit, self.most, self.busy = limit, max(limit, most), 0
        self.cv = threading.Condition()

    def widen(self, *_):
        with self.cv:
            self.limit = self.most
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
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build_dir", nargs="?", default="build")
    ap.add_argument("-j", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--widen-to", type=int, default=os.cpu_count() or 1,
                    help="units at once after a SIGUSR1")
    ap.add_argument("--gxx", default=shutil.which("g++") or "g++")
    default_cache = os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "vdk", "gcc-check")
    ap.add_argument("--cache", default=os.environ.get("VDK_GCC_CHECK_CACHE") or default_cache)
    ap.add_argument("--no-cache", action="store_true")
    ap.add_argument("--top", type=int, default=0, help="slowest units to list")
    args = ap.parse_args()
    gate = Gate(args.j, args.widen_to)
    signal.signal(signal.SIGUSR1, gate.widen)
    build_dir = os.path.abspath(args.build_dir)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if wanted(e, build_dir)]
    if not entries:
        sys.exit(f"gcc-check: no units in {build_dir}/compile_commands.json")

    folder = tempfile.mkdtemp(prefix="gcc-check.")
    paths = Paths([(build_dir, "@build"), (source_dir_of(build_dir), "@source"),
                   (folder, "@scratch")])
    hashes = Hashes()
    version = subprocess.run([args.gxx, "--version"], stdout=subprocess.PIPE, text=True).stdout
    cache = None if args.no_cache else args.cache
    if cache:
        os.makedirs(cache, exist_ok=True)

    deps = build_deps(build_dir)
    shared = shared_headers(entries, deps, args.gxx, folder, paths)

    # What a unit's check concludes does not depend on the shared header:
    # it holds only headers the unit reads anyway. So the header is no part
    # of a unit's key, and is made only for the units that are checked.
    def lookup(entry):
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
        return entry, key, record

    def check(entry, key, record, header):
        if header:
            header.made.wait()
        try:
            with gate:
                return check_unit(entry, key, record, header)
        finally:
            if header:
                header.release()

    def check_unit(entry, key, record, header):
        cmd = gcc_command(entry, args.gxx)
        if header and header.deps is not None:
            cmd[1:1] = ["-include", header.path]
        depfile = os.path.join(folder, key + ".d")
        start = time.monotonic()
        r = subprocess.run(cmd + ["-MD", "-MT", "x", "-MF", depfile], cwd=entry["directory"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seconds = time.monotonic() - start
        if r.returncode == 0 and record:
            try:
                deps = {}
                for d in read_depfile(depfile) + ((header and header.deps) or []):
                    d = os.path.normpath(os.path.join(entry["directory"], d))
                    if d.startswith(folder + "/"):
                        continue  # the shared header itself: made of what is listed
                    deps[paths.shared(d)] = hashes.of(d)
                deps = sorted(deps.items())
                os.makedirs(os.path.dirname(record), exist_ok=True)
                tmp = f"{record}.{os.getpid()}.{threading.get_ident()}"
                with open(tmp, "w") as f:
                    json.dump({"file": paths.shared(entry["file"]), "deps": deps}, f)
                os.replace(tmp, record)
            except OSError as e:
                print(f"gcc-check: not cached: {entry['file']}: {e}", flush=True)
        return entry["file"], r.returncode, r.stdout, seconds

    def make(header):
        with gate:
            header.make()

    failed = 0
    times = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=gate.most) as pool:
            misses = [m for m in pool.map(lookup, entries) if m]
        # A header for one unit costs more than it saves.
        wanted_by = {}
        for entry, _, _ in misses:
            h = shared.get(entry["file"])
            if h:
                wanted_by[h] = wanted_by.get(h, 0) + 1
        headers = [h for h, n in wanted_by.items() if n >= 2]
        for h in headers:
            h.users = wanted_by[h]
        # The longest units first (by how many headers they read), so that
        # no long one is left alone at the end; threads waiting for their
        # header hold no place at the gate, and the others go ahead.
        misses.sort(key=lambda m: -len(deps.get(object_of(m[0]), ())))
        work = [m + (shared.get(m[0]["file"]) if shared.get(m[0]["file"]) in headers else None,)
                for m in misses]
        workers = gate.most + len(headers) + sum(1 for w in work if w[3])
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(workers, 1024)) as pool:
            for h in headers:
                pool.submit(make, h)
            futures = [pool.submit(check, *w) for w in work]
            for done in concurrent.futures.as_completed(futures):
                file, status, output, seconds = done.result()
                times.append((seconds, file))
                if status != 0:
                    failed += 1
                    print(f"gcc-check: {file}\n{output}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if cache:
        prune(cache)
    for seconds, file in sorted(times, reverse=True)[: args.top]:
        print(f"{seconds:8.1f} s  {file}")
    print(f"gcc-check: {len(entries)} units, {len(entries) - len(times)} unchanged since they "
          f"passed, {len(times)} checked in {sum(s for s, _ in times):.0f} s, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
