// fenwok._core: the compiled core of the package fenwok.
//
// NumPy arrays in, the interpreter lock released while the kernels run, the
// work split over `workers` threads (pool.h). The kernels are those of the
// kernel library (src/kernels/), which the raw module links too, so the
// package's results are the raw module's bit for bit.
//
// Checks live in the package: a function here takes its arguments only in
// the form the package hands over after checking them, and for anything
// else returns the index of the first argument not in that form, so that
// the package converts from there and calls again; a value it sees to be
// wrong (a disk's negative radius) it refuses itself, with the package's
// ValueError. The same test makes the fast path: already valid arguments
// (C-contiguous float64 arrays of one shape, Python floats) go straight
// through. Each kernel is a parameter struct, run by ElementCall::run<K>.
//
// Map:
//   operands.h                  the form an argument must have, and its conversion
//   refused, check_value        an argument not in the core's form; a value refused
//   ElementCall                 one element-wise call: operands, target, blocks
//   SharedEdge ... EllipseParams   the element-wise kernels' parameter structs
//   run_job                     the pool run with signal checks
//   pixel_frac ... ellipse_frac the element-wise bindings
//   poly_grid_contains          the mask, in bands of rows
//   polygon_frac(_grid)         exact polygon coverage: per pixel, and affine in bands of rows
//   coverage_grad(_grid)        derivatives of composed shapes' coverage, dense or sparse
//   disk_sums                   aperture photometry of disks and ellipses on an affine grid
//   PYBIND11_MODULE             registrations

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bindings/operands.h"
#include "bindings/pool.h"
#include "bindings/targets.h"
#include "kernels/config.h"
#include "kernels/disk.h"
#include "kernels/disk_sums.h"
#include "kernels/grad/grad.h"
#include "kernels/halfplane.h"
#include "kernels/mask.h"
#include "kernels/polygon/polygon.h"
#include "kernels/shapes/segments.h"
#include "kernels/tangent.h"

namespace py = pybind11;

namespace {

using namespace fenwok::bindings;
using fenwok::Job;
using fenwok::Pool;

// ---------------------------------------------------------------------------
// Running a job

using Clock = std::chrono::steady_clock;
constexpr auto kSignalPeriod = std::chrono::milliseconds(20);

// Runs the job with the interpreter lock released. Every kSignalPeriod the
// calling thread takes the lock back for a moment to run the signal
// handlers; one that raises (Ctrl-C: KeyboardInterrupt) stops the job, and
// its exception is raised here once every chunk begun has finished.
void run_job(Job &job, unsigned helpers) {
    bool interrupted = false;
    {
        py::gil_scoped_release release;
        Clock::time_point last = Clock::now();
        Pool::get().run(job, helpers, [&] {
            const Clock::time_point now = Clock::now();
            if (now - last < kSignalPeriod) return false;
            last = now;
            py::gil_scoped_acquire acquire;
            interrupted = PyErr_CheckSignals() != 0;
            return interrupted;
        });
    }
    if (interrupted) throw py::error_already_set();
    if (job.error()) std::rethrow_exception(job.error());
}

// The package passes 1 .. kMaxWorkers; anything else is read as the nearest.
unsigned clamp_workers(unsigned workers) { return std::clamp(workers, 1u, fenwok::kMaxWorkers); }

unsigned helpers_for(std::size_t items, std::size_t chunk, unsigned workers) {
    const std::size_t chunks = items == 0 ? 0 : (items - 1) / chunk + 1;
    return chunks <= 1 ? 0 : static_cast<unsigned>(std::min<std::size_t>(workers, chunks) - 1);
}

// ---------------------------------------------------------------------------
// Element-wise calls

// An argument not in the core's form: the binding returns its index in the
// binding's order (out counts as the argument after the function's own), and
// the package converts from there and calls again.
py::object refused(int index) { return py::int_(index); }

// A per-call scalar that the kernel needs finite (and not negative): the
// package's own ValueError, raised here when the core is the first to see it.
void check_value(const char *func, const char *name, double v, bool nonnegative) {
    if (std::isfinite(v) && !(nonnegative && v < 0.0)) return;
    const std::string shown = py::repr(py::float_(v));
    throw py::value_error(
        std::string(func) + "(): " + name +
        (std::isfinite(v) ? " must not be negative, not " : " must be finite, not ") + shown);
}

constexpr int kMaxOperands = 12;

// One element-wise call. A kernel K is a parameter struct with
//   void operator()(const double *const *in, double *out, std::size_t n,
//                   bool stream, void *scratch) const
// over n elements of its inputs (in its order); scratch is the calling
// participant's own block of the size run() was given (null for none).
class ElementCall {
public:
    // The arguments in the binding's order, kinds[k] 'a' for a per-pixel
    // input and 's' for a per-call scalar (a Python float, into scalars[] in
    // order). -1 when every one is in the core's form, else the index of the
    // first that is not.
    int load(const py::handle *args, const char *kinds, double *scalars, bool strided) {
        int ns = 0;
        nops_ = 0;
        for (int k = 0; kinds[k]; ++k) {
            if (kinds[k] == 's') {
                if (!PyFloat_Check(args[k].ptr())) return k;
                scalars[ns++] = PyFloat_AS_DOUBLE(args[k].ptr());
            } else if (!load_operand(args[k], ops_[nops_++], shape_, have_shape_, strided, axes_,
                                     naxes_)) {
                return k;
            }
        }
        return -1;
    }
    const Operand &operand(int k) const { return ops_[k]; }
    // Element i of operand k, in C order.
    double element(int k, std::size_t i) const {
        return fenwok::bindings::element(ops_[k], axes_, shape_, i);
    }
    const Shape &shape() const { return shape_; }
    bool constant(int k) const { return ops_[k].data == nullptr && ops_[k].axis < 0; }

    // Fills a new array, or `out`, with kernel(inputs); the inputs are
    // operands[first .. first + count). Each participant gets scratch_bytes
    // of scratch memory of its own. refused(out_index) when out is not in
    // the core's form.
    template <class K>
    py::object run(const K &kernel, int first, int count, py::handle out, int out_index,
                   unsigned workers, std::size_t scratch_bytes = 0) {
        first_ = first;
        count_ = count;
        const std::size_t n = shape_.size;
        std::vector<py::ssize_t> dims(shape_.dims, shape_.dims + shape_.ndim);

        py::object result, target;
        if (out.is_none()) {
            result = target = py::array_t<double>(dims);
        } else {
            auto *o = load_out(out, shape_, is_native_float64);
            if (!o) return refused(out_index);
            result = py::reinterpret_borrow<py::object>(out);
            // out may be an input itself (element k of every input is read
            // before out[k] is written); any other overlap is computed into a
            // temporary first.
            const char *olo, *ohi;
            extent(o->data, shape_, o->strides, sizeof(double), olo, ohi);
            bool overlap = false;
            for (int k = first; k < first + count; ++k) {
                const Operand &op = ops_[k];
                if (op.data && spans_meet(op.lo, op.hi, olo, ohi) &&
                    !(op.contiguous && op.data == o->data))
                    overlap = true;
            }
            target = overlap ? py::object(py::array_t<double>(dims)) : result;
        }
        out_ = reinterpret_cast<double *>(py::detail::array_proxy(target.ptr())->data);
        stream_ = n >= fenwok::kStreamMin;

        workers = clamp_workers(workers);
        const std::size_t chunk = fenwok::chunk_size(n, workers);
        const unsigned helpers = helpers_for(n, chunk, workers);
        prepare_buffers(helpers + 1);
        scratch_stride_ = (scratch_bytes + 63) / 64;
        scratch_.resize(std::size_t{helpers + 1} * scratch_stride_);
        Bound<K> bound{this, &kernel};
        Job job(&Bound<K>::work, &bound, n, chunk);
        run_job(job, helpers);
        if (!target.is(result))
            std::memcpy(py::detail::array_proxy(result.ptr())->data, out_, n * sizeof(double));
        return result;
    }

private:
    // The call and its kernel, for the pool's untyped work function.
    template <class K>
    struct Bound {
        ElementCall *call;
        const K *kernel;
        static void work(void *self, unsigned slot, std::size_t begin, std::size_t end) {
            const auto *b = static_cast<const Bound *>(self);
            b->call->compute(*b->kernel, slot, begin, end);
        }
    };

