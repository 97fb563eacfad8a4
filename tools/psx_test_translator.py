#!/usr/bin/env python3
"""Test translator: turns a MIPS R3000A image into C++ in the shape the
runtime's translated-code contract fixes, so the runtime can be tested the
way real generator output uses it.

Two modes:
  bios  -- a 512 KiB ROM image (plus its ELF for function symbols and the
           ROM-to-RAM copies of kernel and shell code): translated functions,
           continuation wrappers, the dispatch table, kernel-body rows, the
           image descriptor and the backend.
  game  -- a boot executable (ELF, or flat binary plus load address): the
           translated functions, the game dispatch rows, code ranges and the
           text image.

Entries come from the symbols, call targets, --entry (for what analysis
cannot find), jump tables (the compiler's bounded sltiu/lui/addiu/lw/jr
pattern over a read-only table) and code addresses that the ELF's kept
relocations (--emit-relocs) mark in data. Every branch or table target gets a
resumable label, a delay slot included.

Only the Python standard library is used.
"""

import argparse
import bisect
import hashlib
import os
import struct
import sys
import zlib

PHYS = 0x1FFFFFFF
ROM_PHYS = 0x1FC00000
ROM_SIZE = 0x80000


def phys(a):
    return a & PHYS


def sx16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def hx(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


class TranslateError(Exception):
    pass


# --------------------------------------------------------------------------
# ELF32 little-endian reader (just what the images need)

class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < 52 or d[:4] != b"\x7fELF":
            raise TranslateError("%s: not an ELF file" % path)
        if d[4] != 1 or d[5] != 1:
            raise TranslateError("%s: not a 32-bit little-endian ELF" % path)
        (self.e_type, self.e_machine, _, self.entry, phoff, shoff, _, _,
         phentsize, phnum, shentsize, shnum, shstrndx) = struct.unpack_from(
            "<HHIIIIIHHHHHH", d, 16)
        if self.e_machine != 8:
            raise TranslateError("%s: not a MIPS ELF" % path)
        self.path = path
        self.segments = []
        for i in range(phnum):
            off = phoff + i * phentsize
            if off + 32 > len(d):
                raise TranslateError("%s: program header %d past the end" % (path, i))
            p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, _ = \
                struct.unpack_from("<IIIIIIII", d, off)
            if p_type == 1 and p_filesz:
                if p_offset + p_filesz > len(d):
                    raise TranslateError("%s: segment %d past the end" % (path, i))
                self.segments.append(dict(vaddr=p_vaddr, paddr=p_paddr,
                                          data=d[p_offset:p_offset + p_filesz],
                                          memsz=p_memsz, flags=p_flags))
        self.sections = []
        secs = []
        for i in range(shnum):
            off = shoff + i * shentsize
            if off + 40 > len(d):
                raise TranslateError("%s: section header %d past the end" % (path, i))
            secs.append(struct.unpack_from("<IIIIIIIIII", d, off))
        names = b""
        if shstrndx < len(secs):
            s = secs[shstrndx]
            names = d[s[4]:s[4] + s[5]]
        for s in secs:
            name = names[s[0]:names.index(b"\0", s[0])].decode() if s[0] < len(names) else ""
            self.sections.append(dict(name=name, type=s[1], flags=s[2], addr=s[3],
                                      offset=s[4], size=s[5], link=s[6], info=s[7]))
        self.symbols = []
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strs = self.sections[s["link"]]
            strtab = d[strs["offset"]:strs["offset"] + strs["size"]]
            for k in range(s["size"] // 16):
                st_name, st_value, st_size, st_info, _, st_shndx = struct.unpack_from(
                    "<IIIBBH", d, s["offset"] + 16 * k)
                if st_name >= len(strtab):
                    continue
                name = strtab[st_name:strtab.index(b"\0", st_name)].decode()
                self.symbols.append(dict(name=name, value=st_value, size=st_size,
                                         type=st_info & 15, shndx=st_shndx))

    def readonly_word(self, a):
        """The word at address a when it lies in a loaded, read-only section
        with contents (where compilers put jump tables); None otherwise."""
        for s in self.sections:
            if s["type"] != 1 or not s["flags"] & 2 or s["flags"] & 1:
                continue  # PROGBITS, SHF_ALLOC, not SHF_WRITE
            off = phys(a) - phys(s["addr"])
            if 0 <= off and off + 4 <= s["size"] and s["offset"] + off + 4 <= len(self.data):
                return struct.unpack_from("<I", self.data, s["offset"] + off)[0]
        return None

    def code_pointers(self):
        """Words that relocations (kept with --emit-relocs) mark as absolute
        addresses in loaded data: jump-table cases and function pointers."""
        out = set()
        for s in self.sections:
            if s["type"] not in (4, 9) or s["info"] >= len(self.sections):
                continue  # SHT_RELA, SHT_REL
            t = self.sections[s["info"]]
            if t["type"] != 1 or not t["flags"] & 2 or t["flags"] & 4:
                continue  # loaded, not code
            size = 12 if s["type"] == 4 else 8
            if s["offset"] + s["size"] > len(self.data) or t["offset"] + t["size"] > len(self.data):
                raise TranslateError("%s: section %s past the end" % (self.path, s["name"]))
            for k in range(s["size"] // size):
                r_offset, r_info = struct.unpack_from("<II", self.data, s["offset"] + size * k)
                off = (r_offset - t["addr"]) & 0xFFFFFFFF
                if r_info & 0xFF == 2 and off + 4 <= t["size"]:  # R_MIPS_32
                    out.add(struct.unpack_from("<I", self.data, t["offset"] + off)[0])
        return out

    def func_symbols(self):
        return [s for s in self.symbols if s["type"] == 2 and s["shndx"] != 0]

    def labels(self):
        """Every defined symbol by name, code labels included (what
        --entry may name)."""
        return dict((s["name"], s["value"]) for s in self.symbols
                    if s["name"] and s["shndx"] != 0 and s["type"] != 3)

    def symbol(self, name):
        for s in self.symbols:
            if s["name"] == name:
                return s
        return None


# --------------------------------------------------------------------------
# Instruction decoding

SPECIAL = {0: "SLL", 2: "SRL", 3: "SRA", 4: "SLLV", 6: "SRLV", 7: "SRAV", 8: "JR",
           9: "JALR", 12: "SYSCALL", 13: "BREAK", 16: "MFHI", 17: "MTHI", 18: "MFLO",
           19: "MTLO", 24: "MULT", 25: "MULTU", 26: "DIV", 27: "DIVU", 32: "ADD",
           33: "ADDU", 34: "SUB", 35: "SUBU", 36: "AND", 37: "OR", 38: "XOR", 39: "NOR",
           42: "SLT", 43: "SLTU"}
PRIMARY = {2: "J", 3: "JAL", 4: "BEQ", 5: "BNE", 6: "BLEZ", 7: "BGTZ", 8: "ADDI",
           9: "ADDIU", 10: "SLTI", 11: "SLTIU", 12: "ANDI", 13: "ORI", 14: "XORI",
           15: "LUI", 32: "LB", 33: "LH", 34: "LWL", 35: "LW", 36: "LBU", 37: "LHU",
           38: "LWR", 40: "SB", 41: "SH", 42: "SWL", 43: "SW", 46: "SWR", 50: "LWC2",
           58: "SWC2"}
REGIMM = {0: "BLTZ", 1: "BGEZ", 16: "BLTZAL", 17: "BGEZAL"}

BRANCHES = {"BEQ", "BNE", "BLEZ", "BGTZ", "BLTZ", "BGEZ", "BLTZAL", "BGEZAL"}
JUMPS = {"J", "JAL", "JR", "JALR"}
LOADS = {"LB", "LH", "LWL", "LW", "LBU", "LHU", "LWR"}
STORES = {"SB", "SH", "SWL", "SW", "SWR"}


class Insn:
    __slots__ = ("pc", "word", "op", "rs", "rt", "rd", "sa", "imm", "target")

    def __init__(self, pc, word):
        self.pc = pc
        self.word = word
        self.rs = (word >> 21) & 31
        self.rt = (word >> 16) & 31
        self.rd = (word >> 11) & 31
        self.sa = (word >> 6) & 31
        self.imm = word & 0xFFFF
        self.target = None
        self.op = decode(word)
        if self.op in BRANCHES:
            self.target = (pc + 4 + (sx16(self.imm) << 2)) & 0xFFFFFFFF
        elif self.op in ("J", "JAL"):
            self.target = ((pc + 4) & 0xF0000000) | ((word & 0x3FFFFFF) << 2)

    @property
    def transfers(self):
        return self.op in BRANCHES or self.op in JUMPS

    @property
    def links(self):
        return self.op in ("JAL", "JALR", "BLTZAL", "BGEZAL")


def decode(w):
    op = w >> 26
    if op == 0:
        return SPECIAL.get(w & 63)
    if op == 1:
        return REGIMM.get((w >> 16) & 31)
    if op == 16:
        rs = (w >> 21) & 31
        if rs == 0:
            return "MFC0"
        if rs == 4:
            return "MTC0"
        if rs == 16 and (w & 63) == 16:
            return "RFE"
        return None
    if op == 18:
        rs = (w >> 21) & 31
        if rs & 16:
            return "COP2"
        return {0: "MFC2", 2: "CFC2", 4: "MTC2", 6: "CTC2"}.get(rs)
    return PRIMARY.get(op)


def regmask(i):
    """Bits of the general registers the instruction names (source or
    destination), as the issue step cancels their load credits."""
    op = i.op
    b = lambda *r: sum(1 << x for x in set(r))
    if op in ("SLL", "SRL", "SRA"):
        return b(i.rt, i.rd)
    if op in ("SLLV", "SRLV", "SRAV", "ADD", "ADDU", "SUB", "SUBU", "AND", "OR", "XOR",
              "NOR", "SLT", "SLTU"):
        return b(i.rs, i.rt, i.rd)
    if op == "JR":
        return b(i.rs)
    if op == "JALR":
        return b(i.rs, i.rd)
    if op in ("MFHI", "MFLO"):
        return b(i.rd)
    if op in ("MTHI", "MTLO"):
        return b(i.rs)
    if op in ("MULT", "MULTU", "DIV", "DIVU", "BEQ", "BNE"):
        return b(i.rs, i.rt)
    if op in ("BLEZ", "BGTZ", "BLTZ", "BGEZ"):
        return b(i.rs)
    if op in ("BLTZAL", "BGEZAL"):
        return b(i.rs, 31)
    if op == "JAL":
        return b(31)
    if op in ("ADDI", "ADDIU", "SLTI", "SLTIU", "ANDI", "ORI", "XORI"):
        return b(i.rs, i.rt)
    if op == "LUI":
        return b(i.rt)
    if op in ("MFC0", "MTC0"):
        return b(i.rt)
    if op in STORES:
        return b(i.rs, i.rt)
    if op in LOADS:
        return b(i.rs)
    return 0


def dest(i):
    """General register an instruction writes (0 when none)."""
    op = i.op
    if op in ("JAL", "BLTZAL", "BGEZAL"):
        return 31
    if op in ("JALR", "MFHI", "MFLO") or op in SPECIAL.values() and op not in (
            "JR", "SYSCALL", "BREAK", "MTHI", "MTLO", "MULT", "MULTU", "DIV", "DIVU"):
        return i.rd
    if op in LOADS or op in ("ADDI", "ADDIU", "SLTI", "SLTIU", "ANDI", "ORI", "XORI", "LUI",
                             "MFC0", "MFC2", "CFC2"):
        return i.rt
    return 0


# How far back from a `jr` the table pattern is looked for, and the most
# cases a table may have.
TABLE_WINDOW = 16
TABLE_MAX = 4096


def find_jump_table(insns, k, table_word, is_code):
    """Targets of the `jr` at insns[k] when it ends the pattern compilers
    lay out for a switch: an `sltiu` bound, the table address built with
    `lui`/`addiu` (or the `lw` offset), the scaled index added, the `lw` of
    the target. None when the shape is not there or the table does not
    read as code addresses."""
    lo = max(0, k - TABLE_WINDOW)

    def writer(reg, before):
        for j in range(before - 1, lo - 1, -1):
            i = insns[j]
            if i.op in ("J", "JR", "JAL", "JALR"):
                return None, j
            if reg and dest(i) == reg:
                return i, j
        return None, lo

    def const(reg, before, depth=0):
        i, j = writer(reg, before)
        if i is None or depth > 4:
            return None
        if i.op == "LUI":
            return i.imm << 16
        if i.op in ("ADDIU", "ORI"):
            b = const(i.rs, j, depth + 1)
            if b is None:
                return None
            return (b + sx16(i.imm)) & 0xFFFFFFFF if i.op == "ADDIU" else b | i.imm
        return None

    jr = insns[k]
    load, j = writer(jr.rs, k)
    if load is None or load.op != "LW":
        return None
    base, jb = writer(load.rs, j)
    if base is None:
        return None
    table = None
    if base.op == "ADDU":
        parts = [const(base.rs, jb), const(base.rt, jb)]
        if (parts[0] is None) == (parts[1] is None):
            return None
        table = parts[0] if parts[0] is not None else parts[1]
    if table is None:
        return None
    table = (table + sx16(load.imm)) & 0xFFFFFFFF
    bound = None
    for b in range(j - 1, lo - 1, -1):
        if insns[b].op == "SLTIU":
            bound = sx16(insns[b].imm) & 0xFFFFFFFF
            break
    if bound is None or bound == 0 or bound > TABLE_MAX:
        return None
    targets = []
    for n in range(bound):
        w = table_word((table + 4 * n) & 0xFFFFFFFF)
        if w is None or w & 3 or not is_code(w):
            return None
        targets.append(w)
    return targets


# --------------------------------------------------------------------------
# Code regions: where guest code executes and how its table key is formed

class Region:
    """Code that executes at exec_base (a virtual address) and whose bytes
    come from `data`. `kind` is 'rom', 'kernel', 'shell' or 'game'."""

    def __init__(self, kind, exec_base, data, rom_phys=None):
        self.kind = kind
        self.exec_base = exec_base
        self.data = data
        self.rom_phys = rom_phys  # physical ROM address of the source bytes

    def contains(self, a):
        off = (phys(a) - phys(self.exec_base)) & 0xFFFFFFFF
        return off < len(self.data)

    def word(self, a):
        off = phys(a) - phys(self.exec_base)
        return struct.unpack_from("<I", self.data, off)[0]

    def end(self):
        return self.exec_base + len(self.data)

    def key(self, a):
        """Dispatch-table key of an address executing in this region."""
        if self.kind in ("rom", "kernel"):
            return phys(a)
        if self.kind == "shell":
            return self.rom_phys + (phys(a) - phys(self.exec_base))
        return a  # game rows carry the KSEG0 address

    def rom_form(self, a):
        """KSEG1 ROM address of the source bytes of an address."""
        if self.rom_phys is None:
            return a
        return 0xA0000000 | (self.rom_phys + (phys(a) - phys(self.exec_base)))


# --------------------------------------------------------------------------
# Functions

class Function:
    def __init__(self, entry, end, region):
        self.entry = entry
        self.end = end  # exclusive
        self.region = region
        self.labels = set()  # inner addresses that are resumable / goto targets
        self.aliases = set()  # entries inside this function (shared body)
        self.insns = []
        self.restore_routine = False
        self.entry_label = False  # a branch inside the function targets its entry
        self.tables = {}  # pc of a `jr` -> the targets of its jump table

    def contains(self, a):
        return phys(self.entry) <= phys(a) < phys(self.end)


class Program:
    def __init__(self, regions, mode, name, unknown=(), restore=(), table_word=None):
        self.regions = regions
        self.table_word = table_word or (lambda a: None)
        self.mode = mode
        self.name = name
        self.unknown_entries = set(unknown)
        self.restore_entries = set(restore)
        self.functions = {}  # entry -> Function
        self.alias_of = {}  # alias entry -> host Function
        self.stubs = {}  # entry -> region (entries that get psx_unknown_dispatch)

    def region_of(self, a):
        for r in self.regions:
            if r.contains(a):
                return r
        return None

    def canon(self, a):
        """The address form translated code uses for an address: the
        region's own segment (KSEG0 for RAM, KSEG1 for ROM)."""
        r = self.region_of(a)
        if r is None:
            return a
        return (r.exec_base & 0xE0000000) | phys(a)

    def build(self, entries, sized, pointers=()):
        """entries: addresses; sized: {entry: size} from symbols; pointers:
        code addresses found in data. Functions are found from the entries
        and every call target; a sized symbol bounds its function, any other
        function runs to the next entry."""
        pointers = set(p for p in pointers if not p & 3 and self.region_of(p))
        sized = dict((self.canon(e), s) for e, s in sized.items() if s and self.region_of(e))
        known = set(self.canon(e) for e in entries if self.region_of(e))
        while True:
            self.layout(known, sized)
            new = set()
            inner = set(pointers)
            for f in self.functions.values():
                calls, targets = self.scan(f)
                for t in calls:
                    t = self.canon(t)
                    if self.region_of(t) and t not in known:
                        new.add(t)
                inner |= targets
            if not new:
                # Branch and jump-table targets in other functions become
                # labels there; one outside every function starts one.
                new = self.attach_labels(inner) - known
            if not new:
                break
            known |= new
        for e, host in self.alias_of.items():
            host.aliases.add(e)
            host.labels.add(e)
        for e in list(self.functions):
            f = self.functions[e]
            if e in self.unknown_entries or f.insns[0].op is None:
                self.stubs[e] = f.region
                del self.functions[e]
                for a in list(f.aliases):
                    self.stubs[a] = f.region
                    del self.alias_of[a]
            elif e in self.restore_entries:
                f.restore_routine = True

    def layout(self, known, sized):
        self.functions = {}
        self.alias_of = {}
        inside = {}
        for e in known:
            for h, s in sized.items():
                if h != e and phys(h) < phys(e) < phys(h) + s:
                    if e not in inside or phys(h) > phys(inside[e]):
                        inside[e] = h
        plain = sorted((e for e in known if e not in inside), key=phys)
        for k, e in enumerate(plain):
            r = self.region_of(e)
            end = r.end()
            if k + 1 < len(plain) and r.contains(plain[k + 1]):
                end = plain[k + 1]
            if e in sized and phys(e) + sized[e] < phys(end):
                end = e + sized[e]
            self.functions[e] = Function(e, self.canon(end), r)
        for e, h in inside.items():
            while h in inside:
                h = inside[h]
            if h in self.functions and self.functions[h].contains(e):
                self.alias_of[e] = self.functions[h]
            else:
                r = self.region_of(e)
                self.functions[e] = Function(e, self.canon(r.end()), r)

    def host_of(self, a):
        """The function whose body holds address a, or None."""
        starts = self._starts
        k = bisect.bisect_right(starts, phys(a)) - 1
        if k >= 0:
            f = self.functions[self._entries[k]]
            if f.contains(a):
                return f
        return None

    def attach_labels(self, targets):
        """Makes every in-image target a label of the function holding it;
        returns the targets no function holds."""
        order = sorted(self.functions, key=phys)
        self._starts = [phys(e) for e in order]
        self._entries = order
        orphans = set()
        for t in targets:
            t = self.canon(t)
            if t in self.functions or not self.region_of(t):
                continue
            f = self.host_of(t)
            if f is None:
                orphans.add(t)
            else:
                f.labels.add(t)
        return orphans

    def scan(self, f):
        """Decode a function's instructions, collect its labels and return
        the call targets it names and the branch and jump-table targets
        that lie outside it."""
        f.insns = []
        f.labels = set()
        f.tables = {}
        calls = set()
        outside = set()
        a = f.entry
        while phys(a) < phys(f.end):
            f.insns.append(Insn(a, f.region.word(a)))
            a = (a + 4) & 0xFFFFFFFF
        for k, i in enumerate(f.insns):
            if i.op == "JR" and i.rs != 31:
                table = find_jump_table(f.insns, k, self.table_word,
                                        lambda a: self.region_of(a) is not None)
                if table:
                    f.tables[i.pc] = table
                    for t in table:
                        if f.contains(t):
                            f.labels.add(self.canon(t))
                        else:
                            outside.add(t)
            if i.op in BRANCHES and not f.contains(i.target):
                outside.add(i.target)
            if i.op in BRANCHES and f.contains(i.target):
                f.labels.add(self.canon(i.target))
            if i.op == "J" and f.contains(i.target):
                f.labels.add(self.canon(i.target))
            if i.links:
                ret = self.canon(i.pc + 8)
                if f.contains(ret):
                    f.labels.add(ret)
            if i.op in ("JAL", "BLTZAL", "BGEZAL") and i.target is not None:
                calls.add(i.target)
            if i.op == "J" and not f.contains(i.target):
                calls.add(i.target)
        f.entry_label = f.entry in f.labels
        f.labels.discard(f.entry)
        return calls, outside


# --------------------------------------------------------------------------
# C++ emission

class Emitter:
    def __init__(self, prog, header):
        self.p = prog
        self.header = header
        self.out = []

    def w(self, s=""):
        self.out.append(s)

    def fname(self, entry):
        if self.p.mode == "bios":
            r = self.p.region_of(entry)
            return "%s_func_%08X" % (self.p.name, r.key(entry))
        return "func_%08X" % entry

    def alias_body_name(self, f):
        if self.p.mode == "bios":
            return "%s_psx_alias_body_%08X" % (self.p.name, f.region.key(f.entry))
        return "psx_alias_body_%08X" % f.entry

    def R(self, n):
        return "0u" if n == 0 else "ctx->gpr[%d]" % n

    def setr(self, n, expr):
        if n == 0:
            return "(void)(%s);" % expr
        return "ctx->gpr[%d] = %s;" % (n, expr)

    # --- one function ---------------------------------------------------
    def emit_function(self, f, alias_body=False):
        game = self.p.mode == "game"
        name = self.alias_body_name(f) if alias_body else self.fname(f.entry)
        if alias_body:
            self.w("void %s(CPUState *ctx, u32 entry) {" % name)
        else:
            self.w("void %s(CPUState *ctx) {" % name)
            self.w("    g_psx_cyc_bb_defer += 1;")
            if not game:
                self.w("    g_psx_last_fn_entry = %s;" % hx(f.region.key(f.entry)))
        labels = sorted(f.labels, key=phys)
        if labels:
            self.w("    if (ctx->pc != 0) {")
            self.w("        const u32 resume = ctx->pc & 0x1FFFFFFFu;")
            self.w("        ctx->pc = 0;")
            self.w("        switch (resume) {")
            for l in labels:
                forms = {phys(l)}
                if f.region.rom_phys is not None:
                    forms.add(phys(f.region.rom_form(l)))
                for v in sorted(forms):
                    self.w("        case %s: goto L_%08X;" % (hx(v), l))
            self.w("        default: break;")
            self.w("        }")
            self.w("    }")
        if alias_body:
            self.w("    switch (entry & 0x1FFFFFFFu) {")
            for a in sorted(f.aliases, key=phys):
                self.w("    case %s: goto L_%08X;" % (hx(phys(a)), a))
            self.w("    default: break;")
            self.w("    }")
        elif game:
            self.w("    g_psx_last_fn_entry = %s;" % hx(f.entry))
        block_starts = self.block_starts(f)
        n = len(f.insns)
        k = 0
        while k < n:
            i = f.insns[k]
            if i.pc in f.labels or (i.pc == f.entry and f.entry_label):
                self.w("L_%08X:;" % i.pc)
            new_block = i.pc in block_starts
            if new_block and game:
                self.w("    if (g_psx_precise_slice && psx_slice_block_impl(ctx, %s, %du, 0)) goto epilogue;"
                       % (hx(i.pc), self.block_len(f, k, block_starts)))
            if i.transfers:
                if k + 1 >= n:
                    # The delay slot lies past the function: let the
                    # dispatcher run the branch from here on.
                    self.w("    ctx->pc = %s; goto epilogue;" % hx(i.pc))
                    k += 1
                    continue
                d = f.insns[k + 1]
                self.emit_transfer(f, i, d, new_block)
                if d.pc in f.labels:
                    # Entered directly, the delay slot runs on its own and
                    # falls through to the instruction after it.
                    self.w("    goto S_%08X;" % d.pc)
                    self.w("L_%08X:;" % d.pc)
                    if game:
                        self.w("    if (g_psx_precise_slice && psx_slice_block_impl(ctx, %s, 1u, 0)) goto epilogue;"
                               % hx(d.pc))
                    self.emit_insn(f, d, True)
                    self.w("S_%08X:;" % d.pc)
                k += 2
                continue
            self.emit_insn(f, i, new_block)
            k += 1
        # Falling off the end.
        nxt = f.end
        if game and nxt in self.p.functions:
            self.w("    if (psx_game_text_native_ok(%s)) %s(ctx);" % (hx(nxt), self.fname(nxt)))
            self.w("    else ctx->pc = %s;" % hx(nxt))
        else:
            self.w("    ctx->pc = %s;" % hx(nxt))
        self.w("epilogue:")
        if alias_body:
            self.w("    return;")
        else:
            self.w("    psx_cyc_bb_defer_end();")
        self.w("}")
        self.w()

    def block_starts(self, f):
        s = {f.entry} | set(f.labels)
        for k, i in enumerate(f.insns):
            if i.transfers and k + 2 < len(f.insns):
                s.add(f.insns[k + 2].pc)
        return s

    def block_len(self, f, k, starts):
        n = 0
        while k < len(f.insns):
            i = f.insns[k]
            if n and i.pc in starts:
                break
            n += 1
            if i.transfers:
                n += 1 if k + 1 < len(f.insns) else 0
                break
            k += 1
        return n

    def fetch(self, i, new_block):
        if new_block or (i.pc & 0xF) == 0:
            self.w("    psx_icache_fetch(ctx, %s);" % hx(i.pc))

    def step(self, i, mask=None):
        self.w("    psx_cyc_step(ctx, %s);" % hx(regmask(i) if mask is None else mask))

    def emit_insn(self, f, i, new_block, in_delay=False):
        self.fetch(i, new_block)
        op = i.op
        R, setr = self.R, self.setr
        simm = "(u32)%d" % sx16(i.imm) if sx16(i.imm) >= 0 else "(u32)(%d)" % sx16(i.imm)
        bios = self.p.mode == "bios"
        pc = hx(i.pc)
        if op is None:
            key = f.region.key(i.pc) if bios else i.pc
            addr = f.region.rom_form(i.pc) if bios else i.pc
            self.w("    psx_unknown_dispatch(ctx, %s, %s); goto epilogue; /* %08X */"
                   % (hx(addr), hx(key), i.word))
            return
        if op in LOADS:
            self.emit_load(i, bios, simm)
            return
        if op in STORES:
            self.emit_store(i, bios, simm)
            return
        if op == "LWC2":
            self.step(i, 0)
            self.w("    { const u32 addr = %s + %s; psx_gte_stall(ctx); gte_write_data(ctx, %du, psx_cyc_lwc2_read(ctx, addr)); }"
                   % (R(i.rs), simm, i.rt))
            return
        if op == "SWC2":
            self.step(i, 0)
            self.w("    { const u32 addr = %s + %s; psx_gte_stall(ctx); g_debug_last_store_pc = %s;"
                   " ctx->write_word(addr, gte_read_data(ctx, %du)); gte_precision_store_word(addr, %du); }"
                   % (R(i.rs), simm, pc, i.rt, i.rt))
            return
        self.step(i)
        rs, rt, rd = R(i.rs), R(i.rt), R(i.rd)
        imm = "%su" % hex(i.imm)
        if op == "SLL":
            self.w("    " + setr(i.rd, "%s << %d" % (rt, i.sa)))
        elif op == "SRL":
            self.w("    " + setr(i.rd, "%s >> %d" % (rt, i.sa)))
        elif op == "SRA":
            self.w("    " + setr(i.rd, "(u32)((s32)%s >> %d)" % (rt, i.sa)))
        elif op == "SLLV":
            self.w("    " + setr(i.rd, "%s << (%s & 31u)" % (rt, rs)))
        elif op == "SRLV":
            self.w("    " + setr(i.rd, "%s >> (%s & 31u)" % (rt, rs)))
        elif op == "SRAV":
            self.w("    " + setr(i.rd, "(u32)((s32)%s >> (%s & 31u))" % (rt, rs)))
        elif op == "ADDU":
            self.w("    " + setr(i.rd, "%s + %s" % (rs, rt)))
        elif op == "SUBU":
            self.w("    " + setr(i.rd, "%s - %s" % (rs, rt)))
        elif op in ("ADD", "SUB", "ADDI"):
            b = simm if op == "ADDI" else rt
            dst = i.rt if op == "ADDI" else i.rd
            if op == "SUB":
                ov = "((a ^ b) & (a ^ r)) >> 31"
                expr = "a - b"
            else:
                ov = "((a ^ r) & (b ^ r)) >> 31"
                expr = "a + b"
            self.w("    { const u32 a = %s, b = %s, r = %s; if (%s) { psx_arith_overflow(ctx); goto epilogue; } %s }"
                   % (rs, b, expr, ov, setr(dst, "r")))
        elif op == "AND":
            self.w("    " + setr(i.rd, "%s & %s" % (rs, rt)))
        elif op == "OR":
            self.w("    " + setr(i.rd, "%s | %s" % (rs, rt)))
        elif op == "XOR":
            self.w("    " + setr(i.rd, "%s ^ %s" % (rs, rt)))
        elif op == "NOR":
            self.w("    " + setr(i.rd, "~(%s | %s)" % (rs, rt)))
        elif op == "SLT":
            self.w("    " + setr(i.rd, "(u32)((s32)%s < (s32)%s)" % (rs, rt)))
        elif op == "SLTU":
            self.w("    " + setr(i.rd, "(u32)(%s < %s)" % (rs, rt)))
        elif op == "ADDIU":
            self.w("    " + setr(i.rt, "%s + %s" % (rs, simm)))
        elif op == "SLTI":
            self.w("    " + setr(i.rt, "(u32)((s32)%s < (s32)%s)" % (rs, simm)))
        elif op == "SLTIU":
            self.w("    " + setr(i.rt, "(u32)(%s < %s)" % (rs, simm)))
        elif op == "ANDI":
            self.w("    " + setr(i.rt, "%s & %s" % (rs, imm)))
        elif op == "ORI":
            self.w("    " + setr(i.rt, "%s | %s" % (rs, imm)))
        elif op == "XORI":
            self.w("    " + setr(i.rt, "%s ^ %s" % (rs, imm)))
        elif op == "LUI":
            self.w("    " + setr(i.rt, hx(i.imm << 16)))
        elif op == "MFHI":
            self.w("    psx_muldiv_stall(ctx); " + setr(i.rd, "ctx->hi"))
        elif op == "MFLO":
            self.w("    psx_muldiv_stall(ctx); " + setr(i.rd, "ctx->lo"))
        elif op == "MTHI":
            self.w("    ctx->hi = %s;" % rs)
        elif op == "MTLO":
            self.w("    ctx->lo = %s;" % rs)
        elif op == "MULT":
            self.w("    { const s64 p = (s64)(s32)%s * (s64)(s32)%s; ctx->lo = (u32)p; ctx->hi = (u32)((u64)p >> 32);"
                   " psx_muldiv_set(ctx, psx_mult_latency_s((s32)%s)); }" % (rs, rt, rs))
        elif op == "MULTU":
            self.w("    { const u64 p = (u64)%s * (u64)%s; ctx->lo = (u32)p; ctx->hi = (u32)(p >> 32);"
                   " psx_muldiv_set(ctx, psx_mult_latency_u(%s)); }" % (rs, rt, rs))
        elif op == "DIV":
            self.w("    { const s32 n = (s32)%s, d = (s32)%s;" % (rs, rt))
            self.w("      if (d == 0) { ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu; ctx->hi = (u32)n; }")
            self.w("      else if ((u32)n == 0x80000000u && d == -1) { ctx->lo = 0x80000000u; ctx->hi = 0; }")
            self.w("      else { ctx->lo = (u32)(n / d); ctx->hi = (u32)(n % d); }")
            self.w("      psx_muldiv_set(ctx, 37); }")
        elif op == "DIVU":
            self.w("    { const u32 n = %s, d = %s;" % (rs, rt))
            self.w("      if (d == 0) { ctx->lo = 0xFFFFFFFFu; ctx->hi = n; } else { ctx->lo = n / d; ctx->hi = n % d; }")
            self.w("      psx_muldiv_set(ctx, 37); }")
        elif op == "SYSCALL":
            # The pc of the SYSCALL is where an exception-8 handler's EPC
            # points (the interpreter does the same); the call clears it.
            self.w("    ctx->pc = %s; psx_syscall(ctx, %s);" % (pc, hx((i.word >> 6) & 0xFFFFF)))
        elif op == "BREAK":
            self.w("    psx_break(ctx, %s, %s); goto epilogue;" % (hx((i.word >> 6) & 0xFFFFF), pc))
        elif op == "MFC0":
            self.w("    " + setr(i.rt, "ctx->cop0[%d]" % i.rd))
        elif op == "MTC0":
            self.w("    ctx->cop0[%d] = %s;" % (i.rd, rt))
        elif op == "RFE":
            self.w("    ctx->cop0[12] = (ctx->cop0[12] & ~0x0Fu) | ((ctx->cop0[12] >> 2) & 0x0Fu);")
            self.w("    psx_rfe_mark_escape();")
        elif op in ("MFC2", "CFC2"):
            fn = "gte_read_data" if op == "MFC2" else "gte_read_ctrl"
            self.w("    psx_gte_read(ctx, %du); %s" % (i.rt, setr(i.rt, "%s(ctx, %du)" % (fn, i.rd))))
        elif op in ("MTC2", "CTC2"):
            fn = "gte_write_data" if op == "MTC2" else "gte_write_ctrl"
            self.w("    psx_gte_stall(ctx); %s(ctx, %du, %s);" % (fn, i.rd, rt))
        elif op == "COP2":
            self.w("    gte_execute(ctx, %s);" % hx(i.word & 0x1FFFFFF))
        else:
            raise TranslateError("no emitter for %s" % op)

    def emit_load(self, i, bios, simm):
        R = self.R
        op = i.op
        mask = hx(1 << i.rs)
        self.w("    {")
        self.w("    const u32 addr = %s + %s;" % (R(i.rs), simm))
        if bios and op in ("LW", "LH", "LHU"):
            m = 3 if op == "LW" else 1
            self.w("    if (addr & %du) { psx_unaligned_access(ctx, addr, %s); goto epilogue; }" % (m, hx(i.pc)))
        if op == "LW":
            v = "psx_cyc_load_word(ctx, addr, %du, %s)" % (i.rt, mask)
        elif op == "LH":
            v = "(u32)(s32)(s16)psx_cyc_load_half(ctx, addr, %du, %s)" % (i.rt, mask)
        elif op == "LHU":
            v = "psx_cyc_load_half(ctx, addr, %du, %s)" % (i.rt, mask)
        elif op == "LB":
            v = "(u32)(s32)(s8)psx_cyc_load_byte(ctx, addr, %du, %s)" % (i.rt, mask)
        elif op == "LBU":
            v = "psx_cyc_load_byte(ctx, addr, %du, %s)" % (i.rt, mask)
        elif op == "LWL":
            v = "psx_lwl(ctx, addr, %s, %du, %s)" % (R(i.rt), i.rt, mask)
        else:
            v = "psx_lwr(ctx, addr, %s, %du, %s)" % (R(i.rt), i.rt, mask)
        self.w("    const u32 v = %s;" % v)
        self.w("    " + self.setr(i.rt, "v"))
        self.w("    }")

    def emit_store(self, i, bios, simm):
        R = self.R
        op = i.op
        self.step(i)
        self.w("    {")
        self.w("    const u32 addr = %s + %s;" % (R(i.rs), simm))
        if bios and op in ("SW", "SH"):
            m = 3 if op == "SW" else 1
            self.w("    if (addr & %du) { psx_unaligned_access(ctx, addr, %s); goto epilogue; }" % (m, hx(i.pc)))
        self.w("    g_debug_last_store_pc = %s;" % hx(i.pc))
        v = R(i.rt)
        if op == "SW":
            self.w("    ctx->write_word(addr, %s);" % v)
        elif op == "SH":
            self.w("    ctx->write_half(addr, %s & 0xFFFFu);" % v)
        elif op == "SB":
            self.w("    ctx->write_byte(addr, %s & 0xFFu);" % v)
        elif op == "SWL":
            self.w("    psx_swl(ctx, addr, %s);" % v)
        else:
            self.w("    psx_swr(ctx, addr, %s);" % v)
        self.w("    }")

    def leave(self, f, target_expr, target_const, table=None):
        """Block end towards a target: flush, interrupt check, then either a
        jump inside the function or a return to the dispatcher."""
        self.w("    psx_cyc_batch_flush();")
        self.w("    psx_check_interrupts_at(ctx, %s);" % target_expr)
        if target_const is not None and f.contains(target_const) and \
                (self.p.canon(target_const) in f.labels or
                 (self.p.canon(target_const) == f.entry and f.entry_label)):
            self.w("    goto L_%08X;" % self.p.canon(target_const))
        else:
            if table and not f.restore_routine:
                # A switch: its cases in this function are reached directly.
                cases = sorted(set(t for t in table if f.contains(t) and self.p.canon(t) in f.labels))
                if cases:
                    self.w("    switch (%s) {" % target_expr)
                    for t in cases:
                        self.w("    case %s: goto L_%08X;" % (hx(t), self.p.canon(t)))
                    self.w("    default: break;")
                    self.w("    }")
            self.w("    ctx->pc = %s;" % target_expr)
            if f.restore_routine and target_const is None:
                self.w("    psx_restore_state_escape();")
            self.w("    goto epilogue;")

    def emit_transfer(self, f, i, d, new_block):
        self.fetch(i, new_block)
        op = i.op
        R = self.R
        self.step(i)
        if d.transfers:
            raise TranslateError("%08X: control transfer in a delay slot" % i.pc)
        self.w("    {")
        if op in BRANCHES:
            cond = {
                "BEQ": "%s == %s" % (R(i.rs), R(i.rt)),
                "BNE": "%s != %s" % (R(i.rs), R(i.rt)),
                "BLEZ": "(s32)%s <= 0" % R(i.rs),
                "BGTZ": "(s32)%s > 0" % R(i.rs),
                "BLTZ": "(s32)%s < 0" % R(i.rs),
                "BGEZ": "(s32)%s >= 0" % R(i.rs),
                "BLTZAL": "(s32)%s < 0" % R(i.rs),
                "BGEZAL": "(s32)%s >= 0" % R(i.rs),
            }[op]
            self.w("    const bool taken = %s;" % cond)
            if op in ("BLTZAL", "BGEZAL"):
                self.w("    ctx->gpr[31] = %s;" % hx(i.pc + 8))
            self.emit_insn(f, d, False, in_delay=True)
            self.w("    if (taken) {")
            self.leave(f, hx(i.target), i.target)
            self.w("    }")
            nxt = (i.pc + 8) & 0xFFFFFFFF
            self.w("    psx_cyc_batch_flush();")
            self.w("    psx_check_interrupts_at(ctx, %s);" % hx(nxt))
            if not f.contains(nxt):
                self.w("    ctx->pc = %s; goto epilogue;" % hx(nxt))
        elif op == "J":
            self.emit_insn(f, d, False, in_delay=True)
            self.leave(f, hx(i.target), i.target)
        elif op == "JAL":
            self.w("    ctx->gpr[31] = %s;" % hx(i.pc + 8))
            self.emit_insn(f, d, False, in_delay=True)
            self.w("    psx_cyc_batch_flush();")
            self.w("    psx_check_interrupts_at(ctx, %s);" % hx(i.target))
            self.w("    ctx->pc = %s;" % hx(i.target))
            self.w("    goto epilogue;")
        elif op in ("JR", "JALR"):
            self.w("    const u32 target = %s;" % R(i.rs))
            if op == "JALR" and i.rd:
                self.w("    ctx->gpr[%d] = %s;" % (i.rd, hx(i.pc + 8)))
            self.emit_insn(f, d, False, in_delay=True)
            self.leave(f, "target", None, f.tables.get(i.pc))
        self.w("    }")

    # --- whole image ------------------------------------------------------
    def prologue(self):
        self.w("// Generated by tools/psx_test_translator.py; do not edit.")
        self.w('#include "%s"' % self.header)
        self.w()

    def declare_all(self):
        for e in sorted(self.p.functions, key=phys):
            self.w("void %s(CPUState *ctx);" % self.fname(e))
        for e in sorted(self.p.alias_of, key=phys):
            self.w("void %s(CPUState *ctx);" % self.fname(e))
        for e in sorted(self.p.stubs, key=phys):
            self.w("void %s(CPUState *ctx);" % self.fname(e))
        hosts = set(f.entry for f in self.p.alias_of.values())
        for h in sorted(hosts, key=phys):
            self.w("void %s(CPUState *ctx, u32 entry);" % self.alias_body_name(self.p.functions[h]))
        self.w()

    def emit_code(self):
        for e in sorted(self.p.functions, key=phys):
            f = self.p.functions[e]
            self.emit_function(f)
            if f.aliases:
                self.emit_function(f, alias_body=True)
        for e in sorted(self.p.alias_of, key=phys):
            host = self.p.alias_of[e]
            key = host.region.key(e) if self.p.mode == "bios" else e
            self.w("void %s(CPUState *ctx) {" % self.fname(e))
            self.w("    g_psx_last_fn_entry = %s;" % hx(key))
            self.w("    %s(ctx, %s);" % (self.alias_body_name(host), hx(e)))
            self.w("}")
            self.w()
        for e in sorted(self.p.stubs, key=phys):
            r = self.p.stubs[e]
            if self.p.mode == "bios":
                self.w("void %s(CPUState *ctx) { psx_unknown_dispatch(ctx, %s, %s); }"
                       % (self.fname(e), hx(r.rom_form(e)), hx(r.key(e))))
            else:
                self.w("void %s(CPUState *ctx) { psx_unknown_dispatch(ctx, %s, %s); }"
                       % (self.fname(e), hx(e), hx(e)))
        self.w()

    def entry_rows(self):
        """(address, host function entry or None for stubs, is_label)."""
        rows = []
        for e, f in self.p.functions.items():
            rows.append((e, e, False))
            for l in f.labels:
                if l not in f.aliases:
                    rows.append((l, e, True))
        for e in self.p.alias_of:
            rows.append((e, e, False))
        for e in self.p.stubs:
            rows.append((e, e, False))
        return rows


def bytes_literal(data, indent="    "):
    lines = []
    for k in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02X" % b for b in data[k:k + 16]) + ",")
    return "\n".join(lines)


def emit_bios(prog, em, rom, elf, kernel, shell, redistributable):
    """Returns (code lines, dispatch-file lines)."""
    name = prog.name
    em.prologue()
    em.declare_all()
    em.emit_code()
    code = em.out
    em.out = []
    em.prologue()
    em.w('#include "core/psx_bios_backend.h"')
    em.w()
    em.declare_all()
    rows = []
    conts = []
    for addr, host, is_label in em.entry_rows():
        r = prog.region_of(addr)
        key = r.key(addr)
        if is_label:
            hostkey = prog.functions[host].region.key(host)
            cname = "%s_func_%08X_cont_%08X" % (name, hostkey, r.rom_form(addr))
            conts.append((cname, r.rom_form(addr), em.fname(host)))
            rows.append((key, cname))
        else:
            rows.append((key, em.fname(addr)))
    for cname, lab, fn in sorted(conts):
        em.w("static void %s(CPUState *ctx) { ctx->pc = %s; %s(ctx); }" % (cname, hx(lab), fn))
    em.w()
    rows.sort()
    keys = [k for k, _ in rows]
    if len(set(keys)) != len(keys):
        raise TranslateError("duplicate dispatch key")
    em.w("static const BiosDispatchRow %s_dispatch_table[] = {" % name)
    for k, fn in rows:
        em.w("    {%s, 0, %s}," % (hx(k), fn))
    em.w("    {0, 0, nullptr},")
    em.w("};")
    em.w()
    bodies = []
    for e, f in prog.functions.items():
        if f.region.kind == "kernel":
            for a in [e] + [l for l in f.labels if l not in f.aliases]:
                bodies.append((phys(a), phys(f.entry), phys(f.end)))
    for e, host in prog.alias_of.items():
        if host.region.kind == "kernel":
            bodies.append((phys(e), phys(host.entry), phys(host.end)))
    for e, r in prog.stubs.items():
        if r.kind == "kernel":
            bodies.append((phys(e), phys(e), phys(e) + 4))
    bodies.sort()
    em.w("BiosKernelBody %s_psx_bios_kernel_bodies[] = {" % name)
    for b in bodies:
        em.w("    {%s, %s, %s}," % tuple(hx(v) for v in b))
    em.w("    {0, 0, 0},")
    em.w("};")
    em.w()
    crc = zlib.crc32(rom) & 0xFFFFFFFF
    wsum = sum(struct.unpack("<%dI" % (len(rom) // 4), rom)) & 0xFFFFFFFF
    sha = hashlib.sha256(rom).hexdigest()
    k_lo, k_hi, k_rom = kernel if kernel else (0, 0, 0)
    s_lo, s_size, s_rom = shell if shell else (0, 0, 0)
    if len(name) > 22:
        raise TranslateError("image name %s is longer than 22 characters" % name)
    em.w("extern BiosBackend %s_psx_bios_backend;" % name)
    em.w()
    em.w("// Windows of this image (data of the image, read by the runtime).")
    em.w("static BiosImage %s_psx_bios_image_desc = {" % name)
    em.w("    /*kernel_ram_lo*/ %s, /*kernel_ram_hi*/ %s, /*kernel_rom_offset*/ %s," % (hx(k_lo), hx(k_hi), hx(k_rom)))
    em.w("    /*shell_entry*/ %s, /*deliver_event_anchor*/ 0u, /*rom_size*/ %s," % (hx(s_lo), hx(len(rom))))
    em.w("    /*expected_crc32*/ %s, /*expected_word_sum*/ %s," % (hx(crc), hx(wsum)))
    em.w("    /*sha256_hex*/ %s_psx_bios_backend.sha256_hex, /*name*/ %s_psx_bios_backend.name," % (name, name))
    em.w("    /*redistributable*/ %du," % redistributable)
    em.w("};")
    em.w()
    em.w("// The table and the shell copy window the dispatch loop searches.")
    em.w("static const BiosDispatchData %s_psx_bios_dispatch_data = {" % name)
    em.w("    %s_dispatch_table, %du," % (name, len(rows)))
    em.w("    /*shell_ram_lo*/ %s, /*shell_size*/ %s, /*shell_rom_src*/ %s," % (hx(s_lo), hx(s_size), hx(s_rom)))
    em.w("};")
    em.w()
    emit_bios_backend(em, name, len(bodies), sha)
    return code, em.out


def emit_bios_backend(em, name, body_count, sha):
    """The backend record of the image, its registry and the static
    constructor that marks continuation passing. The backend's loops bind
    the image's own table first, so whichever backend is active searches
    its own rows."""
    em.w("static void %s_psx_dispatch(CPUState *ctx, u32 pc) {" % name)
    em.w("    psx_bios_set_dispatch_data(&%s_psx_bios_dispatch_data);" % name)
    em.w("    psx_dispatch_impl(ctx, pc, 0);")
    em.w("}")
    em.w("static void %s_psx_dispatch_call(CPUState *ctx, u32 pc, u32 return_pc) {" % name)
    em.w("    psx_bios_set_dispatch_data(&%s_psx_bios_dispatch_data);" % name)
    em.w("    psx_dispatch_impl(ctx, pc, return_pc);")
    em.w("}")
    em.w()
    em.w("BiosBackend %s_psx_bios_backend = {" % name)
    em.w("    &%s_psx_bios_image_desc," % name)
    em.w("    %s_psx_dispatch," % name)
    em.w("    %s_psx_dispatch_call," % name)
    em.w("    %s_psx_bios_kernel_bodies," % name)
    em.w("    %du," % body_count)
    em.w('    "%s",' % sha)
    em.w('    "%s",' % name)
    em.w("};")
    em.w()
    em.w("extern BiosBackend* const psx_bios_registry[] = {&%s_psx_bios_backend};" % name)
    em.w("extern const u32 psx_bios_registry_count = 1u;")
    em.w()
    em.w("static void psx_cps_mark_bios_ctor() __attribute__((constructor));")
    em.w("static void psx_cps_mark_bios_ctor() { g_psx_cps_mode = 1; }")


def emit_game(prog, em, text_base, text):
    """Returns (code lines, dispatch-file lines)."""
    em.prologue()
    em.declare_all()
    em.emit_code()
    code = em.out
    em.out = []
    em.prologue()
    em.w('#include "core/psx_bios_backend.h"')
    em.w()
    em.declare_all()
    fns = sorted(prog.functions.values(), key=lambda f: phys(f.entry))
    rng_index = {}
    ranges = []
    for f in fns:
        rng_index[f.entry] = len(ranges)
        ranges.append((f.entry, (phys(f.end) - phys(f.entry))))
    for e in sorted(prog.alias_of, key=phys):
        host = prog.alias_of[e]
        rng_index[e] = rng_index[host.entry]
    rows = []
    for f in fns:
        rows.append((f.entry, 0, rng_index[f.entry], 1, em.fname(f.entry)))
        for l in f.labels:
            if l not in f.aliases:
                rows.append((l, l, rng_index[f.entry], 1, em.fname(f.entry)))
    for e in prog.alias_of:
        rows.append((e, 0, rng_index[e], 1, em.fname(e)))
    for e in prog.stubs:
        rows.append((e, 0, 0, 0, em.fname(e)))
    rows.sort(key=lambda r: phys(r[0]))
    em.w("const GameCodeRange k_psx_game_code_ranges[] = {")
    for s, n in ranges:
        em.w("    {%s, %s}," % (hx(s), hx(n)))
    em.w("};")
    em.w("const u32 k_psx_game_code_range_count = %du;" % len(ranges))
    em.w()
    em.w("const GameDispatchRow k_psx_game_dispatch[] = {")
    for a, res, fr, rc, fn in rows:
        em.w("    {%s, %s, %du, %du, %s}," % (hx(a), hx(res), fr, rc, fn))
    em.w("};")
    em.w("const u32 k_psx_game_dispatch_count = %du;" % len(rows))
    em.w()
    em.w("// The text as translated: the baseline the runtime compares RAM with.")
    em.w("u8 k_psx_game_text_image[%d] = {" % max(1, len(text)))
    em.w(bytes_literal(text))
    em.w("};")
    em.w("extern const u32 k_psx_game_text_base = %s;" % hx(text_base))
    em.w("extern const u32 k_psx_game_text_size = %du;" % len(text))
    em.w()
    em.w("// Tables and text window of this image, bound before start-up.")
    em.w("static const GameImageData psx_game_image_data = {")
    em.w("    k_psx_game_dispatch, %du, k_psx_game_code_ranges, %du," % (len(rows), len(ranges)))
    em.w("    /*text_lo*/ %s, /*text_hi*/ %s," % (hx(text_base), hx(text_base + max(1, len(text)) - 1)))
    em.w("};")
    em.w()
    em.w("static void psx_cps_mark_game_ctor() __attribute__((constructor));")
    em.w("static void psx_cps_mark_game_ctor() {")
    em.w("    g_psx_cps_mode = 1;")
    em.w("    psx_game_image_register(&psx_game_image_data);")
    em.w("}")
    em.w()
    em.w("// Identifies this translation in save states: a state made by other")
    em.w("// translated code is refused. A CRC-32 of everything emitted above.")
    em.w("extern const u32 k_psx_codegen_hash = %s;" % hx(codegen_hash(code, em.out)))
    return code, em.out


def codegen_hash(code, tables):
    """The translation's identity: never 0, which stands for no translated code."""
    crc = 0
    for line in list(code) + list(tables):
        crc = zlib.crc32(line.encode("utf-8") + b"\n", crc)
    return crc or 1


# --------------------------------------------------------------------------
# Command line

def parse_addr(s):
    return int(s, 0) & 0xFFFFFFFF


def load_symbols(elf):
    entries, sized, names = set(), {}, {}
    for s in elf.func_symbols():
        entries.add(s["value"])
        if s["size"]:
            sized[s["value"]] = s["size"]
        names[s["name"]] = s["value"]
    return entries, sized, names


def resolve(names, items):
    out = []
    for it in items or []:
        if it in names:
            out.append(names[it])
        else:
            try:
                out.append(parse_addr(it))
            except ValueError:
                raise TranslateError("unknown symbol or address: %s" % it)
    return out


def main_bios(a):
    with open(a.rom, "rb") as f:
        rom = f.read()
    if len(rom) != ROM_SIZE:
        raise TranslateError("%s: ROM image is %d bytes, expected %d" % (a.rom, len(rom), ROM_SIZE))
    elf = Elf(a.elf)
    regions = []
    kernel = shell = None
    for seg in elf.segments:
        if not seg["flags"] & 1:  # PF_X
            continue
        v, p = seg["vaddr"], seg["paddr"]
        if phys(p) < ROM_PHYS or phys(p) + len(seg["data"]) > ROM_PHYS + ROM_SIZE:
            raise TranslateError("%s: code segment at 0x%08X is not loaded from the ROM" % (a.elf, v))
        off = phys(p) - ROM_PHYS
        data = rom[off:off + len(seg["data"])]
        if data != seg["data"]:
            raise TranslateError("%s: ROM bytes at 0x%X differ from the ELF segment" % (a.rom, off))
        if phys(v) == phys(p):
            regions.append(Region("rom", 0xA0000000 | phys(v), data))
        elif phys(v) < 0x10000:
            if kernel:
                raise TranslateError("%s: two kernel code segments" % a.elf)
            regions.append(Region("kernel", 0x80000000 | phys(v), data, rom_phys=phys(p)))
            kernel = (phys(v), phys(v) + len(data), off)
        else:
            if shell:
                raise TranslateError("%s: two shell code segments" % a.elf)
            regions.append(Region("shell", 0x80000000 | phys(v), data, rom_phys=phys(p)))
            shell = (phys(v), len(data), phys(p))
    entries, sized, names = load_symbols(elf)
    entries |= {0xBFC00000, 0xBFC00180}
    entries |= set(resolve(elf.labels(), a.entry))
    prog = Program(regions, "bios", a.name, unknown=resolve(names, a.unknown),
                   restore=resolve(names, a.restore_routine), table_word=elf.readonly_word)
    prog.build(entries, sized, elf.code_pointers())
    em = Emitter(prog, a.header)
    return emit_bios(prog, em, rom, elf, kernel, shell, 1 if a.redistributable else 0)


def main_game(a):
    if a.elf:
        elf = Elf(a.elf)
        segs = sorted(elf.segments, key=lambda s: s["vaddr"])
        if not segs:
            raise TranslateError("%s: no loadable segment" % a.elf)
        base = segs[0]["vaddr"]
        end = max(s["vaddr"] + len(s["data"]) for s in segs)
        text = bytearray(end - base)
        for s in segs:
            text[s["vaddr"] - base:s["vaddr"] - base + len(s["data"])] = s["data"]
        entries, sized, names = load_symbols(elf)
        entries.add(elf.entry)
        code = [s for s in segs if s["flags"] & 1]
        regions = [Region("game", s["vaddr"], s["data"]) for s in code]
        table_word = elf.readonly_word
        pointers = elf.code_pointers()
    else:
        if a.load is None:
            raise TranslateError("a flat binary needs --load")
        with open(a.bin, "rb") as f:
            text = f.read()
        base = parse_addr(a.load)
        entries, sized, names = set(), {}, {}
        regions = [Region("game", base, text)]
        pointers = set()

        def table_word(addr):
            # A flat binary has no sections: any word of the image may be a table.
            off = phys(addr) - phys(base)
            return struct.unpack_from("<I", text, off)[0] if 0 <= off <= len(text) - 4 else None
    entries |= set(resolve(elf.labels() if a.elf else names, a.entry))
    if not entries:
        raise TranslateError("no entry point")
    prog = Program(regions, "game", "game", unknown=resolve(names, a.unknown),
                   restore=resolve(names, a.restore_routine), table_word=table_word)
    prog.build(entries, sized, pointers)
    em = Emitter(prog, a.header)
    code, disp = emit_game(prog, em, phys(base), bytes(text))
    if a.symbols_out:
        syms = []
        for nm, addr in sorted(names.items()):
            if addr in prog.functions or addr in prog.alias_of:
                syms.append((nm, addr))
        lines = ["// Generated by tools/psx_test_translator.py; do not edit.",
                 '#include "%s"' % a.header, "",
                 "struct TestbedSymbol { const char *name; u32 address; void (*fn)(CPUState *); };"]
        for nm, addr in syms:
            lines.append("void %s(CPUState *ctx);" % em.fname(addr))
        lines.append("extern const TestbedSymbol k_testbed_game_symbols[] = {")
        for nm, addr in syms:
            lines.append('    {"%s", %s, %s},' % (nm, hx(addr), em.fname(addr)))
        lines.append("    {nullptr, 0, nullptr},")
        lines.append("};")
        disp_sym = (a.symbols_out, lines)
        main_game.extra = disp_sym
    return code, disp


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="mode", required=True)
    for m in ("bios", "game"):
        p = sub.add_parser(m)
        p.add_argument("--out", required=True, help="C++ file of the translated functions")
        p.add_argument("--out-dispatch", required=True,
                       help="C++ file of the dispatch tables (the image's dispatch file)")
        p.add_argument("--header", default="core/psx_translated.h",
                       help="header translated code includes")
        p.add_argument("--entry", action="append",
                       help="extra entry (symbol, code label or address) for code that "
                            "analysis cannot find, such as a computed jump's target")
        p.add_argument("--unknown", action="append",
                       help="entry to leave untranslated (a psx_unknown_dispatch stub)")
        p.add_argument("--restore-routine", action="append",
                       help="function whose final jump ends a register restore")
        p.add_argument("--symbols-out",
                       help="C++ file naming each translated ELF function (for tests)")
        if m == "bios":
            p.add_argument("--rom", required=True, help="512 KiB ROM image")
            p.add_argument("--elf", required=True, help="ELF the ROM was made from")
            p.add_argument("--name", required=True, help="image name (C identifier)")
            p.add_argument("--redistributable", action="store_true")
        else:
            p.add_argument("--elf", help="boot executable as ELF")
            p.add_argument("--bin", help="flat binary")
            p.add_argument("--load", help="load address of the flat binary")
    a = ap.parse_args(argv)
    try:
        code, disp = main_bios(a) if a.mode == "bios" else main_game(a)
    except (TranslateError, OSError) as e:
        print("psx_test_translator: %s" % e, file=sys.stderr)
        return 1
    outs = [(a.out, code), (a.out_dispatch, disp)]
    if getattr(main_game, "extra", None):
        outs.append(main_game.extra)
    for path, lines in outs:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
