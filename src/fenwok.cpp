// _fenwok: exact pixel-coverage geometry for parallelogram pixels.
//
// Every pixel is the unit square of its own pixel frame, carried into the world
// frame by its centre (u, v) and its 2x2 Jacobian J = [[dudx, dudy], [dvdx, dvdy]].
// The coverage functions reduce a disk or a strut to one or two straight edges
// and hand each to the closed-form half-plane kernel pixel_frac_1.
//
// Floating point: every operation below is rounded by itself, in the order
// written. The build compiles with -ffp-contract=off and without fast-math, so
// no multiply-add is fused and no division becomes a reciprocal; results are
// reproducible to the last bit and the tests compare them with an independent
// transcription bit for bit.
//
// Arrays cross the boundary as raw addresses and counts; nothing here checks
// them (the fenwok package does).

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace py = pybind11;

namespace {

using u64 = std::uint64_t;

// Reinterpret an address passed from Python as an array of T.
template <typename T>
T *at(u64 address) {
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(address));
}

// ---------------------------------------------------------------------------
// Shared helpers

// Largest singular value of the Jacobian. With p = J00 + J11, q = J01 - J10,
// r = J00 - J11, s = J01 + J10 the singular values are
// (sqrt(p^2 + q^2) +- sqrt(r^2 + s^2)) / 2; every point of the pixel lies
// within 0.5*sqrt(2)*fr of its centre.
inline double footprint_radius(double dudx, double dudy, double dvdx, double dvdy) {
    const double p = dudx + dvdy, q = dudy - dvdx;
    const double r = dudx - dvdy, s = dudy + dvdx;
    return (std::sqrt(p * p + q * q) + std::sqrt(r * r + s * s)) * 0.5;
}

// ---------------------------------------------------------------------------
// Half-plane coverage

// Fraction of the pixel (centre u, v; pixel-frame centre x, y; Jacobian) that
// lies in the open half-plane nu*(U - u0) - nv*(V - v0) > 0. Never NaN, always
// in [0, 1].
double pixel_frac_1(double u0, double v0, double nu, double nv, double u, double v, double x,
                    double y, double dudx, double dudy, double dvdx, double dvdy) {
    // World offset of the line point from the pixel centre.
    const double du = u0 - u;
    const double dv = v0 - v;

    // Orientation pair carried into the pixel frame: (a, b) = J^T (nu, -nv)
    // with the second component negated back, so that the covered side reads
    // a*(s - s0) - b*(t - t0) > 0 in pixel coordinates.
    double a = (nu * dudx) - (nv * dvdx);
    double b = (nv * dvdy) - (nu * dudy);

    // Unit length. A finite, non-zero pair whose squared length overflows or
    // leaves the normal range is first divided by its larger component, which
    // makes one component +-1 and the sum of squares lie in [1, 2]; every
    // other pair is normalised exactly as it comes.
    double r2 = (a * a) + (b * b);
    if ((r2 > DBL_MAX || r2 < DBL_MIN) && std::isfinite(a) && std::isfinite(b) &&
        (a != 0.0 || b != 0.0)) {
        const double m = std::max(std::fabs(a), std::fabs(b));
        a = a / m;
        b = b / m;
        r2 = (a * a) + (b * b);
    }
    const double r = std::sqrt(r2);
    a = a / r;
    b = b / r;

    // Line offset in the pixel frame: J^-1 (du, dv), each element of the
    // inverse formed as its own quotient by det.
    const double det = (dvdy * dudx) - (dudy * dvdx);
    double s0 = ((-dudy) / det) * dv + (dvdy / det) * du;
    double t0 = ((-dvdx) / det) * du + (dudx / det) * dv;

    // Round the offset to the resolution of the pixel-frame coordinates.
    s0 = (s0 + x) - x;
    t0 = (t0 + y) - y;

    // Fold into a >= 0, b >= 0 by reflecting s and t; each reflection swaps
    // the covered side. The flag starts true because a steep edge's covered
    // side is the side of larger p, the complement of the raw fraction.
    bool complement = true;
    if (b < 0.0) {
        b = -b;
        s0 = -s0;
        complement = !complement;
    }
    if (a < 0.0) {
        a = -a;
        t0 = -t0;
        complement = !complement;
    }

    // Steep (runs more along t) or flat; a flat edge exchanges s and t.
    double P, Q, C, D;
    if (a > b) {
        P = a;
        Q = b;
        C = s0;
        D = t0;
    } else {
        P = b;
        Q = a;
        C = t0;
        D = s0;
        complement = !complement;
    }

    // Crossings of the edge with q = 0 (E) and q = 1 (F), in p from 0 to 1.
    const double E = ((((-0.5) - D) * Q) / P + C) + 0.5;
    double raw;
    if (E > 1.0) {
        raw = 1.0;
    } else {
        const double F = (((0.5 - D) * Q) / P + C) + 0.5;
        if (F >= 1.0) {
            // Square less the corner triangle beyond p = 1; empty at E = 1.
            raw = (E == 1.0) ? 1.0 : 1.0 - ((((0.5 * P) / Q) * (1.0 - E)) * (1.0 - E));
        } else if (E > 0.0) {
            raw = (F + E) * 0.5;  // trapezoid
        } else if (F > 0.0) {
            raw = F * (((P * 0.5) / Q) * F);  // corner triangle below p = F
        } else {
            raw = 0.0;
        }
    }

    // A line point far along its edge, or a near-singular Jacobian, makes
    // C huge; the formulas above then round to values outside [0, 1].
    if (raw < 0.0) raw = 0.0;
    if (raw > 1.0) raw = 1.0;

    return complement ? 1.0 - raw : raw;
}