    // Buffers for the inputs that need one, per participant, allocated
    // before anything is written; constants are filled in once.
    void prepare_buffers(unsigned slots) {
        buffered_ = 0;
        for (int k = first_; k < first_ + count_; ++k)
            if (!ops_[k].contiguous) ++buffered_;
        block_ = std::min(fenwok::kGatherBlock, shape_.size);
        buffers_.assign(std::size_t{slots} * buffered_ * block_, 0.0);
        for (unsigned s = 0; s < slots; ++s) {
            double *b = slot_buffers(s);
            for (int k = first_; k < first_ + count_; ++k) {
                if (ops_[k].contiguous) continue;
                if (!ops_[k].data && ops_[k].axis < 0) std::fill(b, b + block_, ops_[k].value);
                b += block_;
            }
        }
    }
    double *slot_buffers(unsigned slot) {
        return buffers_.data() + std::size_t{slot} * buffered_ * block_;
    }
    void *slot_scratch(unsigned slot) {
        return scratch_stride_
                   ? static_cast<void *>(scratch_.data() + std::size_t{slot} * scratch_stride_)
                   : nullptr;
    }
    // 64-byte units, so that every participant's block is aligned.
    struct alignas(64) Line {
        unsigned char bytes[64];
    };

    template <class K>
    void compute(const K &kernel, unsigned slot, std::size_t begin, std::size_t end) {
        const double *in[kMaxOperands];
        if (buffered_ == 0) {
            for (int k = 0; k < count_; ++k)
                in[k] = reinterpret_cast<const double *>(ops_[first_ + k].data) + begin;
            kernel(in, out_ + begin, end - begin, stream_, slot_scratch(slot));
            return;
        }
        for (std::size_t b = begin; b < end; b += block_) {
            const std::size_t len = std::min(block_, end - b);
            double *buf = slot_buffers(slot);
            for (int k = 0; k < count_; ++k) {
                const Operand &op = ops_[first_ + k];
                if (op.contiguous) {
                    in[k] = reinterpret_cast<const double *>(op.data) + b;
                } else {
                    if (op.data) gather(op, b, len, buf);
                    if (op.axis >= 0) affine_axis(axes_[op.axis], b, len, buf);
                    in[k] = buf;
                    buf += block_;
                }
            }
            kernel(in, out_ + b, len, stream_, slot_scratch(slot));
        }
    }

    // Elements [start, start + len) of a strided operand, in C order.
    void gather(const Operand &op, std::size_t start, std::size_t len, double *dst) const {
        const int last = shape_.ndim - 1;
        py::ssize_t idx[kMaxDims];
        const char *p = op.data;
        std::size_t rem = start;
        for (int d = last; d >= 0; --d) {
            idx[d] = static_cast<py::ssize_t>(rem % static_cast<std::size_t>(shape_.dims[d]));
            rem /= static_cast<std::size_t>(shape_.dims[d]);
            p += idx[d] * op.strides[d];
        }
        const py::ssize_t step = op.strides[last];
        while (len > 0) {
            const std::size_t run =
                std::min(len, static_cast<std::size_t>(shape_.dims[last] - idx[last]));
            for (std::size_t k = 0; k < run; ++k)
                std::memcpy(dst + k, p + static_cast<py::ssize_t>(k) * step, sizeof(double));
            dst += run;
            len -= run;
            p += static_cast<py::ssize_t>(run) * step;
            idx[last] += static_cast<py::ssize_t>(run);
            for (int d = last; d > 0 && idx[d] == shape_.dims[d]; --d) {
                p -= shape_.dims[d] * op.strides[d];
                idx[d] = 0;
                ++idx[d - 1];
                p += op.strides[d - 1];
            }
        }
    }

    Operand ops_[kMaxOperands];
    AffineAxis axes_[kMaxOperands];
    int nops_ = 0, naxes_ = 0, first_ = 0, count_ = 0, buffered_ = 0;
    Shape shape_;
    bool have_shape_ = false, stream_ = false;
    double *out_ = nullptr;
    std::size_t block_ = 0;
    std::vector<double> buffers_;
    std::size_t scratch_stride_ = 0;
    std::vector<Line> scratch_;
};

// The kernels' parameter structs.
struct SharedEdge {
    double edge[4];  // u0 v0 nu nv
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::pixel_frac_shared_run(edge, in, out, n, s);
    }
};
struct EachEdge {
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::pixel_frac_each_run(in, out, n, s);
    }
};
struct Circle {
    double disk[3];  // uc vc radius
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::enclosed_circle_run(disk, in, out, n, s);
    }
};
struct StrutEdges {
    double strut[9];  // diameter u1 v1 nu1 nv1 u2 v2 nu2 nv2
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::enclosed_strut_run(strut, in, out, n, s);
    }
};
// One constant Jacobian for every pixel (operands first .. first + 3 all
// constants): the disk and ellipse kernels then read u and v alone.
struct OneJacobian {
    bool one = false;
    double entries[4] = {};
    OneJacobian(const ElementCall &call, int first) {
        one = true;
        for (int k = first; k < first + 4; ++k) one = one && call.constant(k);
        for (int k = 0; k < 4 && one; ++k) entries[k] = call.operand(first + k).value;
    }
    const double *get() const { return one ? entries : nullptr; }
};
struct DiskParams {
    double uc, vc, radius;
    OneJacobian jac;
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::disk_frac_run(uc, vc, radius, in, out, n, s, jac.get());
    }
};
struct EllipseParams {
    double uc, vc, a, b, angle;
    OneJacobian jac;
    void operator()(const double *const *in, double *out, std::size_t n, bool s, void *) const {
        fenwok::ellipse_frac_run(uc, vc, a, b, angle, in, out, n, s, jac.get());
    }
};

// ---------------------------------------------------------------------------
// Element-wise bindings. Arguments in the package's order, then out and
// workers; the result, or refused(index) (out's index is the count of the
// arguments before it).

