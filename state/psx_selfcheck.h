// Determinism self-check: the services the machine core uses.
#pragma once

int psx_selfcheck_enabled();
