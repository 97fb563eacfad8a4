// SPU: registers and transfers as the guest bus sees them, the interrupt on
// SPU RAM accesses, 24 ADPCM voices with Gaussian interpolation, ADSR and
// volume sweeps, noise, the half-rate reverb over its work area, the
// CD-audio ring, the capture buffers and the save-state section.
//
// Rendering happens between guest instructions when the host audio pump asks
// for frames, so nothing here races the guest. The per-frame path allocates
// nothing, takes no lock and makes no indirect call.
#include "audio/spu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "audio/audio_trace.h"
#include "audio/spu_shadow.h"
#include "core/dma.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "diag/device_trace.h"
#include "disc/crc32.h"

namespace {

// ---- Addresses and registers ----
constexpr u32 kRamBytes = 0x80000;
// Works as a mask because the RAM size is a power of two: address 0x80000 & 0x7FFFF is 0, so
// masked addresses wrap to the start of SPU RAM.
constexpr u32 kRamMask = 0x7FFFF;
constexpr u32 kRegBase = 0x1F801C00;
constexpr u32 kRegEnd = 0x1F801DFF;
// Four bytes per voice, left then right halfword: 24 x 4 = 0x60 bytes, which ends the window at
// 0x1F801E5F.
constexpr u32 kVolWindow = 0x1F801E00;
constexpr u32 kVolWindowEnd = 0x1F801E5F;
constexpr int kVoices = 24;
constexpr u32 kVoiceMask = 0xFFFFFF;

// Turns a bus address into a halfword index of SpuState::regs; bit 0 of the address is lost.
// 0x1F801D80 gives 0x180 >> 1 = 192, the first index after the 24 x 8 voice registers, which is
// why `i < kVoices * 8` singles out the voices.
constexpr u32 ri(u32 address) { return (address - kRegBase) >> 1; }
// Voice registers: index within a voice's eight halfwords.
constexpr u32 kVVolL = 0, kVVolR = 1, kVPitch = 2, kVStart = 3, kVAdsrLow = 4, kVAdsrHigh = 5,
              kVEnvelope = 6, kVRepeat = 7;
// Voice 3's pitch is index 3 x 8 + 2 = 26, that is address 0x1F801C34.
constexpr u32 vri(int v, u32 field) { return static_cast<u32>(v) * 8 + field; }

// Left and right must stay neighbours: spu_read and spu_write use `i - kMainVolL` as the index
// into main_sweep.
constexpr u32 kMainVolL = ri(0x1F801D80), kMainVolR = ri(0x1F801D82);
constexpr u32 kRevOutVolL = ri(0x1F801D84), kRevOutVolR = ri(0x1F801D86);
constexpr u32 kKonLow = ri(0x1F801D88), kKonHigh = ri(0x1F801D8A);
constexpr u32 kKoffLow = ri(0x1F801D8C), kKoffHigh = ri(0x1F801D8E);
constexpr u32 kPmonLow = ri(0x1F801D90), kPmonHigh = ri(0x1F801D92);
constexpr u32 kNonLow = ri(0x1F801D94), kNonHigh = ri(0x1F801D96);
constexpr u32 kEonLow = ri(0x1F801D98), kEonHigh = ri(0x1F801D9A);
constexpr u32 kEndxLow = ri(0x1F801D9C), kEndxHigh = ri(0x1F801D9E);
constexpr u32 kRevStart = ri(0x1F801DA2);
constexpr u32 kIrqAddr = ri(0x1F801DA4);
constexpr u32 kTransferAddr = ri(0x1F801DA6);
constexpr u32 kTransferData = ri(0x1F801DA8);
constexpr u32 kSpuCnt = ri(0x1F801DAA);
constexpr u32 kSpuStat = ri(0x1F801DAE);
constexpr u32 kCdVolL = ri(0x1F801DB0), kCdVolR = ri(0x1F801DB2);
constexpr u32 kCurMainVolL = ri(0x1F801DB8), kCurMainVolR = ri(0x1F801DBA);
// Reverb.
constexpr u32 kApfDist1 = ri(0x1F801DC0), kApfDist2 = ri(0x1F801DC2);
constexpr u32 kReflVol = ri(0x1F801DC4);
constexpr u32 kCombVol1 = ri(0x1F801DC6), kCombVol2 = ri(0x1F801DC8), kCombVol3 = ri(0x1F801DCA),
              kCombVol4 = ri(0x1F801DCC);
constexpr u32 kWallVol = ri(0x1F801DCE);
constexpr u32 kApfVol1 = ri(0x1F801DD0), kApfVol2 = ri(0x1F801DD2);
constexpr u32 kSameReflL = ri(0x1F801DD4), kSameReflR = ri(0x1F801DD6);
constexpr u32 kComb1L = ri(0x1F801DD8), kComb1R = ri(0x1F801DDA);
constexpr u32 kComb2L = ri(0x1F801DDC), kComb2R = ri(0x1F801DDE);
constexpr u32 kSameSrcL = ri(0x1F801DE0), kSameSrcR = ri(0x1F801DE2);
constexpr u32 kCrossReflL = ri(0x1F801DE4), kCrossReflR = ri(0x1F801DE6);
constexpr u32 kComb3L = ri(0x1F801DE8), kComb3R = ri(0x1F801DEA);
constexpr u32 kComb4L = ri(0x1F801DEC), kComb4R = ri(0x1F801DEE);
constexpr u32 kCrossSrcL = ri(0x1F801DF0), kCrossSrcR = ri(0x1F801DF2);
constexpr u32 kApf1L = ri(0x1F801DF4), kApf1R = ri(0x1F801DF6);
constexpr u32 kApf2L = ri(0x1F801DF8), kApf2R = ri(0x1F801DFA);
constexpr u32 kRevInVolL = ri(0x1F801DFC), kRevInVolR = ri(0x1F801DFE);

// SPUCNT.
constexpr u16 kCntEnable = 1u << 15;
constexpr u16 kCntReverbWrite = 1u << 7;
constexpr u16 kCntIrqEnable = 1u << 6;
constexpr u16 kCntCdReverb = 1u << 2;
constexpr u16 kCntCdEnable = 1u << 0;

// Volume registers: bit 15 selects sweep mode.
constexpr u16 kVolSweep = 1u << 15;
constexpr u16 kSweepExponential = 1u << 14;
constexpr u16 kSweepDecrease = 1u << 13;
constexpr u16 kSweepNegative = 1u << 12;

// ADPCM block flags.
constexpr u8 kFlagLoopEnd = 1u << 0;
constexpr u8 kFlagRepeat = 1u << 1;
constexpr u8 kFlagLoopStart = 1u << 2;

constexpr s32 kBlockBytes = 16;
// 14 data bytes of two nibbles each; the other two of the block's 16 bytes are the shift/filter
// header and the flags.
constexpr s32 kBlockSamples = 28;
// Pitch 0x1000 moves a voice one sample per output frame; 0x800 moves it one sample every second
// frame. The low 12 bits of pitch_counter are therefore the fraction.
constexpr u32 kPitchOne = 0x1000;

// ADSR phases.
constexpr u8 kAttack = 0, kDecay = 1, kSustain = 2, kRelease = 3;
constexpr s32 kEnvMax = 0x7FFF;
constexpr u32 kTopRate = 127;         // attack, sustain and sweeps: the envelope never moves
constexpr u32 kTopReleaseRate = 124;  // release's rate field reaches only this far

// Capture buffers (first KiB pair of SPU RAM).
constexpr u32 kCaptureCdLeft = 0x000, kCaptureCdRight = 0x400, kCaptureVoice1 = 0x800,
              kCaptureVoice3 = 0xC00;
// Each of the four buffers is 1 KiB, so one lap takes 512 frames of two bytes.
constexpr u32 kCaptureWrap = 0x3FF;

// CD-audio ring: 8 seconds at 44100 Hz.
constexpr u32 kCdRingFrames = 352800;

// Event ring.
constexpr u32 kEventRingSize = 1u << 20;

// Section.
constexpr u32 kSectionBytes = 3120;
// End of the 256 registers at two bytes each. These bounds split the section for
// spu_snapshot_part_digests and have to follow any change to section_fields.
constexpr u32 kSectionRegsEnd = 512;
// One voice takes 106 bytes: 12 for the active flag and addresses, 62 for the 31 samples, 20 for
// position, history and envelope, 12 for its two sweeps. 512 + 24 x 106 = 3056, and the remaining
// 64 bytes bring the section to 3120.
constexpr u32 kSectionVoicesEnd = 3056;

constexpr s32 kTapChunk = 2048;

// ADPCM prediction weights by filter.
constexpr s32 kF0[8] = {0, 60, 115, 98, 122, 0, 0, 0};
// Both tables are in 64ths: filter 1 adds 60/64 of the previous sample. Entries 5 to 7 are not
// reached, since voice_next_block uses the tables only for headers up to 0x4F.
constexpr s32 kF1[8] = {0, 0, -52, -55, -60, 0, 0, 0};

}  // namespace

