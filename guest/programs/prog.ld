/* Guest test programs: one boot executable loaded at 0x80010000. Code
 * first, data on its own pages so stores to it never touch a code page. */
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS {
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}
SECTIONS {
  . = 0x80010000;
  .text : {
    KEEP(*crt0.o(.text.start))
    *(.text .text.*)
    . = ALIGN(4096);
  } :text
  .rodata : {
    *(.rodata .rodata.*)
  } :data
  .data : {
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(16);
  } :data
  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
