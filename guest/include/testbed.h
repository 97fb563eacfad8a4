/* Addresses and numbers shared by the test BIOS, the guest test programs and
 * the host harness (tests/testbed). Usable from C, assembly and C++. */
#ifndef KORVALITH_GUEST_TESTBED_H
#define KORVALITH_GUEST_TESTBED_H

/* Mailbox at the top of RAM: the harness writes the program number before
 * the boot; nothing in the guest clears it. */
#define TB_MAILBOX_PHYS     0x001FFF00
#define TB_SELECT_OFF       0x00       /* program number */
#define TB_PARAM_OFF        0x04       /* program parameter (0: its default) */
#define TB_RESULT_OFF       0x10       /* verdict block, see below */
#define TB_MAGIC            0x54425253 /* "SRBT": block was written */
#define TB_PASS             0x50415353
#define TB_FAIL             0x4641494C
/* Verdict block words (offsets from TB_RESULT_OFF). */
#define TBR_MAGIC           0x00
#define TBR_VERDICT         0x04
#define TBR_FAILED_CHECK    0x08       /* number of the first failed check */
#define TBR_EXPECTED        0x0C
#define TBR_ACTUAL          0x10
#define TBR_CHECKS          0x14       /* checks made */
#define TBR_PROGRAM         0x18       /* program number that wrote it */
/* With no program selected (a host without a harness: the real program),
 * every program that can pass without a harness runs in turn; the block then tells the first
 * one that failed (TBR_PROGRAM, 0 when none), the total of checks, and: */
#define TBR_FRAME_CYCLES    0x1C       /* guest cycles of one frame, as timed */
#define TBR_RUN             0x20       /* programs run */
#define TBR_PASSED          0x24       /* programs that passed */
/* Every run leaves sp here when it exits through the BIOS, so the host's
 * exit trace (its stack words from sp - 64 on) shows the mailbox block. */
#define TB_EXIT_SP          (0x80000000 + TB_MAILBOX_PHYS + 0x40)

/* Console: the BIOS appends what programs print (A0 3Ch putchar). */
#define TB_CONSOLE_PHYS     0x001FF000
#define TB_CONSOLE_CAP      0x00000EF0 /* bytes after the length word */

#define TB_STACK_TOP        0x801FEFF0

/* Kernel cells the runtime reads (guest RAM). */
#define K_CELL_PCB          0x108      /* address of the current-thread cell */
#define K_CELL_TCB_ARRAY    0x110
#define K_CELL_TCB_SIZE     0x114
#define K_CELL_EVCB_ARRAY   0x120
#define K_CELL_EVCB_SIZE    0x124
#define K_TCB_BYTES         192
#define K_TCB_COUNT         4
#define K_EVCB_BYTES        28
#define K_EVCB_COUNT        16

/* Kernel volatile area: exception frame, TCBs, kernel stack. Its content
 * depends on where interrupts land, so a differential check skips it. */
#define K_VOLATILE_PHYS     0x0000E000
#define K_VOLATILE_SIZE     0x00001000

#define K_SHELL_PHYS        0x00030000

/* Service numbers (t1) of the A0/B0/C0 tables. */
#define A0_PUTCHAR          0x3C
#define A0_PUTS             0x3E
#define A0_EXIT             0x3A
#define B0_OPEN_THREAD      0x0E
#define B0_CLOSE_THREAD     0x0F
#define B0_CHANGE_THREAD    0x10
#define B0_IRQ_COUNT        0x40       /* test BIOS: interrupts taken on a line */
#define B0_SET_IRQ_CALLBACK 0x41       /* test BIOS: call a function on a line */
#define B0_SYSCALL_COUNT    0x42       /* test BIOS: exception-8 requests seen */
#define B0_SHELL_RAN        0x43       /* test BIOS: 1 when the shell ran */
#define B0_SWITCH           0x44       /* test BIOS: a dense switch (jump table) */
#define C0_NOP              0x00

/* Program numbers (the mailbox selector). */
#define TBP_ARITH           1
#define TBP_BRANCH          2
#define TBP_LOADS           3
#define TBP_MULDIV          4
#define TBP_EXCEPTIONS      5
#define TBP_CRITICAL        6
#define TBP_THREADS         7
#define TBP_VBLANK          8
#define TBP_ROOT_COUNTERS   9
#define TBP_DMA             10
#define TBP_WRONG           11         /* deliberately fails: the harness can fail */
#define TBP_BENCH           12         /* a long compute loop for the speed benchmark */
#define TBP_DISPLAY         13         /* GPU drawing and display on, read back */
#define TBP_SPU             14
#define TBP_SIO             15         /* pad poll, card write and read-back */

/* Serial port program: the harness plugs a digital pad in port 1 holding
 * these buttons (active-low) and binds memory card 1 to "card1.mcd" in the
 * run folder; the program writes TB_CARD_BYTE(i) to TB_CARD_SECTOR. */
#define TB_PAD0_BUTTONS     0xBE7F
#define TB_CARD_SECTOR      0x0155
#define TB_CARD_BYTE(i)     ((((i) * 13) + 7) & 0xFF)

#define TBP_PAD_INPUT       16         /* a virtual SDL controller read through the pad */
#define TBP_AUDIO           17         /* a tone for the host audio output */
#define TBP_IRQ_LOOP        18         /* an interrupt ends a long spinning loop */
#define TBP_MDEC            19         /* a movie frame through DMA 0/1 into VRAM */
#define TBP_XA              20         /* an XA-ADPCM track through the drive (XA disc) */
#define TBP_VBLANK_LOOP     21         /* vblanks land inside a tight loop */
#define TBP_CODE_SHAPES     22         /* jump tables, branches into delay slots */
#define TBP_RAM_CODE        23         /* a routine the CPU copies into RAM and calls */
#define TBP_SELFCHECK       24         /* a long deterministic loop (frames: the parameter) */
#define TBP_PGXP            25         /* precise geometry through moves and stores */
#define TBP_PGXP_QUAD       26         /* a rotating textured quad through the GTE */
#define TBP_WEDGE           27         /* never ends: interrupts off, an endless loop */
#define TBP_WIDESCREEN      28         /* an overhanging frame for the widescreen machinery */
#define TBP_OVERLAY         29         /* a routine copied above the program, native overlay or not */

