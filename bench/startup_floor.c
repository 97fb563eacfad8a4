/* The floor of the start-up benchmark: a process that loads the same shared
 * libraries as the program and does nothing else before its first line. */
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    fputs("korvalith runtime: executing from PC=0xBFC00000\n", stdout);
    fflush(stdout);
    pause();
    return 0;
}