py::object pixel_frac(py::handle u0, py::handle v0, py::handle nu, py::handle nv, py::handle u,
                      py::handle v, py::handle x, py::handle y, py::handle dudx, py::handle dudy,
                      py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                      bool strided) {
    const py::handle args[12] = {u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (const int bad = call.load(args, "aaaaaaaaaaaa", nullptr, strided); bad >= 0)
        return refused(bad);
    // One edge for every pixel when all four edge values are scalars; the
    // per-pixel form gives the same bits, the shared form is faster.
    if (call.constant(0) && call.constant(1) && call.constant(2) && call.constant(3)) {
        const SharedEdge k{{call.operand(0).value, call.operand(1).value, call.operand(2).value,
                            call.operand(3).value}};
        return call.run(k, 4, 8, out, 12, workers);
    }
    return call.run(EachEdge{}, 0, 12, out, 12, workers);
}

py::object enclosed_circle(py::handle x, py::handle y, py::handle u, py::handle v, py::handle uc,
                           py::handle vc, py::handle radius, py::handle dudx, py::handle dudy,
                           py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                           bool strided) {
    const py::handle args[11] = {x, y, u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy};
    Circle k;
    ElementCall call;
    if (const int bad = call.load(args, "aaaasssaaaa", k.disk, strided); bad >= 0)
        return refused(bad);
    return call.run(k, 0, 8, out, 11, workers);
}

py::object enclosed_strut(py::handle x, py::handle y, py::handle u, py::handle v,
                          py::handle diameter, py::handle u1, py::handle v1, py::handle nu1,
                          py::handle nv1, py::handle u2, py::handle v2, py::handle nu2,
                          py::handle nv2, py::handle dudx, py::handle dudy, py::handle dvdx,
                          py::handle dvdy, py::handle out, unsigned workers, bool strided) {
    const py::handle args[17] = {x,  y,  u,   v,   diameter, u1,   v1,   nu1, nv1,
                                 u2, v2, nu2, nv2, dudx,     dudy, dvdx, dvdy};
    StrutEdges k;
    ElementCall call;
    if (const int bad = call.load(args, "aaaasssssssssaaaa", k.strut, strided); bad >= 0)
        return refused(bad);
    return call.run(k, 0, 8, out, 17, workers);
}

py::object disk_frac(py::handle u, py::handle v, py::handle uc, py::handle vc, py::handle radius,
                     py::handle dudx, py::handle dudy, py::handle dvdx, py::handle dvdy,
                     py::handle out, unsigned workers, bool strided) {
    const py::handle args[9] = {u, v, uc, vc, radius, dudx, dudy, dvdx, dvdy};
    double d[3];
    ElementCall call;
    if (const int bad = call.load(args, "aasssaaaa", d, strided); bad >= 0) return refused(bad);
    // The kernel's preconditions, in the package's words.
    check_value("disk_frac", "uc", d[0], false);
    check_value("disk_frac", "vc", d[1], false);
    check_value("disk_frac", "radius", d[2], true);
    const DiskParams k{d[0], d[1], d[2], OneJacobian(call, 2)};
    // With one Jacobian the kernel reads u and v alone: no constant buffers.
    return call.run(k, 0, k.jac.one ? 2 : 6, out, 9, workers);
}

py::object ellipse_frac(py::handle u, py::handle v, py::handle uc, py::handle vc, py::handle a,
                        py::handle b, py::handle angle, py::handle dudx, py::handle dudy,
                        py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                        bool strided) {
    const py::handle args[11] = {u, v, uc, vc, a, b, angle, dudx, dudy, dvdx, dvdy};
    double e[5];
    ElementCall call;
    if (const int bad = call.load(args, "aasssssaaaa", e, strided); bad >= 0) return refused(bad);
    check_value("ellipse_frac", "uc", e[0], false);
    check_value("ellipse_frac", "vc", e[1], false);
    check_value("ellipse_frac", "a", e[2], true);
    check_value("ellipse_frac", "b", e[3], true);
    check_value("ellipse_frac", "angle", e[4], false);
    const EllipseParams k{e[0], e[1], e[2], e[3], e[4], OneJacobian(call, 2)};
    return call.run(k, 0, k.jac.one ? 2 : 6, out, 11, workers);
}

// ---------------------------------------------------------------------------
// The polygon mask, in bands of rows: each band has its own crossing list
// and edge index, and a row's bytes do not depend on the band it is in.

struct MaskCall {
    Vector px, py, gx, gy;
    unsigned char *out = nullptr;
    std::size_t band = 1;
    std::vector<std::size_t> done;  // rows complete, per band

    static void work(void *self, unsigned, std::size_t begin, std::size_t end) {
        auto *c = static_cast<MaskCall *>(self);
        const std::size_t nx = c->gx.size;
        fenwok::poly_grid_contains_run(c->px.data, c->py.data, c->px.size, c->gx.data, nx,
                                       c->gy.data + begin, end - begin, c->out + begin * nx,
                                       &c->done[begin / c->band]);
    }
};

// "rows a-b, c-d" of the complete rows, for the message of a failed call.
std::string complete_rows(const MaskCall &c, std::size_t ny) {
    std::string s;
    std::size_t run_start = 0;
    bool in_run = false;
    for (std::size_t i = 0; i <= ny; ++i) {
        const bool complete = i < ny && i - (i / c.band) * c.band < c.done[i / c.band];
        if (complete && !in_run) run_start = i, in_run = true;
        if (!complete && in_run) {
            if (!s.empty()) s += ", ";
            s += std::to_string(run_start) + (i - 1 > run_start ? "-" + std::to_string(i - 1) : "");
            in_run = false;
        }
    }
    return s.empty() ? "no row of the mask is complete, and it is untouched"
                     : "rows " + s + " of the mask are complete and the others untouched";
}

py::object poly_grid_contains(py::handle poly_x, py::handle poly_y, py::handle grid_x,
                              py::handle grid_y, py::handle out, unsigned workers) {
    MaskCall c;
    if (!load_vector(poly_x, c.px)) return refused(0);
    if (!load_vector(poly_y, c.py) || c.px.size != c.py.size) return refused(1);
    if (!load_vector(grid_x, c.gx)) return refused(2);
    if (!load_vector(grid_y, c.gy)) return refused(3);
    const std::size_t nx = c.gx.size, ny = c.gy.size;
    const Shape shape = grid_shape(ny, nx);
    const std::vector<py::ssize_t> dims = {shape.dims[0], shape.dims[1]};

    py::object result, target;
    if (out.is_none()) {
        result = target = py::array_t<bool>(dims);
    } else {
        auto *o = load_out(out, shape, [](const py::detail::PyArrayDescr_Proxy *d) {
            return d->type_num == npy::NPY_BOOL_ || d->type_num == npy::NPY_UBYTE_;
        });
        if (!o) return refused(4);
        result = py::reinterpret_borrow<py::object>(out);
        // The mask is never an input: any shared byte means a temporary.
        const char *olo = o->data, *ohi = o->data + shape.size;
        bool overlap = false;
        for (const Vector *vec : {&c.px, &c.py, &c.gx, &c.gy})
            overlap = overlap || spans_meet(vec->lo, vec->hi, olo, ohi);
        target = overlap ? py::object(py::array_t<bool>(dims)) : result;
    }
    c.out = reinterpret_cast<unsigned char *>(py::detail::array_proxy(target.ptr())->data);

    // Bands of rows, several per worker, each of some 32K points at least
    // (a band pays for its own edge index); one band on one worker, as the
    // raw call has it.
    workers = clamp_workers(workers);
    c.band = ny ? ny : 1;
    if (workers > 1) {
        const std::size_t per_point = fenwok::kMaskBandPoints / (nx ? nx : 1) + 1;
        c.band = std::max<std::size_t>(ny / (4 * std::size_t{workers}) + 1, per_point);
    }
    c.done.assign(ny / c.band + 1, 0);
    Job job(&MaskCall::work, &c, ny, c.band);
    try {
        run_job(job, helpers_for(ny, c.band, workers));
    } catch (const std::bad_alloc &) {
        const std::string what =
            "poly_grid_contains(): out of memory for a row's crossings; " + complete_rows(c, ny);
        PyErr_SetString(PyExc_MemoryError, what.c_str());
        throw py::error_already_set();
    }
    if (!target.is(result)) {
        auto *r = py::detail::array_proxy(result.ptr());
        std::memcpy(r->data, c.out, shape.size);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Exact polygon coverage. The region arrives as the package makes it: the
// vertices x, y (float64, finite) and the ring starts (int64, from 0 up to
// the vertex count, never decreasing). The kernels copy what they need
// when they are prepared, so out may share memory with them; they are
// prepared with the interpreter lock released (std::bad_alloc: MemoryError,
// before anything is written).

// Where the pixels are, for the edge index, from some 255 of them: their
// typical size (the median of their largest half-extent) and the box of
// their centres, widened by a quarter on every side. A pixel outside it is
// computed as exactly, only slower.
fenwok::DistortedHint distorted_hint(const ElementCall &call) {
    fenwok::DistortedHint hint;
    const Shape &shape = call.shape();
    const std::size_t n = shape.size;
    if (n == 0) return hint;
    std::vector<double> sizes;
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    const std::size_t step = n / 255 + 1;
    for (std::size_t k = 0; k < n; k += step) {
        double j[4], c[2];
        for (int q = 0; q < 4; ++q) j[q] = call.element(2 + q, k);
        for (int q = 0; q < 2; ++q) c[q] = call.element(q, k);
        const double h =
            0.5 * std::max(std::fabs(j[0]) + std::fabs(j[1]), std::fabs(j[2]) + std::fabs(j[3]));
        if (!(std::isfinite(h) && std::isfinite(c[0]) && std::isfinite(c[1]))) continue;
        if (h > 0.0) sizes.push_back(h);
        for (int q = 0; q < 2; ++q)
            lo[q] = std::min(lo[q], c[q] - h), hi[q] = std::max(hi[q], c[q] + h);
    }
    if (sizes.empty()) return hint;
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    hint.pixel = sizes[sizes.size() / 2];
    hint.pixels = n;
    const double wu = 0.25 * (hi[0] - lo[0]) + hint.pixel, wv = 0.25 * (hi[1] - lo[1]) + hint.pixel;
    hint.u0 = lo[0] - wu, hint.u1 = hi[0] + wu, hint.v0 = lo[1] - wv, hint.v1 = hi[1] + wv;
    return hint;
}

struct DistortedPolygon {
    const fenwok::PolygonDistorted *poly;
    void operator()(const double *const *in, double *out, std::size_t n, bool,
                    void *scratch) const {
        poly->frac(in, out, n, scratch);
    }
};

// check: 0 in the package; tests pass 1 (no shortcut for pixels far from
// every edge) and 2 (every such pixel from all the rings).
py::object polygon_frac(py::handle x, py::handle y, py::handle start, py::handle u, py::handle v,
                        py::handle dudx, py::handle dudy, py::handle dvdx, py::handle dvdy,
                        py::handle out, unsigned workers, bool strided, int check) {
    RingArrays r;
    if (!load_rings(x, y, start, r)) return refused(0);
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (const int bad = call.load(args, "aaaaaa", nullptr, strided); bad >= 0)
        return refused(3 + bad);
    std::unique_ptr<fenwok::PolygonDistorted> poly;
    {
        py::gil_scoped_release release;
        fenwok::DistortedHint hint = distorted_hint(call);
        hint.check = check;
        poly.reset(new fenwok::PolygonDistorted(r.rings(), hint));
    }
    return call.run(DistortedPolygon{poly.get()}, 0, 6, out, 9, workers, poly->scratch_bytes());
}

struct RasterCall {
    const fenwok::PolygonAffine *poly = nullptr;
    double *out = nullptr;
    std::size_t nx = 0, stride = 0;
    std::vector<std::max_align_t> scratch;

    static void work(void *self, unsigned slot, std::size_t begin, std::size_t end) {
        auto *c = static_cast<RasterCall *>(self);
        c->poly->rows(begin, end, c->out + begin * c->nx,
                      c->scratch.data() + std::size_t{slot} * c->stride);
    }
};

// An affine kernel over a grid of ny x nx pixels, in bands of rows (a row's
// bits do not depend on its band): make(g) builds it from the grid's six
// numbers with the lock released. refused(out_index) when out is not in the
// core's form, refused(out_index - 2), ny's, for a grid too large to address.
template <class Make>
py::object raster_grid(const double g[6], std::size_t ny, std::size_t nx, py::handle out,
                       int out_index, unsigned workers, Make &&make) {
    if (nx != 0 && ny > std::numeric_limits<std::size_t>::max() / sizeof(double) / nx)
        return refused(out_index - 2);
    const Shape shape = grid_shape(ny, nx);
    const std::vector<py::ssize_t> dims = {shape.dims[0], shape.dims[1]};
    py::object result;
    if (out.is_none()) {
        result = py::array_t<double>(dims);
    } else {
        if (!load_out(out, shape, is_native_float64)) return refused(out_index);
        result = py::reinterpret_borrow<py::object>(out);
    }
    RasterCall c;
    c.out = reinterpret_cast<double *>(py::detail::array_proxy(result.ptr())->data);
    c.nx = nx;
    std::unique_ptr<fenwok::PolygonAffine> poly;
    {
        py::gil_scoped_release release;
        poly = make(g);
    }
    c.poly = poly.get();
    // Bands of about 2^18 pixels at most (a signal is seen between them),
    // several per worker.
    workers = clamp_workers(workers);
    const std::size_t per_band = fenwok::kRasterBandPoints / (nx ? nx : 1) + 1;
    std::size_t band = std::min(ny ? ny : 1, per_band);
    if (workers > 1) band = std::min(band, ny / (4 * std::size_t{workers}) + 1);
    const unsigned helpers = helpers_for(ny, band, workers);
    c.stride = (poly->scratch_bytes() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    c.scratch.resize(std::size_t{helpers + 1} * c.stride);
    Job job(&RasterCall::work, &c, ny, band);
    run_job(job, helpers);
    return result;
}

py::object polygon_frac_grid(py::handle x, py::handle y, py::handle start, py::handle u0,
                             py::handle v0, py::handle dudx, py::handle dudy, py::handle dvdx,
                             py::handle dvdy, std::size_t ny, std::size_t nx, py::handle out,
                             unsigned workers) {
    RingArrays r;
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    double g[6];
    if (!load_rings(x, y, start, r)) return refused(0);
    if (const int bad = load_scalars(scalars, 6, g); bad >= 0) return refused(3 + bad);
    return raster_grid(g, ny, nx, out, 11, workers, [&](const double *q) {
        return std::make_unique<fenwok::PolygonAffine>(r.rings(), q[0], q[1], q[2], q[3], q[4],
                                                       q[5], ny, nx);
    });
}

// ---------------------------------------------------------------------------
// Composed shapes. The package hands the shape over as a tuple of arrays:
// the primitives (kind, five parameters each, and the range of rings of a
// ring set), the rings (vertices x, y and ring starts, as for polygons) and
// the expression's nodes (op, parent, leaf, negated); it has checked them.

struct ShapeArrays : fenwok::ShapeStore {
    std::vector<std::size_t> starts;
    py::object keep;  // the arrays the rings point into
    fenwok::Shape shape() const { return view(); }
};

template <class T>
py::array_t<T, py::array::c_style> exact_array(py::handle h) {
    return py::isinstance<py::array_t<T, py::array::c_style>>(h)
               ? py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(h)
               : py::array_t<T, py::array::c_style>();
}

bool load_shape(py::handle program, ShapeArrays &s) {
    if (!py::isinstance<py::tuple>(program) || py::len(program) != 10) return false;
    const py::tuple t = py::reinterpret_borrow<py::tuple>(program);
    s.keep = t;
    const auto kind = exact_array<std::int32_t>(t[0]);
    const auto params = exact_array<double>(t[1]);
    const auto ring_of = exact_array<std::int64_t>(t[2]);
    const auto x = exact_array<double>(t[3]), y = exact_array<double>(t[4]);
    const auto start = exact_array<std::int64_t>(t[5]);
    const auto op = exact_array<std::int32_t>(t[6]), parent = exact_array<std::int32_t>(t[7]),
               leaf = exact_array<std::int32_t>(t[8]);
    const auto neg = exact_array<std::uint8_t>(t[9]);
    for (const py::array *a :
         {static_cast<const py::array *>(&kind), static_cast<const py::array *>(&params),
          static_cast<const py::array *>(&ring_of), static_cast<const py::array *>(&x),
          static_cast<const py::array *>(&y), static_cast<const py::array *>(&start),
          static_cast<const py::array *>(&op), static_cast<const py::array *>(&parent),
          static_cast<const py::array *>(&leaf), static_cast<const py::array *>(&neg)})
        if (!a->ptr() || a->ndim() != 1) return false;
    const std::size_t K = static_cast<std::size_t>(kind.size());
    const std::size_t N = static_cast<std::size_t>(op.size());
    if (params.size() != static_cast<py::ssize_t>(5 * K) ||
        ring_of.size() != static_cast<py::ssize_t>(K + 1) || x.size() != y.size() ||
        start.size() < 1 || parent.size() != op.size() || leaf.size() != op.size() ||
        neg.size() != op.size() || N == 0)
        return false;
    s.starts.resize(static_cast<std::size_t>(start.size()));
    for (std::size_t k = 0; k < s.starts.size(); ++k) {
        const std::int64_t v = start.data()[k];
        if (v < (k ? start.data()[k - 1] : 0) || v > x.size()) return false;
        s.starts[k] = static_cast<std::size_t>(v);
    }
    const std::size_t rings = s.starts.size() - 1;
    s.prims.resize(K);
    for (std::size_t p = 0; p < K; ++p) {
        fenwok::Primitive &q = s.prims[p];
        const std::int32_t k = kind.data()[p];
        if (k < fenwok::kDisk || k > fenwok::kRingSet) return false;
        q.kind = static_cast<fenwok::PrimitiveKind>(k);
        std::copy(params.data() + 5 * p, params.data() + 5 * p + 5, q.p);
        const std::int64_t r0 = ring_of.data()[p], r1 = ring_of.data()[p + 1];
        if (r0 < 0 || r1 < r0 || static_cast<std::size_t>(r1) > rings) return false;
        q.rings = {x.data(), y.data(), s.starts.data() + r0, static_cast<std::size_t>(r1 - r0)};
    }
    s.op.assign(op.data(), op.data() + N);
    s.parent.assign(parent.data(), parent.data() + N);
    s.leaf.assign(leaf.data(), leaf.data() + N);
    s.negated.assign(neg.data(), neg.data() + N);
    return true;
}

// The shape on an affine grid of ny x nx pixels.
py::object shape_frac_grid(py::handle program, py::handle u0, py::handle v0, py::handle dudx,
                           py::handle dudy, py::handle dvdx, py::handle dvdy, std::size_t ny,
                           std::size_t nx, py::handle out, unsigned workers) {
    ShapeArrays sa;
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    double g[6];
    if (!load_shape(program, sa)) return refused(0);
    if (const int bad = load_scalars(scalars, 6, g); bad >= 0) return refused(1 + bad);
    return raster_grid(g, ny, nx, out, 9, workers, [&](const double *q) {
        return std::make_unique<fenwok::PolygonAffine>(sa.shape(), q[0], q[1], q[2], q[3], q[4],
                                                       q[5], ny, nx);
    });
}

struct DistortedShape {
    const fenwok::ShapeDistorted *shape;
    void operator()(const double *const *in, double *out, std::size_t n, bool,
                    void *scratch) const {
        shape->frac(in, out, n, scratch);
    }
};

// The shape on pixels of their own; check as polygon_frac's (tests: 1 computes
// every pixel in its own cell).
py::object shape_frac(py::handle program, py::handle u, py::handle v, py::handle dudx,
                      py::handle dudy, py::handle dvdx, py::handle dvdy, py::handle out,
                      unsigned workers, bool strided, int check) {
    ShapeArrays sa;
    if (!load_shape(program, sa)) return refused(0);
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (const int bad = call.load(args, "aaaaaa", nullptr, strided); bad >= 0)
        return refused(1 + bad);
    std::unique_ptr<fenwok::ShapeDistorted> shape;
    {
        py::gil_scoped_release release;
        fenwok::DistortedHint hint = distorted_hint(call);
        hint.check = check;
        shape = std::make_unique<fenwok::ShapeDistorted>(sa.shape(), hint);
    }
    return call.run(DistortedShape{shape.get()}, 0, 6, out, 7, workers, shape->scratch_bytes());
}

// ---------------------------------------------------------------------------
// Shapes one by one on windows of an affine grid: shape k's fractions on
// rows i0 .. i1 - 1 and columns j0 .. j1 - 1 of the grid (windows[k]), the
// bits the whole grid has there, kept where they are not 0 as a sparse row
// (flat pixel index i nx + j, fraction). The shapes are built and computed
// on the workers, a chunk of shapes at a time; rows come out in order.

// Segments' rows. Each segment's non-zeros go straight to its slot of the
// result's arrays, a run of its window's size; the slots are then closed up
// and the arrays shrunk, so that the memory touched is about the matrix's
// (the untouched ends of the slots are never faulted in). A chunk of
// segments runs on one thread in order: its rows go one after the other
// from its first slot, so that only the matrix's share of it is touched. Calls whose
// windows add up to far more than the grid (large overlapping segments)
// keep each row in its own exact-size block instead.
struct SegmentCall {
    std::vector<fenwok::ShapeStore> merged;
    std::vector<ShapeArrays> own;
    std::vector<fenwok::Shape> shapes;
    std::vector<fenwok::GridWindow> windows;
    std::vector<fenwok::WindowScratch> scratch;  // one per participant
    std::unique_ptr<fenwok::ArcRows> arcs;       // within's rims at the rows' sides
    double g[6] = {};
    std::size_t ny = 0, nx = 0;
    std::vector<std::size_t> slot, count, row_at;  // row_at: where row k went in the slots
    std::int64_t *index = nullptr;                 // slots, or null for blocks of their own
    double *value = nullptr;
    // One participant takes the chunks in order: each then starts where the
    // last ended, so that the rows are closed up as they are written (no
    // move of the matrix afterwards, and only its own pages touched).
    bool in_order = false;
    std::size_t next = 0;
    std::vector<std::vector<std::int64_t>> row_index;
    std::vector<std::vector<double>> row_value;

    static void work(void *self, unsigned part, std::size_t begin, std::size_t end) {
        auto *c = static_cast<SegmentCall *>(self);
        fenwok::WindowScratch &s = c->scratch[part];
        std::size_t at = c->index ? (c->in_order ? c->next : c->slot[begin]) : 0;
        for (std::size_t k = begin; k < end; ++k) {
            const fenwok::GridWindow &w = c->windows[k];
            const std::size_t n =
                fenwok::window_coverage(c->shapes[k], c->g, c->ny, c->nx, w, s, c->arcs.get());
            c->count[k] = n;
            if (c->index) {
                fenwok::window_nonzeros(w, c->nx, s, c->index + at, c->value + at);
                c->row_at[k] = at;
                at += n;
            } else {
                c->row_index[k].resize(n), c->row_value[k].resize(n);
                fenwok::window_nonzeros(w, c->nx, s, c->row_index[k].data(),
                                        c->row_value[k].data());
            }
        }
        if (c->in_order) c->next = at;
    }
};

struct Freed {
    void operator()(void *p) const { std::free(p); }
};

template <class T>
py::array_t<T> owned_array(std::unique_ptr<T, Freed> data, std::size_t n) {
    T *p = data.release();
    const py::capsule owner(p, [](void *q) { std::free(q); });
    return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))}, p,
                          owner);
}