// The console's four-point interpolation weights, as dumped from hardware.
const s16 spu_gauss_table[512] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3,
    3, 4, 4, 5, 5, 6, 7, 7, 8, 9, 9, 10, 11, 12, 13, 14,
    15, 16, 17, 18, 19, 21, 22, 24, 25, 27, 28, 30, 32, 33, 35, 37,
    39, 41, 44, 46, 48, 51, 53, 56, 58, 61, 64, 67, 70, 73, 77, 80,
    84, 87, 91, 95, 99, 103, 107, 111, 116, 120, 125, 130, 135, 140, 145, 150,
    156, 161, 167, 173, 179, 186, 192, 199, 205, 212, 219, 227, 234, 242, 250, 257,
    266, 274, 283, 291, 300, 309, 319, 328, 338, 348, 358, 369, 379, 390, 401, 412,
    424, 436, 448, 460, 473, 485, 498, 512, 525, 539, 553, 567, 582, 597, 612, 627,
    643, 659, 675, 692, 708, 726, 743, 761, 779, 797, 816, 835, 854, 874, 894, 914,
    935, 956, 977, 999, 1020, 1043, 1066, 1089, 1112, 1136, 1160, 1184, 1209, 1234, 1260, 1286,
    1312, 1339, 1366, 1394, 1422, 1450, 1479, 1508, 1537, 1567, 1598, 1628, 1660, 1691, 1723, 1756,
    1789, 1822, 1856, 1890, 1924, 1959, 1995, 2031, 2067, 2104, 2141, 2179, 2217, 2256, 2295, 2334,
    2374, 2415, 2456, 2497, 2539, 2582, 2624, 2668, 2712, 2756, 2801, 2846, 2892, 2938, 2985, 3032,
    3079, 3128, 3176, 3225, 3275, 3325, 3376, 3427, 3479, 3531, 3584, 3637, 3691, 3745, 3799, 3855,
    3910, 3967, 4023, 4081, 4138, 4197, 4255, 4315, 4374, 4435, 4495, 4557, 4619, 4681, 4744, 4807,
    4871, 4935, 5000, 5065, 5131, 5197, 5264, 5332, 5399, 5468, 5536, 5606, 5676, 5746, 5817, 5888,
    5959, 6032, 6104, 6177, 6251, 6325, 6400, 6475, 6550, 6626, 6702, 6779, 6856, 6934, 7012, 7091,
    7170, 7249, 7329, 7409, 7490, 7571, 7653, 7735, 7817, 7900, 7983, 8066, 8150, 8234, 8319, 8404,
    8489, 8575, 8661, 8748, 8834, 8922, 9009, 9097, 9185, 9273, 9362, 9451, 9541, 9630, 9720, 9811,
    9901, 9992, 10083, 10174, 10266, 10358, 10450, 10542, 10635, 10727, 10820, 10913, 11007, 11100, 11194, 11288,
    11382, 11476, 11571, 11665, 11760, 11855, 11950, 12045, 12140, 12236, 12331, 12427, 12522, 12618, 12714, 12809,
    12905, 13001, 13097, 13193, 13289, 13385, 13481, 13577, 13673, 13769, 13865, 13961, 14056, 14152, 14248, 14343,
    14439, 14534, 14630, 14725, 14820, 14915, 15010, 15104, 15199, 15293, 15387, 15481, 15575, 15669, 15762, 15855,
    15948, 16041, 16133, 16226, 16317, 16409, 16500, 16592, 16682, 16773, 16863, 16953, 17042, 17131, 17220, 17308,
    17396, 17484, 17571, 17658, 17744, 17830, 17916, 18001, 18086, 18170, 18254, 18337, 18420, 18502, 18584, 18665,
    18746, 18826, 18905, 18985, 19063, 19141, 19219, 19295, 19372, 19447, 19522, 19597, 19671, 19744, 19816, 19888,
    19959, 20030, 20100, 20169, 20238, 20306, 20373, 20439, 20505, 20570, 20634, 20698, 20760, 20822, 20884, 20944,
    21004, 21063, 21121, 21178, 21235, 21290, 21345, 21399, 21452, 21505, 21556, 21607, 21657, 21706, 21754, 21801,
    21848, 21893, 21938, 21982, 22025, 22066, 22107, 22148, 22187, 22225, 22262, 22299, 22334, 22369, 22402, 22435,
    22467, 22498, 22527, 22556, 22584, 22611, 22637, 22662, 22686, 22709, 22731, 22752, 22772, 22791, 22809, 22826,
    22842, 22857, 22872, 22885, 22897, 22908, 22918, 22927, 22935, 22942, 22948, 22953, 22957, 22960, 22962, 22963,
};

