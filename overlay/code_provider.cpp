/*
 * Binds the background compile job's functions into one provider table, active from program start;
 * the set-up call resolves the compiler tier and selects that same table.
 */
#include "overlay/code_provider.h"

#include "overlay/autocompile.h"

namespace {
const CodeProvider s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                            autocompile_poll_main};
// Active from program start, before any set-up.
const CodeProvider* s_active = &s_gcc;
}  // namespace

void code_provider_init(const char* want, int compiler_on_path) {
  overlay_backend_resolve(want, compiler_on_path);
  s_active = &s_gcc;
}

const CodeProvider* code_provider_active() { return s_active; }
