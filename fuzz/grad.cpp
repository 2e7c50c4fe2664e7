// Coverage-guided fuzzing of the derivatives of composed shapes'
// coverage (src/kernels/grad/).
//
// Input: a flags byte, the grid (ny 1 to 6, nx 1 to 8, origin, Jacobian),
// the point the rotation and the scaling turn about, one to four
// primitives (a kind byte, then a disk's, an ellipse's or a half-plane's
// parameters, or one or two rings of up to six vertices), the expression
// (the root's operator, a negation byte, and where the primitives after a
// split go under an inner node of its own operator), then a few free pixels
// (decode.h; a non-finite parameter becomes 0, as the package refuses one).
// The rows: the whole shape's shift along u and v, its rotation and its
// scaling, and one parameter per primitive (a disk's radius, an ellipse's
// a, a half-plane's nu, a ring set's first vertex along u). Invariants:
//   - every entry is finite, of a pixel and a row that exist, rows
//     ascending within a pixel and pixels ascending, for any grid and any
//     free pixel (NaN, infinite, huge and zero centres and Jacobians), but
//     for a rotation's or a scaling's entries of a pixel beyond 2^100,
//     which may rightly overflow (check_entries);
//   - an affine grid's records are the same bits however its pieces are
//     cut into chunks;
//   - for moderate inputs (coordinates up to 2^20 and, but for 0, from
//     2^-100, a Jacobian of condition up to 2^10, rims from 2^-10 to 2^12
//     pixels across): a pixel farther from every rim, line and edge
//     than its circumradius has derivatives exactly 0; the per-pixel path on the grid's pixels
//     whose centres are exact doubles agrees with the affine grid within 1e-9 of the derivative's
//     scale (the largest boundary speed in the pixel times its perimeter over its area); and a
//     shape of bounded primitives inside the grid has shift derivatives that sum, times |det J|, to
//     0 within the closure of its active boundary: at each of its corners a crossing found to about
//     sqrt(2^-53) of the shape's size at a tangency, and a few units of 2^-53 per record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "decode.h"
#include "kernels/dd.h"
#include "kernels/grad/active.h"
#include "kernels/grad/grad.h"
#include "kernels/polygon/polygon.h"

namespace {

using namespace fenwok;
using grad::Entry;
using grad::Record;

bool moderate(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

double or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

std::vector<Entry> entries_of(const grad::Gradient &g, std::vector<Record> rec) {
    grad::sort_by_pixel(rec);
    std::vector<Entry> out;
    g.entries(rec.data(), rec.size(), out);
    return out;
}

// lever[r]: row r's velocity grows with the distance from a point within
// 2^100 of the origin (the rotation and the scaling about `about`, a
// half-plane's turn about its point). A pixel far beyond that and small has
// a derivative beyond the doubles' range (2^1000 out and 2^-100 across:
// 2^1100), whose overflow is the right answer; it is left out there. Within
// 2^100 every derivative is below 2^970 (a pixel's perimeter over its area
// is below 2^762 wherever its area counts).
void check_entries(const std::vector<Entry> &e, std::size_t npix, std::size_t rows,
                   const std::vector<unsigned char> &lever, const double *pu, const double *pv) {
    for (std::size_t k = 0; k < e.size(); ++k) {
        const std::size_t px = static_cast<std::size_t>(e[k].pixel),
                          row = static_cast<std::size_t>(e[k].row);
        const bool far = px < npix && row < rows && lever[row] &&
                         !(std::fabs(pu[px]) <= 0x1p100 && std::fabs(pv[px]) <= 0x1p100);
        if (!std::isfinite(e[k].value) && !far) fuzz::fail("a derivative is not finite");
        if (e[k].pixel < 0 || static_cast<std::size_t>(e[k].pixel) >= npix || e[k].row < 0 ||
            static_cast<std::size_t>(e[k].row) >= rows)
            fuzz::fail("an entry of a pixel or a row that does not exist");
        if (k && (e[k].pixel < e[k - 1].pixel ||
                  (e[k].pixel == e[k - 1].pixel && e[k].row <= e[k - 1].row)))
            fuzz::fail("entries out of order");
    }
}

// Dense rows x pixels.
std::vector<double> dense(const std::vector<Entry> &e, std::size_t npix, std::size_t rows) {
    std::vector<double> d(rows * npix, 0.0);
    for (const Entry &x : e)
        d[static_cast<std::size_t>(x.row) * npix + static_cast<std::size_t>(x.pixel)] = x.value;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Bytes b(data, size);
    const std::uint8_t flags = b.byte();
    const std::size_t ny = 1 + b.count(5), nx = 1 + b.count(7);
    grad::AffineGrid grid;
    grid.u0 = b.real(), grid.v0 = b.real();
    for (double &j : grid.J) j = b.real();
    grid.ny = ny, grid.nx = nx;
    // Derivatives that are finite: the rotation's centre and the rows'
    // coefficients no larger than 2^100 (beyond, a rotation about a point
    // 1e308 away has derivatives that overflow, as it should).
    const auto modest = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= 0x1p100 ? v : 0.0;
    };
    const double about[2] = {modest(b.real()), modest(b.real())};

    // Primitives.
    const std::size_t P = 1 + b.count(3);
    std::vector<Primitive> prims(P);
    std::vector<double> x, y;
    std::vector<std::size_t> start{0};
    std::vector<std::size_t> ring0(P, 0), rings1(P, 0);  // each ring set's rings in start
    for (std::size_t p = 0; p < P; ++p) {
        Primitive &q = prims[p];
        q.kind = static_cast<PrimitiveKind>(b.byte() % 4);
        if (q.kind == kRingSet) {
            ring0[p] = start.size() - 1;
            const std::size_t count = 1 + b.count(1);
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t n = b.count(6);
                for (std::size_t k = 0; k < n; ++k)
                    x.push_back(or_zero(b.real())), y.push_back(or_zero(b.real()));
                start.push_back(x.size());
            }
            rings1[p] = start.size() - 1;
            continue;
        }
        const int n = q.kind == kDisk ? 3 : q.kind == kEllipse ? 5 : 4;
        for (int k = 0; k < n; ++k) q.p[k] = or_zero(b.real());
        if (q.kind == kDisk) q.p[2] = std::fabs(q.p[2]);
        if (q.kind == kEllipse) q.p[2] = std::fabs(q.p[2]), q.p[3] = std::fabs(q.p[3]);
        if (q.kind == kHalfPlane && q.p[2] == 0.0 && q.p[3] == 0.0) q.p[2] = 1.0;
    }
    for (std::size_t p = 0; p < P; ++p)
        if (prims[p].kind == kRingSet)
            prims[p].rings = {x.data(), y.data(), start.data() + ring0[p], rings1[p] - ring0[p]};

