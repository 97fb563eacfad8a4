#!/usr/bin/env python3
"""Packs a MIPS ELF (loaded at one address, text then data) into a PS-X EXE:
a 2048-byte header followed by the bytes that load at the load address."""

import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from psx_test_translator import Elf, TranslateError  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("out")
    ap.add_argument("--stack", default="0", help="initial sp (0: the BIOS chooses)")
    ap.add_argument("--entry", help="symbol to start at instead of the ELF's entry")
    a = ap.parse_args(argv)
    try:
        elf = Elf(a.elf)
    except (TranslateError, OSError) as e:
        print("psx_mkexe: %s" % e, file=sys.stderr)
        return 1
    segs = sorted(elf.segments, key=lambda s: s["vaddr"])
    if not segs:
        print("psx_mkexe: %s: nothing to load" % a.elf, file=sys.stderr)
        return 1
    base = segs[0]["vaddr"]
    end = max(s["vaddr"] + len(s["data"]) for s in segs)
    body = bytearray((end - base + 2047) // 2048 * 2048)
    for s in segs:
        body[s["vaddr"] - base:s["vaddr"] - base + len(s["data"])] = s["data"]
    bss = elf.symbol("__bss_start"), elf.symbol("__bss_end")
    b_addr = bss[0]["value"] if bss[0] else 0
    b_size = (bss[1]["value"] - b_addr) if bss[0] and bss[1] else 0
    entry = elf.entry
    if a.entry:
        sym = elf.symbol(a.entry)
        if not sym:
            print("psx_mkexe: %s: no symbol %s" % (a.elf, a.entry), file=sys.stderr)
            return 1
        entry = sym["value"]
    hdr = bytearray(2048)
    hdr[0:8] = b"PS-X EXE"
    stack = int(a.stack, 0)
    struct.pack_into("<10I", hdr, 0x10, entry, 0, base, len(body), 0, 0,
                     b_addr, b_size, stack, 0)
    tmp = a.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(bytes(hdr) + bytes(body))
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