namespace {

// One ADPCM voice. key_on resets it, voice_output decodes a block on demand, moves through it by
// pitch and steps the envelope, and adsr_step switches the voice off when a release reaches zero.
struct SpuVoice {
  // key_off does not clear this; the voice keeps sounding through its release until adsr_step sees
  // level 0.
  s32 active;
  // Moved on as soon as a block is decoded, so while a block plays this already points past it.
  // After the last block in RAM it holds 0x80000, which the next decode masks to 0.
  s32 current_addr;  // next ADPCM block (a multiple of 16)
  s32 repeat_addr;   // where a loop-end block continues
  // [0..2]: samples 25-27 of the previous block (interpolation history
  // across the boundary); [3..30]: the 28 samples of this block.
  s16 decoded[3 + kBlockSamples];
  s32 sample_index;  // 28: decode the next block first
  // Whole steps that did not fit in the finished block stay here above bit 11 and are taken in the
  // next one, so the value may exceed 0xFFF.
  u32 pitch_counter;
  // The last two decoded samples, after clamping. They carry over from block to block, loops
  // included, and only a key-on zeroes them.
  s16 history1, history2;
  // Flags of the block now playing. The loop end acts when the block is left, not when it is
  // decoded.
  u8 block_flags;
  // 0..0x7FFF. section_valid rejects negative levels because voice_output reads this as unsigned.
  s16 env_level;
  s32 env_counter;
  u8 adsr_phase;
};

struct SpuSweep {
  // Signed 16-bit scale. A fixed volume written to the register is stored here too, so a later
  // switch to sweep mode starts from the volume last set.
  s16 level;
  s32 counter;
};

// Everything the save-state section holds, in one record, so that a section
// can be read and checked whole before it replaces the live state.
struct SpuState {
  u16 regs[256];  // the last value the guest wrote to 0x1F801C00 + 2 x index
  SpuVoice voices[kVoices];
  SpuSweep voice_sweep[kVoices][2];  // left, right
  u32 transfer_addr;
  u32 key_on_count;
  u32 endx_latch, kon_latch, koff_latch;
  // While this is 1 further address hits raise nothing; a SPUCNT write with the interrupt bit
  // clear resets it.
  u8 irq_flag;
  // Starting at 0 is fine: noise_clock inverts its feedback, so the first shift brings in a 1.
  u16 noise_lfsr;
  s32 noise_timer;
  // Byte address of the moving reverb position. It stays between the work area's start and
  // 0x7FFFE, and a write to the start register sets it to the new start.
  u32 rev_cur;
  // 0: this frame's input is held; 1: this frame runs reverb_step.
  u8 rev_phase;
  s32 rev_in_hold_l, rev_in_hold_r;
  s32 rev_out_l, rev_out_r;
  u32 capture_pos;
  SpuSweep main_sweep[2];
};

SpuState st;
// Sound RAM is not part of SpuState, so the save-state section does not carry it.
u8 spu_ram[kRamBytes];

// Statistics (all but the key-on count stay out of save states).
u64 render_frames = 0, nonzero_frames = 0;
s32 peak = 0, last_peak = 0;

// CD-audio ring.
s16 cd_ring[kCdRingFrames * 2];
// Positions count frames, not samples. Equal positions mean either empty or full, and
// cd_frame_count tells which.
u32 cd_read_pos = 0, cd_write_pos = 0, cd_frame_count = 0;
u64 cd_push_frames = 0, cd_overflow_frames = 0, cd_underflow_frames = 0;

// Event ring: 32 MiB, taken from the heap once at the first spu_init.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// Null until spu_debug_events_arm allocates it; as long as it is null record_event returns at
// once.
std::unique_ptr<SpuEvent[], FreeDeleter> s_events;
// Counts on past the ring size. The slot is the low 20 bits, so the newest 1048576 events survive.
u64 s_event_seq = 0;

// The voice-only mix of the current render call, for audio tap 3.
s16 s_voice_mix[kTapChunk * 2];

// ---- Small helpers ----

inline s32 clamp16(s32 v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }
// For the mixer, whose reverb sums are 64-bit: passing them to the 32-bit overload would cut them
// before the clamp could act.
inline s32 clamp16(s64 v) { return static_cast<s32>(v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v); }
inline u16 reg(u32 index) { return st.regs[index]; }
inline s32 sreg(u32 index) { return static_cast<s16>(st.regs[index]); }
inline u32 voice_bits(u32 low, u32 high) { return (reg(low) | u32{reg(high)} << 16) & kVoiceMask; }
// A fixed volume is 15 bits signed, scaled to 16: 0x4000 becomes -0x8000.
inline s32 fixed_volume(u16 r) { return static_cast<s16>(static_cast<u16>(r << 1)); }
// The volume in effect on a 16-bit scale, where 0x7FFF is nearly 1.0 for mul15. In sweep mode the
// register's low bits are rate and direction, so the level has to come from the sweep.
inline s32 volume_of(u16 r, const SpuSweep& sweep) {
  return (r & kVolSweep) ? sweep.level : fixed_volume(r);
}

// Little-endian. Each byte's address is masked by itself, so a write at 0x7FFFF puts its high byte
// at address 0.
inline void ram_write16(u32 address, s32 value) {
  spu_ram[address & kRamMask] = static_cast<u8>(value);
  spu_ram[(address + 1) & kRamMask] = static_cast<u8>(value >> 8);
}
inline s32 ram_read16(u32 address) {
  return static_cast<s16>(spu_ram[address & kRamMask] | spu_ram[(address + 1) & kRamMask] << 8);
}

// ---- Events ----

void record_event(u8 type, u8 voice, s32 value) {
  if (!s_events) return;
  SpuEvent& e = s_events[s_event_seq & (kEventRingSize - 1)];
  e = SpuEvent{};
  e.seq = s_event_seq++;
  e.frame = static_cast<u32>(s_frame_count);
  e.type = type;
  e.voice = voice;
  e.value = value;
  // Events that belong to no voice pass 0xFF and keep zeros in the register fields.
  if (voice < kVoices) {
    e.pitch = reg(vri(voice, kVPitch));
    e.adsr = reg(vri(voice, kVAdsrLow)) | u32{reg(vri(voice, kVAdsrHigh))} << 16;
    e.vol_left = static_cast<s16>(reg(vri(voice, kVVolL)));
    e.vol_right = static_cast<s16>(reg(vri(voice, kVVolR)));
  }
}

// ---- Interrupt ----

// Any SPU RAM access that touches the 8-byte unit named by the IRQ address
// raises line 9, once until the guest acknowledges through SPUCNT.
void spu_irq_check(u32 address, u32 length) {
  // Hits while the interrupt is disabled are not remembered; enabling it checks the transfer
  // address again in spu_write.
  if (!(reg(kSpuCnt) & kCntIrqEnable)) return;
  const u32 a = address & kRamMask;
  const u16 target = reg(kIrqAddr);
  // Walks the 8-byte units the access touches. The mask to 16 bits wraps an access that runs past
  // the end of RAM: 4 bytes at 0x7FFFE touch units 0xFFFF and 0x10000, and the latter counts as
  // unit 0.
  for (u32 unit = a >> 3, last = (a + length - 1) >> 3; unit <= last; ++unit) {
    if ((unit & 0xFFFF) != target) continue;
    if (st.irq_flag) return;
    st.irq_flag = 1;
    const u32 at = (unit & 0xFFFF) * 8;
    psx_irq_raise(9, at);
    record_event(kSpuEvIrq, 0xFF, static_cast<s32>(at));
    return;
  }
}

// ---- Envelope engine (ADSR phases and volume sweeps) ----

// One step at rate r. `threshold` is the magnitude the exponential increase
// compares with 0x6000. Returns true when the counter carried and `level`
// took the step (not yet clamped).
inline bool env_step(bool decrease, bool exponential, u32 rate, u32 top_rate, s32 threshold,
                     s32& level, s32& counter) {
  // The rate's upper five bits choose the speed and its low two bits the step size, 7 down to 4
  // when rising and -8 up to -5 when falling.
  const u32 shift = rate >> 2;
  const s32 k = static_cast<s32>(rate & 3);
  s32 step = decrease ? -8 + k : 7 - k;
  s32 increment;
  // Fast rates step on every frame with a scaled step: rate 0 rises by 7 x 2048 = 14336 a frame.
  // From 44 on the step stays small and the counter needs several frames to carry: rate 48 adds
  // 0x4000, so it steps every second frame.
  if (rate < 44) {
    step *= 1 << (11 - shift);
    increment = 0x8000;
  } else {
    increment = 0x8000 >> (shift - 11);
  }
  // An exponential rise runs at a quarter of its speed from 0x6000 upwards. Below rate 40 the step
  // divides by 4 exactly; at 40 to 43 it may not (14, for example), so half comes from the step
  // and half from the counter; above that the counter alone slows down.
  if (exponential && !decrease && threshold >= 0x6000) {
    if (rate < 40) {
      step >>= 2;
    } else if (rate < 44) {
      step >>= 1;
      increment = 0x4000;
    } else {
      increment >>= 2;
    }
  }
  // The fall shrinks with the level: step -8 at level 0x4000 becomes -4. The shift rounds
  // downwards, so a level of 1 still loses 1 and the fall does reach 0.
  if (exponential && decrease) step = (step * level) >> 15;
  // At very slow rates the shifts leave nothing; the minimum of 1 still gives a step every 32768
  // frames. Only the top rate keeps increment 0 and so holds its level for good.
  if (increment == 0 && rate != top_rate) increment = 1;
  counter += increment;
  if (!(counter & 0x8000)) return false;
  // A remainder is dropped rather than carried, which keeps the counter within the 0..0x7FFF that
  // counter_ok demands of a loaded section.
  counter = 0;
  level += step;
  return true;
}

// Runs the sweep on the magnitude and puts the sign back at the end, so one env_step serves both
// polarities. A level whose sign disagrees with the register's polarity bit starts from 0.
void sweep_env_step(u16 r, SpuSweep& sweep) {
  const bool negative = (r & kSweepNegative) != 0;
  s32 m = negative ? -s32{sweep.level} : s32{sweep.level};
  const s32 threshold = m;
  // Level -0x8000 has magnitude 0x8000, one more than the envelope's top, and is cut to 0x7FFF.
  // The threshold keeps the uncut value.
  m = m == 0x8000 ? 0x7FFF : std::max(m, 0);
  env_step((r & kSweepDecrease) != 0, (r & kSweepExponential) != 0, r & 0x7F, kTopRate, threshold,
           m, sweep.counter);
  m = std::clamp(m, 0, kEnvMax);
  sweep.level = static_cast<s16>(negative ? -m : m);
}

// A volume register write: sweep mode keeps the level and restarts the
// counter; a fixed volume becomes the level.
void volume_written(u16 value, SpuSweep& sweep) {
  // The register value 0x3FFF becomes level 0x7FFE, ready as the start of a later sweep.
  if (!(value & kVolSweep)) sweep.level = static_cast<s16>(fixed_volume(value));
  sweep.counter = 0;
}

// Called once per frame for an active voice, after the frame's sample has been scaled, so a new
// level is first heard one frame later.
void adsr_step(SpuVoice& x, u16 low, u16 high) {
  // Checked on entry, not right after the attack step, so the full level 0x7FFF sounds for one
  // frame before the decay takes its first step.
  if (x.adsr_phase == kAttack && x.env_level == kEnvMax) x.adsr_phase = kDecay;
  s32 level = x.env_level;
  switch (x.adsr_phase) {
    case kAttack:
      env_step(false, (low & 0x8000) != 0, (low >> 8) & 0x7F, kTopRate, level, level, x.env_counter);
      // Steps overshoot the top: a linear attack at rate 0 goes 14336, 28672, then 43008, which is
      // cut to 32767. The switch to decay tests for exactly that value.
      x.env_level = static_cast<s16>(std::min(level, kEnvMax));
      break;
    case kDecay:
      // The 4-bit rate times 4 gives 0..60. Decay is exponential whatever the mode bits say.
      if (env_step(true, true, ((low >> 4) & 0xF) << 2, kTopRate, level, level, x.env_counter)) {
        x.env_level = static_cast<s16>(level);
        // The 4-bit sustain field n stands for (n + 1) x 0x800: 7 gives 0x4000. With 15 the bound
        // is 0x8000, above any level, so the first decay step already leads to sustain.
        if (static_cast<u16>(level) < (((low & 0xFu) + 1) << 11)) x.adsr_phase = kSustain;
      }
      break;
    case kSustain:
      // Sustain may rise or fall and has no end of its own; the voice stays in it, even at level
      // 0, until a key-off or a loop end without repeat.
      env_step((high & 0x4000) != 0, (high & 0x8000) != 0, (high >> 6) & 0x7F, kTopRate, level,
               level, x.env_counter);
      x.env_level = static_cast<s16>(std::clamp(level, 0, kEnvMax));
      break;
    default:  // release
      env_step(true, (high & 0x20) != 0, (high & 0x1F) << 2, kTopReleaseRate, level, level,
               x.env_counter);
      x.env_level = static_cast<s16>(std::max(level, 0));
      // Tested whether or not a step was taken, so a voice whose level was already 0 goes inactive
      // in the same frame.
      if (x.env_level == 0) x.active = 0;
      break;
  }
}

// ---- Voices ----

void key_on(u32 mask) {
  mask &= kVoiceMask;
  for (int v = 0; v < kVoices; ++v) {
    if (!(mask >> v & 1)) continue;
    SpuVoice& x = st.voices[v];
    // Clears decoded samples and ADPCM history as well, so the first interpolated frames blend
    // from silence and not from the voice's previous sound. Keying on a sounding voice restarts
    // it.
    x = SpuVoice{};
    x.active = 1;
    // Marks the block as used up, so that the next rendered frame decodes the first one.
    x.sample_index = kBlockSamples;
    x.adsr_phase = kAttack;
    // Register units are 8 bytes but blocks start on multiples of 16, so an odd value is rounded
    // down: 0x1001 gives 0x8008, then 0x8000.
    x.current_addr = static_cast<s32>((u32{reg(vri(v, kVStart))} * 8) & 0x7FFF0);
    // Without a loop-start flag in the sample, a loop end continues at this address, which the
    // guest or an earlier loop-start block left in the register.
    x.repeat_addr = static_cast<s32>((u32{reg(vri(v, kVRepeat))} * 8) & 0x7FFF0);
    st.endx_latch &= ~(1u << v);
    ++st.key_on_count;
    record_event(kSpuEvKeyOn, static_cast<u8>(v), x.current_addr);
  }
}

void key_off(u32 mask) {
  mask &= kVoiceMask;
  for (int v = 0; v < kVoices; ++v) {
    SpuVoice& x = st.voices[v];
    // An inactive voice is passed over, so it gets no key-off event.
    if (!(mask >> v & 1) || !x.active) continue;
    x.adsr_phase = kRelease;
    // The level is kept and the release falls from wherever the envelope stands; only the step
    // timing starts afresh.
    x.env_counter = 0;
    record_event(kSpuEvKeyOff, static_cast<u8>(v), x.current_addr);
  }
}

// Leaves the finished block (looping or releasing at its loop end) and
// decodes the next one.
void voice_next_block(int v, SpuVoice& x) {
  // These are the flags of the block being left. After a key-on they are 0, so the first decode
  // goes straight to the start address.
  if (x.block_flags & kFlagLoopEnd) {
    x.current_addr = x.repeat_addr & static_cast<s32>(kRamMask);
    if (x.block_flags & kFlagRepeat) {
      record_event(kSpuEvLoopRepeat, static_cast<u8>(v), x.repeat_addr);
    } else {
      record_event(kSpuEvLoopEnd, static_cast<u8>(v), x.current_addr);
      // Without the repeat flag the voice still decodes the block at its repeat address, but at
      // level 0: this frame's output is 0 and the adsr_step that follows makes the voice inactive.
      x.adsr_phase = kRelease;
      x.env_level = 0;
      x.env_counter = 0;
    }
  }
  u32 block = static_cast<u32>(x.current_addr) & kRamMask;
  if (block + kBlockBytes > kRamBytes) block = 0;
  // The whole block counts as accessed at the moment it is decoded, up to 28 samples before its
  // last one is heard.
  spu_irq_check(block, kBlockBytes);
  const u8* b = spu_ram + block;
  const u32 header = b[0];
  // Shifts 13 to 15 are treated as 12.
  const u32 shift = std::min(header & 0xFu, 12u);
  const s32 f0 = header <= 0x4F ? kF0[header >> 4] : 0;
  const s32 f1 = header <= 0x4F ? kF1[header >> 4] : 0;
  s16* d = x.decoded;
  // The tail of the old block has to be saved before the loop below overwrites it; interpolate
  // needs it for the first three samples of the new one.
  d[0] = d[3 + 25];
  d[1] = d[3 + 26];
  d[2] = d[3 + 27];
  s32 h1 = x.history1, h2 = x.history2;
  for (int i = 0; i < kBlockSamples; ++i) {
    // The low nibble of each byte comes first.
    const u32 nibble = (b[2 + i / 2] >> ((i & 1) * 4)) & 0xF;
    // Flipping bit 3 and subtracting 8 extends the sign: nibble 0xF gives 7 - 8 = -1, so -4096
    // before the shift; nibble 7 gives 28672.
    const s32 xv = ((static_cast<s32>(nibble ^ 8) - 8) * 4096) >> shift;
    // The 32 rounds the division by 64. The clamped result goes into the history, so later
    // predictions start from what was really output.
    const s32 s = clamp16(xv + ((f0 * h1 + f1 * h2 + 32) >> 6));
    h2 = h1;
    h1 = s;
    d[3 + i] = static_cast<s16>(s);
  }
  x.history1 = static_cast<s16>(h1);
  x.history2 = static_cast<s16>(h2);
  x.block_flags = b[1];
  x.sample_index = 0;
  x.current_addr = static_cast<s32>(block + kBlockBytes);
  if (x.block_flags & kFlagLoopStart) {
    x.repeat_addr = static_cast<s32>(block);
    // The register follows the flag, so the guest can read the loop point back and a later key-on
    // takes it over unless the guest writes another value.
    st.regs[vri(v, kVRepeat)] = static_cast<u16>(block >> 3);
  }
  // ENDX rises when a loop-end block starts playing.
  if (x.block_flags & kFlagLoopEnd) st.endx_latch |= 1u << v;
}

inline s32 interpolate(const SpuVoice& x) {
  // The upper 8 of the 12 fraction bits select the weights. At i = 0 they are 4807, 22963, 4871
  // and -1 from oldest to newest sample, so the output is centred two samples behind the newest.
  const u32 i = (x.pitch_counter >> 4) & 0xFF;
  const s16* s = x.decoded + x.sample_index;  // s[0..3] = samples n-3 .. n
  const s16* g = spu_gauss_table;
  return (g[255 - i] * s[0] + g[511 - i] * s[1] + g[256 + i] * s[2] + g[i] * s[3]) >> 15;
}

// What the float shadow mix needs of a voice this frame: four samples of
// the block around the index and where between them the voice stands.
inline void shadow_record(const SpuVoice& x, SpuShadowVoiceTap& rec) {
  // Positions outside the block are clamped: at index 0 the first of the four repeats sample 0,
  // and near the end sample 27 is repeated.
  for (int j = 0; j < 4; ++j)
    rec.s[j] = x.decoded[3 + std::clamp(x.sample_index - 1 + j, 0, kBlockSamples - 1)];
  // The fraction the Gaussian filter also sees: whole steps that carried
  // over a block change are not part of it.
  rec.frac = static_cast<float>(x.pitch_counter & (kPitchOne - 1)) * (1.0f / kPitchOne);
  rec.env = x.env_level;
  rec.active = 1;
}

// One frame of an active voice: its output before the volumes.
inline s32 voice_output(int v, SpuVoice& x, bool noise, s32 noise_sample, SpuShadowVoiceTap* rec) {
  // Decoding and pitch also run for noise voices, so ENDX, loop events and address interrupts come
  // as they would for a sampled sound.
  if (x.sample_index >= kBlockSamples) voice_next_block(v, x);
  // Taken before the envelope and the position move on, so the shadow mix sees the values that
  // make this frame.
  if (rec) shadow_record(x, *rec);
  const s32 sample = noise ? noise_sample : interpolate(x);
  const s32 t = clamp16((sample * s32{static_cast<u16>(x.env_level)}) >> 15);
  adsr_step(x, reg(vri(v, kVAdsrLow)), reg(vri(v, kVAdsrHigh)));
  // Only 14 bits of pitch count: 0x4000 holds the voice on its sample.
  x.pitch_counter += reg(vri(v, kVPitch)) & 0x3FFF;
  const u32 steps =
      std::min(x.pitch_counter >> 12, static_cast<u32>(kBlockSamples - x.sample_index));
  // At most the rest of the block is consumed, so a frame decodes no more than one block. With
  // index 27 and 0x3000 in the counter, one step is taken and 0x2000 waits for the next block.
  x.pitch_counter -= steps * kPitchOne;
  x.sample_index += static_cast<s32>(steps);
  return t;
}

// ---- Reverb ----

// The work-area address of an offset register plus a byte offset, wrapped
// into [start, end of RAM).
inline u32 rev_address(u32 offset_reg, s32 byte_offset) {
  const s32 base = static_cast<s32>(u32{reg(kRevStart)} * 8);
  const s32 size = static_cast<s32>(kRamBytes) - base;
  // Offset registers are signed and in units of 8 bytes. With the start at 0x70000, rev_cur
  // 0x7FFF0 and a 32-byte offset, 0x10010 % 0x10000 = 0x10 and the address is 0x70010. The start
  // is at most 0x7FFF8, so size is at least 8 and the remainder is defined.
  const s32 r = (sreg(offset_reg) * 8 + static_cast<s32>(st.rev_cur) + byte_offset - base) % size;
  // The C++ remainder keeps the sign of the dividend, so a negative one counts back from the end
  // of RAM: -2 gives 0x7FFFE.
  return static_cast<u32>(r < 0 ? r + static_cast<s32>(kRamBytes) : r + base) & 0x7FFFE;
}

inline s32 rev_read(u32 offset_reg, s32 byte_offset) {
  const u32 a = rev_address(offset_reg, byte_offset);
  spu_irq_check(a, 2);
  return ram_read16(a);
}

inline void rev_write(u32 offset_reg, s32 value) {
  const u32 a = rev_address(offset_reg, 0);
  spu_irq_check(a, 2);
  ram_write16(a, clamp16(value));
}

// Multiplies by a fraction with 15 bits after the point. The product is formed in 32 bits, so
// callers pass values of about 16 bits and clamp larger sums first.
inline s32 mul15(s32 a, s32 b) { return (a * b) >> 15; }

// One reflection: reads [dst - 1] and [src], then writes [dst].
inline void reflect(u32 dst, u32 src, s32 in, s32 wall, s32 refl, bool write) {
  // The halfword just before the target is this reflection's output from the previous step. The
  // result moves from it towards the input by the fraction refl, which makes a low-pass filter.
  const s32 prev = rev_read(dst, -2);
  const s32 s = rev_read(src, 0);
  // The difference can reach 17 bits, so its product needs 64.
  const s64 d = static_cast<s64>(in) + mul15(s, wall) - prev;
  if (write) rev_write(dst, prev + static_cast<s32>((d * refl) >> 15));
}

// One all-pass stage over (l, r): returns the pair through its outputs.
inline void all_pass(u32 reg_l, u32 reg_r, s32 volume, u32 distance_reg, s32& l, s32& r,
                     bool write) {
  // The delay is looked up behind the stage's own write position.
  const s32 back = -sreg(distance_reg) * 8;
  l -= mul15(volume, rev_read(reg_l, back));
  s32 pl = mul15(volume, clamp16(l));
  if (write) rev_write(reg_l, l);
  // The delayed value is read again after the write. With distance 0 both addresses coincide and
  // this read returns what was just stored, so the order matters.
  pl += rev_read(reg_l, back);
  r -= mul15(volume, rev_read(reg_r, back));
  if (write) rev_write(reg_r, r);
  const s32 pr = rev_read(reg_r, back) + mul15(volume, clamp16(r));
  l = pl;
  r = pr;
}

// One 22050 Hz step of the reverb network.
void reverb_step(s32 in_left, s32 in_right, bool write) {
  const s32 wall = sreg(kWallVol), refl = sreg(kReflVol);
  // With reverb writes disabled the input is irrelevant, but the reads still run: they produce
  // output from old work-area contents and can hit the interrupt address.
  const s32 li = write ? mul15(in_left, sreg(kRevInVolL)) : 0;
  const s32 rin = write ? mul15(in_right, sreg(kRevInVolR)) : 0;
  reflect(kSameReflL, kSameSrcL, li, wall, refl, write);
  reflect(kSameReflR, kSameSrcR, rin, wall, refl, write);
  // The crossed pair feeds each side from the other side's source, which spreads the echo across
  // the stereo image.
  reflect(kCrossReflL, kCrossSrcR, li, wall, refl, write);
  reflect(kCrossReflR, kCrossSrcL, rin, wall, refl, write);
  // Combs, read in this order (each read may hit the interrupt address).
  const s32 c1 = sreg(kCombVol1), c2 = sreg(kCombVol2), c3 = sreg(kCombVol3), c4 = sreg(kCombVol4);
  s32 l = mul15(c1, rev_read(kComb1L, 0));
  l += mul15(c2, rev_read(kComb2L, 0));
  l += mul15(c3, rev_read(kComb3L, 0));
  l += mul15(c4, rev_read(kComb4L, 0));
  s32 r = mul15(c1, rev_read(kComb1R, 0));
  r += mul15(c2, rev_read(kComb2R, 0));
  r += mul15(c3, rev_read(kComb3R, 0));
  r += mul15(c4, rev_read(kComb4R, 0));
  all_pass(kApf1L, kApf1R, sreg(kApfVol1), kApfDist1, l, r, write);
  all_pass(kApf2L, kApf2R, sreg(kApfVol2), kApfDist2, l, r, write);
  st.rev_out_l = mul15(clamp16(l), sreg(kRevOutVolL));
  st.rev_out_r = mul15(clamp16(r), sreg(kRevOutVolR));
  const u32 base = u32{reg(kRevStart)} * 8;
  // Past 0x7FFFE the mask gives 0 and the maximum brings the position back to the start of the
  // work area.
  st.rev_cur = std::max(base, (st.rev_cur + 2) & 0x7FFFE);
}

// ---- Mixer ----

inline s32 main_volume(u32 index, SpuSweep& sweep) {
  // Main volumes sweep on every rendered frame, whether or not a voice sounds.
  const u16 r = reg(index);
  if (!(r & kVolSweep)) return fixed_volume(r);
  const s32 v = sweep.level;  // the level before this frame's step
  sweep_env_step(r, sweep);
  return v;
}

// The caller advances capture_pos only after all four writes, so the buffers stay in step with
// each other.
inline void capture_write(u32 buffer, s32 value) {
  const u32 a = (buffer + st.capture_pos) & kRamMask;
  ram_write16(a, value);
  spu_irq_check(a, 2);
}

inline void noise_clock(u16 cnt) {
  // Counts down by 4 to 7 per frame, and a shift happens when it passes zero. Larger shift fields
  // shorten the period from 0x20000 down to 4.
  st.noise_timer -= static_cast<s32>((cnt >> 8) & 3) + 4;
  if (st.noise_timer >= 0) return;
  const u32 o = st.noise_lfsr;
  const u32 feedback = 1u ^ (((o >> 15) ^ (o >> 12) ^ (o >> 11) ^ (o >> 10)) & 1u);
  st.noise_lfsr = static_cast<u16>((o << 1) | feedback);
  const s32 period = 0x20000 >> ((cnt >> 10) & 0xF);
  st.noise_timer += period;
  // One more period is always enough: the timer falls to -7 at worst and the shortest period is 4,
  // so -7 + 4 + 4 = 1.
  if (st.noise_timer < 0) st.noise_timer += period;
}

// Statistics, the shadow mix and the taps of a finished render call.
void render_done(s16* frames, s32 count, s32 call_peak) {
  render_frames += static_cast<u64>(count);
  last_peak = call_peak;
  peak = std::max(peak, call_peak);
  // Comes before tap 0, so that tap records the frames as this call leaves them.
  spu_shadow_process(frames, count);
  audio_trace_pcm(0, frames, count);
  const s32 mixed = std::min(count, kTapChunk);
  audio_trace_pcm(3, s_voice_mix, mixed);
  // The voice mix holds 2048 frames. A longer call is padded with silence to keep tap 3 as long as
  // tap 0: 5000 frames give 2048 mixed, then 2048 and 904 of silence.
  if (count > mixed) {
    std::memset(s_voice_mix, 0, sizeof s_voice_mix);
    for (s32 done = mixed; done < count; done += kTapChunk)
      audio_trace_pcm(3, s_voice_mix, std::min(kTapChunk, count - done));
  }
}

}  // namespace

