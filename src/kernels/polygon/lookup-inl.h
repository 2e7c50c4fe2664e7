// The per-pixel polygon path's look-up (lookup.h), once per SIMD target (the
// toggle as in kernels/ops-inl.h); lookup.cpp is its dispatch unit.
#if defined(FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_
#undef FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_
#else
#define FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/polygon/lookup.h"

HWY_BEFORE_NAMESPACE();
namespace fenwok {
namespace polygon {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A vector of pixels at a time: the size and finiteness tests and the cell
// index on whole vectors, then each decided lane's cell byte (a look-up of
// bytes has no vector form). A lane passes the tests only with all six
// inputs finite (NaN compares false, |a| + |b| <= 2 small needs both finite,
// x - x is 0 for a finite x alone), as pixel_fast asks; a centre beyond
// the grid takes the index of its nearest outer cell, in whose
// neighbourhood it lies (what lies beyond the grid counts in its outer
// cells), or is 0 when the grid holds every edge.
std::size_t DecideCells(const CellLookup &L, const double *const px[6], std::size_t z0,
                        std::size_t len, double *buf, std::uint16_t *undecided) {
    const hn::ScalableTag<double> d;
    const hn::RebindToSigned<decltype(d)> di;
    using V = hn::Vec<decltype(d)>;
    constexpr std::size_t kMax = HWY_MAX_LANES_D(decltype(d));
    const std::size_t N = hn::Lanes(d);
    const V small2 = hn::Set(d, L.small2), x0 = hn::Set(d, L.x0), y0 = hn::Set(d, L.y0),
            inv = hn::Set(d, L.inv), zero = hn::Zero(d);
    const V xmax = hn::Set(d, static_cast<double>(L.gx) - 0.5),
            ymax = hn::Set(d, static_cast<double>(L.gy) - 0.5);
    const V gxn = hn::Set(d, static_cast<double>(L.gx)),
            gyn = hn::Set(d, static_cast<double>(L.gy));
    HWY_ALIGN std::int64_t index[kMax];
    std::uint8_t fit_bits[(kMax + 7) / 8 + 8], zero_bits[(kMax + 7) / 8 + 8];
    std::size_t nu = 0;
    for (std::size_t q = 0; q < len; q += N) {
        const std::size_t r = std::min(N, len - q), z = z0 + q;
        // Whole vectors plainly, the last part with LoadN (nothing read past it).
        const auto load = [&](const double *p) HWY_ATTR {
            return r == N ? hn::LoadU(d, p + z) : hn::LoadN(d, p + z, r);
        };
        const V u = load(px[0]), v = load(px[1]), a = load(px[2]), b = load(px[3]);
        const V c = load(px[4]), dd = load(px[5]);
        const V hx2 = hn::Add(hn::Abs(a), hn::Abs(b)), hy2 = hn::Add(hn::Abs(c), hn::Abs(dd));
        const V tx = hn::Mul(hn::Sub(u, x0), inv), ty = hn::Mul(hn::Sub(v, y0), inv);
        const auto fits = hn::And(
            hn::And(hn::Le(hx2, small2), hn::Le(hy2, small2)),
            hn::And(hn::Eq(hn::Add(hn::Sub(tx, tx), hn::Sub(ty, ty)), zero), hn::FirstN(d, r)));
        if (hn::AllFalse(d, fits)) {
            for (std::size_t l = 0; l < r; ++l) undecided[nu++] = static_cast<std::uint16_t>(q + l);
            continue;
        }
        const auto beyond = hn::Or(hn::Or(hn::Lt(tx, zero), hn::Ge(tx, gxn)),
                                   hn::Or(hn::Lt(ty, zero), hn::Ge(ty, gyn)));
        const auto zeroed = L.grid_all ? hn::And(fits, beyond) : hn::FirstN(d, 0);
        // The cell index, exact in doubles (below 2^53): row floor(cy), column
        // floor(cx), the truncations of these non-negative numbers; 0 in the
        // lanes that do not look up.
        const V cx = hn::Min(hn::Max(tx, zero), xmax), cy = hn::Min(hn::Max(ty, zero), ymax);
        const V at = hn::Add(hn::Mul(hn::Floor(cy), gxn), hn::Floor(cx));
        hn::Store(hn::ConvertTo(di, hn::IfThenElseZero(hn::AndNot(zeroed, fits), at)), di, index);
        hn::StoreMaskBits(d, fits, fit_bits);
        hn::StoreMaskBits(d, zeroed, zero_bits);
        for (std::size_t l = 0; l < r; ++l) {
            const unsigned fit = (fit_bits[l >> 3] >> (l & 7)) & 1,
                           zero_it = (zero_bits[l >> 3] >> (l & 7)) & 1;
            // 8 (undecided) where the lane does not fit, 0 beyond a grid that
            // holds every edge, else the cell's byte: below 8 no edge is
            // near, and bits 2-3 are the parity.
            const unsigned s = !fit      ? 8u
                               : zero_it ? 0u
                                         : L.cell[static_cast<std::size_t>(index[l])];
            buf[q + l] = static_cast<double>((s >> 2) & 1);
            undecided[nu] = static_cast<std::uint16_t>(q + l);
            nu += s >= 8;
        }
    }
    return nu;
}

}  // namespace HWY_NAMESPACE
}  // namespace polygon
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_
