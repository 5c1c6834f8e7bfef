#!/usr/bin/env python3
"""Writes the initial Blowfish state (the hexadecimal digits of pi's
fractional part: 18 P-array words, then 4 S-boxes of 256 words) as C++.

Usage: gen_blowfish_tables.py OUTPUT.cpp
"""
import sys

WORDS = 18 + 4 * 256
DIGITS = WORDS * 8
GUARD = 16  # extra hex digits so rounding never reaches the ones we keep


def arctan_inv(x: int, one: int) -> int:
    """arctan(1/x) in fixed point with unit `one`."""
    total = term = one // x
    x2 = x * x
    n = 1
    sign = -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign = -sign
        n += 1
    return total


def main() -> int:
    one = 1 << (4 * (DIGITS + GUARD))
    pi = 4 * (4 * arctan_inv(5, one) - arctan_inv(239, one))  # Machin's formula
    frac = (pi - 3 * one) >> (4 * GUARD)
    hexdigits = format(frac, "x").rjust(DIGITS, "0")
    words = [int(hexdigits[i : i + 8], 16) for i in range(0, DIGITS, 8)]
    # Published first words of the P-array and of the first S-box.
    if words[0] != 0x243F6A88 or words[17] != 0x8979FB1B or words[18] != 0xD1310BA6:
        print("gen_blowfish_tables: pi digits came out wrong", file=sys.stderr)
        return 1
    out = [
        "// Generated at build time: the hexadecimal digits of pi. Do not edit.",
        "#include <cstdint>",
        "",
        "namespace keyutil::detail {",
        "extern const uint32_t kBlowfishInitP[18] = {",
    ]
    out += ["    " + ", ".join(f"0x{w:08x}" for w in words[i : i + 6]) + "," for i in range(0, 18, 6)]
    out.append("};")
    out.append("extern const uint32_t kBlowfishInitS[4][256] = {")
    for box in range(4):
        base = 18 + box * 256
        out.append("    {")
        out += ["        " + ", ".join(f"0x{w:08x}" for w in words[base + i : base + min(i + 6, 256)]) + ","
                for i in range(0, 256, 6)]
        out.append("    },")
    out.append("};")
    out.append("}  // namespace keyutil::detail")
    with open(sys.argv[1], "w", encoding="ascii") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
