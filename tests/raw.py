"""Calling the raw module with NumPy arrays, for the tests.

Every array gets a guard element on each side, filled with a signalling bit
pattern; `check_guards` proves that a call wrote nothing outside its arrays.
EndOfPage and Window put arrays next to inaccessible pages, so that a read
where none may happen faults.
"""

import ctypes
import mmap

import numpy as np

import _fenwok

GUARD = np.uint64(0x7FF4DEADBEEF0001).view(np.float64)  # a NaN payload no kernel produces


class Buf:
    """A float64 array with one guard element before and after it."""

    def __init__(self, values, dtype=np.float64):
        values = np.ascontiguousarray(values, dtype=dtype).ravel()
        self.dtype = np.dtype(dtype)
        self.store = np.empty(values.size + 2, dtype=dtype)
        self.store[0] = self.store[-1] = GUARD if self.dtype == np.float64 else 0xA5
        self.store[1:-1] = values
        self.a = self.store[1:-1]

    @property
    def addr(self):
        return self.store.ctypes.data + self.dtype.itemsize

    def check_guards(self):
        g = self.store[[0, -1]]
        if self.dtype == np.float64:
            assert (g.view(np.uint64) == GUARD.view(np.uint64)).all(), "guard overwritten"
        else:
            assert (g == 0xA5).all(), "guard overwritten"


def bits(a):
    """The raw bit patterns of a float64 array, for exact comparison (NaN and -0.0 included)."""
    return np.asarray(a, dtype=np.float64).view(np.uint64)


def pixel_frac_shared(edge, u, v, x, y, dudx, dudy, dvdx, dvdy, out=None):
    ins = [Buf(a) for a in (u, v, x, y, dudx, dudy, dvdx, dvdy)]
    o = Buf(np.full(ins[0].a.size, -7.0)) if out is None else out
    _fenwok.pixel_frac(*map(float, edge), *(b.addr for b in ins), o.addr, ins[0].a.size)
    for b in ins + [o]:
        b.check_guards()
    return o.a.copy()


def pixel_frac_each(u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy):
    ins = [Buf(a) for a in (u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy)]
    o = Buf(np.full(ins[0].a.size, -7.0))
    _fenwok.pixel_frac(*(b.addr for b in ins), o.addr, ins[0].a.size)
    for b in ins + [o]:
        b.check_guards()
    return o.a.copy()


def enclosed_circle(x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy):
    ins = [Buf(a) for a in (x, y, u, v, dudx, dudy, dvdx, dvdy)]
    o = Buf(np.full(ins[0].a.size, -7.0))
    a = [b.addr for b in ins]
    _fenwok.enclosed_circle(*a[:4], float(uc), float(vc), float(radius), *a[4:], o.addr, ins[0].a.size)
    for b in ins + [o]:
        b.check_guards()
    return o.a.copy()


def enclosed_strut(x, y, u, v, scalars, dudx, dudy, dvdx, dvdy):
    """scalars: (diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2)."""
    ins = [Buf(a) for a in (x, y, u, v, dudx, dudy, dvdx, dvdy)]
    o = Buf(np.full(ins[0].a.size, -7.0))
    a = [b.addr for b in ins]
    _fenwok.enclosed_strut(*a[:4], *map(float, scalars), *a[4:], o.addr, ins[0].a.size)
    for b in ins + [o]:
        b.check_guards()
    return o.a.copy()


def poly_grid_contains(poly_x, poly_y, grid_x, grid_y):
    px, py, gx, gy = (Buf(a) for a in (poly_x, poly_y, grid_x, grid_y))
    nx, ny = gx.a.size, gy.a.size
    o = Buf(np.full(nx * ny, 0xA5), dtype=np.uint8)
    _fenwok.poly_grid_contains(px.addr, py.addr, px.a.size, gx.addr, gy.addr, o.addr, nx, ny)
    for b in (px, py, gx, gy, o):
        b.check_guards()
    return o.a.reshape(ny, nx).copy()


libc = ctypes.CDLL(None, use_errno=True)
PAGE = mmap.PAGESIZE


def protect(address, size):
    assert libc.mprotect(ctypes.c_void_p(address), ctypes.c_size_t(size), 0) == 0  # PROT_NONE


class EndOfPage:
    """n doubles that end where an inaccessible page begins: a read past element n-1 faults."""

    def __init__(self, values):
        n = len(values)
        size = -(-max(n, 1) * 8 // PAGE) * PAGE
        self.map = mmap.mmap(-1, size + PAGE)
        base = ctypes.addressof(ctypes.c_char.from_buffer(self.map))
        protect(base + size, PAGE)
        self.addr = base + size - 8 * n
        self.a = np.frombuffer(self.map, dtype=np.float64, count=n, offset=size - 8 * n)
        self.a[:] = values


class Window:
    """An array at addr of which only elements [lo, hi) can be read: they fill whole pages, with an
    inaccessible page on each side, which holds the elements up to a page before lo and after hi."""

    def __init__(self, values, lo, hi):
        size = (hi - lo) * 8
        assert size % PAGE == 0 and lo * 8 <= PAGE and (len(values) - hi) * 8 <= PAGE
        self.map = mmap.mmap(-1, size + 2 * PAGE)
        base = ctypes.addressof(ctypes.c_char.from_buffer(self.map))
        protect(base, PAGE)
        protect(base + PAGE + size, PAGE)
        self.addr = base + PAGE - 8 * lo
        np.frombuffer(self.map, dtype=np.float64, count=hi - lo, offset=PAGE)[:] = values[lo:hi]