// ---------------------------------------------------------------------------
// Circle coverage

// Fraction of the pixel inside the disk (uc, vc, radius): 1 or 0 with a
// margin of fr, the tangent-line fraction near the rim.
double enclosed_circle_1(double x, double y, double u, double v, double uc, double vc,
                         double radius, double dudx, double dudy, double dvdx, double dvdy) {
    const double ou = u - uc;
    const double ov = v - vc;
    const double d2 = ou * ou + ov * ov;
    const double fr = footprint_radius(dudx, dudy, dvdx, dvdy);

    if (radius > fr && (radius - fr) * (radius - fr) > d2) return 1.0;

    // A disk no larger than the footprint that lies wholly within fr of the
    // pixel centre: the rim has no usable tangent here (at d2 = 0 it has no
    // direction at all), so the pixel gets the disk's share of its area,
    // pi*radius^2/|det|, at most 1, and 0 for an empty disk. A zero
    // determinant gives 1, an undefined share (infinite pixel) 0.
    if (radius <= fr && (d2 < (fr - radius) * (fr - radius) || (radius == fr && d2 == 0.0))) {
        if (!(radius > 0.0)) return 0.0;
        const double det = (dvdy * dudx) - (dudy * dvdx);
        const double share = (M_PI * (radius * radius)) / std::fabs(det);
        if (share < 1.0) return share;
        return share >= 1.0 ? 1.0 : 0.0;
    }

    if (d2 > (fr + radius) * (fr + radius)) return 0.0;

    // Tangent line at the rim point on the ray from the disk centre through
    // the pixel centre; the pair (-ou, ov)/dist selects the disk's side.
    const double dist = std::sqrt(d2);
    const double u0 = (ou * radius) / dist + uc;
    const double v0 = (ov * radius) / dist + vc;
    const double nu = (-ou) / dist;
    const double nv = ov / dist;
    return pixel_frac_1(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy);
}

// ---------------------------------------------------------------------------
// Strut coverage

// Fraction on the positive side of edge 1 minus that on the positive side of
// edge 2, for pixel centres inside the disk of the given diameter about the
// midpoint of the two edge points; 0 outside it.
double enclosed_strut_1(double x, double y, double u, double v, double diameter, double u1,
                        double v1, double nu1, double nv1, double u2, double v2, double nu2,
                        double nv2, double dudx, double dudy, double dvdx, double dvdy) {
    const double mu = (u2 + u1) * 0.5;
    const double mv = (v2 + v1) * 0.5;
    const double r = diameter * 0.5;
    if ((u - mu) * (u - mu) + (v - mv) * (v - mv) >= r * r) return 0.0;

    const double fr = footprint_radius(dudx, dudy, dvdx, dvdy);
    if (std::isnan(fr)) return 0.0;
    const double T = fr + fr;

    // wk is minus edge k's half-plane function at the pixel centre, that is
    // Lk times the signed distance of the centre from the line (positive on
    // the uncovered side). The pixel reaches at most 0.5*sqrt(2)*fr < T from
    // its centre, so |wk| >= T*Lk puts it wholly on one side of edge k.
    const double L1 = std::sqrt(nu1 * nu1 + nv1 * nv1);
    const double L2 = std::sqrt(nu2 * nu2 + nv2 * nv2);
    const double w1 = (v - v1) * nv1 - (u - u1) * nu1;
    const double w2 = (v - v2) * nv2 - (u - u2) * nu2;
    if ((T * L1) > std::fabs(w1) || (T * L2) > std::fabs(w2)) {
        return pixel_frac_1(u1, v1, nu1, nv1, u, v, x, y, dudx, dudy, dvdx, dvdy) -
               pixel_frac_1(u2, v2, nu2, nv2, u, v, x, y, dudx, dudy, dvdx, dvdy);
    }
    // Far from both edges: each kernel fraction is 1 on the covered side, 0
    // on the other.
    const double h1 = (w1 < 0.0) ? 1.0 : 0.0;
    const double h2 = (w2 < 0.0) ? 1.0 : 0.0;
    return h1 - h2;
}

