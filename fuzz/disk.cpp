// Coverage-guided fuzzing of the disk and ellipse kernel (src/kernels/disk.cpp).
//
// Input: a shape selector (disk or ellipse), a count n (0 to 20), a layout
// byte, a placement byte, the shape's scalars, then the pixels' six values
// each (decode.h). The placement byte may put the pixel centres relative to
// the disk's rightmost and topmost rim points, so that short inputs land on
// the rim. Invariants, for every SIMD target:
//   - the single-pixel form lies in [0, 1] and is never NaN;
//   - a pixel that the sort decides gets from the exact computation the same
//     1 or 0 (its margin covers every rounding), where the exact computation
//     is promised: pixel and disk sizes within 2^140 of each other (beyond
//     2^150 it gives the limits, which only undecided pixels ever take);
//   - the array form equals the single-pixel form bit for bit, element
//     after element, with and without streaming stores, with the Jacobian
//     as arrays or as the one Jacobian of every pixel (when all are equal),
//     and when out is one of the inputs;
//   - it writes nothing but out[0] to out[n - 1] and changes no input: with
//     separate arrays every one is its own heap block (so ASan sees a read
//     or write past an end), out is surrounded by guards, and the inputs are
//     compared afterwards.
#include <cmath>
#include <cstring>
#include <vector>

#include "decode.h"
#include "kernels/disk.h"
#include "kernels/disk_scalar.h"

namespace {

using fenwok::disk_detail::Call;
using fenwok::disk_scalar::frac_1;
using fenwok::disk_scalar::rim_1;

using fuzz::G;
using fuzz::kGuard;

struct Shape {
    bool ellipse;
    double uc, vc, a, b, angle;
};

Call prepare(const Shape &s) {
    return s.ellipse ? fenwok::disk_detail::prepare_ellipse(s.uc, s.vc, s.a, s.b, s.angle)
                     : fenwok::disk_detail::prepare_disk(s.uc, s.vc, s.a);
}

void call_kernel(const Shape &s, const double *const *p, double *out, std::size_t n, bool stream,
                 const double *jac) {
    if (s.ellipse)
        fenwok::ellipse_frac_run(s.uc, s.vc, s.a, s.b, s.angle, p, out, n, stream, jac);
    else
        fenwok::disk_frac_run(s.uc, s.vc, s.a, p, out, n, stream, jac);
}

double single(const Call &call, const std::vector<std::vector<double>> &in, std::size_t i) {
    return frac_1(call, in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i]);
}

// The sort's verdict on pixel i: 1 or 0 where it decides, -1 where not.
double sorted(const Call &call, const std::vector<std::vector<double>> &in, std::size_t i) {
    using namespace fenwok::disk_scalar;
    double ou, ov, rho, lim_in, lim_out;
    sort_inputs(in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i], call, ou, ov, rho);
    sort_limits(rho, call.R, call.margin, lim_in, lim_out);
    bool inside, outside;
    sort_px(ou, ov, lim_in, lim_out, inside, outside);
    return inside ? 1.0 : outside ? 0.0 : -1.0;
}

void separate(const Shape &s, const std::vector<std::vector<double>> &in,
              const std::vector<double> &want, std::size_t n, bool stream) {
    // Every Jacobian equal: the one-Jacobian form must give the same bits.
    bool one = n > 0;
    for (int k = 2; k < 6 && one; ++k)
        for (std::size_t i = 1; i < n && one; ++i) one = fuzz::same_bits(in[k][i], in[k][0]);
    fuzz::for_each_target([&] {
        for (int form = 0; form < (one ? 2 : 1); ++form) {
            std::vector<std::vector<double>> arrays(in);
            const double *p[6];
            for (int k = 0; k < 6; ++k) p[k] = arrays[k].data();
            const double jac[4] = {one ? in[2][0] : 0.0, one ? in[3][0] : 0.0, one ? in[4][0] : 0.0,
                                   one ? in[5][0] : 0.0};
            std::vector<double> out(n + 2 * G, kGuard);
            call_kernel(s, p, out.data() + G, n, stream, form ? jac : nullptr);
            for (std::size_t i = 0; i < n; ++i)
                if (!fuzz::same_bits(out[G + i], want[i]))
                    fuzz::fail("array form differs from single-pixel form");
            for (std::size_t g = 0; g < G; ++g)
                if (!fuzz::same_bits(out[g], kGuard) || !fuzz::same_bits(out[G + n + g], kGuard))
                    fuzz::fail("written outside out");
            for (int k = 0; k < 6; ++k)
                for (std::size_t i = 0; i < n; ++i)
                    if (!fuzz::same_bits(arrays[k][i], in[k][i]))
                        fuzz::fail("an input array changed");
        }
    });
}

