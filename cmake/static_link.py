#!/usr/bin/env python3
"""Runs a link command with chosen shared libraries swapped for their static
archives.

Usage: static_link.py NAME[,NAME...] -- LINKER ARGS...

Each NAME is a library name without "lib" and suffix, as fnmatch patterns
("absl_*"). An argument naming a shared library of one of those names
(/dir/libNAME.so or /dir/libNAME.so.N..., or -lNAME) is replaced by
/dir/libNAME.a when that archive exists beside it (for -lNAME: in the
directories of the command's -L options or the system library folder); any
other argument is passed on unchanged. The archives keep the order of the
libraries they replace, the order of their dependencies, and their symbols
are not exported from the program.
"""

import fnmatch
import os
import re
import shlex
import sys

SYSTEM_DIRS = ["/usr/lib/x86_64-linux-gnu", "/usr/lib", "/lib/x86_64-linux-gnu", "/lib"]
SHARED = re.compile(r"^(?P<dir>/.*)/lib(?P<name>[^/]+?)\.so(\.[0-9.]+)?$")


def wanted(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def swap(args, patterns):
    search = [a[2:] for a in args if a.startswith("-L") and len(a) > 2] + SYSTEM_DIRS
    out = []
    archives = []
    for a in args:
        archive = None
        m = SHARED.match(a)
        if m and wanted(m.group("name"), patterns):
            archive = os.path.join(m.group("dir"), "lib" + m.group("name") + ".a")
        elif a.startswith("-l") and not a.startswith("-l:") and wanted(a[2:], patterns):
            found = [d for d in search if os.path.exists(os.path.join(d, "lib" + a[2:] + ".a"))]
            archive = os.path.join(found[0], "lib" + a[2:] + ".a") if found else None
        if archive and os.path.exists(archive):
            out.append(archive)
            archives.append(os.path.basename(archive))
        else:
            out.append(a)
    if archives:
        # The archives' symbols stay out of the program's dynamic symbol
        # table (which -rdynamic fills with the program's own functions):
        # a library loaded later, with its own copy of one of them (libcurl's
        # OpenSSL), keeps binding to its own copy.
        out.append("-Wl,--exclude-libs," + ":".join(sorted(set(archives))))
    return out


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        sys.stderr.write(__doc__)
        return 2
    patterns = [p for p in argv[1].split(",") if p]
    args = []
    for a in argv[3:]:
        # A response file's arguments are swapped like the others.
        if a.startswith("@") and os.path.isfile(a[1:]):
            with open(a[1:]) as f:
                args.extend(shlex.split(f.read()))
        else:
            args.append(a)
    cmd = swap(args, patterns)
    os.execvp(cmd[0], cmd)
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
