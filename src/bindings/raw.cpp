// _fenwok: the raw module. Every array crosses as the integer address of
// contiguous float64 data and an element count; nothing is checked (the
// fenwok package checks), the interpreter lock is held, and the kernels of
// the library (fenwok_kernels) run as they come.
//
// Map:
//   edge_value, its caster    the shared-edge pixel_frac's edge values
//   at                        an address as an array
//   *_py                      the bindings: addresses and counts into the _run forms
//   PYBIND11_MODULE           registrations (their order is the overloads' order)
// The order of the bindings' arguments is repeated in src/_fenwok.pyi.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "bindings/targets.h"
#include "kernels/config.h"
#include "kernels/halfplane.h"
#include "kernels/mask.h"
#include "kernels/tangent.h"

namespace py = pybind11;
using u64 = std::uint64_t;

// ---------------------------------------------------------------------------
// Argument conversion

// An edge value of the shared-edge pixel_frac overload. pybind11's double
// caster takes a Python int even without conversion, which would let fourteen
// ints reach the shared-edge overload and read four addresses as edge values.
// This caster accepts only floats (and float subclasses) in the no-conversion
// pass, so fourteen ints reach the per-pixel-edge overload; in the conversion
// pass it is pybind11's double caster, annotation included.
namespace {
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

// ---------------------------------------------------------------------------
// The bindings (_py): addresses and counts from Python, passed on to the
// array forms as they come.

namespace {

using namespace fenwok;

// Reinterpret an address passed from Python as an array of T.
template <typename T>
T *at(u64 address) {
    return reinterpret_cast<T *>(static_cast<std::uintptr_t>(address));
}

void pixel_frac_shared_py(edge_value u0, edge_value v0, edge_value nu, edge_value nv, u64 u, u64 v,
                          u64 x, u64 y, u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double edge[4] = {u0, v0, nu, nv};
    const double *const in[8] = {at<double>(u),    at<double>(v),    at<double>(x),
                                 at<double>(y),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    pixel_frac_shared_run(edge, in, at<double>(out), n, n >= kStreamMin);
}

void pixel_frac_each_py(u64 u0, u64 v0, u64 nu, u64 nv, u64 u, u64 v, u64 x, u64 y, u64 dudx,
                        u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double *const in[12] = {at<double>(u0),   at<double>(v0),   at<double>(nu),
                                  at<double>(nv),   at<double>(u),    at<double>(v),
                                  at<double>(x),    at<double>(y),    at<double>(dudx),
                                  at<double>(dudy), at<double>(dvdx), at<double>(dvdy)};
    pixel_frac_each_run(in, at<double>(out), n, n >= kStreamMin);
}

void enclosed_circle_py(u64 x, u64 y, u64 u, u64 v, double uc, double vc, double radius, u64 dudx,
                        u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double disk[3] = {uc, vc, radius};
    const double *const in[8] = {at<double>(x),    at<double>(y),    at<double>(u),
                                 at<double>(v),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    enclosed_circle_run(disk, in, at<double>(out), n, n >= kStreamMin);
}

void enclosed_strut_py(u64 x, u64 y, u64 u, u64 v, double diameter, double u1, double v1,
                       double nu1, double nv1, double u2, double v2, double nu2, double nv2,
                       u64 dudx, u64 dudy, u64 dvdx, u64 dvdy, u64 out, u64 n) {
    const double strut[9] = {diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2};
    const double *const in[8] = {at<double>(x),    at<double>(y),    at<double>(u),
                                 at<double>(v),    at<double>(dudx), at<double>(dudy),
                                 at<double>(dvdx), at<double>(dvdy)};
    enclosed_strut_run(strut, in, at<double>(out), n, n >= kStreamMin);
}

// How far the rows got is not reported: pybind11 turns a std::bad_alloc into
// MemoryError.
void poly_grid_contains_py(u64 poly_x, u64 poly_y, u64 n_vert, u64 grid_x, u64 grid_y, u64 out,
                           u64 nx, u64 ny) {
    std::size_t rows_done = 0;
    poly_grid_contains_run(at<double>(poly_x), at<double>(poly_y), n_vert, at<double>(grid_x), nx,
                           at<double>(grid_y), ny, at<unsigned char>(out), &rows_done);
}

}  // namespace

// ---------------------------------------------------------------------------
// Module definition: version gate, multi-phase initialisation with pybind11's
// module cache, no docstring. The order of registration is the order in which
// pixel_frac's overloads are tried and listed.

PYBIND11_MODULE(_fenwok, m, py::multiple_interpreters::not_supported()) {
    m.def("poly_grid_contains", &poly_grid_contains_py);
    m.def("pixel_frac", &pixel_frac_shared_py);
    m.def("pixel_frac", &pixel_frac_each_py);
    m.def("enclosed_circle", &enclosed_circle_py);
    m.def("enclosed_strut", &enclosed_strut_py);
#ifdef FENWOK_TARGET_CONTROL
    // Test builds only (CMake option FENWOK_TARGET_CONTROL): never part of
    // the shipped module.
    fenwok::bindings::def_target_control(m);
#endif
}