// ---- Mixing ----

void spu_render(s16* frames, s32 count) {
  if (frames == nullptr || count <= 0) return;
  SpuShadowFrameTap* const tap = spu_shadow_tap_begin(count);
  // Control bits, CD volumes and voice masks are read once per call, which is enough because the
  // guest cannot write registers while a render runs.
  const u16 cnt = reg(kSpuCnt);
  // A disabled SPU outputs silence and stands still: voices, sweeps, noise, reverb and capture
  // position keep their state and no CD frame leaves the ring.
  if (!(cnt & kCntEnable)) {
    std::memset(frames, 0, static_cast<size_t>(count) * 4);
    std::memset(s_voice_mix, 0, static_cast<size_t>(std::min(count, kTapChunk)) * 4);
    render_done(frames, count, 0);
    return;
  }
  const s32 cd_vol_l = sreg(kCdVolL), cd_vol_r = sreg(kCdVolR);
  const u32 eon = voice_bits(kEonLow, kEonHigh);
  const u32 non = voice_bits(kNonLow, kNonHigh);
  bool voice_stage = false;
  // A key-on comes only through a register write, so no voice can start within the call. If none
  // is active, the voice loop is skipped for all its frames, including the steps of the voice
  // sweeps.
  for (const SpuVoice& x : st.voices) voice_stage |= x.active != 0;
  s32 call_peak = 0;

  for (s32 f = 0; f < count; ++f) {
    const s32 main_l = main_volume(kMainVolL, st.main_sweep[0]);
    const s32 main_r = main_volume(kMainVolR, st.main_sweep[1]);
    SpuShadowFrameTap* const ft = tap != nullptr && f < kShadowTapFrames ? tap + f : nullptr;
    if (ft) {
      // Halved from the 16-bit mixing scale to the 15-bit scale of the volume registers.
      ft->main_l = static_cast<s16>(main_l >> 1);
      ft->main_r = static_cast<s16>(main_r >> 1);
      ft->spu_enabled = 1;
    }
    s32 dry_l = 0, dry_r = 0, rin_l = 0, rin_r = 0, voice1 = 0, voice3 = 0;
    if (voice_stage) {
      const s32 noise = static_cast<s16>(st.noise_lfsr);
      for (int v = 0; v < kVoices; ++v) {
        const u16 vl = reg(vri(v, kVVolL)), vr = reg(vri(v, kVVolR));
        SpuSweep* sw = st.voice_sweep[v];
        // Stepped ahead of the active test, so the sweeps of silent voices move along as long as
        // some voice was active when the call began. Unlike the main volume, a voice uses the
        // level after the step.
        if (vl & kVolSweep) sweep_env_step(vl, sw[0]);
        if (vr & kVolSweep) sweep_env_step(vr, sw[1]);
        SpuVoice& x = st.voices[v];
        if (!x.active) continue;
        SpuShadowVoiceTap* const rec = ft ? &ft->voice[v] : nullptr;
        const s32 t = voice_output(v, x, (non >> v) & 1, noise, rec);
        if (rec) {
          rec->vol_l = static_cast<s16>(volume_of(vl, sw[0]) >> 1);
          rec->vol_r = static_cast<s16>(volume_of(vr, sw[1]) >> 1);
        }
        // Voices 1 and 3 are captured after the envelope but before their volumes, so a voice with
        // volume 0 still appears in the capture buffer.
        if (v == 1) voice1 = t;
        if (v == 3) voice3 = t;
        if (t == 0) continue;
        const s32 pl = mul15(t, volume_of(vl, sw[0])), pr = mul15(t, volume_of(vr, sw[1]));
        dry_l += pl;
        dry_r += pr;
        if ((eon >> v) & 1) {
          rin_l += pl;
          rin_r += pr;
        }
      }
    }
    // Taken before CD audio and reverb join the dry sum, which is what makes tap 3 voice-only.
    if (f < kTapChunk) {
      s_voice_mix[2 * f] = static_cast<s16>(clamp16(dry_l));
      s_voice_mix[2 * f + 1] = static_cast<s16>(clamp16(dry_r));
    }

    // CD audio: one frame leaves the ring whether or not it is heard.
    s32 cd_l = 0, cd_r = 0;
    const bool cd_took = cd_frame_count > 0;
    if (cd_took) {
      cd_l = cd_ring[2 * cd_read_pos];
      cd_r = cd_ring[2 * cd_read_pos + 1];
      cd_read_pos = cd_read_pos + 1 == kCdRingFrames ? 0 : cd_read_pos + 1;
      --cd_frame_count;
    }
    if (cnt & kCntCdEnable) {
      if (cd_took) {
        const s32 pl = mul15(cd_vol_l, cd_l), pr = mul15(cd_vol_r, cd_r);
        dry_l += pl;
        dry_r += pr;
        if (cnt & kCntCdReverb) {
          rin_l += pl;
          rin_r += pr;
        }
      } else if (cd_push_frames != 0) {
        ++cd_underflow_frames;
      }
    }

    // The CD frame is captured before its volume and regardless of the enable bit.
    capture_write(kCaptureCdLeft, cd_l);
    capture_write(kCaptureCdRight, cd_r);
    capture_write(kCaptureVoice1, voice1);
    capture_write(kCaptureVoice3, voice3);
    st.capture_pos = (st.capture_pos + 2) & kCaptureWrap;

    noise_clock(cnt);

    // Reverb at half rate: hold one frame's input, run on the average of two
    // and interpolate the output.
    s64 rev_l, rev_r;
    // With successive reverb results A and B the frames get A, (A + B) / 2, B and so on, so the
    // half-rate output does not move in stairs.
    if (st.rev_phase == 0) {
      st.rev_in_hold_l = rin_l;
      st.rev_in_hold_r = rin_r;
      st.rev_phase = 1;
      rev_l = st.rev_out_l;
      rev_r = st.rev_out_r;
    } else {
      const s64 prev_l = st.rev_out_l, prev_r = st.rev_out_r;
      reverb_step(clamp16((s64{st.rev_in_hold_l} + rin_l) >> 1),
                  clamp16((s64{st.rev_in_hold_r} + rin_r) >> 1), (cnt & kCntReverbWrite) != 0);
      rev_l = (prev_l + st.rev_out_l) >> 1;
      rev_r = (prev_r + st.rev_out_r) >> 1;
      st.rev_phase = 0;
    }

    // The sum is clamped before the main volume and again after it: -0x8000 times a volume of
    // -0x8000 gives 0x8000, one too many for 16 bits.
    const s32 out_l = clamp16(mul15(clamp16(dry_l + rev_l), main_l));
    const s32 out_r = clamp16(mul15(clamp16(dry_r + rev_r), main_r));
    frames[2 * f] = static_cast<s16>(out_l);
    frames[2 * f + 1] = static_cast<s16>(out_r);
    const s32 m = std::max(std::abs(out_l), std::abs(out_r));
    if (m != 0) ++nonzero_frames;
    call_peak = std::max(call_peak, m);
  }
  render_done(frames, count, call_peak);
}