// A result array of n elements for the caller to own (free()). A large one
// is asked for in huge pages, as NumPy asks for its own large arrays: the
// kernel then writes it without a page fault every 4 KiB (some 10,000 for a
// 40 MB block, a quarter of a segment call's time).
template <class T>
std::unique_ptr<T, Freed> alloc_array(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() - fenwok::kHugePage) / sizeof(T))
        throw std::bad_alloc();
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    void *p;
    if (bytes >= fenwok::kHugeArrayMin) {
        const std::size_t whole =
            (bytes + fenwok::kHugePage - 1) / fenwok::kHugePage * fenwok::kHugePage;
        p = std::aligned_alloc(fenwok::kHugePage, whole);
        if (p) (void)madvise(p, whole, MADV_HUGEPAGE);  // advice: failing, plain pages
    } else {
        p = std::malloc(bytes);
    }
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<T, Freed>(static_cast<T *>(p));
}

template <class T>
void shrink(std::unique_ptr<T, Freed> &data, std::size_t n) {
    // realloc to fewer bytes keeps the data; failing, the larger block stays.
    if (void *p = std::realloc(data.get(), std::max<std::size_t>(n, 1) * sizeof(T))) {
        (void)data.release();
        data.reset(static_cast<T *>(p));
    }
}

// programs: a sequence of shapes, or (with `within`, a shape, and
// `flatten`, within an intersection) of segments of one primitive each, to
// be taken as seg & within; windows: int64 (K, 4) rows i0 i1 j0 j1 inside
// the grid. Returns (indptr, indices, data) of the K x (ny nx) rows.
py::object segment_coverage_grid(py::handle programs, py::handle within, bool flatten,
                                 py::handle windows, py::handle u0, py::handle v0, py::handle dudx,
                                 py::handle dudy, py::handle dvdx, py::handle dvdy, std::size_t ny,
                                 std::size_t nx, unsigned workers) {
    SegmentCall c;
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    if (!py::isinstance<py::sequence>(programs)) return refused(0);
    if (const int bad = load_scalars(scalars, 6, c.g); bad >= 0) return refused(4 + bad);
    if (nx != 0 && ny > std::numeric_limits<std::int64_t>::max() / nx) return refused(10);
    const auto win = exact_array<std::int64_t>(windows);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(programs);
    const std::size_t K = static_cast<std::size_t>(py::len(seq));
    if (!win.ptr() || win.ndim() != 2 || win.shape(0) != static_cast<py::ssize_t>(K) ||
        win.shape(1) != 4)
        return refused(3);
    c.ny = ny, c.nx = nx;
    c.windows.resize(K);
    std::size_t capacity = 0;
    for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t *w = win.data() + 4 * k;
        if (w[0] < 0 || w[1] > static_cast<std::int64_t>(ny) || w[2] < 0 ||
            w[3] > static_cast<std::int64_t>(nx))
            return refused(3);
        c.windows[k] = {static_cast<std::size_t>(w[0]), static_cast<std::size_t>(w[1]),
                        static_cast<std::size_t>(w[2]), static_cast<std::size_t>(w[3])};
        capacity += c.windows[k].size();  // at most K ny nx: no overflow for K < 2^63 / (ny nx)
    }
    c.own.resize(K);
    for (std::size_t k = 0; k < K; ++k)
        if (!load_shape(seq[k], c.own[k])) return refused(0);
    c.shapes.resize(K);
    ShapeArrays common;
    if (within.is_none()) {
        for (std::size_t k = 0; k < K; ++k) c.shapes[k] = c.own[k].shape();
    } else {
        if (!load_shape(within, common)) return refused(1);
        c.merged.resize(K);
        for (std::size_t k = 0; k < K; ++k) {
            if (!fenwok::merge_and(c.own[k].shape(), common.shape(), flatten, c.merged[k]))
                return refused(0);
            c.shapes[k] = c.merged[k].view();
        }
    }
    workers = clamp_workers(workers);
    const std::size_t chunk = std::max<std::size_t>(1, K / (8 * std::size_t{workers}));
    const unsigned helpers = helpers_for(K, chunk, workers);
    c.scratch.resize(std::size_t{helpers} + 1);
    c.in_order = helpers == 0;
    c.count.assign(K, 0);
    std::unique_ptr<std::int64_t, Freed> index;
    std::unique_ptr<double, Freed> value;
    const bool slots = capacity <= 4 * ny * nx + (std::size_t{1} << 20);
    if (slots) {
        index = alloc_array<std::int64_t>(capacity), value = alloc_array<double>(capacity);
        c.index = index.get(), c.value = value.get();
        c.slot.resize(K);
        c.row_at.resize(K);
        for (std::size_t k = 0, at = 0; k < K; at += c.windows[k].size(), ++k) c.slot[k] = at;
    } else {
        c.row_index.resize(K), c.row_value.resize(K);
    }
    if (!within.is_none()) {
        // Within's rims at the rows' sides once, for every segment's window.
        py::gil_scoped_release release;
        c.arcs.reset(new fenwok::ArcRows(common.shape(), c.g[0], c.g[1], c.g[2], c.g[3], c.g[4],
                                         c.g[5], ny, nx));
    }
    Job job(&SegmentCall::work, &c, K, chunk);
    run_job(job, helpers);
    std::size_t nnz = 0;
    for (const std::size_t n : c.count) nnz += n;
    py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(K + 1));
    std::int64_t *p = indptr.mutable_data();
    p[0] = 0;
    for (std::size_t k = 0; k < K; ++k) p[k + 1] = p[k] + static_cast<std::int64_t>(c.count[k]);
    {
        py::gil_scoped_release release;
        if (slots) {
            // Close the slots up: row k moves down to p[k] <= row_at[k].
            for (std::size_t k = 0; k < K; ++k) {
                const std::size_t to = static_cast<std::size_t>(p[k]), from = c.row_at[k];
                if (to == from || c.count[k] == 0) continue;
                std::memmove(c.index + to, c.index + from, c.count[k] * sizeof(std::int64_t));
                std::memmove(c.value + to, c.value + from, c.count[k] * sizeof(double));
            }
            shrink(index, nnz), shrink(value, nnz);
        } else {
            index = alloc_array<std::int64_t>(nnz), value = alloc_array<double>(nnz);
            for (std::size_t k = 0; k < K; ++k) {
                std::copy(c.row_index[k].begin(), c.row_index[k].end(), index.get() + p[k]);
                std::copy(c.row_value[k].begin(), c.row_value[k].end(), value.get() + p[k]);
                std::vector<std::int64_t>().swap(c.row_index[k]);
                std::vector<double>().swap(c.row_value[k]);
            }
        }
    }
    return py::make_tuple(indptr, owned_array(std::move(index), nnz),
                          owned_array(std::move(value), nnz));
}

