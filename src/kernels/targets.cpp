// The test-only target control (targets.h).
#include "kernels/targets.h"

#ifdef FENWOK_TARGET_CONTROL

#include <algorithm>
#include <stdexcept>

#if FENWOK_HAVE_HWY
#include <hwy/targets.h>
#endif

namespace fenwok {
namespace {
// Stays false until use_simd_target(0) is called, so the array forms start out on SIMD.
bool reference_only = false;
}  // namespace

std::vector<std::pair<std::string, std::int64_t>> simd_targets() {
    std::vector<std::pair<std::string, std::int64_t>> targets;
#if FENWOK_HAVE_HWY
    for (const std::int64_t t : hwy::SupportedAndGeneratedTargets())
        targets.emplace_back(hwy::TargetName(t), t);
#endif
    targets.emplace_back("scalar", 0);
    return targets;
}

void use_simd_target(std::int64_t bits) {
#if FENWOK_HAVE_HWY
    // Must come before the lookup: a target forced by an earlier call would otherwise be the only
    // one listed, and switching to another would throw.
    hwy::SetSupportedTargetsForTest(0);  // the CPU's own targets again
    const auto usable = hwy::SupportedAndGeneratedTargets();
    if (bits != 0 && std::find(usable.begin(), usable.end(), bits) == usable.end())
        throw std::invalid_argument("not a target of _targets()");
    // For 0 this leaves Highway unrestricted; the flag below is what selects the scalar loops.
    hwy::SetSupportedTargetsForTest(bits);
#else
    if (bits != 0) throw std::invalid_argument("not a target of _targets()");
#endif
    // Reached only with accepted bits, so a throw leaves the flag unchanged.
    reference_only = bits == 0;
}

bool scalar_only() { return reference_only; }

}  // namespace fenwok

#endif  // FENWOK_TARGET_CONTROL