// out is input array j, all in one block with guards around.
void aliased(const Shape &s, const std::vector<std::vector<double>> &in,
             const std::vector<double> &want, std::size_t n, std::size_t j, bool stream) {
    std::vector<double> mem(G + 6 * n + G, kGuard);
    for (int k = 0; k < 6; ++k) std::copy(in[k].begin(), in[k].end(), mem.begin() + G + k * n);
    std::vector<double> expect(mem);
    for (std::size_t i = 0; i < n; ++i) expect[G + j * n + i] = want[i];
    fuzz::for_each_target([&] {
        std::vector<double> got(mem);
        const double *p[6];
        for (int k = 0; k < 6; ++k) p[k] = got.data() + G + k * n;
        call_kernel(s, p, got.data() + G + j * n, n, stream, nullptr);
        if (std::memcmp(got.data(), expect.data(), got.size() * sizeof(double)) != 0)
            fuzz::fail("aliased array form differs from element-by-element evaluation");
    });
}

// Pixel i's size (its largest Jacobian entry) within 2^140 of the shape's
// semi-axes: the range where the exact computation is no limit. (Mapped
// onto the unit disk an ellipse's pixel changes size by less than 2^2.)
bool comparable(const Shape &s, const std::vector<std::vector<double>> &in, std::size_t i) {
    double size = 0.0;
    for (int k = 2; k < 6; ++k) size = std::fmax(size, std::fabs(in[k][i]));
    return size <= 0x1p140 * std::fmin(s.a, s.b) && size >= 0x1p-140 * std::fmax(s.a, s.b);
}

// A finite scalar of the shape: non-finite ones map to 1, negative radii to
// their magnitude (the package refuses both before the kernel).
double finite(double x, bool nonnegative) {
    if (!std::isfinite(x)) return 1.0;
    return nonnegative ? std::fabs(x) : x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    Shape s;
    s.ellipse = b.byte() & 1;
    const std::size_t n = b.count(20);
    const std::uint8_t layout = b.byte();
    const std::uint8_t placement = b.byte();
    s.uc = finite(b.real(), false);
    s.vc = finite(b.real(), false);
    s.a = finite(b.real(), true);
    s.b = s.ellipse ? finite(b.real(), true) : s.a;
    s.angle = s.ellipse ? finite(b.real(), false) : 0.0;
    const Call call = prepare(s);

    std::vector<std::vector<double>> in(6, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 6; ++k) in[k][i] = b.real();
    // Placement: centres as offsets from a rim point of the disk (the
    // ellipse's rim where its major axis is along u).
    if (placement & 1)
        for (std::size_t i = 0; i < n; ++i) in[0][i] += s.uc + std::fmax(s.a, s.b);
    if (placement & 2)
        for (std::size_t i = 0; i < n; ++i)
            in[1][i] += s.vc + (placement & 1 ? 0.0 : std::fmin(s.a, s.b));

    std::vector<double> want(n);
    for (std::size_t i = 0; i < n; ++i) {
        want[i] = single(call, in, i);
        if (std::isnan(want[i])) fuzz::fail("result is NaN");
        if (!(want[i] >= 0.0 && want[i] <= 1.0)) fuzz::fail("result out of range");
        const double verdict = sorted(call, in, i);
        if (verdict >= 0.0 && !call.empty && comparable(s, in, i) &&
            !fuzz::same_bits(
                rim_1(call, in[0][i], in[1][i], in[2][i], in[3][i], in[4][i], in[5][i]), verdict))
            fuzz::fail("the exact computation disagrees with the sort");
    }

    const bool stream = layout & 8;
    if (layout % 2 == 0)
        separate(s, in, want, n, stream);
    else if (n > 0)
        aliased(s, in, want, n, (layout / 16) % 6, stream);
    return 0;
}
