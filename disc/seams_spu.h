// The SPU's CD-audio ring (audio/spu) is emptied by the drive whenever a
// stream stops. Until the SPU is built, disc/seams_spu.cpp holds a weak
// placeholder.
#pragma once

// Empties the SPU's CD-audio ring.
void spu_cd_audio_reset();
