// fenwok._core: the compiled core of the package fenwok.
//
// NumPy arrays in, the interpreter lock released while the kernels run, the
// work split over `workers` threads (pool.h). The kernels are those of the
// kernel library (src/kernels/), which the raw module links too, so the
// package's results are the raw module's bit for bit.
//
// Checks live in the package: a function here takes its arguments only in
// the form the package hands over after checking them, and returns None for
// anything else, so that the package can check, convert and call again.
// The same test makes the fast path: already valid arguments (C-contiguous
// float64 arrays of one shape, Python floats) go straight through.
//
// Map:
//   operands.h                  the form an argument must have, and its conversion
//   ElementCall                 one element-wise call: operands, target, blocks
//   run_job                     the pool run with signal checks
//   pixel_frac ... ellipse_frac the element-wise bindings
//   poly_grid_contains          the mask, in bands of rows
//   polygon_frac(_grid)         exact polygon coverage: per pixel, and affine in bands of rows
//   PYBIND11_MODULE             registrations

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "kernels/halfplane.h"
#include "kernels/mask.h"
#include "kernels/polygon/polygon.h"
#include "kernels/shapes/expr.h"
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

// A kernel over n elements of its inputs (pointer forms, in its order);
// scratch is the calling participant's own block of the size run() was
// given (null for none).
using Kernel = void (*)(const void *params, const double *const *in, double *out, std::size_t n,
                        bool stream, void *scratch);

constexpr int kMaxOperands = 12;

class ElementCall {
public:
    // Returns false (and does nothing) when the arguments are not in the
    // form the package hands over.
    bool load(const py::handle *args, int count, bool strided) {
        nops_ = count;
        for (int k = 0; k < count; ++k)
            if (!load_operand(args[k], ops_[k], shape_, have_shape_, strided)) return false;
        return true;
    }
    const Operand &operand(int k) const { return ops_[k]; }
    const Shape &shape() const { return shape_; }
    bool constant(int k) const { return ops_[k].data == nullptr; }

