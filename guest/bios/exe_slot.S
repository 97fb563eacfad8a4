/* The boot executable (a PS-X EXE) embedded in the ROM. */
        .section .exe_slot, "a"
        .incbin BOOT_EXE
