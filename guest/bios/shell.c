/* The test BIOS's shell: copied to RAM at 0x30000 and called once before
 * the boot executable starts (the runtime's boot skip returns from it at
 * once). */
extern volatile unsigned int shell_ran;

unsigned int shell_main(void)
{
    shell_ran = 1;
    return 1;
}
