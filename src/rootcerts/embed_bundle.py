#!/usr/bin/env python3
"""Writes the C++ source that embeds the built-in root certificates.

Usage: embed_bundle.py SOURCE.crt OUTPUT.cpp

Takes every PEM "CERTIFICATE" block of the distribution's CA bundle, drops
anything around them (comments, other blocks), and writes them one after the
other, after a leading line break, as a string constant.
"""
import re
import sys


def main() -> int:
    src, out = sys.argv[1], sys.argv[2]
    with open(src, encoding="ascii") as f:
        text = f.read()
    blocks = re.findall(
        r"-----BEGIN CERTIFICATE-----\r?\n[A-Za-z0-9+/=\r\n]+?-----END CERTIFICATE-----",
        text,
    )
    if not blocks:
        print(f"embed_bundle: no certificates in {src}", file=sys.stderr)
        return 1
    bundle = "\n" + "".join(b.replace("\r", "") + "\n" for b in blocks)
    lines = [
        "// Generated at build time from the distribution's CA bundle. Do not edit.",
        "#include <cstddef>",
        "",
        "namespace rootcerts::detail {",
        f"// {len(blocks)} certificates.",
        "extern const char kBundleData[] =",
    ]
    for line in bundle.splitlines(keepends=True):
        lines.append('    "' + line.replace("\n", "\\n") + '"')
    lines[-1] += ";"
    lines.append(f"extern const std::size_t kBundleSize = {len(bundle)};")
    lines.append("}  // namespace rootcerts::detail")
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
