// Hardware bounds measured beside fenwok in the same process: the cost of
// streaming a kernel's input arrays through memory and writing its output,
// and of filling a mask with memset. Built with the module's compiler and
// flags and called through ctypes; each loop does the least work that keeps
// every byte read or written, so nothing faster can do the same job.

#include <cmath>
#include <cstddef>
#include <cstring>

extern "C" {

// out[i] = sum of eight inputs: 8 doubles read, 1 written per element. The
// sum keeps the compiler from dropping any read.
void stream8(const double *a0, const double *a1, const double *a2, const double *a3,
             const double *a4, const double *a5, const double *a6, const double *a7,
             double *out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = ((a0[i] + a1[i]) + (a2[i] + a3[i])) + ((a4[i] + a5[i]) + (a6[i] + a7[i]));
}

// The per-pixel-edge form's traffic: 12 doubles read, 1 written.
void stream12(const double *const *a, double *out, std::size_t n) {
    const double *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3], *a4 = a[4], *a5 = a[5],
                 *a6 = a[6], *a7 = a[7], *a8 = a[8], *a9 = a[9], *a10 = a[10], *a11 = a[11];
    for (std::size_t i = 0; i < n; ++i)
        out[i] = (((a0[i] + a1[i]) + (a2[i] + a3[i])) + ((a4[i] + a5[i]) + (a6[i] + a7[i]))) +
                 ((a8[i] + a9[i]) + (a10[i] + a11[i]));
}

void fill(unsigned char *out, std::size_t n, int value) { std::memset(out, value, n); }

// The divider bound of the half-plane kernel: its eight divisions and one
// square root per pixel, on a block that stays in L1, so memory costs
// nothing. Built for the widest vectors the CPU has, as the module's SIMD
// loops are; without fast-math no division can become a reciprocal.
// (A square root that may set errno is not vectorised: this file is built
// with -fno-math-errno, which changes nothing else in it.)
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void divide(const double *a, double *out, std::size_t block, std::size_t reps) {
    for (std::size_t r = 0; r < reps; ++r)
        for (std::size_t i = 0; i < block; ++i) {
            const double x = a[i];
            out[i] = (((1.5 / x + 2.5 / x) + (3.5 / x + 4.5 / x)) +
                      ((5.5 / x + 6.5 / x) + (7.5 / x + 8.5 / x))) +
                     std::sqrt(x);
        }
}

}  // extern "C"
