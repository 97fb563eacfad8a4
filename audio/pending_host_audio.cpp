// Temporary: the start-up (not on main yet) owns the audio device's ring
// and its opened rate; these stand in until it lands.
#include "frontend/host_window.h"

RabState s_drc{};
bool s_drc_ready = false;
int g_audio_host_rate = 44100;
