// Globals shared between translated code and the runtime.
#include "core/cpu_state.h"

u64 psx_cycle_count = 0;
u64 psx_next_service_cycle = 0;
s32 psx_in_device_service = 0;
u32 g_psx_cyc_batch = 0;
u32 g_psx_cyc_batch_limit = 0;
s32 g_psx_cyc_bb_defer = 0;
u32* g_psx_cyc_local_acc = nullptr;
s32 g_ls_replay_active = 0;
s32 g_event_step_conservative = 0;
s32 g_ls_mode = 0;
s32 g_ds_recording = 0;
// -1 means not decided yet: the first call of psx_load_delay_enabled() settles it to 0 or 1 from
// the environment and caches that here.
s32 g_psx_load_delay = -1;
s32 g_psx_precise_slice = 0;
u32 g_psx_last_fn_entry = 0;
u32 g_debug_last_store_pc = 0;
s32 g_psx_cps_mode = 0;