// ---- Guest bus ----

u32 spu_read(u32 address) {
  if (address >= kVolWindow && address <= kVolWindowEnd) {
    const u32 off = address - kVolWindow;
    // Offset 0x0E, for example, is voice 3, side 1 (right).
    const int v = static_cast<int>(off >> 2);
    const u32 side = (off >> 1) & 1;
    return static_cast<u16>(volume_of(reg(vri(v, kVVolL + side)), st.voice_sweep[v][side]));
  }
  if (address < kRegBase || address > kRegEnd) return 0;
  const u32 i = ri(address);
  if (i < kVoices * 8) {
    const int v = static_cast<int>(i >> 3);
    const u32 field = i & 7;
    if (field == kVVolL || field == kVVolR)
      return (reg(i) & kVolSweep) ? static_cast<u16>(st.voice_sweep[v][field].level) : reg(i);
    if (field == kVEnvelope) return static_cast<u16>(st.voices[v].env_level);
    return reg(i);
  }
  switch (i) {
    case kMainVolL:
    case kMainVolR:
      return (reg(i) & kVolSweep) ? static_cast<u16>(st.main_sweep[i - kMainVolL].level) : reg(i);
    case kEndxLow:
      return st.endx_latch & 0xFFFF;
    case kEndxHigh:
      return (st.endx_latch >> 16) & 0xFF;
    case kSpuStat: {
      const u32 cnt = reg(kSpuCnt);
      // Bits 0 to 5 mirror SPUCNT, bit 6 is the interrupt flag, bit 7 copies SPUCNT bit 5, and bit
      // 11 is set while capture writes in the upper half of its buffers (position 0x200 and up).
      return (cnt & 0x3F) | u32{st.irq_flag} << 6 | ((cnt >> 5) & 1) << 7 |
             ((st.capture_pos >> 9) & 1) << 11;
    }
    case kCurMainVolL:
    case kCurMainVolR: {
      const u32 side = i - kCurMainVolL;
      return static_cast<u16>(volume_of(reg(kMainVolL + side), st.main_sweep[side]));
    }
    default:
      return reg(i);
  }
}

