// Weak placeholder for the SPU's CD-audio ring reset, until audio/spu
// provides the real one: with no SPU there is no ring to empty.
#include "disc/seams_spu.h"

__attribute__((weak)) void spu_cd_audio_reset() {}