// ---------------------------------------------------------------------------
// Array forms. Each walks i = 0 .. n-1 and reads every input of element i
// before it writes out[i], so out may be one of the input arrays.

void pixel_frac_shared(double u0, double v0, double nu, double nv, u64 u, u64 v, u64 x, u64 y,
                       u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *U = at<double>(u), *V = at<double>(v), *X = at<double>(x),
                 *Y = at<double>(y), *J0 = at<double>(dudx), *J1 = at<double>(dudy),
                 *J2 = at<double>(dvdx), *J3 = at<double>(dvdy);
    double *O = at<double>(out);
    for (u64 i = 0; i < n; ++i)
        O[i] = pixel_frac_1(u0, v0, nu, nv, U[i], V[i], X[i], Y[i], J0[i], J1[i], J2[i], J3[i]);
}

void pixel_frac_each(u64 u0, u64 v0, u64 nu, u64 nv, u64 u, u64 v, u64 x, u64 y, u64 dudx,
                     u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *U0 = at<double>(u0), *V0 = at<double>(v0), *NU = at<double>(nu),
                 *NV = at<double>(nv), *U = at<double>(u), *V = at<double>(v),
                 *X = at<double>(x), *Y = at<double>(y), *J0 = at<double>(dudx),
                 *J1 = at<double>(dudy), *J2 = at<double>(dvdx), *J3 = at<double>(dvdy);
    double *O = at<double>(out);
    for (u64 i = 0; i < n; ++i)
        O[i] = pixel_frac_1(U0[i], V0[i], NU[i], NV[i], U[i], V[i], X[i], Y[i], J0[i], J1[i],
                            J2[i], J3[i]);
}

void enclosed_circle(u64 x, u64 y, u64 u, u64 v, double uc, double vc, double radius, u64 dudx,
                     u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *X = at<double>(x), *Y = at<double>(y), *U = at<double>(u),
                 *V = at<double>(v), *J0 = at<double>(dudx), *J1 = at<double>(dudy),
                 *J2 = at<double>(dvdx), *J3 = at<double>(dvdy);
    double *O = at<double>(out);
    for (u64 i = 0; i < n; ++i)
        O[i] = enclosed_circle_1(X[i], Y[i], U[i], V[i], uc, vc, radius, J0[i], J1[i], J2[i],
                                 J3[i]);
}

void enclosed_strut(u64 x, u64 y, u64 u, u64 v, double diameter, double u1, double v1,
                    double nu1, double nv1, double u2, double v2, double nu2, double nv2,
                    u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *X = at<double>(x), *Y = at<double>(y), *U = at<double>(u),
                 *V = at<double>(v), *J0 = at<double>(dudx), *J1 = at<double>(dudy),
                 *J2 = at<double>(dvdx), *J3 = at<double>(dvdy);
    double *O = at<double>(out);
    for (u64 i = 0; i < n; ++i)
        O[i] = enclosed_strut_1(X[i], Y[i], U[i], V[i], diameter, u1, v1, nu1, nv1, u2, v2, nu2,
                                nv2, J0[i], J1[i], J2[i], J3[i]);
}

// ---------------------------------------------------------------------------
// Polygon grid containment

