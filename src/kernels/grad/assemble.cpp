// The derivative kernel's set-up and its last step (grad.h).
//
// Map:
//   Gradient::Gradient     the active boundary, and each piece's terms with their signs
//   sort_by_pixel          records by pixel, a stable radix sort
//   grid_box               an affine grid's box
//   value                  one term of one record
//   Gradient::entries      each pixel's rows: its records' terms, summed in their order

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "kernels/grad/active.h"
#include "kernels/grad/grad.h"
#include "kernels/grad/impl.h"

namespace fenwok {
namespace grad {

Gradient::Gradient(const Shape &shape, const Terms &t, const double box[4])
    : active_(new Active(shape, box)), impl_(new Impl), rows_(t.rows) {
    std::copy(box, box + 4, impl_->box);
    const std::vector<Piece> &pieces = active_->pieces();
    std::vector<PieceTerm> &out = impl_->terms;
    impl_->term_start.assign(1, 0);
    for (const Piece &pc : pieces) {
        const auto group = [&](std::size_t g, double sign) {
            for (std::size_t k = t.term_start[g]; k < t.term_start[g + 1]; ++k) {
                const Term &x = t.term[k];
                // A rim's own integrals have no meaning on a segment.
                if (!pc.arc && (x.basis == kSweep || x.basis == kCos2)) continue;
                out.push_back({x.row, x.basis, x.coef * sign, x.cu, x.cv});
            }
        };
        if (pc.sb) group(0, pc.sb);
        if (pc.sa) {
            group(1 + pc.prim, pc.sa);
            const auto vertex = [&](std::int64_t v, std::int32_t kind) {
                if (v < 0 || static_cast<std::size_t>(v) >= t.vertices) return;
                const std::size_t k = static_cast<std::size_t>(v);
                for (std::size_t q = t.vertex_start[k]; q < t.vertex_start[k + 1]; ++q)
                    out.push_back({t.vertex[q].row, kind, static_cast<double>(pc.sa),
                                   t.vertex[q].du, t.vertex[q].dv});
            };
            vertex(pc.vi, kVertexA);
            vertex(pc.vj, kVertexB);
        }
        impl_->term_start.push_back(out.size());
    }
}

Gradient::~Gradient() = default;

std::size_t Gradient::pieces() const { return active_->pieces().size(); }

void sort_by_pixel(std::vector<Record> &rec) {
    const std::size_t n = rec.size();
    if (n < 2) return;
    std::uint64_t top = 0;
    for (const Record &r : rec) top = std::max(top, static_cast<std::uint64_t>(r.pixel));
    std::vector<Record> tmp(n);
    std::vector<std::size_t> count(1 << 16);
    for (int shift = 0; shift < 64 && (top >> shift) != 0; shift += 16) {
        std::fill(count.begin(), count.end(), 0);
        for (const Record &r : rec)
            ++count[(static_cast<std::uint64_t>(r.pixel) >> shift) & 0xFFFF];
        std::size_t sum = 0;
        for (std::size_t &c : count) {
            const std::size_t here = c;
            c = sum;
            sum += here;
        }
        for (const Record &r : rec)
            tmp[count[(static_cast<std::uint64_t>(r.pixel) >> shift) & 0xFFFF]++] = r;
        rec.swap(tmp);
    }
}

void grid_box(const AffineGrid &g, double box[4]) {
    box[0] = box[1] = INFINITY, box[2] = box[3] = -INFINITY;
    for (double x : {-1.5, static_cast<double>(g.nx) + 0.5})
        for (double y : {-1.5, static_cast<double>(g.ny) + 0.5}) {
            const double u = g.u0 + g.J[0] * x + g.J[1] * y, v = g.v0 + g.J[2] * x + g.J[3] * y;
            box[0] = std::min(box[0], u), box[2] = std::max(box[2], u);
            box[1] = std::min(box[1], v), box[3] = std::max(box[3], v);
        }
}

namespace {

// grad.h: rotation(c) = rotation(q) - (q - c) . dw and scaling(c) =
// scaling(q) + (q - c) x dw, with dw = (-sv, su) in the record's units.
double value(const PieceTerm &x, const Record &r) {
    switch (x.kind) {
    case kShiftU:
        return x.coef * r.su;
    case kShiftV:
        return x.coef * r.sv;
    case kTurn:
        return x.coef * (r.turn + ((r.qu - x.cu) * r.sv - (r.qv - x.cv) * r.su));
    case kGrow:
        return x.coef * (r.grow + ((r.qu - x.cu) * r.su + (r.qv - x.cv) * r.sv));
    case kSweep:
        return x.coef * r.sweep;
    case kCos2:
        return x.coef * r.cos2;
    case kVertexA:
        return x.coef * ((1.0 - r.sweep) * (x.cu * r.su + x.cv * r.sv));
    default:
        return x.coef * (r.sweep * (x.cu * r.su + x.cv * r.sv));
    }
}

}  // namespace

void Gradient::entries(const Record *rec, std::size_t n, std::vector<Entry> &out) const {
    const std::vector<PieceTerm> &terms = impl_->terms;
    const std::vector<std::size_t> &start = impl_->term_start;
    struct Term {
        std::int64_t row;
        std::size_t seq;
        double value;
    };
    thread_local std::vector<Term> acc;
    std::size_t a = 0;
    while (a < n) {
        std::size_t b = a + 1;
        while (b < n && rec[b].pixel == rec[a].pixel) ++b;
        acc.clear();
        for (std::size_t k = a; k < b; ++k) {
            const Record &r = rec[k];
            for (std::size_t q = start[r.piece]; q < start[r.piece + 1]; ++q)
                acc.push_back({terms[q].row, acc.size(), value(terms[q], r)});
        }
        // Rows ascending, each row's terms summed in the order they came (a
        // sort by row and arrival: std::stable_sort's buffer would come from
        // the nothrow operator new).
        std::sort(acc.begin(), acc.end(), [](const Term &p, const Term &q) {
            return p.row < q.row || (p.row == q.row && p.seq < q.seq);
        });
        for (std::size_t k = 0; k < acc.size();) {
            double sum = 0.0;
            std::size_t e = k;
            for (; e < acc.size() && acc[e].row == acc[k].row; ++e) sum += acc[e].value;
            out.push_back({acc[k].row, rec[a].pixel, sum});
            k = e;
        }
        a = b;
    }
}

}  // namespace grad
}  // namespace fenwok
