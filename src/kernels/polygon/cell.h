// A pixel's own frame, where the pixel is the unit cell [0, 1]^2, and the
// pieces of boundaries in it: shared by the polygon's and the composed
// shapes' paths for pixels of their own (distorted.cpp, shapes/distorted.cpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/dd.h"
#include "kernels/polygon/clip.h"
#include "kernels/polygon/edges.h"

namespace fenwok {
namespace polygon {

inline double clamp01(double x) {
    if (!(x > 0.0)) return 0.0;  // NaN too
    return x < 1.0 ? x : 1.0;
}

// A piece in a pixel's own frame, inside the unit cell, t0 <= t1.
struct CellPiece {
    double x0, t0, x1, t1;
};

inline double x_at(const CellPiece &p, double t) {
    if (t <= p.t0) return p.x0;
    if (t >= p.t1) return p.x1;
    const double x = p.x0 + ((t - p.t0) / (p.t1 - p.t0)) * (p.x1 - p.x0);
    const double lo = std::min(p.x0, p.x1), hi = std::max(p.x0, p.x1);
    return std::clamp(x, lo, hi);
}

// Points of the pixel tried as the point of known parity, as offsets from
// its centre in its own frame: the centre, then points in general position
// (no three on a line), away from the sides.
constexpr double kCandidates[][2] = {
    {0.0, 0.0},         {0.1972, -0.1094}, {-0.2453, 0.1618},  {0.0581, 0.2767},
    {-0.0937, -0.2846}, {0.3129, 0.2214},  {-0.3371, -0.0492}, {0.2388, -0.3187},
    {-0.1706, 0.3533},  {0.3642, -0.0271}, {-0.3018, -0.3409}, {0.1213, 0.0447},
    {-0.0384, -0.1358}, {0.2801, 0.3698},  {-0.3766, 0.2883},  {0.0152, -0.3712},
};

// A candidate closer than this to a piece (squared, cell units) is passed
// over: far beyond the error of the pieces (a few ulps) and of the point.
constexpr double kClearance2 = 0x1p-80;

inline double dist2(const CellPiece &p, double x, double t) {
    const double dx = p.x1 - p.x0, dt = p.t1 - p.t0;
    const double wx = x - p.x0, wt = t - p.t0;
    const double l2 = dx * dx + dt * dt;
    const double proj = wx * dx + wt * dt;
    if (!(proj > 0.0) || !(l2 > 0.0)) return wx * wx + wt * wt;
    if (proj >= l2) return (x - p.x1) * (x - p.x1) + (t - p.t1) * (t - p.t1);
    const double cr = wx * dt - wt * dx;
    return (cr * cr) / l2;
}

// The pixel's frame: world offsets from the centre to cell coordinates.
struct PixelFrame {
    ScaledJacobian J;
    double u, v;
    double R;  // half side of the world box the pieces are first clipped to
    PixelFrame(double u_, double v_, double a, double b, double c, double d, double R_)
        : J(a, b, c, d), u(u_), v(v_), R(R_) {}
    void local(DD du, DD dv, DD &x, DD &t) const {
        J.inverse(du, dv, x, t);
        x = x + dd(0.5);
        t = t + dd(0.5);
    }
};

// The part of an edge in the pixel's cell, false if none: both ends of the
// edge carried into the cell's frame and clipped there, in double-double.
bool edge_piece_exact(const PixelFrame &f, const Edge &e, CellPiece &out);

// The same, faster where the edge is long (distorted.cpp says how).
bool edge_piece(const PixelFrame &f, const Edge &e, CellPiece &out);

// The rings clipped to a pixel, for the last resort: pieces inside the
// cell, and the flips of the parity left of them from the ring's path
// along the left side.
struct CellSink : RingEdges<CellSink> {
    CellPiece *pc;
    std::size_t n = 0, cap = 0;
    double *tog;
    std::size_t ntog = 0;
    bool base = false, full = false;
    void flip(double t) {
        if (t <= 0.0)
            base = !base;
        else if (t < 1.0) {
            if (ntog < 2 * cap)
                tog[ntog++] = t;
            else
                full = true;
        }
    }
    void edge(const PointDD &p, const PointDD &q) {
        const double x0 = clamp01(p.x.hi), t0 = clamp01(p.y.hi), x1 = clamp01(q.x.hi),
                     t1 = clamp01(q.y.hi);
        if (x0 == 0.0 && x1 == 0.0) return flip(t0), flip(t1);
        if (t0 == t1 || (x0 == 1.0 && x1 == 1.0)) return;
        if (n == cap) {
            full = true;
            return;
        }
        pc[n++] = t0 <= t1 ? CellPiece{x0, t0, x1, t1} : CellPiece{x1, t1, x0, t0};
    }
};

template <class Next>
struct ToCell {
    const PixelFrame &f;
    Next &next;
    void push(const PointDD &p) {
        PointDD q;
        f.local(p.x, p.y, q.x, q.y);
        next.push(q);
    }
    void close() { next.close(); }
};

}  // namespace polygon
}  // namespace fenwok