// The phase of per-segment polynomials over the rows (indptr, indices,
// data): poly (K, M) with exponents ex, ey (M), centres (K, 2), inv_r (K);
// the pixel centres from the affine grid's six numbers, or from arrays u, v.
py::object segment_phase(py::handle indptr_h, py::handle indices_h, py::handle data_h,
                         py::handle poly_h, py::handle ex_h, py::handle ey_h, py::handle centres_h,
                         py::handle inv_r_h, py::handle grid_h, py::handle u_h, py::handle v_h,
                         std::size_t ny, std::size_t nx) {
    const auto indptr = exact_array<std::int64_t>(indptr_h);
    const auto indices = exact_array<std::int64_t>(indices_h);
    const auto data = exact_array<double>(data_h);
    const auto poly = exact_array<double>(poly_h);
    const auto ex = exact_array<std::int64_t>(ex_h), ey = exact_array<std::int64_t>(ey_h);
    const auto centres = exact_array<double>(centres_h);
    const auto inv_r = exact_array<double>(inv_r_h);
    const py::array *arrays[8] = {&indptr, &indices, &data, &poly, &ex, &ey, &centres, &inv_r};
    for (int k = 0; k < 8; ++k)
        if (!arrays[k]->ptr()) return refused(k);
    const std::size_t K = static_cast<std::size_t>(inv_r.size());
    const std::size_t M = static_cast<std::size_t>(ex.size());
    if (nx != 0 && ny > std::numeric_limits<std::int64_t>::max() / nx) return refused(11);
    const std::size_t npix = ny * nx;
    if (indptr.size() != static_cast<py::ssize_t>(K + 1) ||
        indptr.data()[K] > static_cast<std::int64_t>(indices.size()) ||
        indices.size() != data.size() || poly.size() != static_cast<py::ssize_t>(K * M) ||
        ey.size() != ex.size() || centres.size() != static_cast<py::ssize_t>(2 * K))
        return refused(0);
    fenwok::PixelCentres at;
    at.nx = nx, at.pixels = npix;
    double g[6];
    py::array_t<double, py::array::c_style> U, V;
    if (!grid_h.is_none()) {
        if (!py::isinstance<py::tuple>(grid_h) || py::len(grid_h) != 6) return refused(8);
        const py::tuple t = py::reinterpret_borrow<py::tuple>(grid_h);
        const py::handle gs[6] = {t[0], t[1], t[2], t[3], t[4], t[5]};
        if (load_scalars(gs, 6, g) >= 0) return refused(8);
        at.g = g;
    } else {
        U = exact_array<double>(u_h), V = exact_array<double>(v_h);
        if (!U.ptr() || !V.ptr() || U.size() != static_cast<py::ssize_t>(npix) ||
            V.size() != static_cast<py::ssize_t>(npix))
            return refused(9);
        at.u = U.data(), at.v = V.data();
    }
    const fenwok::SparseRows S{indptr.data(), indices.data(), data.data(), K};
    const fenwok::SegmentTerms terms{poly.data(), ex.data(),      ey.data(),
                                     M,           centres.data(), inv_r.data()};
    // numpy's zeros: fresh pages are zero already, so the image is written
    // once, by the sums, and not filled first.
    py::array_t<double> phase =
        py::module_::import("numpy").attr("zeros")(static_cast<py::ssize_t>(npix));
    double *out = phase.mutable_data();
    bool ok;
    {
        py::gil_scoped_release release;
        ok = fenwok::segment_phase(S, terms, at, out);
    }
    return ok ? py::object(phase) : refused(1);  // an index of the rows outside the image
}