/* Widescreen program: how far its quad reaches past the 4:3 edges, the
 * right edge of its drawing area, and its HUD rectangle. */
#define TB_WS_OVERHANG      40
#define TB_WS_QUAD_RIGHT_CLIP 319
#define TB_WS_HUD_X         8
#define TB_WS_HUD_Y         8
#define TB_WS_HUD_W         32
#define TB_WS_HUD_H         16

#define TBP_TESTCARD        30         /* the test card for some frames (the parameter) */

/* Test card: the still card's frames, after which its picture stays; what
 * the SPU's tone is while Cross is held; memory card 1 gets the test bed's
 * sector (TB_CARD_SECTOR, TB_CARD_BYTE). */
#define TB_TESTCARD_STILL_FRAMES 300
#define TB_TESTCARD_TONE_HZ_X2   1575   /* twice 787.5 Hz */

#define TBP_BAD_CALL        32         /* calls an address with no code: the run ends there */
#define TB_BAD_CALL_TARGET  0x1F000100 /* expansion region: nothing to dispatch to */

#define TBP_SLICE_CALLS     33         /* a call in every round of a loop, interrupts off */
#define TB_SLICE_ROUNDS     3000

#define TBP_CDDA            34         /* a CD-DA track through the drive (XA disc) */

/* Precise-geometry programs: the dataflow words (scratchpad), and the quad
 * packet (RAM, sent by DMA) whose records the host reads after the run. */
#define TB_PGXP_WORDS       0x1F800100
#define TB_PGXP_PACKET_PHYS 0x001E0000
#define TB_PGXP_QUAD_FRAMES 4

/* Pad-input program: the phase it asks the host for (mailbox word), and the
 * buttons it then expects (active-low). */
#define TB_PAD_PHASE_OFF    0x40
#define TB_PAD_PHASE1_BUTTONS 0xBFFF   /* Cross */
#define TB_PAD_PHASE2_BUTTONS 0xDEFF   /* Circle and L2 */

/* MDEC program: the command stream it builds and decodes (a word count,
 * then the words: IDCT table, quantisation tables, one decode command of
 * 15-bit macroblocks) and where the frame lands in VRAM. */
#define TB_MDEC_STREAM_PHYS 0x00180000
#define TB_MDEC_FRAME_X     640
#define TB_MDEC_FRAME_Y     256
#define TB_MDEC_MB_COLS     4
#define TB_MDEC_MB_ROWS     3
/* Then a monochrome part: a word count and two 8-bit decode commands (the
 * first of TB_MDEC_MONO_BLOCKS blocks followed by 0xFE00 padding, the second
 * of padding only), and the bytes read back for the first. */
#define TB_MDEC_MONO_PHYS   0x0018C000
#define TB_MDEC_MONO_OUT_PHYS 0x0018C400
#define TB_MDEC_MONO_BLOCKS 3

/* XA program, on the XA disc: its first file TONE.XA holds TB_XA_SECTORS
 * real-time audio sectors of file 1, channels 0-7 in turn (stereo,
 * 37.8 kHz); channel 0 is a TB_XA_TONE_HZ sine at half scale, the other
 * channels a louder tone of three times that. */
#define TB_XA_LBA           21
#define TB_XA_SECTORS       128
#define TB_XA_TONE_HZ       1000

/* CD-DA program, on the same disc: its audio track TB_CDDA_TRACK holds
 * TB_CDDA_SECTORS sectors of a TB_CDDA_TONE_HZ sine at half scale on both
 * channels; the program plays it to its end. */
#define TB_CDDA_TRACK       2
#define TB_CDDA_SECTORS     60
#define TB_CDDA_TONE_HZ     500

/* Overlay program: the routine it copies to TB_OVERLAY_ROUTINE_PHYS and
 * calls with (a0, a1, a2 = buffer): v0 = (a0 + a1) * 2, stored at
 * a2 + 0x40, v1 = v0 + 7. A native overlay of the same routine is built by
 * the host test. */
#define TB_OVERLAY_ROUTINE_PHYS 0x001C0000
#define TB_OVERLAY_ROUTINE 0x00851021, 0x00021040, 0xACC20040, 0x03E00008, 0x24430007
#define TB_OVERLAY_ROUTINE_WORDS 5
/* With a parameter (frames) it then calls the routine this often a frame,
 * enough interpreted work for the autocapture to take a snapshot, until the
 * frames are done or the host sets the stop word; it leaves the frames it
 * ran in the ran word and clears the stop word. */
#define TB_OVERLAY_CALLS_PER_FRAME 64
#define TB_OVERLAY_STOP_OFF 0x44
#define TB_OVERLAY_RAN_OFF  0x48

#define TBP_XLATE           31         /* a Shift-JIS text printed through a translated call */

/* Text translation program: the text it prints through the BIOS's puts
 * (hiragana "konnichiwa"), which the harness's table translates to "Hi!",
 * and the full-width Shift-JIS that puts must receive. */
#define TB_XLATE_SOURCE 0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD
#define TB_XLATE_SOURCE_HEX "82B182F182C982BF82CD"
#define TB_XLATE_WANT 0x82, 0x67, 0x82, 0x89, 0x81, 0x49

#endif
