// Handlers of the trace command family (the table is in debug_cmds_trace.cpp).
#pragma once
#include "diag/debug_server_internal.h"

// Restore, thread, thread-context and probe traces; saved-register trace.
DEBUG_HANDLER(restore_trace);
DEBUG_HANDLER(restore_trace_window);
DEBUG_HANDLER(restore_trace_clear);
DEBUG_HANDLER(thread_trace);
DEBUG_HANDLER(thread_trace_clear);
DEBUG_HANDLER(thread_ctx_ring);
DEBUG_HANDLER(probe_trace);
DEBUG_HANDLER(probe_clear);
DEBUG_HANDLER(sreg_trace_dump);
DEBUG_HANDLER(sreg_trace_find);
DEBUG_HANDLER(sreg_trace_stats);
DEBUG_HANDLER(sreg_trace_clear);
// Dirty-RAM interpreter statistics and logs.
DEBUG_HANDLER(dirty_ram_stats);
DEBUG_HANDLER(dirty_ram_unsupported);
DEBUG_HANDLER(dirty_block_log);
DEBUG_HANDLER(dirty_flow_log);
DEBUG_HANDLER(dirty_insn_log);
DEBUG_HANDLER(dirty_insn_dump_file);
DEBUG_HANDLER(dirty_block_dump_file);
DEBUG_HANDLER(dirty_insn_gate);
// Function trace, unknown dispatches, BIOS calls and HLE.
DEBUG_HANDLER(fntrace_arm);
DEBUG_HANDLER(fntrace_arm_clear);
DEBUG_HANDLER(fntrace_armed);
DEBUG_HANDLER(fntrace_clear);
DEBUG_HANDLER(fntrace_dump);
DEBUG_HANDLER(unknown_dispatch_log);
DEBUG_HANDLER(bioscall_dump);
DEBUG_HANDLER(bios_info);
DEBUG_HANDLER(hle_dump);
// Memory-card and SIO traces.
DEBUG_HANDLER(card_trace_dump);
// count picks the newest closed transactions (default 16) and slot filters them, -1 meaning no
// filter. A transaction still open is added last with "live":true, on top of count.
DEBUG_HANDLER(card_txn_dump);
DEBUG_HANDLER(card_read_summary);
DEBUG_HANDLER(card_read_summary_reset);
// count defaults to 256 and is clamped to 1..4096. The count in the reply is the number of entries
// listed, which may be lower.
DEBUG_HANDLER(card_data_writes);
DEBUG_HANDLER(card_data_writes_reset);
// src is 1 for card, 2 for pad and -1 for no filter. It is applied after count, so fewer entries
// may come back.
DEBUG_HANDLER(sio_irq_dump);
// byte_seq is required; before and after default to 8 and 16, and both ends of the range are
// included.
DEBUG_HANDLER(sio_irq_window);
// A nonzero only_b7c keeps just the writes that cleared bit 7, among the newest count.
DEBUG_HANDLER(imask_trace);
// count defaults to 64; zero or a negative number lists nothing.
DEBUG_HANDLER(card_handoff);
// before is an exclusive upper sequence number, for paging backwards; newest reverses the order.
DEBUG_HANDLER(card_mgr_trace);
// Sequence numbers restart at 0, so a before value kept from an earlier dump no longer fits.
DEBUG_HANDLER(card_mgr_clear);
// Event-callback snapshots.
DEBUG_HANDLER(evcb_snapshot);
DEBUG_HANDLER(evcb_walk_dump);
DEBUG_HANDLER(evcb_walk_stats);
// Dispatch statistics and the function-call trace.
DEBUG_HANDLER(dispatch_stats);
DEBUG_HANDLER(dispatch_check);
DEBUG_HANDLER(dispatch_tail);
DEBUG_HANDLER(fn_filter);
DEBUG_HANDLER(fn_disable);
DEBUG_HANDLER(fn_clear);
DEBUG_HANDLER(fn_stats);
DEBUG_HANDLER(fn_entry_dump);
DEBUG_HANDLER(fn_entry_tail);
DEBUG_HANDLER(fn_exit_dump);
// Native overlays, capture, autocompile and the event ring.
DEBUG_HANDLER(overlay_dump);
DEBUG_HANDLER(overlay_loader_status);
DEBUG_HANDLER(overlay_candidates);
DEBUG_HANDLER(overlay_native_ring);
DEBUG_HANDLER(overlay_irq_suppress_on);
DEBUG_HANDLER(overlay_irq_suppress_off);
DEBUG_HANDLER(overlay_irq_ratelimit);
DEBUG_HANDLER(overlay_native_event_granularity);
DEBUG_HANDLER(event_ring_dump);
DEBUG_HANDLER(event_ring_tail);
DEBUG_HANDLER(event_ring_clear);
DEBUG_HANDLER(overlay_diff_on);
DEBUG_HANDLER(overlay_diff_off);
DEBUG_HANDLER(overlay_shadow_dump);
DEBUG_HANDLER(overlay_shadow_detail);
DEBUG_HANDLER(overlay_fp_dump);
DEBUG_HANDLER(overlay_native_on);
DEBUG_HANDLER(overlay_native_off);
DEBUG_HANDLER(overlay_native_block);
DEBUG_HANDLER(overlay_cps_probe);
DEBUG_HANDLER(overlay_capture_dump);
DEBUG_HANDLER(autocompile_status);
DEBUG_HANDLER(autocompile_run);
DEBUG_HANDLER(overlay_rescan);
// Log freeze and register watches.
DEBUG_HANDLER(insn_freeze);
DEBUG_HANDLER(insn_freeze_status);
DEBUG_HANDLER(insn_freeze_target);
DEBUG_HANDLER(insn_freeze_snapshot);
DEBUG_HANDLER(s3_smear_watch);
DEBUG_HANDLER(callret_watch);
DEBUG_HANDLER(ra_load_watch);