// ---------------------------------------------------------------------------
// Aperture photometry of disks and ellipses on an affine grid
// (kernels/disk_sums.h): apertures a float64 (K, 6) array of {kind, uc, vc,
// a, b, angle} rows, image a float64 (ny, nx) array, both C-contiguous and
// checked by the package. The apertures are split over the workers in
// chunks; each sum is one aperture's own, whichever worker takes it.

struct SumsCall {
    fenwok::AffineGrid grid{};
    const double *image = nullptr, *ap = nullptr;
    double *sums = nullptr;

    static void work(void *self, unsigned, std::size_t begin, std::size_t end) {
        const auto *c = static_cast<SumsCall *>(self);
        fenwok::disk_sums_run(c->grid, c->image, c->ap, begin, end, c->sums);
    }
};

py::object disk_sums(py::handle apertures, py::handle image, py::handle u0, py::handle v0,
                     py::handle dudx, py::handle dudy, py::handle dvdx, py::handle dvdy,
                     unsigned workers) {
    const auto ap = exact_array<double>(apertures);
    const auto img = exact_array<double>(image);
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    double g[6];
    if (!ap.ptr() || ap.ndim() != 2 || ap.shape(1) != 6) return refused(0);
    if (!img.ptr() || img.ndim() != 2) return refused(1);
    if (const int bad = load_scalars(scalars, 6, g); bad >= 0) return refused(2 + bad);
    const std::size_t K = static_cast<std::size_t>(ap.shape(0));
    const double *p = ap.data();
    for (std::size_t k = 0; k < 6 * K; ++k)
        if (!std::isfinite(p[k])) return refused(0);
    for (std::size_t k = 0; k < K; ++k)
        if (!(p[6 * k + 3] >= 0.0 && p[6 * k + 4] >= 0.0)) return refused(0);
    SumsCall c;
    c.grid = {g[0],
              g[1],
              g[2],
              g[3],
              g[4],
              g[5],
              static_cast<std::size_t>(img.shape(0)),
              static_cast<std::size_t>(img.shape(1))};
    c.image = img.data();
    c.ap = p;
    py::array_t<double> sums(static_cast<py::ssize_t>(K));
    c.sums = sums.mutable_data();
    workers = clamp_workers(workers);
    const std::size_t chunk = std::max<std::size_t>(1, K / (8 * std::size_t{workers}));
    Job job(&SumsCall::work, &c, K, chunk);
    run_job(job, helpers_for(K, chunk, workers));
    return sums;
}

