/*
 * Tests a point against a view cone by comparing its vertical and sideways distances from the axis
 * with the cone's radius at that depth, and widens half-angles through their tangent.
 */
#include "geometry/ws_aspect_cone_math.h"

#include <cmath>

int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cosine_q10,
                                int margin) {
  if (cosine_q10 < 1 || cosine_q10 > 1023 || margin < 0) return 0;
  const double fx = f0, fz = f1, fy = f2;
  const double h = std::hypot(fx, fz);
  if (h < 1.0) return 0;  // looking straight up or down: no horizontal direction
  const double depth = (fx * x + fz * z + fy * y) / 4096.0;
  if (depth <= 0.0) return 0;
  const double c = cosine_q10 / 1024.0;
  // The tangent comes from the cosine: cosine_q10 724 is about 45 degrees, so t about equals
  // depth.
  const double t = std::sqrt((1.0 - c * c) / (c * c)) * depth;
  const double vertical = std::fabs((fx * fy * x - h * h * y + fz * fy * z) / (4096.0 * h));
  if (vertical > t) return 0;
  const double lateral = std::fabs((fz * x - fx * z) / h);
  return (margin + 160.0) / 160.0 * t >= lateral ? 1 : 0;
}

int psx_ws_widen_angle_q12(int angle, int margin) {
  if (margin <= 0 || angle == 0) return angle;
  // The cast sends negative angles here too; 1024 would be a quarter turn, where the tangent
  // diverges.
  if (static_cast<unsigned>(angle) > 1023u) return 1023;
  constexpr double kTwoPi = 6.283185307179586;
  const double widened = std::atan((margin + 160.0) / 160.0 * std::tan(angle * kTwoPi / 4096.0));
  const long r = std::lround(widened * 4096.0 / kTwoPi);
  return static_cast<int>(r < 1 ? 1 : (r > 1023 ? 1023 : r));
}