    // The expression: the root over primitives [0, split), and an inner node over the rest.
    const int root_op = 1 + b.byte() % 3, inner_op = 1 + b.byte() % 3;
    const std::uint8_t neg = b.byte();
    const std::size_t split = (flags & 1) ? 1 + b.count(P - 1) : P;
    std::vector<int> op{root_op}, parent{-1}, leaf{0};
    std::vector<unsigned char> negated{static_cast<unsigned char>(neg >> 7)};
    if (split < P)
        op.push_back(inner_op), parent.push_back(0), leaf.push_back(0), negated.push_back(0);
    for (std::size_t p = 0; p < P; ++p) {
        op.push_back(0);  // a leaf
        parent.push_back(p < split ? 0 : 1);
        leaf.push_back(static_cast<int>(p));
        negated.push_back(static_cast<unsigned char>((neg >> (p % 7)) & 1));
    }
    const Shape shape{prims.data(),   P,        op.data(), parent.data(), leaf.data(),
                      negated.data(), op.size()};

    // The rows.
    std::vector<grad::Term> terms = {{0, grad::kShiftU, 1.0, 0.0, 0.0},
                                     {1, grad::kShiftV, 1.0, 0.0, 0.0},
                                     {2, grad::kTurn, 1.0, about[0], about[1]},
                                     {3, grad::kGrow, 1.0, about[0], about[1]}};
    std::vector<std::size_t> term_start{0, terms.size()};
    std::vector<std::vector<grad::VertexTerm>> vterm(x.size());
    for (std::size_t p = 0; p < P; ++p) {
        const Primitive &q = prims[p];
        const std::int64_t row = static_cast<std::int64_t>(4 + p);
        if (q.kind == kDisk) terms.push_back({row, grad::kSweep, modest(q.p[2]), 0.0, 0.0});
        if (q.kind == kEllipse) {
            terms.push_back({row, grad::kSweep, modest(q.p[3] / 2), 0.0, 0.0});
            terms.push_back({row, grad::kCos2, modest(q.p[3] / 2), 0.0, 0.0});
        }
        const double n2 = q.p[2] * q.p[2] + q.p[3] * q.p[3];
        if (q.kind == kHalfPlane && n2 > 0.0 && modest(q.p[0]) == q.p[0] &&
            modest(q.p[1]) == q.p[1])
            terms.push_back({row, grad::kTurn, modest(-q.p[3] / n2), q.p[0], q.p[1]});
        if (q.kind == kRingSet && start[ring0[p]] < x.size() && ring0[p] < rings1[p])
            vterm[start[ring0[p]]].push_back({row, 1.0, 0.0});
        term_start.push_back(terms.size());
    }
    std::vector<grad::VertexTerm> vflat;
    std::vector<std::size_t> vstart{0};
    for (const auto &v : vterm)
        vflat.insert(vflat.end(), v.begin(), v.end()), vstart.push_back(vflat.size());
    grad::Terms t;
    t.term = terms.data(), t.term_start = term_start.data();
    t.vertex = vflat.data(), t.vertex_start = vstart.data(), t.vertices = x.size();
    t.rows = 4 + P;
    const std::size_t npix = ny * nx;

