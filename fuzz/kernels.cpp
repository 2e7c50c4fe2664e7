// Coverage-guided fuzzing of the coverage kernels and their array forms.
//
// Input: a function selector (its upper bits the shape of the arrays), a
// count n (0 to 20, so that SIMD bodies and tails of every width run), a
// layout, then the scalar arguments and the array elements (decode.h). The
// shapes: elements as decoded; an image, every array a base and a step per
// element (a distorted grid, whose whole vectors may lie clear of an edge);
// the image with each pixel moved to straddle the margin of the SIMD loops'
// test for pixels clear of the edge (clear_of_edge_1). Invariants, checked
// for every SIMD target:
//   - pixel_frac_1 and enclosed_circle_1 lie in [0, 1], enclosed_strut_1 in
//     [-1, 1], and none of them is NaN;
//   - where clear_of_edge_1 decides a pixel, pixel_frac_1 gives its value;
//   - the array form gives bit for bit what its single-pixel form gives,
//     element after element, also when out is one of the inputs or overlaps
//     one of them;
//   - it writes nothing but out[0] to out[n - 1] and changes no input: the
//     whole memory is compared with the element-by-element evaluation, and
//     with separate arrays every one is its own heap block, so that ASan sees
//     any read or write past an end;
//   - the strut reads no Jacobian element of a pixel whose centre lies
//     outside its disk: with separate arrays those elements are poisoned.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decode.h"
#include "kernels/halfplane.h"
#include "kernels/tangent.h"

using namespace fenwok;

