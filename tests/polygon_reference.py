"""Exact even-odd polygon coverage of parallelogram pixels, in rational arithmetic: the tests' oracle.

Written apart from the kernel and exact throughout: every input double is
taken as the Fraction it is, the rings are carried into the pixel's own
frame (where the pixel is the unit square [0, 1]^2), each ring is clipped to
the square by Sutherland-Hodgman (which keeps every winding number inside the
square, and so the even-odd region), and the odd region's area is summed over
slabs between consecutive heights at which a clipped edge starts, ends or
crosses another (all pairwise crossings, found exactly). In a slab the edges
keep their order along x, and the odd region is what lies between the first
and the second, the third and the fourth, and so on: nothing of the rings is
left of the square, so the parity left of the first edge is 0.

A pixel of zero area takes its centre's value: inside when an odd number of
edges cross the horizontal line through it strictly left of it, an edge
counting when its lower end lies below the centre and its upper end not.
"""

from fractions import Fraction

__all__ = ["frac", "parity", "even_odd_area"]


def _rings(rings):
    return [[(Fraction(x), Fraction(y)) for x, y in ring] for ring in rings]


def _edges(rings):
    for ring in rings:
        n = len(ring)
        for k in range(n):
            yield ring[k], ring[(k + 1) % n]


def parity(rings, px, py):
    """The exact crossing rule at the point (px, py)."""
    px, py = Fraction(px), Fraction(py)
    odd = False
    for (ax, ay), (bx, by) in _edges(_rings(rings)):
        if by < ay:
            ax, ay, bx, by = bx, by, ax, ay
        if ay < py <= by:
            # The crossing is strictly left of the point when the point lies
            # strictly right of the upward edge.
            if (bx - ax) * (py - ay) - (by - ay) * (px - ax) < 0:
                odd = not odd
    return odd


def _clip(ring, axis, bound, keep_ge):
    """Sutherland-Hodgman against one half-plane, exactly."""
    out = []
    n = len(ring)
    for k in range(n):
        p, q = ring[k - 1], ring[k]
        pin = p[axis] >= bound if keep_ge else p[axis] <= bound
        qin = q[axis] >= bound if keep_ge else q[axis] <= bound
        if pin != qin:
            s = (bound - p[axis]) / (q[axis] - p[axis])
            cut = [p[0] + s * (q[0] - p[0]), p[1] + s * (q[1] - p[1])]
            cut[axis] = bound
            out.append(tuple(cut))
        if qin:
            out.append(q)
    return out


def even_odd_area(rings, x0=0, y0=0, x1=1, y1=1):
    """The exact area of the even-odd region of the rings (Fraction coordinates) inside the box."""
    clipped = []
    for ring in rings:
        for axis, bound, ge in ((0, x0, True), (0, x1, False), (1, y0, True), (1, y1, False)):
            if ring:
                ring = _clip(ring, axis, Fraction(bound), ge)
        clipped.append(ring)
    edges = [(p, q) if p[1] < q[1] else (q, p) for p, q in _edges(clipped) if p[1] != q[1]]
    heights = {Fraction(y0), Fraction(y1)}
    for p, q in edges:
        heights.update((p[1], q[1]))
    for k, (p, q) in enumerate(edges):
        for r, s in edges[k + 1 :]:
            # p + a (q - p) = r + b (s - r)
            dx1, dy1, dx2, dy2 = q[0] - p[0], q[1] - p[1], s[0] - r[0], s[1] - r[1]
            den = dx1 * dy2 - dy1 * dx2
            if den == 0:
                continue
            a = ((r[0] - p[0]) * dy2 - (r[1] - p[1]) * dx2) / den
            b = ((r[0] - p[0]) * dy1 - (r[1] - p[1]) * dx1) / den
            if 0 <= a <= 1 and 0 <= b <= 1:
                heights.add(p[1] + a * dy1)
    hs = sorted(h for h in heights if y0 <= h <= y1)
    area = Fraction(0)
    for lo, hi in zip(hs, hs[1:]):
        mid = (lo + hi) / 2
        xs = sorted(p[0] + (mid - p[1]) * (q[0] - p[0]) / (q[1] - p[1]) for p, q in edges if p[1] <= lo and q[1] >= hi)
        area += (hi - lo) * sum(xs[k + 1] - xs[k] for k in range(0, len(xs) - 1, 2))
    return area


def frac(rings, u, v, dudx, dudy, dvdx, dvdy):
    """The exact fraction (a Fraction) of the pixel of centre (u, v) and Jacobian [[dudx, dudy], [dvdx, dvdy]] inside."""
    u, v, a, b, c, d = (Fraction(t) for t in (u, v, dudx, dudy, dvdx, dvdy))
    det = a * d - b * c
    if det == 0:
        return Fraction(int(parity(rings, u, v)))
    local = [
        [((d * (x - u) - b * (y - v)) / det + Fraction(1, 2), (a * (y - v) - c * (x - u)) / det + Fraction(1, 2)) for x, y in ring]
        for ring in _rings(rings)
    ]
    return even_odd_area(local)
