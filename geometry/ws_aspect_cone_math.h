// Geometry of the widescreen aspect cones: whether a point lies inside the
// camera's view cone widened by a screen margin, and the widening of a view
// half-angle. Pure functions of their arguments.
#pragma once

// 1 when (x, z, y) lies within the cone of half-angle acos(cosine_q10 / 1024)
// around the Q12 forward vector (f0, f1, f2), its lateral extent widened by
// (margin + 160) / 160.
int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cosine_q10,
                                int margin);
// A Q12 half-angle (4096 = full turn) widened for a picture margin pixels
// wider on each side of 160; 1..1023.
int psx_ws_widen_angle_q12(int angle, int margin);
