// What the software renderer reads of the OpenGL renderer (owned there).
#pragma once

extern int g_ws_bd_stretch_on;   // 2-D backdrops may stretch across the wide target
extern int g_ws_bd_stretch_pct;  // > 0: stretch factor in percent
