#!/usr/bin/env python3
"""What the release files are: size, sha256, the shared libraries they need, the highest C
library symbol version, and from the link map of setup the share of each static library.
Fails when a file needs a shared library outside the allowed families or a C library symbol
newer than the oldest supported release."""
import argparse
import collections
import hashlib
import os
import re
import subprocess
import sys

# The C library family and the GTK 3 desktop stack: what every supported desktop has.
ALLOWED = re.compile(r"^(libc|libm|libpthread|libdl|librt|libresolv|ld-linux-x86-64|"
                     r"libgtk-3|libgdk-3|libgdk_pixbuf-2\.0|libpango-1\.0|libpangocairo-1\.0|"
                     r"libpangoft2-1\.0|libcairo|libcairo-gobject|libgio-2\.0|libgobject-2\.0|"
                     r"libglib-2\.0|libgmodule-2\.0|libharfbuzz|libfontconfig|libfreetype|libX11|"
                     r"libxkbcommon|libatk-1\.0)\.so(\.\d+)*$")
MAX_GLIBC = (2, 31)
LINKER_MADE = (".dynsym", ".dynstr", ".gnu.hash", ".gnu.version", ".rela", ".eh_frame_hdr", ".dynamic",
               ".got", ".plt", ".interp", ".note.gnu.build-id")


def readelf(args, path):
    return subprocess.run(["readelf", "-W", *args, path], check=True, capture_output=True, text=True).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(["-d"], path))


def versions(path, prefix):
    found = set(re.findall(r"\b%s_([0-9.]+)\b" % prefix, readelf(["--dyn-syms", "-V"], path)))
    return sorted((tuple(int(x) for x in v.split(".")) for v in found), reverse=True)


def section_sizes(path):
    sizes = {}
    for m in re.finditer(r"\]\s+(\.\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", readelf(["-S"], path)):
        sizes[m.group(1)] = int(m.group(2), 16)
    return sizes


def shares(map_path):
    """Bytes of code and data each archive contributes after the linker dropped unused sections."""
    total = collections.Counter()
    in_discarded = False
    pending = None
    with open(map_path, errors="replace") as f:
        for line in f:
            if line.startswith("Discarded input sections"):
                in_discarded = True
                continue
            if line.startswith("Memory Configuration") or line.startswith("Linker script and memory map"):
                in_discarded = False
                continue
            if in_discarded:
                continue
            # " .text.name  0xADDR  0xSIZE  archive(member)" or the name alone on its line.
            m = re.match(r"^ (\.\S+)\s*$", line)
            if m:
                pending = m.group(1)
                continue
            m = re.match(r"^ (\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S+)", line)
            if not m:
                pending = None
                continue
            name = m.group(1) or pending
            pending = None
            if not name or name.startswith((".debug", ".comment", ".note.GNU-stack")):
                continue
            size = int(m.group(2), 16)
            src = m.group(3)
            am = re.match(r"^(.*?)\(([^)]*)\)$", src)
            lib = os.path.basename(am.group(1)) if am else os.path.basename(src)
            if name.startswith((".bss", ".tbss")):
                continue  # takes memory, not room in the file
            if lib.startswith("libkv_elpp"):
                lib = "the logging library (built with the installer)"
            elif lib.startswith("libkv") or lib.endswith(".o") and "CMakeFiles" in src:
                lib = "the installer's own code (%s)" % lib
            elif lib == "Scrt1.o" and name.startswith(LINKER_MADE):
                # The linker writes these and files them under the first input.
                lib = "dynamic symbols and relocations (made by the linker)"
            total[lib] += size
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", help="link map of the first file")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    ok = True
    for path in a.files:
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        libs = needed(path)
        glibc = versions(path, "GLIBC")
        bad = [l for l in libs if not ALLOWED.match(l)]
        newest = ".".join(map(str, glibc[0])) if glibc else "none"
        print(f"{os.path.basename(path)}: {os.path.getsize(path)} bytes ({os.path.getsize(path) / 1048576:.2f} MiB), "
              f"sha256 {digest}")
        print(f"  NEEDED: {' '.join(libs) or '(none: static)'}")
        print(f"  highest GLIBC symbol version: {newest}; GLIBCXX: {'none' if not versions(path, 'GLIBCXX') else 'needed'}")
        if bad:
            print(f"  NOT ALLOWED: {' '.join(bad)}")
            ok = False
        if glibc and glibc[0] > MAX_GLIBC:
            print(f"  NOT ALLOWED: GLIBC_{newest} is newer than 2.31")
            ok = False
        if versions(path, "GLIBCXX") or versions(path, "CXXABI"):
            print("  NOT ALLOWED: the C++ library is linked dynamically")
            ok = False
        sizes = section_sizes(path)
        if ".zipres" in sizes:
            print(f"  embedded resource archive (.zipres): {sizes['.zipres']} bytes")
    if a.map and os.path.exists(a.map):
        total = shares(a.map)
        print(f"share of {os.path.basename(a.files[0])} by library (code and data kept by the linker):")
        for lib, size in total.most_common():
            if size >= 1024:
                print(f"  {size / 1024:9.1f} KiB  {lib}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
