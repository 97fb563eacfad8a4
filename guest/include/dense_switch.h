/* A switch dense enough for the compiler's jump table, whose cases each
 * compute something different (so it stays a table of code addresses, not
 * of values). The test BIOS's kernel and a test program each compile it. */
#ifndef KORVALITH_GUEST_DENSE_SWITCH_H
#define KORVALITH_GUEST_DENSE_SWITCH_H

static inline unsigned tb_dense_switch(unsigned op, unsigned a)
{
    switch (op) {
    case 0: return a + 1;
    case 1: return a * 3;
    case 2: return a ^ 0x55;
    case 3: return a << 2;
    case 4: return a - 7;
    case 5: return ~a;
    case 6: return a >> 1;
    case 7: return a | 0x100;
    case 8: return a * a;
    case 9: return (a & 0xF0) + 9;
    default: return 0xDEAD;
    }
}

#endif