// Row-major ny x nx mask of the grid points (grid_x[k], grid_y[i]) inside the
// polygon, by parity of the crossings strictly below each point's x.
void poly_grid_contains(u64 poly_x, u64 poly_y, u64 n_vert, u64 grid_x, u64 grid_y, u64 out,
                        u64 nx, u64 ny) {
    const double *PX = at<double>(poly_x), *PY = at<double>(poly_y);
    const double *GX = at<double>(grid_x), *GY = at<double>(grid_y);
    unsigned char *mask = at<unsigned char>(out);

    // Vertical range; a NaN after the first vertex is never taken. With no
    // vertices the empty range makes every ordered row a zero row.
    double ymin = INFINITY, ymax = -INFINITY;
    if (n_vert > 0) {
        ymin = ymax = PY[0];
        for (u64 j = 1; j < n_vert; ++j) {
            const double e = PY[j];
            if (e > ymax) ymax = e;
            if (e < ymin) ymin = e;
        }
    }

    // Reserved before the first row, so a failure leaves the mask untouched;
    // growth doubles the capacity and happens before any byte of its row.
    std::vector<double> xs;
    xs.reserve(16);

    for (u64 i = 0; i < ny; ++i) {
        const double y = GY[i];
        unsigned char *R = mask + i * nx;
        if (ymin > y || y > ymax) {
            std::memset(R, 0, nx);
            continue;
        }

        xs.clear();
        for (u64 j = 0; j < n_vert; ++j) {
            const u64 jb = (j + 1 == n_vert) ? 0 : j + 1;
            const double xa = PX[j], ya = PY[j], xb = PX[jb], yb = PY[jb];
            const double lo = (yb < ya) ? yb : ya;
            const double hi = (yb > ya) ? yb : ya;
            if (!(y > lo && y <= hi)) continue;  // half-open span (lo, hi]
            const double c = ((y - ya) * (xb - xa)) / (yb - ya) + xa;

            // Lower bound: c goes before any value equal to it; a NaN c
            // never compares greater and goes to the front.
            std::size_t first = 0, count = xs.size();
            while (count > 0) {
                const std::size_t half = count / 2;
                if (c > xs[first + half]) {
                    first += half + 1;
                    count -= half + 1;
                } else {
                    count = half;
                }
            }
            xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(first), c);
        }

        // Walk: each point passes every crossing strictly below its x (a NaN
        // on either side is never passed), then takes the inside state.
        const std::size_t m = xs.size();
        std::size_t next = 0;
        unsigned char s = 0;
        u64 k = 0;
        for (; k < nx && next < m; ++k) {
            const double gx = GX[k];
            while (next < m && gx > xs[next]) {
                s ^= 1;
                ++next;
            }
            R[k] = s;
        }
        if (k < nx) std::memset(R + k, s, nx - k);
    }
}

#ifndef FENWOK_NO_MODULE  // a C++ harness may include this file for the kernels alone

// ---------------------------------------------------------------------------
// Argument conversion

// An edge value of the shared-edge pixel_frac overload. pybind11's double
// caster takes a Python int even without conversion, which would let fourteen
// ints reach the shared-edge overload and read four addresses as edge values.
// This caster accepts only floats (and float subclasses) in the no-conversion
// pass, so fourteen ints reach the per-pixel-edge overload; in the conversion
// pass it is pybind11's double caster, annotation included.
struct edge_value {
    double value;
    operator double() const { return value; }
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<edge_value> {
    using double_caster = type_caster<double>;

public:
    PYBIND11_TYPE_CASTER(edge_value, double_caster::name);

    bool load(handle src, bool convert) {
        if (!src || (!convert && !PyFloat_Check(src.ptr()))) return false;
        double_caster inner;
        if (!inner.load(src, convert)) return false;
        value.value = static_cast<double>(inner);
        return true;
    }

    static handle cast(edge_value src, return_value_policy policy, handle parent) {
        return double_caster::cast(src.value, policy, parent);
    }
};
}  // namespace pybind11::detail

namespace {
void pixel_frac_shared_edge(edge_value u0, edge_value v0, edge_value nu, edge_value nv, u64 u,
                            u64 v, u64 x, u64 y, u64 dudx, u64 dudy, u64 dvdx, u64 dvdy,
                            u64 out, u64 n) {
    pixel_frac_shared(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy, out, n);
}
}  // namespace

// ---------------------------------------------------------------------------
// Module definition: version gate, multi-phase initialisation with pybind11's
// module cache, no docstring. The order of registration is the order in which
// pixel_frac's overloads are tried and listed.

PYBIND11_MODULE(_fenwok, m, py::multiple_interpreters::not_supported()) {
    m.def("poly_grid_contains", &poly_grid_contains);
    m.def("pixel_frac", &pixel_frac_shared_edge);
    m.def("pixel_frac", &pixel_frac_each);
    m.def("enclosed_circle", &enclosed_circle);
    m.def("enclosed_strut", &enclosed_strut);
}

#endif  // FENWOK_NO_MODULE