    // The affine grid, its pieces in one chunk and in two.
    double box[4];
    grad::grid_box(grid, box);
    grad::Gradient g(shape, t, box);
    g.prepare(grid);
    std::vector<Record> whole, parts;
    g.piece_records(0, g.pieces(), whole);
    const std::size_t cut = (flags >> 1) % (g.pieces() + 1);
    g.piece_records(0, cut, parts);
    g.piece_records(cut, g.pieces(), parts);
    if (whole.size() != parts.size()) fuzz::fail("records depend on the chunks of pieces");
    for (std::size_t k = 0; k < whole.size(); ++k)
        if (whole[k].pixel != parts[k].pixel || !fuzz::same_bits(whole[k].su, parts[k].su) ||
            !fuzz::same_bits(whole[k].grow, parts[k].grow) ||
            !fuzz::same_bits(whole[k].sweep, parts[k].sweep))
            fuzz::fail("records depend on the chunks of pieces");
    const std::vector<Entry> affine = entries_of(g, whole);

    // The grid's pixels one by one, and with free pixels of any values (whose
    // box may be far larger than the grid's: only their results' range is
    // checked).
    std::vector<std::vector<double>> px(6);
    for (std::size_t i = 0; i < ny; ++i)
        for (std::size_t j = 0; j < nx; ++j) {
            const double X = static_cast<double>(j), Y = static_cast<double>(i);
            px[0].push_back(grid.u0 + grid.J[0] * X + grid.J[1] * Y);
            px[1].push_back(grid.v0 + grid.J[2] * X + grid.J[3] * Y);
            for (int q = 0; q < 4; ++q) px[2 + q].push_back(grid.J[q]);
        }
    std::vector<unsigned char> lever(t.rows, 0);
    lever[2] = lever[3] = 1;
    for (std::size_t p = 0; p < P; ++p) lever[4 + p] = prims[p].kind == kHalfPlane;
    check_entries(affine, npix, t.rows, lever, px[0].data(), px[1].data());
    const auto per_pixel = [&](const std::vector<std::vector<double>> &pxs, double typical) {
        grad::Pixels pix;
        pix.n = pxs[0].size();
        for (int q = 0; q < 6; ++q) pix.data[q] = pxs[q].data();
        double pbox[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (std::size_t k = 0; k < pix.n; ++k) {
            const double hu = 0.5 * (std::fabs(pxs[2][k]) + std::fabs(pxs[3][k]));
            const double hv = 0.5 * (std::fabs(pxs[4][k]) + std::fabs(pxs[5][k]));
            if (!(std::isfinite(pxs[0][k] + pxs[1][k] + hu + hv))) continue;
            pbox[0] = std::min(pbox[0], pxs[0][k] - hu),
            pbox[2] = std::max(pbox[2], pxs[0][k] + hu);
            pbox[1] = std::min(pbox[1], pxs[1][k] - hv),
            pbox[3] = std::max(pbox[3], pxs[1][k] + hv);
        }
        if (!(pbox[2] >= pbox[0])) pbox[0] = pbox[1] = pbox[2] = pbox[3] = 0.0;
        grad::Gradient h(shape, t, pbox);
        h.index(pix, typical);
        std::vector<Record> own;
        h.pixel_records(0, pix.n, own);
        const std::vector<Entry> e = entries_of(h, own);
        check_entries(e, pix.n, t.rows, lever, pxs[0].data(), pxs[1].data());
        return e;
    };
    const std::vector<Entry> per = per_pixel(px, (flags & 8) ? 0.0 : 0.5 * std::fabs(grid.J[0]));
    {
        std::vector<std::vector<double>> with_free = px;
        const std::size_t free_pixels = b.count(3);
        for (std::size_t k = 0; k < free_pixels; ++k)
            for (int q = 0; q < 6; ++q) with_free[q].push_back(b.real());
        per_pixel(with_free, 0.0);
    }

    // Calm inputs.
    // Besides, no coordinate below 2^-100 but 0: the exact signs at a
    // piece's point multiply differences of coordinates, and a range of
    // 2^-1000 between two of them would leave doubles.
    const auto sane = [](double v) {
        return std::isfinite(v) && std::fabs(v) <= 0x1p20 && (v == 0.0 || std::fabs(v) >= 0x1p-100);
    };
    bool calm = sane(grid.u0) && sane(grid.v0) && sane(about[0]) && sane(about[1]);
    for (const Primitive &q : prims)
        for (double v : q.p) calm = calm && sane(v);
    for (std::size_t k = 0; k < x.size(); ++k) calm = calm && sane(x[k]) && sane(y[k]);
    const double *J = grid.J;
    const double m = std::max(std::max(std::fabs(J[0]), std::fabs(J[1])),
                              std::max(std::fabs(J[2]), std::fabs(J[3])));
    const double det = J[0] * J[3] - J[1] * J[2];
    calm = calm && m >= 0x1p-10 && m <= 0x1p10 && std::fabs(det) >= m * m * 0x1p-10;
    // No rim far thinner than the pixels, nor far larger: the angles that
    // place a rim's pieces are good to 2^-53 of a turn, which is 2^-41 of a
    // pixel on a rim 2^12 pixels across.
    for (const Primitive &q : prims) {
        if (q.kind == kDisk && q.p[2] > 0.0)
            calm = calm && q.p[2] >= m * 0x1p-10 && q.p[2] <= std::fabs(det) / m * 0x1p12;
        if (q.kind == kEllipse && q.p[2] > 0.0 && q.p[3] > 0.0)
            calm = calm && std::min(q.p[2], q.p[3]) >= m * 0x1p-10 &&
                   std::max(q.p[2], q.p[3]) <= std::fabs(det) / m * 0x1p12;
    }
    double cm = 0.0;
    for (std::size_t k = 0; k < npix; ++k)
        cm = std::max(cm, std::max(std::fabs(px[0][k]), std::fabs(px[1][k])));
    calm = calm && 4.0 * cm * 0x1p-53 * (2.0 * m / std::fabs(det)) <= 1e-11;
    if (!calm) return 0;

    // Pixels that no primitive's boundary comes near: farther from every
    // rim, line and edge than the pixel's circumradius (with a margin of
    // rounding). Their derivatives are exactly 0.
    const double radius =
        0.5 * std::max(std::hypot(J[0] + J[1], J[2] + J[3]), std::hypot(J[0] - J[1], J[2] - J[3]));
    std::vector<unsigned char> away(npix, 1);
    for (std::size_t k = 0; k < npix; ++k) {
        const double qu = px[0][k], qv = px[1][k], r = radius * (1 + 1e-9) + 1e-9;
        for (const Primitive &q : prims) {
            if (q.kind == kDisk || q.kind == kEllipse) {
                const double a = q.p[2], c = q.kind == kDisk ? a : q.p[3];
                if (!(a > 0.0 && c > 0.0)) continue;
                // The rim lies between the circles of radius min(a, c) and max(a, c).
                const double d = std::hypot(qu - q.p[0], qv - q.p[1]);
                if (d + r >= std::min(a, c) && d - r <= std::max(a, c)) away[k] = 0;
            } else if (q.kind == kHalfPlane) {
                if (std::fabs(q.p[2] * (qu - q.p[0]) + q.p[3] * (qv - q.p[1])) <=
                    r * std::hypot(q.p[2], q.p[3]))
                    away[k] = 0;
            } else {
                for (std::size_t e = 0; e < q.rings.count; ++e)
                    for (std::size_t i = q.rings.start[e], z = q.rings.start[e + 1]; i < z; ++i) {
                        const std::size_t j = i + 1 == z ? q.rings.start[e] : i + 1;
                        const double ax = x[i], ay = y[i], dx = x[j] - ax, dy = y[j] - ay;
                        const double l2 = dx * dx + dy * dy;
                        const double s =
                            l2 > 0.0 ? std::clamp(((qu - ax) * dx + (qv - ay) * dy) / l2, 0.0, 1.0)
                                     : 0.0;
                        if (std::hypot(qu - (ax + s * dx), qv - (ay + s * dy)) <= r) away[k] = 0;
                    }
            }
        }
    }
    const double per_area =
        2.0 * (std::hypot(J[0], J[2]) + std::hypot(J[1], J[3])) / std::fabs(det);
    const double diam =
        std::hypot(std::fabs(J[0]) + std::fabs(J[1]), std::fabs(J[2]) + std::fabs(J[3]));
    const auto scale = [&](std::size_t row, std::size_t k) {
        const double qu = px[0][k], qv = px[1][k];
        double speed = 1.0;
        if (row == 2 || row == 3) speed = std::hypot(qu - about[0], qv - about[1]) + diam;
        if (row >= 4 && prims[row - 4].kind == kHalfPlane) {
            const Primitive &q = prims[row - 4];
            speed = (std::hypot(qu - q.p[0], qv - q.p[1]) + diam) / std::hypot(q.p[2], q.p[3]);
        }
        return (1.0 + speed) * per_area;
    };
    // The pixels given one by one are the affine grid's only where their
    // centres, u0 + J (j, i), come out exactly: a centre rounded by d moves
    // the pixel's sides by d, which moves an edge along a side into the
    // neighbouring pixel (the one-sided rule) and changes a derivative by
    // some sqrt(d R) / |det J| where a rim of radius R touches a side
    // (5e-17 gives 2.6e-8): no difference the kernel could make smaller.
    std::vector<unsigned char> same(npix, 1);
    for (std::size_t i = 0, k = 0; i < ny; ++i)
        for (std::size_t j = 0; j < nx; ++j, ++k)
            for (int c = 0; c < 2; ++c) {
                const double o = c ? grid.v0 : grid.u0, X = static_cast<double>(j),
                             Y = static_cast<double>(i);
                const DD x = two_prod(J[2 * c], X), y = two_prod(J[2 * c + 1], Y);
                const DD s = two_sum(o, x.hi), w = two_sum(s.hi, y.hi);
                same[k] = same[k] && x.lo == 0.0 && y.lo == 0.0 && s.lo == 0.0 && w.lo == 0.0;
            }
    const std::vector<double> A = dense(affine, npix, t.rows), D = dense(per, npix, t.rows);
    for (std::size_t r = 0; r < t.rows; ++r)
        for (std::size_t k = 0; k < npix; ++k) {
            const double a = A[r * npix + k], d = D[r * npix + k];
            if (same[k] && !(std::fabs(a - d) <= 1e-9 * scale(r, k)))
                fuzz::fail("affine and per-pixel paths disagree");
            if (away[k] && a != 0.0) fuzz::fail("a derivative where no boundary comes near");
        }

    // Bounded primitives inside the grid: the shift derivatives sum to 0.
    bool inside = true;
    double extent = 0.0;
    const auto in_grid = [&](double u, double v) {
        const double du = u - grid.u0, dv = v - grid.v0;
        const double X = (J[3] * du - J[1] * dv) / det, Y = (J[0] * dv - J[2] * du) / det;
        return X >= 0.0 && X <= static_cast<double>(nx) - 1.0 && Y >= 0.0 &&
               Y <= static_cast<double>(ny) - 1.0;
    };
    for (std::size_t p = 0; p < P && inside; ++p) {
        const Primitive &q = prims[p];
        if (q.kind == kHalfPlane) inside = false;
        if (q.kind == kDisk || q.kind == kEllipse) {
            const double r = q.kind == kDisk ? q.p[2] : std::max(q.p[2], q.p[3]);
            extent = std::max(extent, 2 * r);
            for (int c = 0; c < 4; ++c)
                inside =
                    inside && in_grid(q.p[0] + ((c & 1) ? r : -r), q.p[1] + ((c & 2) ? r : -r));
        }
    }
    for (std::size_t k = 0; k < x.size() && inside; ++k) inside = in_grid(x[k], y[k]);
    for (std::size_t k = 0; k < x.size(); ++k)
        extent = std::max(extent, std::max(std::fabs(x[k] - x[0]), std::fabs(y[k] - y[0])));
    if (inside) {
        for (std::size_t r = 0; r < 2; ++r) {
            double sum = 0.0;
            for (std::size_t k = 0; k < npix; ++k) sum += A[r * npix + k] * std::fabs(det);
            const double tol = (static_cast<double>(g.active().pieces().size()) * 0x1p-25 +
                                static_cast<double>(whole.size()) * 0x1p-49) *
                               (extent + 1.0);
            if (!(std::fabs(sum) <= tol)) fuzz::fail("the shift derivatives do not sum to 0");
        }
    }
    return 0;
}
