// Placeholder until the geometry module lands: plain register words and the
// command latency, no arithmetic.
#include "core/seams_gte.h"

__attribute__((weak)) u32 gte_read_data(CPUState* ctx, u32 reg) {
  return reg < 32 ? ctx->gte_data[reg] : 0;
}
__attribute__((weak)) void gte_write_data(CPUState* ctx, u32 reg, u32 value) {
  if (reg < 32) ctx->gte_data[reg] = value;
}
__attribute__((weak)) u32 gte_read_ctrl(CPUState* ctx, u32 reg) {
  return reg < 32 ? ctx->gte_ctrl[reg] : 0;
}
__attribute__((weak)) void gte_write_ctrl(CPUState* ctx, u32 reg, u32 value) {
  if (reg < 32) ctx->gte_ctrl[reg] = value;
}
__attribute__((weak)) void gte_execute(CPUState* ctx, u32 command) {
  psx_gte_set(ctx, psx_gte_cmd_latency(command));
}
__attribute__((weak)) void gte_precision_store_word(u32, u32) {}
