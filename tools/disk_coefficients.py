"""Prints the polynomial coefficients of src/kernels/disk_call.h (python3.14 tools/disk_coefficients.py).

Both polynomials interpolate their function at Chebyshev nodes in 60-digit
arithmetic; the printed error is the largest relative error of the double
Horner evaluation (rounding included) on a fine grid of the interval.

- segment: G(u) = (asin(s) - s*sqrt(1 - s^2)) / s^3 with u = s^2 in [0, 1/4],
  so that a circular segment of half-chord sine s has area R^2 s^3 G(s^2).
- atan:    P(w) = (atan(t) - t) / t^3 with w = t^2 in [0, tan(pi/8)^2], so that
  atan(t) = t + t^3 P(t^2) for |t| <= tan(pi/8).
"""

import mpmath as mp

mp.mp.dps = 60


def interpolate(f, lo, hi, n):
    nodes = [(lo + hi) / 2 + (hi - lo) / 2 * mp.cos(mp.pi * (k + mp.mpf(1) / 2) / (n + 1)) for k in range(n + 1)]
    a = mp.matrix([[x**j for j in range(n + 1)] for x in nodes])
    c = mp.lu_solve(a, mp.matrix([f(x) for x in nodes]))
    return [float(c[j]) for j in range(n + 1)]


def segment(u):
    if u == 0:
        return mp.mpf(2) / 3
    s = mp.sqrt(u)
    return (mp.asin(s) - s * mp.sqrt(1 - u)) / s**3


def atan_tail(w):
    if w == 0:
        return -mp.mpf(1) / 3
    t = mp.sqrt(w)
    return (mp.atan(t) - t) / t**3


def horner(cs, x):
    r = cs[-1]
    for c in reversed(cs[:-1]):
        r = r * x + c
    return r


def worst(f, cs, hi, n=2000):
    return max(abs(mp.mpf(horner(cs, float(x))) / f(mp.mpf(float(x))) - 1) for x in (hi * k / n for k in range(n + 1)))


def main():
    for name, f, hi, degree in (
        ("kSegment", segment, mp.mpf(1) / 4, 12),
        ("kAtan", atan_tail, mp.tan(mp.pi / 8) ** 2, 10),
    ):
        cs = interpolate(f, mp.mpf(0), hi, degree)
        print(f"// degree {degree}, largest relative error {mp.nstr(worst(f, cs, hi), 3)}")
        print(f"constexpr double {name}[{degree + 1}] = {{")
        for c in cs:
            print(f"    {c!r},")
        print("};")


if __name__ == "__main__":
    main()