namespace {

enum Fn { SHARED, EACH, CIRCLE, STRUT };
constexpr int kScalars[] = {4, 0, 3, 9};
constexpr int kArrays[] = {8, 12, 8, 8};
constexpr double kLow[] = {0.0, 0.0, 0.0, -1.0};

// The single-pixel form on the scalars s and element values a.
double single(Fn f, const double *s, const double *a) {
    switch (f) {
    case SHARED:
        return pixel_frac_1(s[0], s[1], s[2], s[3], a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    case EACH:
        return pixel_frac_1(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                            a[11]);
    case CIRCLE:
        return enclosed_circle_1(a[0], a[1], a[2], a[3], s[0], s[1], s[2], a[4], a[5], a[6], a[7]);
    case STRUT:
        return enclosed_strut_1(a[0], a[1], a[2], a[3], s[0], s[1], s[2], s[3], s[4], s[5], s[6],
                                s[7], s[8], a[4], a[5], a[6], a[7]);
    }
    return 0.0;
}

// The array form on arrays p, as the bindings call it, but with streaming
// stores for every odd count, so that both kinds of store run on short arrays.
void array_form(Fn f, const double *s, double *const *p, double *out, std::size_t n) {
    const double *const *in = p;
    const bool stream = n % 2 == 1;
    switch (f) {
    case SHARED:
        return pixel_frac_shared_run(s, in, out, n, stream);
    case EACH:
        return pixel_frac_each_run(in, out, n, stream);
    case CIRCLE:
        return enclosed_circle_run(s, in, out, n, stream);
    case STRUT:
        return enclosed_strut_run(s, in, out, n, stream);
    }
}

// The pixel_frac arguments (u0 v0 nu nv u v x y J) of element values a.
void pixel_frac_args(Fn f, const double *s, const double *a, double *p) {
    for (int k = 0; k < 12; ++k) p[k] = f == SHARED ? (k < 4 ? s[k] : a[k - 4]) : a[k];
}

// r: the single-pixel form's result on scalars s and element values a.
void check_single(Fn f, const double *s, const double *a, double r) {
    if (std::isnan(r)) fuzz::fail("result is NaN");
    if (!(r >= kLow[f] && r <= 1.0)) fuzz::fail("result out of range");
    if (f != SHARED && f != EACH) return;
    double p[12], frac;
    pixel_frac_args(f, s, a, p);
    if (clear_of_edge_1(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                        frac) &&
        !fuzz::same_bits(frac, r))
        fuzz::fail("clear_of_edge_1 decides a pixel that pixel_frac_1 does not give");
}

// Moves pixel element i of a pixel_frac function (the line point for EACH,
// the pixel centre for SHARED, along u) so that |g| of clear_of_edge_1 is
// its pixel's reach plus t margins (as they were before the move).
void straddle(Fn f, double *s, std::vector<std::vector<double>> &in, std::size_t i, double t) {
    double a[12], p[12];
    for (int k = 0; k < kArrays[f]; ++k) a[k] = in[k][i];
    pixel_frac_args(f, s, a, p);
    const double nu = p[2], nv = p[3], dudx = p[8], dudy = p[9], dvdx = p[10], dvdy = p[11];
    const double du = p[0] - p[4], dv = p[1] - p[5];
    const double ab = std::fabs(nu * dudx - nv * dvdx) + std::fabs(nv * dvdy - nu * dudy);
    const double adet = std::fabs(dvdy * dudx - dudy * dvdx);
    const double c = std::max(std::fabs(dudx) + std::fabs(dudy), std::fabs(dvdx) + std::fabs(dvdy));
    const double X = std::fabs(p[6]) + std::fabs(p[7]) + 1.0;
    const double margin = kClearMargin * (std::fabs(nu) + std::fabs(nv)) * c *
                          (c * (std::fabs(du) + std::fabs(dv)) + adet * X * kClearX) / adet;
    const double g = nu * du - nv * dv;
    const double want = std::copysign(ab * 0.5 + t * margin, g);
    if (!(nu != 0.0) || !std::isfinite(want)) return;
    const double move = (want - g) / nu;   // du by move: nu * du by want - g
    in[0][i] += f == EACH ? move : -move;  // u0 of EACH, u of SHARED
}

using fuzz::G;
using fuzz::kGuard;

// Separate heap blocks of exactly n elements for the inputs, out with guards.
void separate(Fn f, const double *s, const std::vector<std::vector<double>> &in, std::size_t n) {
    const int na = kArrays[f];
    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) {
        double a[12];
        for (int k = 0; k < na; ++k) a[k] = in[k][i];
        want[i] = single(f, s, a);
        check_single(f, s, a, want[i]);
    }
    // The strut's disk test, transcribed: which pixels' Jacobians it may read.
    std::vector<bool> hidden(n, false);
    if (f == STRUT) {
        const double mu = (s[5] + s[1]) * 0.5, mv = (s[6] + s[2]) * 0.5, r = s[0] * 0.5;
        for (std::size_t i = 0; i < n; ++i) {
            const double du = in[2][i] - mu, dv = in[3][i] - mv;
            hidden[i] = du * du + dv * dv >= r * r;
        }
    }
    fuzz::for_each_target([&] {
        std::vector<std::vector<double>> arrays(in);
        double *p[12];
        for (int k = 0; k < na; ++k) p[k] = arrays[k].data();
        std::vector<double> out(n + 2 * G, kGuard);
        for (std::size_t i = 0; i < n; ++i)
            if (hidden[i])
                for (int k = 4; k < 8; ++k)
                    ASAN_POISON_MEMORY_REGION(&arrays[k][i], sizeof(double));
        array_form(f, s, p, out.data() + G, n);
        for (std::size_t i = 0; i < n; ++i)
            if (hidden[i])
                for (int k = 4; k < 8; ++k)
                    ASAN_UNPOISON_MEMORY_REGION(&arrays[k][i], sizeof(double));
        for (std::size_t i = 0; i < n; ++i)
            if (!fuzz::same_bits(out[G + i], want[i]))
                fuzz::fail("array form differs from single-pixel form");
        for (std::size_t g = 0; g < G; ++g)
            if (!fuzz::same_bits(out[g], kGuard) || !fuzz::same_bits(out[G + n + g], kGuard))
                fuzz::fail("written outside out");
        for (int k = 0; k < na; ++k)
            for (std::size_t i = 0; i < n; ++i)
                if (!fuzz::same_bits(arrays[k][i], in[k][i])) fuzz::fail("an input array changed");
    });
}

// All arrays in one block, out at offset `o` (the start of an input, or
// overlapping one): the element-by-element evaluation on a copy is the oracle.
void shared_memory(Fn f, const double *s, const std::vector<std::vector<double>> &in, std::size_t n,
                   std::size_t o) {
    const int na = kArrays[f];
    std::vector<double> mem(G + na * n + G, kGuard);
    for (int k = 0; k < na; ++k) std::copy(in[k].begin(), in[k].end(), mem.begin() + G + k * n);
    std::vector<double> want(mem);
    for (std::size_t i = 0; i < n; ++i) {
        double a[12];
        for (int k = 0; k < na; ++k) a[k] = want[G + k * n + i];
        want[o + i] = single(f, s, a);
        check_single(f, s, a, want[o + i]);
    }
    fuzz::for_each_target([&] {
        std::vector<double> got(mem);
        double *p[12];
        for (int k = 0; k < na; ++k) p[k] = got.data() + G + k * n;
        array_form(f, s, p, got.data() + o, n);
        if (std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) != 0)
            fuzz::fail("aliased array form differs from element-by-element evaluation");
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t selector = b.byte();
    const Fn f = static_cast<Fn>(selector % 4);
    const int shape = (selector / 4) % 3;
    const std::size_t n = b.count(20);
    const std::uint8_t layout = b.byte();
    const int na = kArrays[f];

    double s[9];
    for (int k = 0; k < kScalars[f]; ++k) s[k] = b.real();
    std::vector<std::vector<double>> in(na, std::vector<double>(n));
    if (shape == 0) {
        // Element-major, so that short inputs still vary every array.
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < na; ++k) in[k][i] = b.real();
    } else {
        for (int k = 0; k < na; ++k) {
            const double base = b.real(), step = b.real();
            for (std::size_t i = 0; i < n; ++i) in[k][i] = base + static_cast<double>(i) * step;
        }
        if (shape == 2 && (f == SHARED || f == EACH))
            for (std::size_t i = 0; i < n; ++i) straddle(f, s, in, i, (b.byte() - 64) / 32.0);
    }

    switch (layout % 3) {
    case 0:
        separate(f, s, in, n);
        break;
    case 1:  // out is input array j
        shared_memory(f, s, in, n, G + ((layout / 3) % na) * n);
        break;
    default: {  // out starts 1 to 3 elements before or after input array j
        const std::size_t j = (layout / 3) % na;
        const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>((layout / 36) % 6) - 3;
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(G + j * n);
        shared_memory(f, s, in, n,
                      static_cast<std::size_t>(start + (shift >= 0 ? shift + 1 : shift)));
        break;
    }
    }
    return 0;
}
