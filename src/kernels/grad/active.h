// The active boundary of a composed shape (active.cpp): the pieces of its
// primitives' boundaries across which the shape changes from inside to
// outside, each with the side the shape lies on.
//
// Every primitive's boundary is cut into items: a rim (whole), a
// half-plane's line (cut to the box), a ring's edges. Items are split where
// others cross, touch or run along them, so that on each sub-piece every
// other primitive's membership is one value; the shape's value on the
// sub-piece's two sides then decides it: a boundary of the shape or not,
// and on which side the shape lies.
//
// Two rules, because a boundary that runs along another primitive's (two
// hexagons sharing a side, A | A, A - A) moves alone when one primitive's
// parameter changes, and together when the whole shape moves:
//   sb (the whole shape's parameters): both sides with every primitive on
//     that side, the same sub-piece counted once however many primitives'
//     boundaries run along it; exact, as the shape moves rigidly.
//   sa (a primitive's own parameters): the primitive's membership flipped
//     with every other primitive as it is just outside the primitive: the
//     one-sided derivative for the primitive's boundary moving outward.
// Edges of one ring set that run along each other (rings touching along a
// side) have no sa: the set's parity does not change across them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/polygon/polygon.h"
#include "kernels/shapes/conic.h"

namespace fenwok {
namespace grad {

// A disk's or an ellipse's rim in the world: w = c + M e(t), e(t) = (cos t,
// sin t), t counter-clockwise from 0 to 2 pi, the inside on the left.
struct Curve {
    double cu = 0.0, cv = 0.0;
    double M[4] = {0.0, 0.0, 0.0, 0.0};   // row-major
    double Mi[4] = {0.0, 0.0, 0.0, 0.0};  // M^-1
    double reach = 0.0;                   // the largest semi-axis
    Rim rim;                              // exact membership, and the pixel frames' conics
    bool valid = false;

    void point(double t, double &u, double &v) const {
        const double c = std::cos(t), s = std::sin(t);
        u = cu + (M[0] * c + M[1] * s);
        v = cv + (M[2] * c + M[3] * s);
    }
    // t of a point on the rim, in [0, 2 pi).
    double angle(double u, double v) const;
};

// Signs: +1 when the shape lies on the left of the piece traversed along
// its increasing parameter, -1 on its right, 0 where it is no boundary.
struct Piece {
    std::uint32_t prim = 0;
    bool arc = false;
    std::int8_t sa = 0, sb = 0;
    double t0 = 0.0, t1 = 0.0;                      // arc: angles; segment: its item's l
    double au = 0.0, av = 0.0, bu = 0.0, bv = 0.0;  // segment: its item's ends (l = 0, 1)
    std::int64_t vi = -1, vj = -1;                  // a ring edge's vertices at l = 0, 1
};

class Active {
public:
    Active(const Shape &shape, const double box[4]);
    const std::vector<Piece> &pieces() const { return pieces_; }
    const Curve &curve(std::uint32_t prim) const { return curves_[prim]; }
    std::size_t prims() const { return curves_.size(); }

private:
    std::vector<Curve> curves_;
    std::vector<Piece> pieces_;
};

}  // namespace grad
}  // namespace fenwok
