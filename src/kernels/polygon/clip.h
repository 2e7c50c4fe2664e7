// Clipping in double-double for the polygon paths: a closed ring streamed
// through the four half-planes of a box (BoxClip, Sutherland-Hodgman), a
// chain's end that turns the ring back into edges (RingEdges), a single
// segment clipped to a box (clip_segment, Liang-Barsky), and the scaled
// Jacobian that carries world offsets into a pixel frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/dd.h"

namespace fenwok {
namespace polygon {

// Clipping in double-double: a closed ring streamed through the four
// half-planes of a box (Sutherland-Hodgman, one stage per side, each
// passing its output point by point to the next), and a single segment
// clipped to a box (Liang-Barsky). A point where an edge meets a side gets
// that side's coordinate exactly.

// A point in double-double (world offsets, or pixel-frame coordinates).
struct PointDD {
    DD x, y;
};

inline const DD &coord(const PointDD &p, int axis) { return axis ? p.y : p.x; }

// Where the segment a-b meets the line coord(axis) = bound, from its
// endpoints in a fixed order, so that both directions of an edge give the
// same point; the other coordinate stays between the endpoints'.
inline PointDD meet(PointDD a, PointDD b, int axis, double bound) {
    if (b.x < a.x || (b.x == a.x && b.y < a.y)) std::swap(a, b);
    const DD ca = coord(a, axis), cb = coord(b, axis);
    const DD oa = coord(a, 1 - axis), ob = coord(b, 1 - axis);
    DD o = oa + ((dd(bound) - ca) / (cb - ca)) * (ob - oa);
    const DD lo = oa < ob ? oa : ob, hi = oa < ob ? ob : oa;
    if (o < lo) o = lo;
    if (hi < o) o = hi;
    PointDD p;
    (axis ? p.y : p.x) = dd(bound);
    (axis ? p.x : p.y) = o;
    return p;
}

// A box [x0, x1] x [y0, y1] that rings are streamed through: push() every
// vertex of a ring, then close(); the clipped ring goes to sink.push() and
// sink.close() in the same way.
template <class Sink>
class BoxClip {
public:
    BoxClip(double x0, double y0, double x1, double y1, Sink &sink) : sink_(sink) {
        const double bound[4] = {x0, x1, y0, y1};
        for (int k = 0; k < 4; ++k) {
            st_[k].axis = k / 2;
            st_[k].bound = bound[k];
            st_[k].ge = (k % 2) == 0;
        }
    }
    void push(const PointDD &p) { feed(0, p); }
    void close() {
        for (int k = 0; k < 4; ++k) {
            Stage &s = st_[k];
            if (s.started && s.first_in != s.prev_in)
                feed(k + 1, meet(s.prev, s.first, s.axis, s.bound));
            s.started = false;
        }
        sink_.close();
    }

private:
    struct Stage {
        int axis = 0;
        double bound = 0.0;
        bool ge = true, started = false, first_in = false, prev_in = false;
        PointDD first{}, prev{};
        bool in(const PointDD &p) const {
            const DD &c = coord(p, axis);
            return ge ? dd(bound) <= c : c <= dd(bound);
        }
    };

    void feed(int k, const PointDD &p) {
        if (k == 4) {
            sink_.push(p);
            return;
        }
        Stage &s = st_[k];
        const bool in = s.in(p);
        if (!s.started) {
            s.started = true;
            s.first = p;
            s.first_in = in;
        } else if (in != s.prev_in) {
            feed(k + 1, meet(s.prev, p, s.axis, s.bound));
        }
        if (in) feed(k + 1, p);
        s.prev = p;
        s.prev_in = in;
    }

    Stage st_[4];
    Sink &sink_;
};

// The end of a chain of stages: the vertices of each ring, push()ed in turn
// and then close()d, become its edges, Derived::edge(a, b) for each, the
// closing one included.
template <class Derived>
struct RingEdges {
    bool started = false;
    PointDD first{}, prev{};

    void push(const PointDD &p) {
        if (started)
            static_cast<Derived *>(this)->edge(prev, p);
        else
            first = p;
        prev = p;
        started = true;
    }
    void close() {
        if (started) static_cast<Derived *>(this)->edge(prev, first);
        started = false;
    }
};

// Clips the segment p0-p1 to [x0, x1] x [y0, y1]; false when nothing is
// left. A piece reduced to a point by rounding stays: it may be where an
// edge crosses a side of the cell (a vertex a few ulps inside it), which the
// parity left of the cell has to see.
inline bool clip_segment(DD &px0, DD &py0, DD &px1, DD &py1, double x0, double x1, double y0,
                         double y1) {
    DD s_in = dd(0.0), s_out = dd(1.0);
    int in_side = -1, out_side = -1;
    const double bound[4] = {x0, x1, y0, y1};
    for (int k = 0; k < 4; ++k) {
        const DD a = k < 2 ? px0 : py0, b = k < 2 ? px1 : py1;
        const DD B = dd(bound[k]);
        const bool ge = (k % 2) == 0;
        const bool ina = ge ? B <= a : a <= B, inb = ge ? B <= b : b <= B;
        if (ina && inb) continue;
        if (!ina && !inb) return false;
        const DD s = (B - a) / (b - a);
        if (!ina) {
            if (s_in < s) s_in = s, in_side = k;
        } else if (s < s_out) {
            s_out = s, out_side = k;
        }
    }
    if (s_out < s_in) return false;
    const DD dx = px1 - px0, dy = py1 - py0;
    const DD ox = px0, oy = py0;
    if (out_side >= 0) {
        px1 = ox + s_out * dx;
        py1 = oy + s_out * dy;
        (out_side < 2 ? px1 : py1) = dd(bound[out_side]);
    }
    if (in_side >= 0) {
        px0 = ox + s_in * dx;
        py0 = oy + s_in * dy;
        (in_side < 2 ? px0 : py0) = dd(bound[in_side]);
    }
    return true;
}

// A Jacobian scaled by the power of two that brings its largest entry into
// [1, 2), and the determinant of the scaled one, so that no intermediate
// result over- or underflows for coordinates in range. `singular`: of zero
// area, or below 2^-500 relative.
struct ScaledJacobian {
    double s = 1.0;     // scale: J1 = s J
    double a, b, c, d;  // J1 = [[a, b], [c, d]]
    DD det{0.0, 0.0};   // det(J1)
    DD inv{0.0, 0.0};   // 1 / det(J1)
    bool singular = true;

    ScaledJacobian(double dudx, double dudy, double dvdx, double dvdy)
        : a(dudx), b(dudy), c(dvdx), d(dvdy) {
        const double m =
            std::max(std::max(std::fabs(a), std::fabs(b)), std::max(std::fabs(c), std::fabs(d)));
        if (!(m >= 0x1p-500)) return;
        s = std::ldexp(1.0, -std::ilogb(m));
        a *= s;
        b *= s;
        c *= s;
        d *= s;
        det = two_prod(a, d) - two_prod(b, c);
        singular = !(std::fabs(det.hi) >= 0x1p-500);
        if (!singular) inv = dd(1.0) / det;
    }

    // The pixel-frame offset J^-1 (du, dv) of a world offset.
    void inverse(DD du, DD dv, DD &x, DD &y) const {
        du = du * s;
        dv = dv * s;
        x = (du * d - dv * b) * inv;
        y = (dv * a - du * c) * inv;
    }
};

}  // namespace polygon
}  // namespace fenwok