// ---------------------------------------------------------------------------
// Derivatives of a composed shape's coverage (kernels/grad/grad.h). The
// package hands over the shape's program, its terms as a tuple of arrays
// (rows, bases and (coef, cu, cv) of the terms with each group's start;
// rows and velocities of the vertices' terms with each vertex's start) and
// the number of rows. Dense: a new (rows, pixels) array, zero but where a
// boundary crosses; sparse: (indptr, indices, data) of the rows. The
// kernel's steps run on the workers: records of chunks of pieces (or of
// pixels), then entries of chunks of whole pixels, each chunk's kept apart
// and taken in order, so that no count of workers changes a bit.

struct GradTerms {
    std::vector<fenwok::grad::Term> term;
    std::vector<std::size_t> term_start;
    std::vector<fenwok::grad::VertexTerm> vertex;
    std::vector<std::size_t> vertex_start;
    std::size_t rows = 0;
    fenwok::grad::Terms view() const {
        fenwok::grad::Terms t;
        t.term = term.data(), t.term_start = term_start.data();
        t.vertex = vertex.data(), t.vertex_start = vertex_start.data();
        t.vertices = vertex_start.size() - 1, t.rows = rows;
        return t;
    }
};

// A start array of groups + 1 entries: from 0, never decreasing, to n.
bool load_starts(py::handle h, std::size_t groups, std::size_t n, std::vector<std::size_t> &out) {
    const auto a = exact_array<std::int64_t>(h);
    if (!a.ptr() || a.ndim() != 1 || static_cast<std::size_t>(a.size()) != groups + 1) return false;
    out.resize(groups + 1);
    for (std::size_t k = 0; k <= groups; ++k) {
        const std::int64_t v = a.data()[k];
        if (v < (k ? a.data()[k - 1] : 0) || static_cast<std::uint64_t>(v) > n) return false;
        out[k] = static_cast<std::size_t>(v);
    }
    return out[groups] == n;
}

bool load_terms(py::handle terms, std::size_t rows, const ShapeArrays &sa, GradTerms &t) {
    if (!py::isinstance<py::tuple>(terms) || py::len(terms) != 7) return false;
    const py::tuple x = py::reinterpret_borrow<py::tuple>(terms);
    const auto row = exact_array<std::int64_t>(x[0]);
    const auto basis = exact_array<std::int32_t>(x[1]);
    const auto val = exact_array<double>(x[2]);
    const auto vrow = exact_array<std::int64_t>(x[4]);
    const auto vval = exact_array<double>(x[5]);
    if (!row.ptr() || !basis.ptr() || !val.ptr() || !vrow.ptr() || !vval.ptr()) return false;
    const std::size_t n = static_cast<std::size_t>(row.size()),
                      m = static_cast<std::size_t>(vrow.size());
    if (static_cast<std::size_t>(basis.size()) != n ||
        static_cast<std::size_t>(val.size()) != 3 * n ||
        static_cast<std::size_t>(vval.size()) != 2 * m)
        return false;
    std::size_t vertices = 0;
    for (const fenwok::Primitive &q : sa.prims)
        if (q.kind == fenwok::kRingSet && q.rings.count)
            vertices = std::max(vertices, q.rings.start[q.rings.count]);
    if (!load_starts(x[3], sa.prims.size() + 1, n, t.term_start) ||
        !load_starts(x[6], vertices, m, t.vertex_start))
        return false;
    t.rows = rows;
    t.term.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t r = row.data()[k];
        const std::int32_t b = basis.data()[k];
        if (r < 0 || static_cast<std::uint64_t>(r) >= rows || b < fenwok::grad::kShiftU ||
            b > fenwok::grad::kCos2)
            return false;
        t.term[k] = {r, b, val.data()[3 * k], val.data()[3 * k + 1], val.data()[3 * k + 2]};
    }
    t.vertex.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t r = vrow.data()[k];
        if (r < 0 || static_cast<std::uint64_t>(r) >= rows) return false;
        t.vertex[k] = {r, vval.data()[2 * k], vval.data()[2 * k + 1]};
    }
    return true;
}

// f(begin, end) over [0, items) in chunks on the workers.
template <class F>
void run_chunks(std::size_t items, std::size_t chunk, unsigned workers, F &&f) {
    Job job([](void *c, unsigned, std::size_t b, std::size_t e) { (*static_cast<F *>(c))(b, e); },
            &f, items, chunk);
    run_job(job, helpers_for(items, chunk, workers));
}

// The chunks' records one after the other (each chunk's freed on the way).
std::vector<fenwok::grad::Record> joined(std::vector<std::vector<fenwok::grad::Record>> &parts) {
    std::size_t n = 0;
    for (const auto &p : parts) n += p.size();
    std::vector<fenwok::grad::Record> rec;
    rec.reserve(n);
    for (auto &p : parts) {
        rec.insert(rec.end(), p.begin(), p.end());
        std::vector<fenwok::grad::Record>().swap(p);
    }
    return rec;
}

