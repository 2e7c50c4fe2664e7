// Turns fuzzer bytes into doubles and counts, shared by the harnesses.
//
// A double is a tag byte followed by what it needs: raw IEEE bits, one of the
// values at which the kernels change branch, or a multiple of 1/16 (grid
// points, vertices and edges that meet exactly, ties at 45 degrees). Raw bits
// alone would almost never hit those.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#if FENWOK_HAVE_HWY
#include <hwy/targets.h>
#endif

namespace fuzz {

class Bytes {
public:
    Bytes(const std::uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}

    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

    // A count in [0, limit].
    std::size_t count(std::size_t limit) { return byte() % (limit + 1); }

    double real() {
        const std::uint8_t tag = byte();
        if (tag < 0x40) {
            std::uint64_t bits = 0;
            for (int k = 0; k < 8; ++k) bits |= std::uint64_t{byte()} << (8 * k);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        if (tag < 0x80) return special(tag - 0x40);
        return (static_cast<int>(tag) - 0xC0) / 16.0;  // -4 .. 3.9375
    }

private:
    static double special(int k) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // clang-format off
        const double table[64] = {
            0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.0,
            0.25, -0.25, 0.75, -0.75, 1.5, -1.5, 3.0, -3.0,
            std::nan(""), -std::nan(""), inf, -inf, DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX,
            std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
            1e155, -1e155, 1e-160, -1e-160, 1e300, 1e-300,
            std::nextafter(0.5, 1.0), std::nextafter(0.5, 0.0), std::nextafter(1.0, 2.0),
            std::nextafter(1.0, 0.0), 5121700249909075.0, -3618108314950574.0,
            -0.5769801687355135, 0.8167581556898825,
            0.7071067811865476, -0.7071067811865476, 10.0, -10.0, 50.0, 49.99, 100.0, -100.0,
            5.0, -5.0, 2.9, 4.99, 1e16, -1e16, 1e-9, 3.0e6,
            0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 1e154, 1e-154, 4503599627370496.0,
        };
        // clang-format on
        return table[k];
    }

    const std::uint8_t *p_;
    const std::uint8_t *end_;
};

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the harnesses fill the elements around out with, to see a write
// outside it.
inline const double kGuard = [] {
    const std::uint64_t bits = 0x7FF4DEADBEEF0001ull;  // a NaN payload no kernel produces
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}();
constexpr std::size_t G = 4;  // guard elements on each side of out

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The pixels of an affine grid of ny x nx as PixelGrid makes them: {u, v,
// dudx, dudy, dvdx, dvdy}, pixel (i, j) at element i nx + j with its centre
// at origin + J (j, i).
inline std::vector<std::vector<double>> grid_pixels(std::size_t ny, std::size_t nx, double u0,
                                                    double v0, const double J[4]) {
    std::vector<std::vector<double>> px(6, std::vector<double>(ny * nx));
    for (std::size_t i = 0; i < ny; ++i)
        for (std::size_t j = 0; j < nx; ++j) {
            const double X = static_cast<double>(j), Y = static_cast<double>(i);
            px[0][i * nx + j] = u0 + J[0] * X + J[1] * Y;
            px[1][i * nx + j] = v0 + J[2] * X + J[3] * Y;
            for (int q = 0; q < 4; ++q) px[2 + q][i * nx + j] = J[q];
        }
    return px;
}

// Runs body once per SIMD target compiled in and supported by this CPU (the
// array forms dispatch to it), then restores the default choice.
template <typename F>
void for_each_target(F body) {
#if FENWOK_HAVE_HWY
    for (const std::int64_t t : hwy::SupportedAndGeneratedTargets()) {
        hwy::SetSupportedTargetsForTest(t);
        body();
    }
    hwy::SetSupportedTargetsForTest(0);
#else
    body();
#endif
}

}  // namespace fuzz
