/* The SPU registers the guest test programs use. */
#ifndef KORVALITH_GUEST_SPU_REGS_H
#define KORVALITH_GUEST_SPU_REGS_H
#include "tb.h"

#define SPU(off) REG16(0xBF801C00 + (off))
#define VOICE0(off) SPU(0x00 + (off))
#define KON SPU(0x188)
#define KOFF SPU(0x18C)
#define ENDX SPU(0x19C)
#define IRQ_ADDR SPU(0x1A4)
#define XFER_ADDR SPU(0x1A6)
#define XFER_DATA SPU(0x1A8)
#define SPUCNT SPU(0x1AA)
#define SPUSTAT SPU(0x1AE)
#define MAIN_L SPU(0x180)
#define MAIN_R SPU(0x182)

/* Voice 0 set up to play a looping 787.5 Hz sine at full volume when keyed
 * on (t_audio.c). */
void spu_sine_voice0(void);

#endif