// The entries of records in pixel order, in chunks of whole pixels; then
// the dense array or the sparse rows.
py::object grad_output(const fenwok::grad::Gradient &g,
                       const std::vector<fenwok::grad::Record> &rec, std::size_t npix, bool sparse,
                       unsigned workers) {
    using fenwok::grad::Entry;
    const std::size_t rows = g.rows();
    // Chunk bounds at pixel boundaries, several per worker.
    const std::size_t per =
        std::clamp<std::size_t>(rec.size() / (4 * std::size_t{workers}) + 1, 256, 65536);
    std::vector<std::size_t> bounds{0};
    for (std::size_t k = per; k < rec.size(); k += per) {
        std::size_t b = k;
        while (b < rec.size() && rec[b].pixel == rec[b - 1].pixel) ++b;
        if (b > bounds.back() && b < rec.size()) bounds.push_back(b);
        k = b;
    }
    bounds.push_back(rec.size());
    const std::size_t chunks = bounds.size() - 1;
    std::vector<std::vector<Entry>> parts(chunks);
    if (!sparse) {
        if (npix != 0 && rows > std::numeric_limits<std::size_t>::max() / sizeof(double) / npix)
            throw std::bad_alloc();
        py::array_t<double> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(npix)});
        double *o = out.mutable_data();
        const std::size_t total = rows * npix;
        run_chunks(total, fenwok::chunk_size(total, workers), workers,
                   [&](std::size_t b, std::size_t e) { std::fill(o + b, o + e, 0.0); });
        run_chunks(chunks, 1, workers, [&](std::size_t b, std::size_t e) {
            for (std::size_t c = b; c < e; ++c) {
                g.entries(rec.data() + bounds[c], bounds[c + 1] - bounds[c], parts[c]);
                for (const Entry &x : parts[c])
                    o[static_cast<std::size_t>(x.row) * npix + static_cast<std::size_t>(x.pixel)] =
                        x.value;
                std::vector<Entry>().swap(parts[c]);
            }
        });
        return std::move(out);
    }
    run_chunks(chunks, 1, workers, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c)
            g.entries(rec.data() + bounds[c], bounds[c + 1] - bounds[c], parts[c]);
    });
    std::vector<std::int64_t> count(rows + 1, 0);
    std::size_t nnz = 0;
    for (const auto &p : parts) {
        nnz += p.size();
        for (const Entry &x : p) ++count[static_cast<std::size_t>(x.row) + 1];
    }
    py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(rows + 1)),
        indices(static_cast<py::ssize_t>(nnz));
    py::array_t<double> data(static_cast<py::ssize_t>(nnz));
    std::int64_t *ip = indptr.mutable_data(), *ix = indices.mutable_data();
    double *d = data.mutable_data();
    {
        py::gil_scoped_release release;
        for (std::size_t r = 0; r < rows; ++r) count[r + 1] += count[r];
        std::copy(count.begin(), count.end(), ip);
        for (const auto &p : parts)
            for (const Entry &x : p) {
                const std::size_t at =
                    static_cast<std::size_t>(count[static_cast<std::size_t>(x.row)]++);
                ix[at] = x.pixel;
                d[at] = x.value;
            }
    }
    return py::make_tuple(indptr, indices, data);
}

// The derivatives on an affine grid of ny x nx pixels.
py::object coverage_grad_grid(py::handle program, py::handle terms, std::size_t rows, py::handle u0,
                              py::handle v0, py::handle dudx, py::handle dudy, py::handle dvdx,
                              py::handle dvdy, std::size_t ny, std::size_t nx, bool sparse,
                              unsigned workers) {
    ShapeArrays sa;
    GradTerms t;
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    double g[6];
    if (!load_shape(program, sa) || !load_scalars(scalars, 6, g) || !load_terms(terms, rows, sa, t))
        return py::none();
    if (nx != 0 && ny > std::numeric_limits<std::size_t>::max() / nx) return py::none();
    workers = clamp_workers(workers);
    std::unique_ptr<fenwok::grad::Gradient> grad;
    std::vector<fenwok::grad::Record> rec;
    {
        py::gil_scoped_release release;
        fenwok::grad::AffineGrid grid;
        grid.u0 = g[0], grid.v0 = g[1];
        std::copy(g + 2, g + 6, grid.J);
        grid.ny = ny, grid.nx = nx;
        double box[4];
        fenwok::grad::grid_box(grid, box);
        grad = std::make_unique<fenwok::grad::Gradient>(sa.shape(), t.view(), box);
        grad->prepare(grid);
    }
    const std::size_t P = grad->pieces(), chunk = std::max<std::size_t>(1, P / 64);
    std::vector<std::vector<fenwok::grad::Record>> parts((P + chunk - 1) / chunk);
    run_chunks(P, chunk, workers,
               [&](std::size_t b, std::size_t e) { grad->piece_records(b, e, parts[b / chunk]); });
    {
        py::gil_scoped_release release;
        rec = joined(parts);
        fenwok::grad::sort_by_pixel(rec);
    }
    return grad_output(*grad, rec, ny * nx, sparse, workers);
}

// The derivatives on pixels of their own: u, v, dudx, dudy, dvdx, dvdy,
// each a Python float or a C-contiguous float64 array of n elements.
py::object coverage_grad(py::handle program, py::handle terms, std::size_t rows, py::handle u,
                         py::handle v, py::handle dudx, py::handle dudy, py::handle dvdx,
                         py::handle dvdy, std::size_t n, bool sparse, unsigned workers) {
    ShapeArrays sa;
    GradTerms t;
    if (!load_shape(program, sa) || !load_terms(terms, rows, sa, t)) return py::none();
    fenwok::grad::Pixels px;
    px.n = n;
    const py::handle ops[6] = {u, v, dudx, dudy, dvdx, dvdy};
    std::vector<py::array_t<double, py::array::c_style>> keep;
    for (int k = 0; k < 6; ++k) {
        if (PyFloat_CheckExact(ops[k].ptr())) {
            px.value[k] = PyFloat_AS_DOUBLE(ops[k].ptr());
            continue;
        }
        keep.push_back(exact_array<double>(ops[k]));
        const auto &a = keep.back();
        if (!a.ptr() || a.ndim() != 1 || static_cast<std::size_t>(a.size()) != n) return py::none();
        px.data[k] = a.data();
    }
    workers = clamp_workers(workers);
    std::unique_ptr<fenwok::grad::Gradient> grad;
    {
        py::gil_scoped_release release;
        // The pixels' world box, and a typical pixel's size from some 255 of them.
        double box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
        std::vector<double> sizes;
        const std::size_t step = n / 255 + 1;
        for (std::size_t k = 0; k < n; ++k) {
            const double hu = 0.5 * (std::fabs(px.at(2, k)) + std::fabs(px.at(3, k)));
            const double hv = 0.5 * (std::fabs(px.at(4, k)) + std::fabs(px.at(5, k)));
            const double cu = px.at(0, k), cv = px.at(1, k);
            if (!(std::isfinite(hu) && std::isfinite(hv) && std::isfinite(cu) && std::isfinite(cv)))
                continue;
            box[0] = std::min(box[0], cu - hu), box[2] = std::max(box[2], cu + hu);
            box[1] = std::min(box[1], cv - hv), box[3] = std::max(box[3], cv + hv);
            if (k % step == 0 && std::max(hu, hv) > 0.0) sizes.push_back(std::max(hu, hv));
        }
        double typical = 0.0;
        if (!sizes.empty()) {
            std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
            typical = sizes[sizes.size() / 2];
        }
        if (!(box[2] >= box[0])) box[0] = box[1] = box[2] = box[3] = 0.0;
        grad = std::make_unique<fenwok::grad::Gradient>(sa.shape(), t.view(), box);
        grad->index(px, typical);
    }
    const std::size_t chunk = std::max<std::size_t>(1024, n / (16 * std::size_t{workers}) + 1);
    std::vector<std::vector<fenwok::grad::Record>> parts((n + chunk - 1) / chunk);
    run_chunks(n, chunk, workers,
               [&](std::size_t b, std::size_t e) { grad->pixel_records(b, e, parts[b / chunk]); });
    std::vector<fenwok::grad::Record> rec;
    {
        py::gil_scoped_release release;
        rec = joined(parts);
    }
    return grad_output(*grad, rec, n, sparse, workers);
}

}  // namespace

PYBIND11_MODULE(_core, m, py::multiple_interpreters::not_supported()) {
    m.doc() =
        "fenwok's compiled core: NumPy arrays in, the interpreter lock released. Private: use "
        "fenwok.";
    m.attr("MAX_WORKERS") = fenwok::kMaxWorkers;
    m.def("pixel_frac", &pixel_frac);
    m.def("enclosed_circle", &enclosed_circle);
    m.def("enclosed_strut", &enclosed_strut);
    m.def("poly_grid_contains", &poly_grid_contains);
    m.def("disk_frac", &disk_frac);
    m.def("ellipse_frac", &ellipse_frac);
    m.def("polygon_frac", &polygon_frac);
    m.def("polygon_frac_grid", &polygon_frac_grid);
    m.def("shape_frac_grid", &shape_frac_grid);
    m.def("shape_frac", &shape_frac);
    m.def("segment_coverage_grid", &segment_coverage_grid);
    m.def("segment_phase", &segment_phase);
    m.def("coverage_grad_grid", &coverage_grad_grid);
    m.def("coverage_grad", &coverage_grad);
    m.def("disk_sums", &disk_sums);
#ifdef FENWOK_TARGET_CONTROL
    fenwok::bindings::def_target_control(m);
#endif
}