void spu_write(u32 address, u32 value) {
  if (address < kRegBase || address > kRegEnd) return;
  const u16 v = static_cast<u16>(value);
  audio_trace_event(1, address, v);
  const u32 i = ri(address);
  // Stored before the cases below run, because spu_irq_check reads the interrupt address and the
  // enable bit from here and must see the new values.
  st.regs[i] = v;
  if (i < kVoices * 8) {
    const int voice = static_cast<int>(i >> 3);
    const u32 field = i & 7;
    // Moves the loop point of a voice that is already playing; a loop-start block decoded later
    // replaces it again.
    if (field == kVRepeat) st.voices[voice].repeat_addr = static_cast<s32>((u32{v} * 8) & 0x7FFF0);
    if (field == kVVolL || field == kVVolR) volume_written(v, st.voice_sweep[voice][field]);
    return;
  }
  switch (i) {
    case kMainVolL:
    case kMainVolR:
      volume_written(v, st.main_sweep[i - kMainVolL]);
      break;
    case kKonLow:
      st.kon_latch = (st.kon_latch & 0xFFFF0000u) | v;
      // Acts at once, not at the next rendered frame. The low register can reach only voices 0 to
      // 15, the high one voices 16 to 23.
      key_on(v);
      break;
    case kKonHigh:
      st.kon_latch = (st.kon_latch & 0xFFFFu) | u32{v} << 16;
      key_on(u32{v} << 16);
      break;
    case kKoffLow:
      st.koff_latch = (st.koff_latch & 0xFFFF0000u) | v;
      key_off(v);
      break;
    case kKoffHigh:
      st.koff_latch = (st.koff_latch & 0xFFFFu) | u32{v} << 16;
      key_off(u32{v} << 16);
      break;
    case kRevStart:
      st.rev_cur = u32{v} * 8;
      break;
    case kIrqAddr:
      // An interrupt address set to where the transfer pointer already stands hits immediately.
      spu_irq_check(st.transfer_addr, 2);
      break;
    case kTransferAddr:
      st.transfer_addr = (u32{v} * 8) & 0x7FFF8;
      spu_irq_check(st.transfer_addr, 2);
      break;
    case kTransferData:
      spu_irq_check(st.transfer_addr, 2);
      ram_write16(st.transfer_addr, v);
      // Two bytes per write, wrapping from 0x7FFFE to 0, so the guest can stream data through the
      // port without setting the address again.
      st.transfer_addr = (st.transfer_addr + 2) & kRamMask;
      break;
    case kSpuCnt:
      if (v & kCntIrqEnable)
        spu_irq_check(st.transfer_addr, 2);
      else
        st.irq_flag = 0;  // the acknowledge
      break;
    default:
      break;
  }
}

