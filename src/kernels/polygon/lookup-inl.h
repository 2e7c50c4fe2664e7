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
    const std::size_t N = hn::Lanes(d);
    const V small2 = hn::Set(d, L.small2), x0 = hn::Set(d, L.x0), y0 = hn::Set(d, L.y0),
            inv = hn::Set(d, L.inv), zero = hn::Zero(d), one = hn::Set(d, 1.0);
    const V xmax = hn::Set(d, static_cast<double>(L.gx) - 0.5),
            ymax = hn::Set(d, static_cast<double>(L.gy) - 0.5);
    const V gxn = hn::Set(d, static_cast<double>(L.gx)),
            gyn = hn::Set(d, static_cast<double>(L.gy));
    HWY_ALIGN std::int64_t ix[HWY_MAX_LANES_D(decltype(d))], iy[HWY_MAX_LANES_D(decltype(d))];
    HWY_ALIGN double ok[HWY_MAX_LANES_D(decltype(d))], beyond[HWY_MAX_LANES_D(decltype(d))];
    std::size_t nu = 0;
    for (std::size_t q = 0; q < len; q += N) {
        const std::size_t r = std::min(N, len - q), z = z0 + q;
        const V u = hn::LoadN(d, px[0] + z, r), v = hn::LoadN(d, px[1] + z, r);
        const V a = hn::LoadN(d, px[2] + z, r), b = hn::LoadN(d, px[3] + z, r);
        const V c = hn::LoadN(d, px[4] + z, r), dd = hn::LoadN(d, px[5] + z, r);
        const V hx2 = hn::Add(hn::Abs(a), hn::Abs(b)), hy2 = hn::Add(hn::Abs(c), hn::Abs(dd));
        const V tx = hn::Mul(hn::Sub(u, x0), inv), ty = hn::Mul(hn::Sub(v, y0), inv);
        const auto fits = hn::And(
            hn::And(hn::Le(hx2, small2), hn::Le(hy2, small2)),
            hn::And(hn::Eq(hn::Add(hn::Sub(tx, tx), hn::Sub(ty, ty)), zero), hn::FirstN(d, r)));
        if (hn::AllFalse(d, fits)) {
            for (std::size_t l = 0; l < r; ++l) undecided[nu++] = static_cast<std::uint16_t>(q + l);
            continue;
        }
        const V cx = hn::Min(hn::Max(hn::IfThenElseZero(fits, tx), zero), xmax);
        const V cy = hn::Min(hn::Max(hn::IfThenElseZero(fits, ty), zero), ymax);
        hn::Store(hn::ConvertTo(di, cx), di, ix);
        hn::Store(hn::ConvertTo(di, cy), di, iy);
        hn::Store(hn::IfThenElseZero(fits, one), d, ok);
        const auto out_of = hn::Or(hn::Or(hn::Lt(tx, zero), hn::Ge(tx, gxn)),
                                   hn::Or(hn::Lt(ty, zero), hn::Ge(ty, gyn)));
        hn::Store(hn::IfThenElseZero(out_of, one), d, beyond);
        for (std::size_t l = 0; l < r; ++l) {
            unsigned s = 8;
            if (ok[l] != 0.0)
                s = L.grid_all && beyond[l] != 0.0 ? 0
                                                   : L.cell[static_cast<std::size_t>(iy[l]) * L.gx +
                                                            static_cast<std::size_t>(ix[l])];
            if (s < 8)  // no edge near: the parity in bits 2-3
                buf[q + l] = (s >> 2) != 0 ? 1.0 : 0.0;
            else
                undecided[nu++] = static_cast<std::uint16_t>(q + l);
        }
    }
    return nu;
}

}  // namespace HWY_NAMESPACE
}  // namespace polygon
}  // namespace fenwok
HWY_AFTER_NAMESPACE();

#endif  // FENWOK_KERNELS_POLYGON_LOOKUP_INL_H_
