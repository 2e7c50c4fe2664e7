// Double-double arithmetic, the one kit of the library: hi + lo with
// |lo| <= ulp(hi)/2, some 106 bits. Each operation is a fixed sequence of
// rounded ones (the product's error term comes from Dekker's splitting, not
// a fused multiply-add), so the results are the same on every target.
//
// Users: the polygon paths (clipping, carrying rings into pixel frames,
// exact orientation in orient.h) and the disk kernel (the ellipse's
// rotation in disk_call.cpp, the exact offsets of its scalar fallback).
// The disk kernel's rim computation (disk_kernel.h) is written over a
// vector type and has the same design in vector form: DoubleDouble<V>,
// two_sum with the same operations in the same order (the scalar form
// is this one), and two_prod_fma, whose error term comes from a fused
// multiply-subtract: exact as Dekker's is wherever the product neither
// overflows nor underflows, which that computation's scaling ensures.
#pragma once

// Every operation is inlined: a call per operation costs more than its
// arithmetic, and the sweeps of composed shapes spend much of their time in
// these (a rim's root is some forty of them). Inlining changes no bits:
// contraction and fast-math are off (kernels/CMakeLists.txt).
#if defined(__GNUC__) || defined(__clang__)
#define FENWOK_DD_INLINE inline __attribute__((always_inline))
#else
#define FENWOK_DD_INLINE inline
#endif

namespace fenwok {

// A value as the unevaluated sum hi + lo, of doubles here and of vectors of
// doubles in disk_kernel.h.
template <class T>
struct DoubleDouble {
    T hi, lo;
};
using DD = DoubleDouble<double>;

FENWOK_DD_INLINE DD dd(double a) { return {a, 0.0}; }

FENWOK_DD_INLINE DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// |a| >= |b|, or a = 0.
FENWOK_DD_INLINE DD quick_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split into halves of 26 bits (|a| < 2^996).
FENWOK_DD_INLINE void split(double a, double &hi, double &lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

FENWOK_DD_INLINE DD two_prod(double a, double b) {
    const double p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    return {p, (((ah * bh - p) + ah * bl) + al * bh) + al * bl};
}

FENWOK_DD_INLINE DD operator+(DD a, DD b) {
    DD s = two_sum(a.hi, b.hi);
    const DD t = two_sum(a.lo, b.lo);
    s.lo += t.hi;
    s = quick_two_sum(s.hi, s.lo);
    s.lo += t.lo;
    return quick_two_sum(s.hi, s.lo);
}
FENWOK_DD_INLINE DD operator-(DD a) { return {-a.hi, -a.lo}; }
FENWOK_DD_INLINE DD operator-(DD a, DD b) { return a + (-b); }
FENWOK_DD_INLINE DD operator*(DD a, DD b) {
    DD p = two_prod(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return quick_two_sum(p.hi, p.lo);
}
FENWOK_DD_INLINE DD operator*(DD a, double b) {
    DD p = two_prod(a.hi, b);
    p.lo += a.lo * b;
    return quick_two_sum(p.hi, p.lo);
}
FENWOK_DD_INLINE DD operator/(DD a, DD b) {
    const double q1 = a.hi / b.hi;
    DD r = a - b * q1;
    const double q2 = r.hi / b.hi;
    r = r - b * q2;
    const double q3 = r.hi / b.hi;
    return quick_two_sum(q1, q2) + dd(q3);
}
// x / d for a double d: the quotient, its remainder from the exact product,
// and the correction, renormalised by two_sum.
FENWOK_DD_INLINE DD operator/(DD x, double d) {
    const double qh = x.hi / d;
    const DD t = two_prod(qh, d);
    const double rem = ((x.hi - t.hi) - t.lo) + x.lo;
    return two_sum(qh, rem / d);
}

// The forms of the ellipse's rotation (disk_call.cpp), whose bits depend on
// them: renormalised by two_sum, which needs no order of its two parts,
// where the operators above use quick_two_sum; and the "sloppy" sum, whose
// low parts are added without their own error term (about 2^-104 relative
// unless x and y cancel, which the rotation's series never does).
FENWOK_DD_INLINE DD sloppy_add(DD x, DD y) {
    const DD s = two_sum(x.hi, y.hi);
    return two_sum(s.hi, s.lo + (x.lo + y.lo));
}
FENWOK_DD_INLINE DD renormalised_mul(DD x, DD y) {
    const DD p = two_prod(x.hi, y.hi);
    return two_sum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

// Exact comparisons of normalised pairs.
FENWOK_DD_INLINE bool operator<(DD a, DD b) { return a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo); }
FENWOK_DD_INLINE bool operator<=(DD a, DD b) { return !(b < a); }
FENWOK_DD_INLINE bool operator==(DD a, DD b) { return a.hi == b.hi && a.lo == b.lo; }

}  // namespace fenwok
