// A backend that records the drawing calls the GPU core makes and passes
// everything else to the software renderer.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_render.h"

struct RecordedCall {
  std::string op;
  std::vector<int> args;
  bool operator==(const RecordedCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RecordedCall& c) {
  os << c.op << "(";
  for (size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << c.args[i];
  return os << ")";
}

std::vector<RecordedCall>& recorded_calls();
// Installs the recording table, runs gpu_init and clears the record.
void use_recording_backend();
// Restores the software table.
void use_software_backend();
// Drawing calls only (the state setters filtered out).
std::vector<RecordedCall> recorded_draws();
