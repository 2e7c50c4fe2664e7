// Test-only control of the SIMD target (the CMake option
// FENWOK_TARGET_CONTROL): the targets compiled in and supported by this
// CPU, and a switch that makes every array form of the library run one of
// them, or the scalar reference loops. Each module's binding exposes it as
// _targets() and _use_target(bits); the shipped build has none of it.
#pragma once

#ifdef FENWOK_TARGET_CONTROL

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fenwok {

// The SIMD targets compiled in and supported by this CPU, best first, then
// ("scalar", 0), the scalar reference loops.
std::vector<std::pair<std::string, std::int64_t>> simd_targets();

// Runs the array forms on one target of simd_targets() from now on (0: the
// scalar loops); std::invalid_argument for any other.
void use_simd_target(std::int64_t bits);

// True after use_simd_target(0): every array form takes its scalar loop.
bool scalar_only();

}  // namespace fenwok

#endif  // FENWOK_TARGET_CONTROL
