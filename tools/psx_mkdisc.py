#!/usr/bin/env python3
"""Makes a bootable test disc: a raw MODE2/2352 BIN and its CUE sheet holding
a minimal ISO9660 volume with SYSTEM.CNF and the boot PS-X EXE, and
optionally an XA-ADPCM audio file (interleaved real-time sectors) first and
a CD-DA track after the data track."""

import argparse
import math
import os
import struct
import sys

SECTOR = 2048
RAW = 2352
PVD_LBA = 16
# Sectors 16.. : PVD, terminator, L and M path tables, root directory, then
# the files in the order given.
FIRST_FILE_LBA = 21
ROOT_LBA = 20
L_PATH_LBA = 18
M_PATH_LBA = 19

# ---- Mode 2 Form 1 framing: sync, header, subheader, EDC and ECC ----------


def _edc_table():
    t = []
    for i in range(256):
        e = i
        for _ in range(8):
            e = (e >> 1) ^ (0xD8018001 if e & 1 else 0)
        t.append(e)
    return t


def _ecc_tables():
    f = [0] * 256
    b = [0] * 256
    for i in range(256):
        j = (i << 1) ^ (0x11D if i & 0x80 else 0)
        f[i] = j
        b[i ^ j] = i
    return f, b


EDC = _edc_table()
ECC_F, ECC_B = _ecc_tables()


def edc(data):
    e = 0
    for x in data:
        e = EDC[(e ^ x) & 0xFF] ^ (e >> 8)
    return e


def _ecc_part(src, major_count, minor_count, major_mult, minor_inc):
    size = major_count * minor_count
    out = bytearray(2 * major_count)
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        a = b = 0
        for _ in range(minor_count):
            t = src[index]
            index += minor_inc
            if index >= size:
                index -= size
            a ^= t
            b ^= t
            a = ECC_F[a]
        a = ECC_B[ECC_F[a] ^ b]
        out[major] = a
        out[major + major_count] = a ^ b
    return out


def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def raw_sector(lba, user, submode):
    """One Mode 2 Form 1 sector at `lba` around 2048 user bytes."""
    s = bytearray(RAW)
    s[0:12] = b"\x00" + b"\xff" * 10 + b"\x00"
    a = lba + 150
    s[12:16] = bytes((bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2))
    sub = bytes((0, 0, submode, 0))
    s[16:24] = sub + sub
    s[24:24 + SECTOR] = user
    struct.pack_into("<I", s, 24 + SECTOR, edc(s[16:24 + SECTOR]))
    # Mode 2 parity is computed with the header address taken as zero.
    work = bytearray(s[12:])
    work[0:4] = b"\x00\x00\x00\x00"
    p = _ecc_part(work, 86, 24, 2, 86)
    work[0x81C - 12:0x81C - 12 + len(p)] = p
    q = _ecc_part(work, 52, 43, 86, 88)
    s[0x81C:0x81C + len(p)] = p
    s[0x8C8:0x8C8 + len(q)] = q
    return bytes(s)


