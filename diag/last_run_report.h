// The last-run report, psx_last_run_report.json: why the run ended and
// where the guest and the host were.
#pragma once
#include <signal.h>
#include <ucontext.h>

// A fault caught by the crash handler: the signal, its siginfo and the
// interrupted thread's context.
struct PsxCrashException {
  int signal;
  const siginfo_t* info;
  const ucontext_t* context;
};

// Builds the report and writes it into the current directory (twice: once
// without the native stack scan, so a fault during the scan still leaves a
// complete file). `exception` is null except from the fault handler.
// Returns the result of the final close, or 0 when the file cannot be
// opened; callers ignore it.
int psx_crash_trace_dump(const char* reason, const PsxCrashException* exception);

// Takes the report's buffers and notes the calling thread's stack bounds
// now, so that a later crash neither allocates nor reads them. Called by
// the handler install.
void psx_crash_trace_dump_prepare();
