// The NumPy operands of fenwok._core (core.cpp): the forms in which the
// package hands its arguments over, and their conversion into what the
// kernels take. A loader says when an argument is not in its form (and the
// binding returns that argument's index), so that the package can check,
// convert and call again.
//
// Map:
//   Shape, grid_shape                    a call's shape
//   Operand, load_operand                an element-wise input: a constant, an array
//                                        or an affine grid's coordinate
//   AffineAxis, affine_axis, load_axis   a grid's coordinate, generated
//   load_out, spans_meet                 the out= array, and overlaps
//   load_scalars                         per-call scalars (Python floats)
//   Vector, load_vector                  a one-dimensional float64 array
//   RingArrays, load_rings               a polygon region's rings
//   element                              element k of an operand, in C order
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kernels/polygon/polygon.h"

namespace fenwok {
namespace bindings {

namespace py = pybind11;
using npy = py::detail::npy_api;

constexpr int kMaxDims = 64;  // NumPy's limit

struct Shape {
    int ndim = 0;
    py::ssize_t dims[kMaxDims];
    std::size_t size = 1;
};

// The shape of a grid of ny rows of nx points.
inline Shape grid_shape(std::size_t ny, std::size_t nx) {
    Shape shape;
    shape.ndim = 2;
    shape.dims[0] = static_cast<py::ssize_t>(ny);
    shape.dims[1] = static_cast<py::ssize_t>(nx);
    shape.size = nx * ny;
    return shape;
}

// An input of an element-wise call: a constant (a Python float, or an array
// whose strides are all 0), an array of the call's shape, or a coordinate
// of an affine grid's pixel centres. Element k of a C-contiguous array is
// at data + 8k; any other array is gathered block by block, a grid's
// coordinate generated block by block (affine_axis).
struct Operand {
    const char *data = nullptr;  // null: the constant `value`, or the grid coordinate `axis`
    double value = 0.0;
    const py::ssize_t *strides = nullptr;
    bool contiguous = false;
    signed char axis = -1;                    // the call's AffineAxis of this operand, if one
    const char *lo = nullptr, *hi = nullptr;  // the bytes it spans
};

// A coordinate of an affine grid's pixel centres, which the call keeps
// beside its operands (left uninitialised until loaded: a call makes room
// for twelve).
struct AffineAxis {
    int coordinate;  // 0..3: x, y, u, v
    std::size_t nx;  // the grid's row length
    double grid[6];  // u0 v0 dudx dudy dvdx dvdy
};

// Elements [start, start + len) of a grid coordinate, in C order: pixel
// (i, j) has x = j, y = i, u = u0 + dudx*x + dudy*y and
// v = v0 + dvdx*x + dvdy*y, evaluated in this order (the bits of
// PixelGrid's arrays).
inline void affine_axis(const AffineAxis &ax, std::size_t start, std::size_t len, double *dst) {
    const std::size_t nx = ax.nx;
    std::size_t i = start / nx, j = start % nx;
    const double *g = ax.grid;
    const bool u = ax.coordinate == 2;
    const double o = u ? g[0] : g[1], a = u ? g[2] : g[4], b = u ? g[3] : g[5];
    while (len > 0) {
        const std::size_t run = std::min(len, nx - j);
        const double y = static_cast<double>(i);
        switch (ax.coordinate) {
        case 0:
            for (std::size_t t = 0; t < run; ++t) dst[t] = static_cast<double>(j + t);
            break;
        case 1:
            for (std::size_t t = 0; t < run; ++t) dst[t] = y;
            break;
        default: {
            const double by = b * y;
            for (std::size_t t = 0; t < run; ++t)
                dst[t] = (o + a * static_cast<double>(j + t)) + by;
        }
        }
        dst += run, len -= run, j = 0, ++i;
    }
}

// A grid coordinate as the package passes it: a tuple (axis, ny, nx, u0,
// v0, dudx, dudy, dvdx, dvdy) of three ints and six floats.
inline bool load_axis(py::handle h, AffineAxis &ax, std::size_t &ny) {
    if (PyTuple_GET_SIZE(h.ptr()) != 9) return false;
    long long v[3];
    for (int k = 0; k < 3; ++k) {
        PyObject *item = PyTuple_GET_ITEM(h.ptr(), k);
        if (!PyLong_Check(item)) return false;
        v[k] = PyLong_AsLongLong(item);
        if (v[k] < 0 || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    for (int k = 0; k < 6; ++k) {
        PyObject *item = PyTuple_GET_ITEM(h.ptr(), 3 + k);
        if (!PyFloat_Check(item)) return false;
        ax.grid[k] = PyFloat_AS_DOUBLE(item);
    }
    if (v[0] > 3) return false;
    ax.coordinate = static_cast<int>(v[0]);
    ny = static_cast<std::size_t>(v[1]);
    ax.nx = static_cast<std::size_t>(v[2]);
    return true;
}

inline bool is_native_float64(const py::detail::PyArrayDescr_Proxy *d) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char foreign = '<';
#else
    constexpr char foreign = '>';
#endif
    return d->type_num == npy::NPY_DOUBLE_ && d->byteorder != foreign;
}

py::detail::PyArray_Proxy *as_array(py::handle h) {
    return npy::get().PyArray_Check_(h.ptr()) ? py::detail::array_proxy(h.ptr()) : nullptr;
}

// The byte range [lo, hi) that an array of `shape` and `strides` at `data` covers.
inline void extent(const char *data, const Shape &shape, const py::ssize_t *strides,
                   std::size_t itemsize, const char *&lo, const char *&hi) {
    lo = hi = data;
    if (shape.size == 0) return;
    for (int d = 0; d < shape.ndim; ++d) {
        const py::ssize_t reach = (shape.dims[d] - 1) * strides[d];
        (reach < 0 ? lo : hi) += reach;
    }
    hi += itemsize;
}

inline bool same_shape(const py::detail::PyArray_Proxy *a, const Shape &shape) {
    if (a->nd != shape.ndim) return false;
    for (int d = 0; d < a->nd; ++d)
        if (a->dimensions[d] != shape.dims[d]) return false;
    return true;
}

// Loads an element-wise input: a Python float, or an aligned float64 array
// in native byte order of the shape of the call's other arrays (the first
// array sets it), C-contiguous unless `strided`. False for anything else.
// The package's first try passes its caller's arguments with strided
// false: a contiguous array's size is memory that exists, so the result
// can be allocated; a broadcast view, whose size may be anything, comes
// back once the package has checked the size.
inline bool load_operand(py::handle h, Operand &op, Shape &shape, bool &have_shape, bool strided,
                         AffineAxis *axes, int &naxes) {
    if (PyFloat_Check(h.ptr())) {
        op.value = PyFloat_AS_DOUBLE(h.ptr());
        return true;
    }
    if (PyTuple_Check(h.ptr())) {
        std::size_t ny;
        AffineAxis &ax = axes[naxes];
        if (!load_axis(h, ax, ny)) return false;
        op.axis = static_cast<signed char>(naxes++);
        const Shape grid = grid_shape(ny, ax.nx);
        if (!have_shape) {
            if (ax.nx != 0 && ny > std::numeric_limits<std::size_t>::max() / sizeof(double) / ax.nx)
                return false;
            shape = grid, have_shape = true;
        } else if (shape.ndim != 2 || shape.dims[0] != grid.dims[0] ||
                   shape.dims[1] != grid.dims[1]) {
            return false;
        }
        return true;
    }
    auto *a = as_array(h);
    if (!a || !is_native_float64(py::detail::array_descriptor_proxy(a->descr)) ||
        !(a->flags & npy::NPY_ARRAY_ALIGNED_) ||
        !(strided || (a->flags & npy::NPY_ARRAY_C_CONTIGUOUS_)))
        return false;
    if (!have_shape) {
        if (a->nd > kMaxDims) return false;
        shape.ndim = a->nd;
        shape.size = 1;
        for (int d = 0; d < a->nd; ++d) {
            shape.dims[d] = a->dimensions[d];
            shape.size *= static_cast<std::size_t>(a->dimensions[d]);
        }
        have_shape = true;
    } else if (!same_shape(a, shape)) {
        return false;
    }
    bool constant = shape.size > 0;
    for (int d = 0; d < a->nd; ++d)
        constant = constant && (a->strides[d] == 0 || a->dimensions[d] == 1);
    if (constant) {  // a broadcast scalar
        std::memcpy(&op.value, a->data, sizeof(double));
        return true;
    }
    op.data = a->data;
    op.strides = a->strides;
    op.contiguous = (a->flags & npy::NPY_ARRAY_C_CONTIGUOUS_) != 0;
    extent(op.data, shape, op.strides, sizeof(double), op.lo, op.hi);
    return true;
}

// `out`: None, or a writeable, aligned, C-contiguous array of `shape` whose
// dtype passes `dtype_ok`. Null for anything else.
template <class DtypeOk>
py::detail::PyArray_Proxy *load_out(py::handle out, const Shape &shape, DtypeOk dtype_ok) {
    auto *a = as_array(out);
    constexpr int need =
        npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_WRITEABLE_;
    if (!a || (a->flags & need) != need ||
        !dtype_ok(py::detail::array_descriptor_proxy(a->descr)) || !same_shape(a, shape))
        return nullptr;
    return a;
}

inline bool spans_meet(const char *lo1, const char *hi1, const char *lo2, const char *hi2) {
    return lo1 < hi2 && lo2 < hi1;
}

// The per-call scalars of a call (Python floats), in `values`; -1, or the
// index of the first that is not a float.
inline int load_scalars(const py::handle *args, int count, double *values) {
    for (int k = 0; k < count; ++k) {
        if (!PyFloat_Check(args[k].ptr())) return k;
        values[k] = PyFloat_AS_DOUBLE(args[k].ptr());
    }
    return -1;
}

struct Vector {
    const double *data = nullptr;
    std::size_t size = 0;
    const char *lo = nullptr, *hi = nullptr;
};

// A one-dimensional, C-contiguous, aligned float64 array in native order.
inline bool load_vector(py::handle h, Vector &vec) {
    auto *a = as_array(h);
    constexpr int need = npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;
    if (!a || a->nd != 1 || (a->flags & need) != need ||
        !is_native_float64(py::detail::array_descriptor_proxy(a->descr)))
        return false;
    vec.data = reinterpret_cast<const double *>(a->data);
    vec.size = static_cast<std::size_t>(a->dimensions[0]);
    vec.lo = a->data;
    vec.hi = a->data + vec.size * sizeof(double);
    return true;
}

struct RingArrays {
    Vector x, y;
    std::vector<std::size_t> start;
    fenwok::Rings rings() const { return {x.data, y.data, start.data(), start.size() - 1}; }
};

inline bool load_rings(py::handle x, py::handle y, py::handle start, RingArrays &r) {
    if (!load_vector(x, r.x) || !load_vector(y, r.y) || r.x.size != r.y.size) return false;
    auto *a = as_array(start);
    constexpr int need = npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;
    if (!a || a->nd != 1 || (a->flags & need) != need || a->dimensions[0] < 1) return false;
    const auto *d = py::detail::array_descriptor_proxy(a->descr);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr char foreign = '<';
#else
    constexpr char foreign = '>';
#endif
    if (d->type_num != npy::NPY_INT64_ || d->byteorder == foreign) return false;
    const auto *s = reinterpret_cast<const std::int64_t *>(a->data);
    const std::size_t n = static_cast<std::size_t>(a->dimensions[0]);
    r.start.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (s[k] < (k ? s[k - 1] : 0) || static_cast<std::uint64_t>(s[k]) > r.x.size) return false;
        r.start[k] = static_cast<std::size_t>(s[k]);
    }
    return true;
}

// Element k of an operand (its grid coordinate among axes), in C order.
inline double element(const Operand &op, const AffineAxis *axes, const Shape &shape,
                      std::size_t k) {
    if (op.axis >= 0) {
        double v;
        affine_axis(axes[op.axis], k, 1, &v);
        return v;
    }
    if (!op.data) return op.value;
    if (op.contiguous) return reinterpret_cast<const double *>(op.data)[k];
    const char *p = op.data;
    for (int d = shape.ndim - 1; d >= 0; --d) {
        const std::size_t n = static_cast<std::size_t>(shape.dims[d]);
        p += static_cast<py::ssize_t>(k % n) * op.strides[d];
        k /= n;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace bindings
}  // namespace fenwok