u32 spu_ctrl_read() { return reg(kSpuCnt); }

// ---- DMA channel 4 ----

void spu_dma_write(u32 word) {
  spu_irq_check(st.transfer_addr, 4);
  // The pointer is even, so only 0x7FFFE fails this test: that word is not stored, yet the pointer
  // still moves on and wraps to 2.
  if (st.transfer_addr + 3 <= kRamMask) {
    for (u32 k = 0; k < 4; ++k) spu_ram[st.transfer_addr + k] = static_cast<u8>(word >> (8 * k));
  }
  st.transfer_addr = (st.transfer_addr + 4) & kRamMask;
}

u32 spu_dma_read() {
  // Mirrors spu_dma_write: the interrupt is checked before the copy, and a word that would cross
  // the end of RAM reads as 0.
  spu_irq_check(st.transfer_addr, 4);
  u32 word = 0;
  if (st.transfer_addr + 3 <= kRamMask) {
    for (u32 k = 0; k < 4; ++k) word |= u32{spu_ram[st.transfer_addr + k]} << (8 * k);
  }
  st.transfer_addr = (st.transfer_addr + 4) & kRamMask;
  return word;
}

// Each DMA word is copied entirely within its call, so there is no busy time to report.
s32 spu_dma_ready() { return 1; }

// ---- Sound RAM ----

u8* spu_get_ram() { return spu_ram; }
// Points to the live array, so writes through it take effect directly without an interrupt check
// and without moving the transfer pointer.
u8* spu_get_ram_ptr() { return spu_ram; }
u32 spu_get_ram_bytes() { return kRamBytes; }

// ---- CD-audio ring ----

void spu_cd_audio_push(const s16* frames, s32 count) {
  if (frames == nullptr || count <= 0) return;
  u32 n = static_cast<u32>(count);
  // A push larger than the ring keeps only its newest frames; the skipped ones count as overflow.
  if (n > kCdRingFrames) {
    cd_overflow_frames += n - kCdRingFrames;
    frames += 2 * static_cast<size_t>(n - kCdRingFrames);
    n = kCdRingFrames;
  }
  // Makes room by dropping the oldest frames: with 352000 queued and 1176 arriving, 376 are
  // dropped. Moving the read position first keeps it on the oldest frame that survives the copy.
  if (cd_frame_count + n > kCdRingFrames) {
    const u32 excess = cd_frame_count + n - kCdRingFrames;
    cd_overflow_frames += excess;
    cd_read_pos = (cd_read_pos + excess) % kCdRingFrames;
    cd_frame_count = kCdRingFrames;
  } else {
    cd_frame_count += n;
  }
  const s16* src = frames;
  // Runs at most twice, once up to the end of the array and once from its start, since n does not
  // exceed the ring.
  for (u32 left = n; left > 0;) {
    const u32 run = std::min(left, kCdRingFrames - cd_write_pos);
    std::memcpy(cd_ring + 2 * static_cast<size_t>(cd_write_pos), src, static_cast<size_t>(run) * 4);
    src += 2 * static_cast<size_t>(run);
    left -= run;
    cd_write_pos = (cd_write_pos + run) % kCdRingFrames;
  }
  cd_push_frames += n;
  audio_trace_pcm(1, frames, static_cast<s32>(n));
  audio_trace_event(7, static_cast<u32>(psx_get_cycle_count()), cd_frame_count);
}

