// Exact membership of world points in the primitives of a composed shape:
// the affine grid's singular case and the pixels of their own (the zero-area
// pixels, the centres of pixels no boundary meets, the reference points).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kernels/disk_call.h"
#include "kernels/polygon/edges.h"
#include "kernels/polygon/polygon.h"
#include "kernels/shapes/conic.h"
#include "kernels/shapes/crossings.h"

namespace fenwok {
namespace shapes {

using polygon::collect_edges;
using polygon::Edge;
using polygon::RayIndex;

// Exact membership of world points in each primitive of a shape: the rule
// of each set (closed disks and ellipses, open half-planes, the exact
// crossing rule of rings).
class Members {
public:
    explicit Members(const Shape &shape) : prims_(shape.count) {
        for (std::size_t p = 0; p < shape.count; ++p) {
            const Primitive &q = shape.prims[p];
            One &o = prims_[p];
            o.kind = q.kind;
            switch (q.kind) {
            case kDisk:
                o.rim = Rim::disk(q.p[0], q.p[1], q.p[2]);
                break;
            case kEllipse: {
                DD c, s;
                disk_detail::rotation(q.p[4], c, s);
                o.rim = Rim::ellipse(q.p[0], q.p[1], q.p[2], q.p[3], c, s);
                break;
            }
            case kHalfPlane:
                std::copy(q.p, q.p + 4, o.plane);
                break;
            case kRingSet:
                o.edges = collect_edges(q.rings);
                o.ray.build(o.edges);
                break;
            }
        }
    }
    bool member(std::size_t p, double u, double v) const {
        const One &o = prims_[p];
        switch (o.kind) {
        case kDisk:
        case kEllipse:
            return !o.rim.empty && o.rim.level(u, v).hi <= 0.0;
        case kHalfPlane:
            return plane_side(o.plane, u, v) > 0;
        default:
            return !o.edges.empty() && o.ray.parity(u, v);
        }
    }
    std::size_t count() const { return prims_.size(); }

private:
    struct One {
        PrimitiveKind kind = kRingSet;
        Rim rim;
        double plane[4] = {0.0, 0.0, 1.0, 0.0};
        std::vector<Edge> edges;
        RayIndex ray;
    };
    std::vector<One> prims_;  // sized once: each ray index points into its own edges
};

}  // namespace shapes
}  // namespace fenwok
