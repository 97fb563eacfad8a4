#!/usr/bin/env python3
"""Pads a raw BIOS binary (objcopy output from 0xBFC00000) to 512 KiB."""

import os
import sys

ROM_SIZE = 0x80000


def main(argv):
    if len(argv) != 3:
        print("usage: psx_pad_rom.py in.bin out.rom", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    if len(data) > ROM_SIZE:
        print("psx_pad_rom: %s: %d bytes do not fit a 512 KiB ROM" % (argv[1], len(data)),
              file=sys.stderr)
        return 1
    tmp = argv[2] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data + b"\xff" * (ROM_SIZE - len(data)))
    os.replace(tmp, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