void spu_cd_audio_reset() {
  std::memset(cd_ring, 0, sizeof cd_ring);
  cd_read_pos = cd_write_pos = cd_frame_count = 0;
  // With the push count back at 0, spu_render counts no underflows until new CD audio arrives.
  cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

// ---- Life cycle ----

void spu_init() {
  std::memset(spu_ram, 0, sizeof spu_ram);
  st = SpuState{};
  render_frames = nonzero_frames = 0;
  peak = last_peak = 0;
  std::memset(s_voice_mix, 0, sizeof s_voice_mix);
  spu_event_reset();
  spu_cd_audio_reset();
  spu_shadow_reset();
}

// ---- Save-state section ----

namespace {

// Little-endian copies through the section cursor; a null `cur` only counts.
template <typename T>
int sec_write(SnapshotCursor* c, T v) {
  using U = std::make_unsigned_t<T>;
  u8 b[sizeof(T)];
  // Shifting the unsigned form gives the same bytes for negative values as their two's complement,
  // independent of the host's byte order.
  for (size_t k = 0; k < sizeof(T); ++k) b[k] = static_cast<u8>(static_cast<U>(v) >> (8 * k));
  if (c->cur != nullptr) {
    if (c->end == nullptr || static_cast<u64>(c->end - c->cur) < sizeof(T)) return 0;
    std::memcpy(c->cur, b, sizeof(T));
    c->cur += sizeof(T);
  }
  c->count += sizeof(T);
  return 1;
}

template <typename T>
int sec_read(SnapshotCursor* c, T& v) {
  using U = std::make_unsigned_t<T>;
  // Unlike sec_write, a null cursor is an error here, as there is nothing to read from.
  if (c->cur == nullptr || c->end == nullptr || static_cast<u64>(c->end - c->cur) < sizeof(T))
    return 0;
  U x = 0;
  for (size_t k = 0; k < sizeof(T); ++k) x = static_cast<U>(x | static_cast<U>(c->cur[k]) << (8 * k));
  v = static_cast<T>(x);
  c->cur += sizeof(T);
  return 1;
}

// The section's field list, in its byte order, for both directions.
template <typename S, typename F>
bool section_fields(S& s, F&& f) {
  // Once f fails, the short-circuit skips every later call, so a cursor that ran out is not used
  // again.
  bool ok = true;
  for (auto& r : s.regs) ok = ok && f(r);
  for (int v = 0; v < kVoices; ++v) {
    auto& x = s.voices[v];
    ok = ok && f(x.active) && f(x.current_addr) && f(x.repeat_addr);
    // The block's own samples come before the three history samples, unlike their order in memory.
    // This order is the section's format; changing it would misread existing save states.
    for (int k = 0; k < kBlockSamples; ++k) ok = ok && f(x.decoded[3 + k]);
    for (int k = 0; k < 3; ++k) ok = ok && f(x.decoded[k]);
    ok = ok && f(x.sample_index) && f(x.pitch_counter) && f(x.history1) && f(x.history2) &&
         f(x.block_flags) && f(x.env_level) && f(x.env_counter) && f(x.adsr_phase);
    for (auto& w : s.voice_sweep[v]) ok = ok && f(w.level) && f(w.counter);
  }
  ok = ok && f(s.transfer_addr) && f(s.key_on_count) && f(s.endx_latch) && f(s.kon_latch) &&
       f(s.koff_latch) && f(s.irq_flag) && f(s.noise_lfsr) && f(s.noise_timer) && f(s.rev_cur) &&
       f(s.rev_phase) && f(s.rev_in_hold_l) && f(s.rev_in_hold_r) && f(s.rev_out_l) &&
       f(s.rev_out_r) && f(s.capture_pos);
  for (auto& w : s.main_sweep) ok = ok && f(w.level) && f(w.counter);
  return ok;
}

// env_step clears the counter when bit 15 appears, so a running counter stays within these bounds.
bool counter_ok(s32 c) { return c >= 0 && c <= 0x7FFF; }

// What no running SPU can hold: addresses outside RAM or off their
// alignment, positions outside their buffers, phases outside their range.
bool section_valid(const SpuState& s) {
  // The pointer moves by 2 or 4 from a multiple of 8, so an odd value cannot arise.
  if (s.transfer_addr > 0x7FFFE || (s.transfer_addr & 1)) return false;
  if (s.irq_flag > 1 || s.rev_phase > 1) return false;
  if (s.capture_pos > kCaptureWrap || (s.capture_pos & 1)) return false;
  const u32 work_start = u32{s.regs[kRevStart]} * 8;
  if (s.rev_cur < work_start || s.rev_cur > 0x7FFFE || (s.rev_cur & 1)) return false;
  if (s.noise_timer < 0 || s.noise_timer > 0x20000) return false;
  for (const SpuSweep& w : s.main_sweep)
    if (!counter_ok(w.counter)) return false;
  for (int v = 0; v < kVoices; ++v) {
    const SpuVoice& x = s.voices[v];
    // The block after the last one in RAM is 0x80000, read as 0.
    if (x.active < 0 || x.active > 1 || x.current_addr < 0 ||
        x.current_addr > static_cast<s32>(kRamBytes) || (x.current_addr & 15) ||
        x.repeat_addr < 0 || x.repeat_addr > 0x7FFF0 || (x.repeat_addr & 15))
      return false;
    // sample_index is used to index decoded without a further check, so the bound matters; 28 is
    // allowed and means that a new block is due.
    if (x.sample_index < 0 || x.sample_index > kBlockSamples || x.adsr_phase > kRelease ||
        x.env_level < 0 || !counter_ok(x.env_counter))
      return false;
    for (const SpuSweep& w : s.voice_sweep[v])
      if (!counter_ok(w.counter)) return false;
  }
  return true;
}

// Allocated at the first digest and kept for later ones.
std::unique_ptr<u8[]> s_digest_buf;

}  // namespace

u32 spu_snapshot_bytes() { return kSectionBytes; }

void spu_snapshot_write(u8* dst) {
  if (dst == nullptr) return;
  // The caller must provide spu_snapshot_bytes() bytes; the cursor takes that size for granted.
  SnapshotCursor c{dst, dst + kSectionBytes, 0};
  section_fields(st, [&](auto v) { return sec_write(&c, v) != 0; });
}

s32 spu_snapshot_read(const u8* src, u32 size) {
  if (src == nullptr || size != kSectionBytes) return 0;
  // Fields go into a temporary record first, so a short or invalid section leaves the running SPU
  // as it was.
  SpuState s{};
  // SnapshotCursor holds a non-const pointer for both directions; sec_read does not write through
  // it.
  u8* p = const_cast<u8*>(src);
  SnapshotCursor c{p, p + size, 0};
  if (!section_fields(s, [&](auto& v) { return sec_read(&c, v) != 0; }) || !section_valid(s))
    return 0;
  st = s;
  return 1;
}

void spu_snapshot_part_digests(u32 out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (!s_digest_buf) s_digest_buf.reset(new (std::nothrow) u8[kSectionBytes]);
  // Without the buffer the three digests stay 0.
  if (!s_digest_buf) return;
  u8* b = s_digest_buf.get();
  spu_snapshot_write(b);
  // Separate sums for the registers, the voices and the remaining 64 bytes show which part of two
  // states differs.
  out[0] = crc32_compute(b, kSectionRegsEnd);
  out[1] = crc32_compute(b + kSectionRegsEnd, kSectionVoicesEnd - kSectionRegsEnd);
  out[2] = crc32_compute(b + kSectionVoicesEnd, kSectionBytes - kSectionVoicesEnd);
}

// ---- Diagnostics ----

u64 spu_event_total() { return s_event_seq; }

u32 spu_event_get(SpuEvent* out, u32 n) {
  if (out == nullptr || n == 0 || !s_events) return 0;
  const u32 k = static_cast<u32>(std::min<u64>({n, s_event_seq, kEventRingSize}));
  // Events are returned oldest first, ending with the newest. With 1048580 recorded and n = 10 the
  // copy starts at number 1048570 and wraps to slot 0 at number 1048576.
  const u64 first = s_event_seq - k;
  for (u32 j = 0; j < k; ++j) out[j] = s_events[(first + j) & (kEventRingSize - 1)];
  return k;
}

void spu_debug_events_arm() {
  // Only the debug server reads the ring: a run without it keeps none
  // (recording stays off), instead of 32 MiB filling page by page.
  if (!s_events) {
    // If the allocation fails the pointer stays null and recording simply stays off. A second call
    // keeps the existing ring and its events.
    s_events.reset(static_cast<SpuEvent*>(std::calloc(kEventRingSize, sizeof(SpuEvent))));
  }
}

void spu_debug_events_release_for_tests() {
  s_events.reset();
  s_event_seq = 0;
}

void spu_event_reset() {
  if (s_events) {
    // Clears only slots that were written, so memory pages the ring has not yet used stay
    // untouched.
    const u64 used = std::min<u64>(s_event_seq, kEventRingSize);
    std::memset(s_events.get(), 0, static_cast<size_t>(used) * sizeof(SpuEvent));
  }
  s_event_seq = 0;
}

namespace {
u32 active_mask() {
  u32 m = 0;
  for (int v = 0; v < kVoices; ++v) m |= static_cast<u32>(st.voices[v].active != 0) << v;
  return m;
}

// The main volume as a 16-bit register would show it.
s16 main_volume_report(u32 side) {
  const u16 r = reg(kMainVolL + side);
  if (r & kVolSweep) return static_cast<s16>(st.main_sweep[side].level >> 1);
  // Shifting left and back extends the sign from bit 14: 0x4000 becomes -0x4000, and 0x3FFF stays
  // as it is.
  return static_cast<s16>(static_cast<u16>(r << 1)) >> 1;
}
}  // namespace

void spu_debug_info(SpuDebugInfo* out) {
  if (out == nullptr) return;
  *out = SpuDebugInfo{};
  out->spucnt = reg(kSpuCnt);
  out->active_mask = active_mask();
  out->main_vol_left = main_volume_report(0);
  out->main_vol_right = main_volume_report(1);
  out->cd_vol_left = static_cast<s16>(sreg(kCdVolL));
  out->cd_vol_right = static_cast<s16>(sreg(kCdVolR));
  out->key_on_count = st.key_on_count;
  out->frames_rendered = render_frames;
  out->nonzero_frames = nonzero_frames;
  out->last_peak = last_peak;
  out->peak = peak;
  out->cd_frames_queued = cd_frame_count;
  out->cd_push_frames = cd_push_frames;
  out->cd_overflow_frames = cd_overflow_frames;
  out->cd_underflow_frames = cd_underflow_frames;
}

SpuVoiceState* spu_get_voice_state(u32 voice, SpuVoiceState* out) {
  if (out == nullptr) return nullptr;
  *out = SpuVoiceState{};
  // An unknown voice number yields an all-zero record, not null.
  if (voice >= kVoices) return out;
  const int v = static_cast<int>(voice);
  const SpuVoice& x = st.voices[v];
  out->active = x.active;
  out->vol_left = reg(vri(v, kVVolL));
  out->vol_right = reg(vri(v, kVVolR));
  out->pitch = reg(vri(v, kVPitch));
  out->start_addr = reg(vri(v, kVStart));
  out->adsr_low = reg(vri(v, kVAdsrLow));
  out->adsr_high = reg(vri(v, kVAdsrHigh));
  out->repeat_reg = reg(vri(v, kVRepeat));
  out->current_addr = x.current_addr;
  out->repeat_addr = x.repeat_addr;
  out->block_flags = x.block_flags;
  out->sample_index = static_cast<u8>(x.sample_index);
  out->pitch_counter = static_cast<u16>(x.pitch_counter);
  out->env_level = static_cast<u16>(x.env_level);
  out->adsr_phase = x.adsr_phase;
  // The register fields above show what the guest wrote; these two show the volume really applied,
  // which differs while a sweep runs.
  out->eff_vol_left = static_cast<s16>(volume_of(out->vol_left, st.voice_sweep[v][0]));
  out->eff_vol_right = static_cast<s16>(volume_of(out->vol_right, st.voice_sweep[v][1]));
  return out;
}

void spu_get_global_state(SpuGlobalState* out) {
  if (out == nullptr) return;
  *out = SpuGlobalState{};
  out->spucnt = static_cast<s16>(reg(kSpuCnt));
  out->main_vol_left = static_cast<s16>(reg(kMainVolL));
  out->main_vol_right = static_cast<s16>(reg(kMainVolR));
  out->kon_latch = st.kon_latch & kVoiceMask;
  out->koff_latch = st.koff_latch & kVoiceMask;
  out->pmon_mask = reg(kPmonLow) | u32{reg(kPmonHigh)} << 16;
  out->noise_mask = reg(kNonLow) | u32{reg(kNonHigh)} << 16;
  out->reverb_mask = reg(kEonLow) | u32{reg(kEonHigh)} << 16;
  out->endx = st.endx_latch & kVoiceMask;
  out->active_mask = active_mask();
  out->irq_flag = st.irq_flag;
  out->reverb_write_enable = (reg(kSpuCnt) & kCntReverbWrite) ? 1 : 0;
  // Converted from the register's 8-byte units to a byte address, like reverb_start below.
  out->irq_addr = u32{reg(kIrqAddr)} * 8;
  out->reverb_start = u32{reg(kRevStart)} * 8;
  out->reverb_current = st.rev_cur;
  out->capture_pos = st.capture_pos;
  out->noise = st.noise_lfsr;
  for (int v = 0; v < kVoices; ++v) {
    out->sweep_left_mask |= static_cast<u32>((reg(vri(v, kVVolL)) & kVolSweep) != 0) << v;
    out->sweep_right_mask |= static_cast<u32>((reg(vri(v, kVVolR)) & kVolSweep) != 0) << v;
  }
  // Bit 0 is the left channel and bit 1 the right.
  out->main_sweep_flags = static_cast<u32>((reg(kMainVolL) & kVolSweep) != 0) |
                          static_cast<u32>((reg(kMainVolR) & kVolSweep) != 0) << 1;
}

u32 spu_ram_peek(u32 position, u8* dst, u32 length) {
  if (dst == nullptr || position > kRamMask) return 0;
  // A request past the end of RAM is shortened, not wrapped, and the return value tells how much
  // was copied. A peek raises no SPU interrupt.
  const u32 n = std::min(length, kRamBytes - position);
  std::memcpy(dst, spu_ram + position, n);
  return n;
}