    // Fills a new array, or `out`, with kernel(params, inputs); the inputs
    // are operands[first .. first + count). Each participant gets
    // scratch_bytes of scratch memory of its own.
    py::object run(Kernel kernel, const void *params, int first, int count, py::handle out,
                   unsigned workers, std::size_t scratch_bytes = 0) {
        kernel_ = kernel;
        params_ = params;
        first_ = first;
        count_ = count;
        const std::size_t n = shape_.size;
        std::vector<py::ssize_t> dims(shape_.dims, shape_.dims + shape_.ndim);

        py::object result, target;
        if (out.is_none()) {
            result = target = py::array_t<double>(dims);
        } else {
            auto *o = load_out(out, shape_, is_native_float64);
            if (!o) return py::none();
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
        Job job(&ElementCall::work, this, n, chunk);
        run_job(job, helpers);
        if (!target.is(result))
            std::memcpy(py::detail::array_proxy(result.ptr())->data, out_, n * sizeof(double));
        return result;
    }

private:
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
                if (!ops_[k].data) std::fill(b, b + block_, ops_[k].value);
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

    static void work(void *self, unsigned slot, std::size_t begin, std::size_t end) {
        static_cast<ElementCall *>(self)->compute(slot, begin, end);
    }

    void compute(unsigned slot, std::size_t begin, std::size_t end) {
        const double *in[kMaxOperands];
        if (buffered_ == 0) {
            for (int k = 0; k < count_; ++k)
                in[k] = reinterpret_cast<const double *>(ops_[first_ + k].data) + begin;
            kernel_(params_, in, out_ + begin, end - begin, stream_, slot_scratch(slot));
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
                    in[k] = buf;
                    buf += block_;
                }
            }
            kernel_(params_, in, out_ + b, len, stream_, slot_scratch(slot));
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
    int nops_ = 0, first_ = 0, count_ = 0, buffered_ = 0;
    Shape shape_;
    bool have_shape_ = false, stream_ = false;
    Kernel kernel_ = nullptr;
    const void *params_ = nullptr;
    double *out_ = nullptr;
    std::size_t block_ = 0;
    std::vector<double> buffers_;
    std::size_t scratch_stride_ = 0;
    std::vector<Line> scratch_;
};

// The kernels in the Kernel form.
void shared_edge(const void *p, const double *const *in, double *out, std::size_t n, bool s,
                 void *) {
    fenwok::pixel_frac_shared_run(static_cast<const double *>(p), in, out, n, s);
}
void each_edge(const void *, const double *const *in, double *out, std::size_t n, bool s, void *) {
    fenwok::pixel_frac_each_run(in, out, n, s);
}
void circle(const void *p, const double *const *in, double *out, std::size_t n, bool s, void *) {
    fenwok::enclosed_circle_run(static_cast<const double *>(p), in, out, n, s);
}
void strut(const void *p, const double *const *in, double *out, std::size_t n, bool s, void *) {
    fenwok::enclosed_strut_run(static_cast<const double *>(p), in, out, n, s);
}
// disk: uc vc radius, then (when the Jacobian is one constant for every
// pixel) a flag and its four entries; ellipse: uc vc a b angle, the same.
void disk(const void *p, const double *const *in, double *out, std::size_t n, bool s, void *) {
    const double *d = static_cast<const double *>(p);
    fenwok::disk_frac_run(d[0], d[1], d[2], in, out, n, s, d[3] != 0.0 ? d + 4 : nullptr);
}
void ellipse(const void *p, const double *const *in, double *out, std::size_t n, bool s, void *) {
    const double *e = static_cast<const double *>(p);
    fenwok::ellipse_frac_run(e[0], e[1], e[2], e[3], e[4], in, out, n, s,
                             e[5] != 0.0 ? e + 6 : nullptr);
}

// The flag and entries of one constant Jacobian (operands first .. first+3)
// after `at` in the kernel's parameters: the kernels then skip reading four
// arrays of equal values.
void one_jacobian(const ElementCall &call, int first, double *at) {
    bool one = true;
    for (int k = first; k < first + 4; ++k) one = one && call.constant(k);
    at[0] = one ? 1.0 : 0.0;
    for (int k = 0; k < 4; ++k) at[1 + k] = one ? call.operand(first + k).value : 0.0;
}

// ---------------------------------------------------------------------------
// Element-wise bindings. Arguments in the package's order, then out and workers.

py::object pixel_frac(py::handle u0, py::handle v0, py::handle nu, py::handle nv, py::handle u,
                      py::handle v, py::handle x, py::handle y, py::handle dudx, py::handle dudy,
                      py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                      bool strided) {
    const py::handle args[12] = {u0, v0, nu, nv, u, v, x, y, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (!call.load(args, 12, strided)) return py::none();
    // One edge for every pixel when all four edge values are scalars; the
    // per-pixel form gives the same bits, the shared form is faster.
    if (call.constant(0) && call.constant(1) && call.constant(2) && call.constant(3)) {
        const double edge[4] = {call.operand(0).value, call.operand(1).value, call.operand(2).value,
                                call.operand(3).value};
        return call.run(shared_edge, edge, 4, 8, out, workers);
    }
    return call.run(each_edge, nullptr, 0, 12, out, workers);
}

py::object enclosed_circle(py::handle x, py::handle y, py::handle u, py::handle v, py::handle uc,
                           py::handle vc, py::handle radius, py::handle dudx, py::handle dudy,
                           py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                           bool strided) {
    const py::handle scalars[3] = {uc, vc, radius};
    const py::handle args[8] = {x, y, u, v, dudx, dudy, dvdx, dvdy};
    double disk_[3];
    ElementCall call;
    if (!load_scalars(scalars, 3, disk_) || !call.load(args, 8, strided)) return py::none();
    return call.run(circle, disk_, 0, 8, out, workers);
}

py::object enclosed_strut(py::handle x, py::handle y, py::handle u, py::handle v,
                          py::handle diameter, py::handle u1, py::handle v1, py::handle nu1,
                          py::handle nv1, py::handle u2, py::handle v2, py::handle nu2,
                          py::handle nv2, py::handle dudx, py::handle dudy, py::handle dvdx,
                          py::handle dvdy, py::handle out, unsigned workers, bool strided) {
    const py::handle scalars[9] = {diameter, u1, v1, nu1, nv1, u2, v2, nu2, nv2};
    const py::handle args[8] = {x, y, u, v, dudx, dudy, dvdx, dvdy};
    double strut_[9];
    ElementCall call;
    if (!load_scalars(scalars, 9, strut_) || !call.load(args, 8, strided)) return py::none();
    return call.run(strut, strut_, 0, 8, out, workers);
}

py::object disk_frac(py::handle u, py::handle v, py::handle uc, py::handle vc, py::handle radius,
                     py::handle dudx, py::handle dudy, py::handle dvdx, py::handle dvdy,
                     py::handle out, unsigned workers, bool strided) {
    const py::handle scalars[3] = {uc, vc, radius};
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    double d[8];
    ElementCall call;
    if (!load_scalars(scalars, 3, d) || !call.load(args, 6, strided)) return py::none();
    // The kernel's preconditions; the package names what is wrong.
    if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !(d[2] >= 0.0 && std::isfinite(d[2])))
        return py::none();
    one_jacobian(call, 2, d + 3);
    // With one Jacobian the kernel reads u and v alone: no constant buffers.
    return call.run(disk, d, 0, d[3] != 0.0 ? 2 : 6, out, workers);
}

py::object ellipse_frac(py::handle u, py::handle v, py::handle uc, py::handle vc, py::handle a,
                        py::handle b, py::handle angle, py::handle dudx, py::handle dudy,
                        py::handle dvdx, py::handle dvdy, py::handle out, unsigned workers,
                        bool strided) {
    const py::handle scalars[5] = {uc, vc, a, b, angle};
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    double e[10];
    ElementCall call;
    if (!load_scalars(scalars, 5, e) || !call.load(args, 6, strided)) return py::none();
    for (int k : {0, 1, 4})
        if (!std::isfinite(e[k])) return py::none();
    for (int k : {2, 3})
        if (!(e[k] >= 0.0 && std::isfinite(e[k]))) return py::none();
    one_jacobian(call, 2, e + 5);
    return call.run(ellipse, e, 0, e[5] != 0.0 ? 2 : 6, out, workers);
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
    if (!load_vector(poly_x, c.px) || !load_vector(poly_y, c.py) || c.px.size != c.py.size ||
        !load_vector(grid_x, c.gx) || !load_vector(grid_y, c.gy))
        return py::none();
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
        if (!o) return py::none();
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
        for (int q = 0; q < 4; ++q) j[q] = element(call.operand(2 + q), shape, k);
        for (int q = 0; q < 2; ++q) c[q] = element(call.operand(q), shape, k);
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

void distorted_kernel(const void *p, const double *const *in, double *out, std::size_t n, bool,
                      void *scratch) {
    static_cast<const fenwok::PolygonDistorted *>(p)->frac(in, out, n, scratch);
}

// check: 0 in the package; tests pass 1 (no shortcut for pixels far from
// every edge) and 2 (every such pixel from all the rings).
py::object polygon_frac(py::handle x, py::handle y, py::handle start, py::handle u, py::handle v,
                        py::handle dudx, py::handle dudy, py::handle dvdx, py::handle dvdy,
                        py::handle out, unsigned workers, bool strided, int check) {
    RingArrays r;
    if (!load_rings(x, y, start, r)) return py::none();
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (!call.load(args, 6, strided)) return py::none();
    std::unique_ptr<fenwok::PolygonDistorted> poly;
    {
        py::gil_scoped_release release;
        fenwok::DistortedHint hint = distorted_hint(call);
        hint.check = check;
        poly.reset(new fenwok::PolygonDistorted(r.rings(), hint));
    }
    return call.run(distorted_kernel, poly.get(), 0, 6, out, workers, poly->scratch_bytes());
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

// An affine grid of ny x nx pixels, in bands of rows (a row's bits do not
// depend on its band).
// An affine kernel over a grid of ny x nx pixels, in bands of rows (a row's
// bits do not depend on its band): make(g) builds it from the grid's six
// numbers with the lock released. None when out is not in the core's form.
template <class Make>
py::object raster_grid(const double g[6], std::size_t ny, std::size_t nx, py::handle out,
                       unsigned workers, Make &&make) {
    if (nx != 0 && ny > std::numeric_limits<std::size_t>::max() / sizeof(double) / nx)
        return py::none();
    const Shape shape = grid_shape(ny, nx);
    const std::vector<py::ssize_t> dims = {shape.dims[0], shape.dims[1]};
    py::object result;
    if (out.is_none()) {
        result = py::array_t<double>(dims);
    } else {
        if (!load_out(out, shape, is_native_float64)) return py::none();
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
    if (!load_rings(x, y, start, r) || !load_scalars(scalars, 6, g)) return py::none();
    return raster_grid(g, ny, nx, out, workers, [&](const double *q) {
        return std::make_unique<fenwok::PolygonAffine>(r.rings(), q[0], q[1], q[2], q[3], q[4],
                                                       q[5], ny, nx);
    });
}

// ---------------------------------------------------------------------------
// Composed shapes. The package hands the shape over as a tuple of arrays:
// the primitives (kind, five parameters each, and the range of rings of a
// ring set), the rings (vertices x, y and ring starts, as for polygons) and
// the expression's nodes (op, parent, leaf, negated); it has checked them.

struct ShapeArrays {
    std::vector<fenwok::Primitive> prims;
    std::vector<std::size_t> starts;
    std::vector<int> op, parent, leaf;
    std::vector<unsigned char> negated;
    py::object keep;  // the arrays the rings point into
    fenwok::Shape shape() const {
        return {prims.data(), prims.size(),   op.data(), parent.data(),
                leaf.data(),  negated.data(), op.size()};
    }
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
    if (!load_shape(program, sa) || !load_scalars(scalars, 6, g)) return py::none();
    return raster_grid(g, ny, nx, out, workers, [&](const double *q) {
        return std::make_unique<fenwok::PolygonAffine>(sa.shape(), q[0], q[1], q[2], q[3], q[4],
                                                       q[5], ny, nx);
    });
}

void shape_kernel(const void *p, const double *const *in, double *out, std::size_t n, bool,
                  void *scratch) {
    static_cast<const fenwok::ShapeDistorted *>(p)->frac(in, out, n, scratch);
}

// The shape on pixels of their own; check as polygon_frac's (tests: 1 computes
// every pixel in its own cell).
py::object shape_frac(py::handle program, py::handle u, py::handle v, py::handle dudx,
                      py::handle dudy, py::handle dvdx, py::handle dvdy, py::handle out,
                      unsigned workers, bool strided, int check) {
    ShapeArrays sa;
    if (!load_shape(program, sa)) return py::none();
    const py::handle args[6] = {u, v, dudx, dudy, dvdx, dvdy};
    ElementCall call;
    if (!call.load(args, 6, strided)) return py::none();
    std::unique_ptr<fenwok::ShapeDistorted> shape;
    {
        py::gil_scoped_release release;
        fenwok::DistortedHint hint = distorted_hint(call);
        hint.check = check;
        shape = std::make_unique<fenwok::ShapeDistorted>(sa.shape(), hint);
    }
    return call.run(shape_kernel, shape.get(), 0, 6, out, workers, shape->scratch_bytes());
}

// ---------------------------------------------------------------------------
// Shapes one by one on windows of an affine grid: shape k's fractions on
// rows i0 .. i1 - 1 and columns j0 .. j1 - 1 of the grid (windows[k]), the
// bits the whole grid has there, kept where they are not 0 as a sparse row
// (flat pixel index i nx + j, fraction). The shapes are built and computed
// on the workers, a chunk of shapes at a time; rows come out in order.

struct SegmentCall {
    std::vector<ShapeArrays> shapes;
    const std::int64_t *windows = nullptr;
    double g[6] = {};
    std::size_t ny = 0, nx = 0;
    std::vector<std::vector<std::int64_t>> index;
    std::vector<std::vector<double>> value;

    static void work(void *self, unsigned, std::size_t begin, std::size_t end) {
        auto *c = static_cast<SegmentCall *>(self);
        std::vector<double> buf;
        std::vector<std::max_align_t> scratch;
        for (std::size_t k = begin; k < end; ++k) {
            const std::int64_t *w = c->windows + 4 * k;
            const std::size_t i0 = static_cast<std::size_t>(w[0]),
                              i1 = static_cast<std::size_t>(w[1]);
            const std::size_t j0 = static_cast<std::size_t>(w[2]),
                              j1 = static_cast<std::size_t>(w[3]);
            if (!(i0 < i1 && j0 < j1)) continue;
            const fenwok::PolygonAffine poly(c->shapes[k].shape(), c->g[0], c->g[1], c->g[2],
                                             c->g[3], c->g[4], c->g[5], c->ny, c->nx);
            buf.resize((i1 - i0) * (j1 - j0));
            scratch.resize((poly.scratch_bytes() + sizeof(std::max_align_t) - 1) /
                           sizeof(std::max_align_t));
            poly.window(i0, i1, j0, j1, buf.data(), scratch.data());
            std::vector<std::int64_t> &idx = c->index[k];
            std::vector<double> &val = c->value[k];
            const double *b = buf.data();
            for (std::size_t i = i0; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j, ++b)
                    if (*b != 0.0) {
                        idx.push_back(static_cast<std::int64_t>(i * c->nx + j));
                        val.push_back(*b);
                    }
        }
    }
};

// The shape seg & within, as the package's program() makes it for a
// segment of one primitive: the intersection first, the segment's leaf
// (primitive 0), then within's nodes and primitives; with `flatten` (within
// an intersection itself, whose operands become the root's) within's own
// root is left out.
void merge_and(const ShapeArrays &seg, const ShapeArrays &within, bool flatten, ShapeArrays &out) {
    out.prims.clear();
    out.prims.push_back(seg.prims[0]);
    out.prims.insert(out.prims.end(), within.prims.begin(), within.prims.end());
    out.op = {fenwok::kIntersection, 0};
    out.parent = {-1, 0};
    out.leaf = {0, 0};
    out.negated = {0, seg.negated[0]};
    const std::size_t first = flatten ? 1 : 0;
    const int shift = flatten ? 1 : 2;
    for (std::size_t k = first; k < within.op.size(); ++k) {
        out.op.push_back(within.op[k]);
        const int up = within.parent[k];
        out.parent.push_back(up < 0 ? 0 : (flatten && up == 0) ? 0 : up + shift);
        out.leaf.push_back(within.op[k] == fenwok::kLeaf ? within.leaf[k] + 1 : 0);
        out.negated.push_back(within.negated[k]);
    }
}

// programs: a sequence of shapes, or (with `within`, a shape, and
// `flatten`) of segments of one primitive each, to be taken as seg &
// within; windows: int64 (K, 4) rows i0 i1 j0 j1 inside the grid. Returns
// (indptr, indices, data) of the K x (ny nx) rows.
py::object segment_coverage_grid(py::handle programs, py::handle within, bool flatten,
                                 py::handle windows, py::handle u0, py::handle v0, py::handle dudx,
                                 py::handle dudy, py::handle dvdx, py::handle dvdy, std::size_t ny,
                                 std::size_t nx, unsigned workers) {
    SegmentCall c;
    const py::handle scalars[6] = {u0, v0, dudx, dudy, dvdx, dvdy};
    if (!load_scalars(scalars, 6, c.g) || !py::isinstance<py::sequence>(programs))
        return py::none();
    const auto win = exact_array<std::int64_t>(windows);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(programs);
    const std::size_t K = static_cast<std::size_t>(py::len(seq));
    if (!win.ptr() || win.ndim() != 2 || win.shape(0) != static_cast<py::ssize_t>(K) ||
        win.shape(1) != 4)
        return py::none();
    c.windows = win.data();
    c.ny = ny, c.nx = nx;
    for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t *w = c.windows + 4 * k;
        if (w[0] < 0 || w[1] > static_cast<std::int64_t>(ny) || w[2] < 0 ||
            w[3] > static_cast<std::int64_t>(nx))
            return py::none();
    }
    c.shapes.resize(K);
    ShapeArrays common;
    std::vector<ShapeArrays> own;
    if (within.is_none()) {
        for (std::size_t k = 0; k < K; ++k)
            if (!load_shape(seq[k], c.shapes[k])) return py::none();
    } else {
        if (!load_shape(within, common)) return py::none();
        own.resize(K);
        for (std::size_t k = 0; k < K; ++k) {
            if (!load_shape(seq[k], own[k]) || own[k].prims.size() != 1 || own[k].op.size() != 1)
                return py::none();
            merge_and(own[k], common, flatten, c.shapes[k]);
        }
    }
    c.index.resize(K);
    c.value.resize(K);
    workers = clamp_workers(workers);
    const std::size_t chunk = std::max<std::size_t>(1, K / (8 * std::size_t{workers}));
    Job job(&SegmentCall::work, &c, K, chunk);
    run_job(job, helpers_for(K, chunk, workers));
    std::size_t nnz = 0;
    for (const auto &v : c.value) nnz += v.size();
    py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(K + 1)),
        indices(static_cast<py::ssize_t>(nnz));
    py::array_t<double> data(static_cast<py::ssize_t>(nnz));
    std::int64_t *p = indptr.mutable_data(), *ix = indices.mutable_data();
    double *d = data.mutable_data();
    p[0] = 0;
    for (std::size_t k = 0; k < K; ++k) {
        std::copy(c.index[k].begin(), c.index[k].end(), ix);
        std::copy(c.value[k].begin(), c.value[k].end(), d);
        ix += c.index[k].size(), d += c.value[k].size();
        p[k + 1] = p[k] + static_cast<std::int64_t>(c.value[k].size());
        std::vector<std::int64_t>().swap(c.index[k]);
        std::vector<double>().swap(c.value[k]);
    }
    return py::make_tuple(indptr, indices, data);
}

// ---------------------------------------------------------------------------
// The phase of per-segment polynomials: pixel p gets the sum over the
// segments k that cover it of S[k, p] P_k(x, y), (x, y) its centre in
// segment k's frame ((u - cu_k) / r_k, (v - cv_k) / r_k), P_k the sum of
// poly[k, m] x^ex[m] y^ey[m]. The centres come from the affine grid's six
// numbers (pixel (i, j) at u0 + dudx j + dudy i, as the grid's arrays hold
// them), or from arrays u and v. One pass over the matrix: the columns of a
// row ascend, so each row's pixels are met in row-major order.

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
    for (const py::array *a :
         {static_cast<const py::array *>(&indptr), static_cast<const py::array *>(&indices),
          static_cast<const py::array *>(&data), static_cast<const py::array *>(&poly),
          static_cast<const py::array *>(&ex), static_cast<const py::array *>(&ey),
          static_cast<const py::array *>(&centres), static_cast<const py::array *>(&inv_r)})
        if (!a->ptr()) return py::none();
    const std::size_t K = static_cast<std::size_t>(inv_r.size());
    const std::size_t M = static_cast<std::size_t>(ex.size());
    const std::size_t npix = ny * nx;
    if (indptr.size() != static_cast<py::ssize_t>(K + 1) || indices.size() != data.size() ||
        poly.size() != static_cast<py::ssize_t>(K * M) || ey.size() != ex.size() ||
        centres.size() != static_cast<py::ssize_t>(2 * K))
        return py::none();
    double g[6] = {0, 0, 0, 0, 0, 0};
    const bool affine = !grid_h.is_none();
    py::array_t<double, py::array::c_style> U, V;
    if (affine) {
        const py::sequence t = py::reinterpret_borrow<py::sequence>(grid_h);
        for (int k = 0; k < 6; ++k) g[k] = py::cast<double>(t[static_cast<std::size_t>(k)]);
    } else {
        U = exact_array<double>(u_h), V = exact_array<double>(v_h);
        if (!U.ptr() || !V.ptr() || U.size() != static_cast<py::ssize_t>(npix) ||
            V.size() != static_cast<py::ssize_t>(npix))
            return py::none();
    }
    const std::int64_t *P = indptr.data(), *I = indices.data();
    for (std::size_t k = 0; k <= K; ++k)
        if (P[k] < (k ? P[k - 1] : 0) || P[k] > indices.size()) return py::none();
    for (py::ssize_t e = 0; e < indices.size(); ++e)
        if (I[e] < 0 || static_cast<std::size_t>(I[e]) >= npix) return py::none();
    int degree = 0;
    for (std::size_t m = 0; m < M; ++m)
        degree = std::max<int>(degree, static_cast<int>(std::max(ex.data()[m], ey.data()[m])));
    py::array_t<double> phase(static_cast<py::ssize_t>(npix));
    double *out = phase.mutable_data();
    const double *D = data.data(), *C = poly.data(), *cen = centres.data(), *ir = inv_r.data();
    const std::int64_t *EX = ex.data(), *EY = ey.data();
    const double *Up = affine ? nullptr : U.data(), *Vp = affine ? nullptr : V.data();
    {
        py::gil_scoped_release release;
        std::fill(out, out + npix, 0.0);
        std::vector<double> px(static_cast<std::size_t>(degree) + 1),
            py_(static_cast<std::size_t>(degree) + 1);
        const bool linear = degree <= 1;
        for (std::size_t k = 0; k < K; ++k) {
            const double cu = cen[2 * k], cv = cen[2 * k + 1], s = ir[k];
            // A polynomial of degree 1 (piston, tip, tilt): a + b x + c y.
            double a0 = 0.0, bx = 0.0, cy = 0.0;
            if (linear)
                for (std::size_t m = 0; m < M; ++m)
                    (EX[m] == 1 ? bx : EY[m] == 1 ? cy : a0) += C[k * M + m];
            std::int64_t i = -1, row_end = 0;
            for (std::int64_t e = P[k]; e < P[k + 1]; ++e) {
                const std::int64_t col = I[e];
                double u, v;
                if (affine) {
                    while (col >= row_end) ++i, row_end += static_cast<std::int64_t>(nx);
                    const double x = static_cast<double>(col -
                                                         (row_end - static_cast<std::int64_t>(nx))),
                                 y = static_cast<double>(i);
                    u = g[0] + g[2] * x + g[3] * y;
                    v = g[1] + g[4] * x + g[5] * y;
                } else {
                    u = Up[col], v = Vp[col];
                }
                const double x = (u - cu) * s, y = (v - cv) * s;
                double val;
                if (linear) {
                    val = a0 + bx * x + cy * y;
                } else {
                    px[0] = py_[0] = 1.0;
                    for (int d = 1; d <= degree; ++d)
                        px[d] = px[d - 1] * x, py_[d] = py_[d - 1] * y;
                    val = 0.0;
                    for (std::size_t m = 0; m < M; ++m)
                        val += C[k * M + m] * (px[static_cast<std::size_t>(EX[m])] *
                                               py_[static_cast<std::size_t>(EY[m])]);
                }
                out[col] += D[e] * val;
            }
        }
    }
    return phase;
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
#ifdef FENWOK_TARGET_CONTROL
    fenwok::bindings::def_target_control(m);
#endif
}
