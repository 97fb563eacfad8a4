/* Test BIOS: 512 KiB ROM at 0xBFC00000. The kernel code runs from RAM at
 * 0x500 and the shell from RAM at 0x30000; both are copied out of the ROM by
 * the reset code. The boot executable comes from the disc. */
OUTPUT_ARCH(mips)
ENTRY(_reset)

PHDRS {
  rom    PT_LOAD FLAGS(5);
  kernel PT_LOAD FLAGS(5);
  kdata  PT_LOAD FLAGS(6);
  shell  PT_LOAD FLAGS(5);
}

SECTIONS {
  . = 0xBFC00000;
  .rom : {
    KEEP(*reset.o(.text.reset))
    . = 0x180;
    KEEP(*reset.o(.text.bev))
    *reset.o(.text .text.* .rodata .rodata.*)
    . = ALIGN(16);
  } :rom

  .kernel 0x80000500 : AT(ALIGN(LOADADDR(.rom) + SIZEOF(.rom), 16)) {
    __kernel_vma = .;
    *kernel_asm.o(.text .text.*)
    *kernel.o(.text .text.*)
    *cdrom_boot.o(.text .text.*)
    . = ALIGN(16);
    __kernel_end = .;
  } :kernel
  __kernel_lma = LOADADDR(.kernel);

  /* Read-only data first, in a section of its own (where the translator
   * looks for jump tables), then the data; the reset code copies both. */
  .krodata 0x8000C000 : AT(ALIGN(LOADADDR(.kernel) + SIZEOF(.kernel), 16)) {
    __kdata_vma = .;
    *kernel*.o(.rodata .rodata.*)
    *cdrom_boot.o(.rodata .rodata.*)
    *shell.o(.rodata .rodata.*)
    . = ALIGN(16);
  } :kdata
  .kdata : AT(LOADADDR(.krodata) + SIZEOF(.krodata)) {
    *kernel*.o(.data .data.* .sdata .sdata.*)
    *cdrom_boot.o(.data .data.* .sdata .sdata.*)
    *shell.o(.data .data.* .sdata .sdata.*)
    . = ALIGN(16);
    __kdata_end = .;
  } :kdata
  __kdata_lma = LOADADDR(.krodata);
  .kbss (NOLOAD) : {
    __kbss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    __kbss_end = .;
  } :kdata

  .shell 0x80030000 : AT(ALIGN(LOADADDR(.kdata) + SIZEOF(.kdata), 16)) {
    __shell_vma = .;
    *shell.o(.text .text.*)
    . = ALIGN(16);
    __shell_end = .;
  } :shell
  __shell_lma = LOADADDR(.shell);

  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
ASSERT(__kernel_end <= 0x8000C000, "kernel code overlaps kernel data")
ASSERT(__kbss_end <= 0x8000E000, "kernel data overlaps the volatile area")
ASSERT(LOADADDR(.shell) + SIZEOF(.shell) <= 0xBFC80000, "ROM contents pass 512 KiB")
