#!/usr/bin/env python3
"""Draws the window program's icons and writes them as C++ bytes.

usage: make_icons.py OUT_DIR

The active icon is the product's initial in white on an indigo rounded square, the inactive one
the same on grey. Each becomes a Windows ICO file of nine sizes (PNG-compressed 32-bit images),
and the active one also a 256 x 256 PNG for toasts. rsvg-convert (librsvg2-bin) renders them.
OUT_DIR receives active.ico, inactive.ico, toast.png and tray_icons.cpp, which holds all three.
"""

import os
import struct
import subprocess
import sys

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
COLOURS = {"active": "#4F46E5", "inactive": "#8A8F98"}

# The letter L as a path on a 256-unit square, so no font is needed.
SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
<rect x="8" y="8" width="240" height="240" rx="56" ry="56" fill="{fill}"/>
<path d="M84 52 H120 V168 H184 V204 H84 Z" fill="#FFFFFF"/>
</svg>
"""


def render(svg, size):
    return subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png"],
                          input=svg.encode(), capture_output=True, check=True).stdout


def ico(pngs):
    """An ICO file whose images are PNG data, one per size."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    entries, data = b"", b""
    offset = 6 + 16 * len(pngs)
    for size, png in pngs:
        edge = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def cpp_bytes(name, data):
    rows = [", ".join(f"0x{b:02x}" for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    return f"constexpr unsigned char {name}[] = {{\n  " + ",\n  ".join(rows) + "\n};\n"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    files = {}
    for kind, fill in COLOURS.items():
        svg = SVG.format(fill=fill)
        files[f"{kind}.ico"] = ico([(s, render(svg, s)) for s in SIZES])
        if kind == "active":
            files["toast.png"] = render(svg, 256)
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    names = {"active.ico": "kActiveIco", "inactive.ico": "kInactiveIco", "toast.png": "kToastPng"}
    body = ["// Made by tools/icons/make_icons.py; not edited by hand.",
            '#include "app/tray/tray_icons.h"', "", "namespace dorv::tray {", "namespace {"]
    body += [cpp_bytes(names[n], d) for n, d in files.items()]
    body += ["template <size_t N>", "Bytes bytesOf(const unsigned char (&a)[N]) { return Bytes(a, a + N); }",
             "}  // namespace", ""]
    body += ["Bytes activeIco() { return bytesOf(kActiveIco); }",
             "Bytes inactiveIco() { return bytesOf(kInactiveIco); }",
             "Bytes toastPng() { return bytesOf(kToastPng); }", "", "}  // namespace dorv::tray", ""]
    target = os.path.join(out, "tray_icons.cpp")
    with open(target + ".tmp", "w") as f:
        f.write("\n".join(body))
    os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