def raw_form2_sector(lba, data, subheader):
    """One Mode 2 Form 2 sector at `lba` around 2324 bytes (EDC over the
    subheader and data; Form 2 has no ECC)."""
    s = bytearray(RAW)
    s[0:12] = b"\x00" + b"\xff" * 10 + b"\x00"
    a = lba + 150
    s[12:16] = bytes((bcd(a // 4500), bcd(a // 75 % 60), bcd(a % 75), 2))
    s[16:24] = subheader + subheader
    s[24:24 + 2324] = data
    struct.pack_into("<I", s, 2348, edc(s[16:2348]))
    return bytes(s)


# ---- XA-ADPCM ------------------------------------------------------------
# A sector holds 18 sound groups of 128 bytes: 16 header bytes (unit u's
# range and filter at 4 + u, with copies at u for u < 4 and 8 + u for u >= 4)
# and 28 words whose byte k carries unit 2k (low nibble) and 2k + 1. In a
# stereo sector units 2k are left and 2k + 1 right, 28 samples each.

XA_K0 = (0, 60, 115, 98)
XA_K1 = (0, 0, -52, -55)
XA_SUBMODE_AUDIO = 0x64  # real-time, form 2, audio
XA_CODING_STEREO_37800 = 0x01
XA_SAMPLES_PER_CHANNEL = 18 * 4 * 28


def _clamp16(v):
    return max(-32768, min(32767, v))


def _encode_unit(samples, hist):
    """Best (header, nibbles, history) for 28 samples: per filter the
    smallest shift whose residuals fit, then the one with least error."""
    best = None
    for f in range(4):
        h0, h1 = hist
        peak = 0
        for x in samples:
            r = x - ((h0 * XA_K0[f] + h1 * XA_K1[f] + 32) >> 6)
            peak = max(peak, r, -r)
            h0, h1 = x, h0
        shift = 0
        while shift < 12 and peak > (7 << shift):
            shift += 1
        h0, h1 = hist
        err, nib = 0, []
        for x in samples:
            pred = (h0 * XA_K0[f] + h1 * XA_K1[f] + 32) >> 6
            n = max(-8, min(7, int(round((x - pred) / float(1 << shift)))))
            y = _clamp16((n << shift) + pred)
            err += (y - x) * (y - x)
            nib.append(n & 15)
            h0, h1 = y, h0
        if best is None or err < best[0]:
            best = (err, (f << 4) | (12 - shift), nib, (h0, h1))
    return best[1], best[2], best[3]


def xa_stereo_sector_data(left, right, hist):
    """2324 data bytes of a stereo sector from 2016 samples a side; `hist`
    is [left history, right history] and carries on."""
    out = bytearray(2324)
    for g in range(18):
        grp = bytearray(128)
        for k in range(4):
            for ch, src in ((0, left), (1, right)):
                u = 2 * k + ch
                at = g * 112 + k * 28
                header, nib, hist[ch] = _encode_unit(src[at:at + 28], hist[ch])
                grp[4 + u] = header
                grp[u if u < 4 else 8 + u] = header
                for j in range(28):
                    grp[16 + 4 * j + u // 2] |= nib[j] << (4 * (u & 1))
        out[g * 128:(g + 1) * 128] = grp
    return bytes(out)


def xa_file(first_lba, sectors, tone_hz):
    """Interleaved XA audio of file 1: sector i is channel i % 8. Channel 0
    plays a tone_hz sine at half scale, stereo at 37.8 kHz; the other
    channels one sector of a tone three times as high, louder."""
    def tone(hz, amp, start, n):
        return [int(round(amp * math.sin(2 * math.pi * hz * (start + i) / 37800.0))) for i in range(n)]

    n = XA_SAMPLES_PER_CHANNEL
    hist = [(0, 0), (0, 0)]
    other_src = tone(3 * tone_hz, 24000, 0, n)
    other = xa_stereo_sector_data(other_src, other_src, [(0, 0), (0, 0)])
    raw = []
    for i in range(sectors):
        channel = i % 8
        if channel == 0:
            src = tone(tone_hz, 16000, (i // 8) * n, n)
            data = xa_stereo_sector_data(src, src, hist)
        else:
            data = other
        sub = bytes((1, channel, XA_SUBMODE_AUDIO, XA_CODING_STEREO_37800))
        raw.append(raw_form2_sector(first_lba + i, data, sub))
    return raw


CDDA_PREGAP = 150  # two seconds of silence before the audio track's index 1


def cdda_track(sectors, tone_hz):
    """Raw CD-DA sectors: a tone_hz sine at half scale on both channels,
    44.1 kHz, 588 frames a sector."""
    out = []
    for s in range(sectors):
        frames = bytearray()
        for i in range(588):
            v = int(round(16000 * math.sin(2 * math.pi * tone_hz * (s * 588 + i) / 44100.0)))
            frames += struct.pack("<hh", v, v)
        out.append(bytes(frames))
    return out


# ---- ISO9660 -----------------------------------------------------------

def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


DATE7 = bytes((126, 12, 16, 0, 0, 0, 0))  # 2026-12-16 00:00:00 GMT
DATE17 = b"2026121600000000\x00"


def dir_record(ident, lba, size, is_dir):
    n = 33 + len(ident)
    n += n & 1
    r = bytearray(n)
    r[0] = n
    r[2:10] = both32(lba)
    r[10:18] = both32(size)
    r[18:25] = DATE7
    r[25] = 2 if is_dir else 0
    r[28:32] = both16(1)
    r[32] = len(ident)
    r[33:33 + len(ident)] = ident
    return bytes(r)


def padded(text, n):
    return text.encode("ascii").ljust(n, b" ")[:n]


def pvd(volume, total_sectors, root_record):
    d = bytearray(SECTOR)
    d[0] = 1
    d[1:6] = b"CD001"
    d[6] = 1
    d[8:40] = padded("PLAYSTATION", 32)
    d[40:72] = padded(volume, 32)
    d[80:88] = both32(total_sectors)
    d[120:124] = both16(1)
    d[124:128] = both16(1)
    d[128:132] = both16(SECTOR)
    d[132:140] = both32(10)  # one path table record: the root
    struct.pack_into("<I", d, 140, L_PATH_LBA)
    struct.pack_into(">I", d, 148, M_PATH_LBA)
    d[156:156 + 34] = root_record
    for off in (190, 318, 446, 574):
        d[off:off + 128] = b" " * 128
    d[702:702 + 37 * 3] = b" " * (37 * 3)
    for off in (813, 830, 847, 864):
        d[off:off + 17] = DATE17
    d[881] = 1
    d[1024:1032] = b"CD-XA001"
    return bytes(d)


def terminator():
    d = bytearray(SECTOR)
    d[0] = 255
    d[1:6] = b"CD001"
    d[6] = 1
    return bytes(d)


def path_table(big_endian):
    d = bytearray(SECTOR)
    d[0] = 1
    struct.pack_into(">I" if big_endian else "<I", d, 2, ROOT_LBA)
    struct.pack_into(">H" if big_endian else "<H", d, 6, 1)
    return bytes(d)


def _file_sectors(data):
    """A file's sector count: raw sectors given as a list, else bytes."""
    if isinstance(data, list):
        return max(1, len(data))
    return max(1, (len(data) + SECTOR - 1) // SECTOR)


def _record_size(data):
    return len(data) * SECTOR if isinstance(data, list) else len(data)


def build(files, volume):
    """files: [(ISO name without version, bytes, or a list of ready raw
    sectors)] -> list of 2048-byte sectors with their submode, or raw
    sectors, in disc order."""
    lbas = []
    lba = FIRST_FILE_LBA
    for _, data in files:
        lbas.append(lba)
        lba += _file_sectors(data)
    total = lba
    root = bytearray()
    root += dir_record(b"\x00", ROOT_LBA, SECTOR, True)
    root += dir_record(b"\x01", ROOT_LBA, SECTOR, True)
    for (name, data), at in sorted(zip(files, lbas), key=lambda e: e[0][0]):
        root += dir_record((name + ";1").encode("ascii"), at, _record_size(data), False)
    if len(root) > SECTOR:
        raise ValueError("root directory does not fit one sector")
    sectors = [(bytes(SECTOR), 0x08)] * PVD_LBA
    sectors.append((pvd(volume, total, dir_record(b"\x00", ROOT_LBA, SECTOR, True)), 0x08))
    sectors.append((terminator(), 0x89))  # end of the descriptor set
    sectors.append((path_table(False), 0x08))
    sectors.append((path_table(True), 0x08))
    sectors.append((bytes(root).ljust(SECTOR, b"\x00"), 0x89))
    for _, data in files:
        if isinstance(data, list):
            sectors.extend(data)
            continue
        n = max(1, (len(data) + SECTOR - 1) // SECTOR)
        for i in range(n):
            chunk = data[i * SECTOR:(i + 1) * SECTOR].ljust(SECTOR, b"\x00")
            sectors.append((chunk, 0x89 if i == n - 1 else 0x08))
    return sectors


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("exe", help="the boot PS-X EXE")
    ap.add_argument("cue", help="the CUE sheet to write; the BIN goes next to it")
    ap.add_argument("--boot-name", default="PSX.EXE",
                    help="ISO name of the executable in the root (8.3, upper case)")
    ap.add_argument("--volume", default="KORVALITH_TESTBED")
    ap.add_argument("--xa", metavar="NAME",
                    help="add an XA-ADPCM file of this root name as the first file")
    ap.add_argument("--xa-sectors", type=int, default=128)
    ap.add_argument("--xa-tone", type=int, default=1000, help="channel 0's tone in Hz")
    ap.add_argument("--cdda-sectors", type=int, default=0,
                    help="add an audio track 2 of this many sectors after the data")
    ap.add_argument("--cdda-tone", type=int, default=500, help="the audio track's tone in Hz")
    a = ap.parse_args(argv)
    try:
        with open(a.exe, "rb") as f:
            exe = f.read()
    except OSError as e:
        print("psx_mkdisc: %s" % e, file=sys.stderr)
        return 1
    if len(exe) < SECTOR or exe[:8] != b"PS-X EXE":
        print("psx_mkdisc: %s: not a PS-X EXE" % a.exe, file=sys.stderr)
        return 1
    name = a.boot_name.upper()
    if not name or "\\" in name or "/" in name or ";" in name or name == "SYSTEM.CNF":
        print("psx_mkdisc: boot name %r is not a plain root file name" % a.boot_name,
              file=sys.stderr)
        return 1
    # TCB/EVENT as real discs carry them (the test BIOS has 4 and 16 anyway);
    # no STACK line: the BIOS keeps its own stack below the mailbox.
    cnf = ("BOOT = cdrom:\\%s;1\r\nTCB = 4\r\nEVENT = 16\r\n" % name).encode()
    files = [("SYSTEM.CNF", cnf), (name, exe)]
    if a.xa:
        xa_name = a.xa.upper()
        if not xa_name or "\\" in xa_name or "/" in xa_name or ";" in xa_name or \
                xa_name in ("SYSTEM.CNF", name) or not 1 <= a.xa_sectors <= 4096:
            print("psx_mkdisc: --xa %r / --xa-sectors %d refused" % (a.xa, a.xa_sectors),
                  file=sys.stderr)
            return 1
        files.insert(0, (xa_name, xa_file(FIRST_FILE_LBA, a.xa_sectors, a.xa_tone)))
    if not 0 <= a.cdda_sectors <= 4500 or not 0 < a.cdda_tone < 22050:
        print("psx_mkdisc: --cdda-sectors %d / --cdda-tone %d refused"
              % (a.cdda_sectors, a.cdda_tone), file=sys.stderr)
        return 1
    try:
        sectors = build(files, a.volume)
    except ValueError as e:
        print("psx_mkdisc: %s" % e, file=sys.stderr)
        return 1
    image = b"".join(s if isinstance(s, bytes) else raw_sector(i, s[0], s[1])
                     for i, s in enumerate(sectors))
    cue = 'FILE "%s" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
    if a.cdda_sectors:
        def msf(lba):
            return "%02d:%02d:%02d" % (lba // 4500, lba // 75 % 60, lba % 75)
        data_end = len(sectors)
        cue += "  TRACK 02 AUDIO\n    INDEX 00 %s\n    INDEX 01 %s\n" % (
            msf(data_end), msf(data_end + CDDA_PREGAP))
        image += bytes(RAW * CDDA_PREGAP) + b"".join(cdda_track(a.cdda_sectors, a.cdda_tone))
    bin_path = os.path.splitext(a.cue)[0] + ".bin"
    try:
        write_atomic(bin_path, image)
        write_atomic(a.cue, (cue % os.path.basename(bin_path)).encode())
    except OSError as e:
        print("psx_mkdisc: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
