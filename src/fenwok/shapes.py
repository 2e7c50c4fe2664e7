"""Shapes in the world frame: primitives, their boolean compositions and transforms.

A shape is an immutable value. The primitives:

=====================================================  ===================================================
``Disk(uc, vc, radius)``                               the closed disk (radius 0: empty)
``Ellipse(uc, vc, a, b, angle=0.0)``                   the closed ellipse, semi-axis `a` along `angle`
                                                       (radians, counter-clockwise from the u axis)
``HalfPlane(u0, v0, nu, nv)``                          the open side nu*(U - u0) + nv*(V - v0) > 0
                                                       that the normal (nu, nv) points to
``Polygon(region)``                                    the even-odd region of rings (the forms of
                                                       `fenwok.polygon_frac`)
``Band(u1, v1, u2, v2, width)``                        the rectangle of that width about the segment
                                                       from (u1, v1) to (u2, v2): a spider or a vane
``RegularPolygon(uc, vc, radius, n, angle=0.0)``       n vertices on the circle, the first at `angle`
=====================================================  ===================================================

Every constructor takes an optional keyword ``name=``, a label shown by
`repr` and used to address the primitive's parameters. A radius, semi-axis
or width of 0 gives an empty shape; negative or non-finite values are a
`ValueError` naming the parameter.

Shapes combine with ``a | b`` (union), ``a & b`` (intersection), ``a - b``
(difference), ``a ^ b`` (symmetric difference) and ``~a`` (complement), and
with the n-ary `union` and `intersection`. Building a union of many shapes
with ``|`` in a loop costs linear time: the operands are kept as given and
flattened once, without recursion, when the shape is used. `shifted`,
`rotated` and `scaled` transform a shape; a transformed disk is a disk, a
polygon's vertices are transformed one by one.

Membership (`contains`) follows each primitive's set: disks and ellipses
hold their rims, half-planes do not hold their lines, and a polygon holds a
point when an odd number of its edges cross the horizontal line through the
point strictly left of it, an edge counting where its lower end lies below
the point and its upper end at or above it (so points on left and bottom
sides are outside, on right and top sides inside). Compositions combine
these memberships; every test is exact for the doubles given.

Coverage (`fenwok.coverage`, `PixelGrid.coverage`) is the area fraction of
every pixel inside the shape; boundaries do not change areas.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, ClassVar, TypeAlias

import numpy as np
import numpy.typing as npt

from fenwok import _args, _region

__all__ = [
    "Band",
    "Disk",
    "Ellipse",
    "HalfPlane",
    "Polygon",
    "Primitive",
    "RegularPolygon",
    "Shape",
    "intersection",
    "primitives",
    "program",
    "union",
]

Point: TypeAlias = tuple[float, float]
Bounds: TypeAlias = tuple[float, float, float, float]

_INF = math.inf
_EVERYWHERE: Bounds = (-_INF, -_INF, _INF, _INF)
_NOWHERE: Bounds = (_INF, _INF, -_INF, -_INF)


def _real(func: str, name: str, value: object, *, nonnegative: bool = False) -> float:
    """A constructor's scalar as a finite float (-0.0 as 0.0); ValueError or TypeError naming it otherwise."""
    return _args.real(func, name, value, finite=True, nonnegative=nonnegative) + 0.0


def _label(func: str, name: object) -> str | None:
    if name is None or isinstance(name, str):
        return name
    raise TypeError(f"{func}(): name must be a str or None, not {type(name).__name__}")


def _point(func: str, name: str, value: object) -> Point:
    if not isinstance(value, (tuple, list, np.ndarray)) or len(value) != 2:
        raise TypeError(f"{func}(): {name} must be a point (u, v)")
    pu: object = value[0]
    pv: object = value[1]
    return _real(func, f"{name}[0]", pu), _real(func, f"{name}[1]", pv)


def _widen(b: Bounds) -> Bounds:
    """A box one rounding larger on every side, so that it holds what rounded arithmetic put at its sides."""
    u0, v0, u1, v1 = b
    return (math.nextafter(u0, -_INF), math.nextafter(v0, -_INF), math.nextafter(u1, _INF), math.nextafter(v1, _INF))


class Shape:
    """A set of points of the world frame (see the module's documentation)."""

    # The core's arrays of the shape, made on its first coverage (program()).
    __slots__ = ("_program",)

    # -- composition -------------------------------------------------------
    def __or__(self, other: object) -> Shape:
        return _Union((self, other)) if isinstance(other, Shape) else NotImplemented

    def __and__(self, other: object) -> Shape:
        return _Intersection((self, other)) if isinstance(other, Shape) else NotImplemented

    def __sub__(self, other: object) -> Shape:
        return _Difference(self, other) if isinstance(other, Shape) else NotImplemented

    def __xor__(self, other: object) -> Shape:
        return _SymmetricDifference(self, other) if isinstance(other, Shape) else NotImplemented

    def __invert__(self) -> Shape:
        return self._inner if isinstance(self, _Complement) else _Complement(self)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __copy__(self) -> Shape:
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        # Operands flattened: a union built in a loop pickles without recursion.
        return (_remake, (type(self), operands(self)))

    def __deepcopy__(self, memo: object) -> Shape:
        return self

    # -- transforms --------------------------------------------------------
    def shifted(self, du: float, dv: float) -> Shape:
        """The shape moved by (du, dv)."""
        func = f"{type(self).__name__}.shifted"
        t = _Affine.translation(_real(func, "du", du), _real(func, "dv", dv))
        return _transform(self, t)

    def rotated(self, angle: float, about: tuple[float, float] = (0.0, 0.0)) -> Shape:
        """The shape turned by `angle` radians counter-clockwise about the point `about`."""
        func = f"{type(self).__name__}.rotated"
        t = _Affine.rotation(_real(func, "angle", angle), _point(func, "about", about))
        return _transform(self, t)

    def scaled(self, factor: float, about: tuple[float, float] = (0.0, 0.0)) -> Shape:
        """The shape scaled by a positive `factor` about the point `about`."""
        func = f"{type(self).__name__}.scaled"
        f = _real(func, "factor", factor)
        if not f > 0.0:
            raise ValueError(f"{func}(): factor must be positive, not {f}")
        return _transform(self, _Affine.scaling(f, _point(func, "about", about)))

    # -- properties --------------------------------------------------------
    @property
    def bounds(self) -> Bounds:
        """A box (umin, vmin, umax, vmax) that holds the shape; infinite sides where it is unbounded."""
        if isinstance(self, Primitive):
            return self._bounds()
        box: Bounds = _fold(self, lambda p: p._bounds(), lambda node, parts: node._combine_bounds(parts))
        return box

    @property
    def area(self) -> float:
        """The exact area of the shape, `inf` when it is unbounded."""
        u0, v0, u1, v1 = self.bounds
        if u1 < u0 or v1 < v0:
            return 0.0  # an empty box
        if not all(math.isfinite(b) for b in (u0, v0, u1, v1)):
            return _INF
        if isinstance(self, Primitive):
            return self._area()
        return _composed_area(self)

    def contains(self, u: npt.ArrayLike, v: npt.ArrayLike) -> npt.NDArray[np.bool_]:
        """Whether each point (u, v) lies in the shape, by the membership rules of the module's documentation."""
        from fenwok import _coverage

        frac = _coverage.coverage(self, u, v, 0.0, 0.0, 0.0, 0.0)
        return frac > 0.5

    def __repr__(self) -> str:
        return _repr(self)

    # -- the structure, for the coverage and the tree walks ------------------
    _children: tuple[Shape, ...] = ()

    def _rebuild(self, children: Sequence[Shape]) -> Shape:
        raise NotImplementedError

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        raise NotImplementedError


# ---------------------------------------------------------------------------
# Primitives


class Primitive(Shape):
    """A shape given by parameters: the leaves of every composition."""

    __slots__ = ("name",)
    name: str | None
    #: The float parameters in constructor order (a Polygon's are its vertices).
    _fields: ClassVar[tuple[str, ...]] = ()

    def _set(self, **values: object) -> None:
        for k, x in values.items():
            object.__setattr__(self, k, x)

    def _bounds(self) -> Bounds:
        raise NotImplementedError

    def _area(self) -> float:
        raise NotImplementedError

    def _moved(self, t: _Affine) -> Primitive:
        raise NotImplementedError

    def __reduce__(self) -> tuple[Any, ...]:
        state = {
            k: getattr(self, k) for c in type(self).__mro__ for k in getattr(c, "__slots__", ()) if k != "_program" and hasattr(self, k)
        }
        return (_restore, (type(self), state))

    def _key(self) -> tuple[object, ...]:
        """Equal keys: the same set, bit for bit (the engine keeps one copy of such primitives)."""
        return (type(self).__name__, *(getattr(self, f) for f in self._fields))

    def _args_repr(self) -> str:
        args = ", ".join(repr(getattr(self, f)) for f in self._fields)
        return args + (f", name={self.name!r}" if self.name is not None else "")

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._args_repr()})"


class Disk(Primitive):
    """The closed disk of centre (uc, vc) and the given radius (0: empty)."""

    __slots__ = ("uc", "vc", "radius")
    _fields = ("uc", "vc", "radius")
    uc: float
    vc: float
    radius: float

    def __init__(self, uc: float, vc: float, radius: float, *, name: str | None = None) -> None:
        f = "Disk"
        self._set(
            uc=_real(f, "uc", uc), vc=_real(f, "vc", vc), radius=_real(f, "radius", radius, nonnegative=True), name=_label(f, name)
        )

    def _bounds(self) -> Bounds:
        r = self.radius
        return _widen((self.uc - r, self.vc - r, self.uc + r, self.vc + r))

    def _area(self) -> float:
        return math.pi * self.radius * self.radius

    def _moved(self, t: _Affine) -> Primitive:
        uc, vc = t.point(self.uc, self.vc)
        return Disk(uc, vc, self.radius * t.scale, name=self.name)


class Ellipse(Primitive):
    """The closed ellipse of centre (uc, vc), semi-axis `a` along `angle` (radians) and `b` across it."""

    __slots__ = ("uc", "vc", "a", "b", "angle")
    _fields = ("uc", "vc", "a", "b", "angle")
    uc: float
    vc: float
    a: float
    b: float
    angle: float

    def __init__(self, uc: float, vc: float, a: float, b: float, angle: float = 0.0, *, name: str | None = None) -> None:
        f = "Ellipse"
        self._set(
            uc=_real(f, "uc", uc),
            vc=_real(f, "vc", vc),
            a=_real(f, "a", a, nonnegative=True),
            b=_real(f, "b", b, nonnegative=True),
            angle=_real(f, "angle", angle),
            name=_label(f, name),
        )

    def _bounds(self) -> Bounds:
        c, s = math.cos(self.angle), math.sin(self.angle)
        hu = math.hypot(self.a * c, self.b * s)
        hv = math.hypot(self.a * s, self.b * c)
        # hypot and the products each round once: a few ulps, and one more for the sides.
        hu, hv = hu * (1 + 2**-50), hv * (1 + 2**-50)
        return _widen((self.uc - hu, self.vc - hv, self.uc + hu, self.vc + hv))

    def _area(self) -> float:
        return math.pi * self.a * self.b

    def _moved(self, t: _Affine) -> Primitive:
        uc, vc = t.point(self.uc, self.vc)
        return Ellipse(uc, vc, self.a * t.scale, self.b * t.scale, self.angle + t.angle, name=self.name)


class HalfPlane(Primitive):
    """The open half-plane nu*(U - u0) + nv*(V - v0) > 0: the side of the line through (u0, v0) that (nu, nv) points to."""

    __slots__ = ("u0", "v0", "nu", "nv")
    _fields = ("u0", "v0", "nu", "nv")
    u0: float
    v0: float
    nu: float
    nv: float

    def __init__(self, u0: float, v0: float, nu: float, nv: float, *, name: str | None = None) -> None:
        f = "HalfPlane"
        nu_, nv_ = _real(f, "nu", nu), _real(f, "nv", nv)
        if nu_ == 0.0 and nv_ == 0.0:
            raise ValueError(f"{f}(): the normal (nu, nv) must not be (0, 0)")
        self._set(u0=_real(f, "u0", u0), v0=_real(f, "v0", v0), nu=nu_, nv=nv_, name=_label(f, name))

    def _bounds(self) -> Bounds:
        if self.nv == 0.0:
            return (self.u0, -_INF, _INF, _INF) if self.nu > 0 else (-_INF, -_INF, self.u0, _INF)
        if self.nu == 0.0:
            return (-_INF, self.v0, _INF, _INF) if self.nv > 0 else (-_INF, -_INF, _INF, self.v0)
        return _EVERYWHERE

    def _area(self) -> float:
        return _INF

    def _moved(self, t: _Affine) -> Primitive:
        u0, v0 = t.point(self.u0, self.v0)
        nu, nv = t.direction(self.nu, self.nv)
        return HalfPlane(u0, v0, nu, nv, name=self.name)


class _Vertices(Primitive):
    """A primitive whose set is the even-odd region of rings of vertices."""

    __slots__ = ("_x", "_y", "_start")
    _x: npt.NDArray[np.float64]
    _y: npt.NDArray[np.float64]
    _start: npt.NDArray[np.int64]

    def _set_rings(self, x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], start: npt.NDArray[np.int64]) -> None:
        for a in (x, y, start):
            a.flags.writeable = False
        self._set(_x=x, _y=y, _start=start)

    @property
    def vertices(self) -> npt.NDArray[np.float64]:
        """The vertices of all rings, ring after ring, as an (N, 2) array."""
        v = np.stack([self._x, self._y], axis=1)
        v.flags.writeable = False
        return v

    @property
    def rings(self) -> list[npt.NDArray[np.float64]]:
        """The rings, each an (N, 2) array of its vertices."""
        v = self.vertices
        return [v[a:b] for a, b in zip(self._start[:-1], self._start[1:])]

    def _bounds(self) -> Bounds:
        if self._x.size == 0:
            return _NOWHERE
        return (float(self._x.min()), float(self._y.min()), float(self._x.max()), float(self._y.max()))

    def _key(self) -> tuple[object, ...]:
        return ("rings", self._x.tobytes(), self._y.tobytes(), self._start.tobytes())


def _ring_area(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> float:
    """|Shoelace| of one simple ring, summed exactly and rounded once (relative to its first vertex)."""
    dx, dy = x - x[0], y - y[0]
    return abs(math.fsum((dx * np.roll(dy, -1)).tolist() + (-(np.roll(dx, -1) * dy)).tolist())) / 2


class Polygon(_Vertices):
    """The even-odd region of rings: an (x, y) pair, (N, 2) rings or a shapely polygon (see `fenwok.polygon_frac`)."""

    __slots__ = ()

    def __init__(self, region: object, *, name: str | None = None) -> None:
        f = "Polygon"
        x, y, start = _region.rings(f, "region", region)
        self._set_rings(x, y, start)
        self._set(name=_label(f, name))

    def _area(self) -> float:
        return _composed_area(self)

    def _moved(self, t: _Affine) -> Primitive:
        x, y = t.points(self._x, self._y)
        return Polygon([np.stack([x[a:b], y[a:b]], axis=1) for a, b in zip(self._start[:-1], self._start[1:])], name=self.name)

    def _args_repr(self) -> str:
        rings = ", ".join(repr([(float(a), float(b)) for a, b in r]) for r in self.rings)
        return f"[{rings}]" + (f", name={self.name!r}" if self.name is not None else "")


class Band(_Vertices):
    """The rectangle of the given width about the segment from (u1, v1) to (u2, v2) (width 0, or a segment of length 0: empty)."""

    __slots__ = ("u1", "v1", "u2", "v2", "width")
    _fields = ("u1", "v1", "u2", "v2", "width")
    u1: float
    v1: float
    u2: float
    v2: float
    width: float

    def __init__(self, u1: float, v1: float, u2: float, v2: float, width: float, *, name: str | None = None) -> None:
        f = "Band"
        p = {k: _real(f, k, x) for k, x in (("u1", u1), ("v1", v1), ("u2", u2), ("v2", v2))}
        w = _real(f, "width", width, nonnegative=True)
        self._set(**p, width=w, name=_label(f, name))
        du, dv = p["u2"] - p["u1"], p["v2"] - p["v1"]
        length = math.hypot(du, dv)
        if w == 0.0 or length == 0.0 or not math.isfinite(length):
            self._set_rings(np.empty(0), np.empty(0), np.zeros(1, dtype=np.int64))
            return
        # Half the width along the unit normal (-dv, du) / length.
        hu, hv = -dv / length * (w / 2), du / length * (w / 2)
        x = np.array([p["u1"] - hu, p["u2"] - hu, p["u2"] + hu, p["u1"] + hu])
        y = np.array([p["v1"] - hv, p["v2"] - hv, p["v2"] + hv, p["v1"] + hv])
        self._set_rings(x, y, np.array([0, 4], dtype=np.int64))

    def _area(self) -> float:
        return _ring_area(self._x, self._y) if self._x.size else 0.0

    def _moved(self, t: _Affine) -> Primitive:
        (u1, u2), (v1, v2) = t.points(np.array([self.u1, self.u2]), np.array([self.v1, self.v2]))
        return Band(float(u1), float(v1), float(u2), float(v2), self.width * t.scale, name=self.name)


class RegularPolygon(_Vertices):
    """n vertices on the circle of centre (uc, vc) and the given radius, the first at `angle` radians (radius 0: empty)."""

    __slots__ = ("uc", "vc", "radius", "n", "angle")
    _fields = ("uc", "vc", "radius", "n", "angle")
    uc: float
    vc: float
    radius: float
    n: int
    angle: float

    def __init__(
        self, uc: float, vc: float, radius: float, n: int, angle: float = 0.0, *, name: str | None = None
    ) -> None:
        f = "RegularPolygon"
        if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
            raise TypeError(f"{f}(): n must be an integer, not {type(n).__name__}")
        if n < 3:
            raise ValueError(f"{f}(): n must be at least 3, not {n}")
        self._set(
            uc=_real(f, "uc", uc),
            vc=_real(f, "vc", vc),
            radius=_real(f, "radius", radius, nonnegative=True),
            n=int(n),
            angle=_real(f, "angle", angle),
            name=_label(f, name),
        )
        if self.radius == 0.0:
            self._set_rings(np.empty(0), np.empty(0), np.zeros(1, dtype=np.int64))
            return
        t = self.angle + 2.0 * math.pi * np.arange(self.n) / self.n
        self._set_rings(self.uc + self.radius * np.cos(t), self.vc + self.radius * np.sin(t), np.array([0, self.n], dtype=np.int64))

    @classmethod
    def _with_vertices(
        cls, uc: float, vc: float, radius: float, n: int, angle: float, x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], name: str | None
    ) -> RegularPolygon:
        """The polygon of these parameters with vertices computed elsewhere (so that neighbours share theirs bit for bit)."""
        p = cls.__new__(cls)
        p._set(uc=uc, vc=vc, radius=radius, n=n, angle=angle, name=name)
        p._set_rings(np.array(x, dtype=np.float64), np.array(y, dtype=np.float64), np.array([0, n], dtype=np.int64))
        return p

    def _area(self) -> float:
        return _ring_area(self._x, self._y) if self._x.size else 0.0

    def _moved(self, t: _Affine) -> Primitive:
        uc, vc = t.point(self.uc, self.vc)
        return RegularPolygon(uc, vc, self.radius * t.scale, self.n, self.angle + t.angle, name=self.name)

    def _key(self) -> tuple[object, ...]:
        return _Vertices._key(self)


# ---------------------------------------------------------------------------
# Compositions


class _Node(Shape):
    __slots__ = ("_children",)
    _children: tuple[Shape, ...]

    def __init__(self, children: Iterable[Shape]) -> None:
        object.__setattr__(self, "_children", tuple(children))

    def _rebuild(self, children: Sequence[Shape]) -> Shape:
        return type(self)(children)


class _Union(_Node):
    """The union of its operands. Operands that are unions themselves are flattened when it is used."""

    __slots__ = ("_flat",)
    _flat: tuple[Shape, ...] | None

    def __init__(self, children: Iterable[Shape]) -> None:
        super().__init__(children)
        object.__setattr__(self, "_flat", None)

    @property
    def parts(self) -> tuple[Shape, ...]:
        """The operands, nested unions flattened (without recursion), in order."""
        flat = self._flat
        if flat is None:
            flat = tuple(_flatten(self, _Union))
            object.__setattr__(self, "_flat", flat)
        return flat

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        return _box_union(parts)


class _Intersection(_Node):
    __slots__ = ("_flat",)
    _flat: tuple[Shape, ...] | None

    def __init__(self, children: Iterable[Shape]) -> None:
        super().__init__(children)
        object.__setattr__(self, "_flat", None)

    @property
    def parts(self) -> tuple[Shape, ...]:
        flat = self._flat
        if flat is None:
            flat = tuple(_flatten(self, _Intersection))
            object.__setattr__(self, "_flat", flat)
        return flat

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        box = _box_intersection(parts)
        if all(math.isfinite(b) for b in box):
            return box
        planes = [p for p in self.parts if isinstance(p, HalfPlane)]
        corners = _halfplane_corners(planes)
        return box if corners is None else _box_intersection([box, corners])


class _Difference(_Node):
    def __init__(self, a: Shape, b: Shape) -> None:
        super().__init__((a, b))

    def _rebuild(self, children: Sequence[Shape]) -> Shape:
        return _Difference(children[0], children[1])

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        return parts[0]


class _SymmetricDifference(_Node):
    def __init__(self, a: Shape, b: Shape) -> None:
        super().__init__((a, b))

    def _rebuild(self, children: Sequence[Shape]) -> Shape:
        return _SymmetricDifference(children[0], children[1])

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        return _box_union(parts)


class _Complement(_Node):
    def __init__(self, a: Shape) -> None:
        super().__init__((a,))

    @property
    def _inner(self) -> Shape:
        return self._children[0]

    def _rebuild(self, children: Sequence[Shape]) -> Shape:
        return _Complement(children[0])

    def _combine_bounds(self, parts: Sequence[Bounds]) -> Bounds:
        return _EVERYWHERE


def _remake(kind: type[Shape], parts: tuple[Shape, ...]) -> Shape:
    node = object.__new__(kind)
    object.__setattr__(node, "_children", tuple(parts))
    if kind in (_Union, _Intersection):
        object.__setattr__(node, "_flat", None)
    return node


def _restore(kind: type[Primitive], state: dict[str, Any]) -> Primitive:
    p = object.__new__(kind)
    for k, value in state.items():
        object.__setattr__(p, k, value)
    return p


def union(*shapes: Shape) -> Shape:
    """The union of the shapes (of none: the empty shape)."""
    _check_shapes("union", shapes)
    return shapes[0] if len(shapes) == 1 else _Union(shapes)


def intersection(*shapes: Shape) -> Shape:
    """The intersection of the shapes (of none: the whole plane)."""
    _check_shapes("intersection", shapes)
    return shapes[0] if len(shapes) == 1 else _Intersection(shapes)


def _check_shapes(func: str, shapes: Sequence[object]) -> None:
    for k, s in enumerate(shapes):
        if not isinstance(s, Shape):
            raise TypeError(f"{func}(): shapes[{k}] must be a fenwok shape, not {type(s).__name__}")


def _box_union(parts: Sequence[Bounds]) -> Bounds:
    if not parts:
        return _NOWHERE
    return (min(p[0] for p in parts), min(p[1] for p in parts), max(p[2] for p in parts), max(p[3] for p in parts))


def _box_intersection(parts: Sequence[Bounds]) -> Bounds:
    if not parts:
        return _EVERYWHERE
    return (max(p[0] for p in parts), max(p[1] for p in parts), min(p[2] for p in parts), min(p[3] for p in parts))


# ---------------------------------------------------------------------------
# Tree walks, all without recursion: a union built by `|` in a loop is a
# chain as deep as it is long.


def _flatten(node: Shape, kind: type) -> Iterator[Shape]:
    """The operands of nested `kind` nodes, left to right."""
    stack: list[Shape] = [node]
    while stack:
        s = stack.pop()
        if type(s) is kind:
            stack.extend(reversed(s._children))
        else:
            yield s


def operands(node: Shape) -> tuple[Shape, ...]:
    """A node's operands: a union's or an intersection's flattened, the others' as given."""
    if isinstance(node, (_Union, _Intersection)):
        return node.parts
    return node._children


def _fold(root: Shape, leaf: Callable[[Primitive], Any], combine: Callable[[Shape, list[Any]], Any]) -> Any:
    """Post-order evaluation of the tree over its flattened operands (shared subtrees once), iteratively."""
    done: dict[int, Any] = {}
    stack: list[tuple[Shape, bool]] = [(root, False)]
    while stack:
        node, expanded = stack.pop()
        key = id(node)
        if key in done:
            continue
        if isinstance(node, Primitive):
            done[key] = leaf(node)
        elif expanded:
            done[key] = combine(node, [done[id(c)] for c in operands(node)])
        else:
            stack.append((node, True))
            stack.extend((c, False) for c in operands(node) if id(c) not in done)
    return done[id(root)]


def primitives(shape: Shape) -> list[Primitive]:
    """The primitives of a shape, each once, in the order of first appearance."""
    seen: dict[int, Primitive] = {}
    visited: set[int] = set()
    stack: list[Shape] = [shape]
    while stack:
        s = stack.pop()
        if isinstance(s, Primitive):
            seen.setdefault(id(s), s)
        elif id(s) not in visited:
            visited.add(id(s))
            stack.extend(reversed(operands(s)))
    return list(seen.values())


def _transform(shape: Shape, t: _Affine) -> Shape:
    return _fold(shape, lambda p: p._moved(t), lambda node, parts: node._rebuild(parts))  # type: ignore[no-any-return]


class _Affine:
    """A similarity: p -> c + scale * R(angle) (p - c) + shift, applied to points and directions."""

    __slots__ = ("angle", "c", "cos", "scale", "shift", "sin")

    def __init__(self, angle: float, scale: float, c: Point, shift: Point) -> None:
        self.angle, self.scale, self.c, self.shift = angle, scale, c, shift
        self.cos, self.sin = (1.0, 0.0) if angle == 0.0 else (math.cos(angle), math.sin(angle))

    @classmethod
    def translation(cls, du: float, dv: float) -> _Affine:
        return cls(0.0, 1.0, (0.0, 0.0), (du, dv))

    @classmethod
    def rotation(cls, angle: float, about: Point) -> _Affine:
        return cls(angle, 1.0, about, (0.0, 0.0))

    @classmethod
    def scaling(cls, factor: float, about: Point) -> _Affine:
        return cls(0.0, factor, about, (0.0, 0.0))

    def point(self, u: float, v: float) -> Point:
        (x,), (y,) = self.points(np.array([u]), np.array([v]))
        return float(x), float(y)

    def points(self, u: npt.NDArray[np.float64], v: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
        if self.angle == 0.0 and self.scale == 1.0:
            return u + self.shift[0], v + self.shift[1]
        du, dv = u - self.c[0], v - self.c[1]
        if self.angle != 0.0:
            du, dv = self.cos * du - self.sin * dv, self.sin * du + self.cos * dv
        return self.c[0] + self.scale * du + self.shift[0], self.c[1] + self.scale * dv + self.shift[1]

    def direction(self, nu: float, nv: float) -> Point:
        if self.angle == 0.0:
            return nu, nv
        return self.cos * nu - self.sin * nv, self.sin * nu + self.cos * nv


# ---------------------------------------------------------------------------
# repr: the expression, with Python's precedence (~ before -, & before ^ before |)

_PRECEDENCE = {_Union: 1, _SymmetricDifference: 2, _Intersection: 3, _Difference: 4, _Complement: 5}


def _repr(root: Shape) -> str:
    def combine(node: Shape, parts: list[tuple[str, int]]) -> tuple[str, int]:
        prec = _PRECEDENCE[type(node)]
        if isinstance(node, (_Union, _Intersection)):
            if not parts:
                return ("union()" if isinstance(node, _Union) else "intersection()", 9)
            op = " | " if isinstance(node, _Union) else " & "
            return op.join(s if p >= prec else f"({s})" for s, p in parts), prec
        if isinstance(node, _Complement):
            s, p = parts[0]
            return "~" + (s if p >= prec else f"({s})"), prec
        (a, pa), (b, pb) = parts
        op = " - " if isinstance(node, _Difference) else " ^ "
        # Left-associative: the left operand may share the precedence, the right may not.
        return (a if pa >= prec else f"({a})") + op + (b if pb > prec else f"({b})"), prec

    return _fold(root, lambda p: (repr(p), 9), combine)[0]  # type: ignore[no-any-return]


# ---------------------------------------------------------------------------
# Areas of compositions, and boundedness


def _halfplane_corners(planes: Sequence[HalfPlane]) -> Bounds | None:
    """A box holding the intersection of the half-planes, or None where it is unbounded.

    It is bounded when no direction d has n . d >= 0 for every normal n, that
    is when the normals' directions leave no gap of half a turn or more; its
    corners are then among the crossings of the lines, those on the right
    side of every other line (within a rounding of the coordinates' size).
    """
    if len(planes) < 3:
        return None
    angles = sorted(math.atan2(p.nv, p.nu) for p in planes)
    gaps = [b - a for a, b in zip(angles, angles[1:])] + [angles[0] + 2 * math.pi - angles[-1]]
    if max(gaps) >= math.pi:
        return None
    points: list[Point] = []
    for i, p in enumerate(planes):
        for q in planes[i + 1 :]:
            det = p.nu * q.nv - p.nv * q.nu
            if det == 0.0:
                continue
            cp, cq = p.nu * p.u0 + p.nv * p.v0, q.nu * q.u0 + q.nv * q.v0
            points.append(((cp * q.nv - cq * p.nv) / det, (p.nu * cq - q.nu * cp) / det))
    scale = max((abs(c) for pt in points for c in pt), default=0.0) + max(abs(c) for p in planes for c in (p.u0, p.v0))
    tol = 1e-12 * (scale + 1e-300)
    inside = [
        pt for pt in points
        if all(p.nu * (pt[0] - p.u0) + p.nv * (pt[1] - p.v0) >= -tol * math.hypot(p.nu, p.nv) for p in planes)
    ]
    if not inside:
        return _NOWHERE
    us, vs = [pt[0] for pt in inside], [pt[1] for pt in inside]
    pad = 1e-9 * (max(us) - min(us) + max(vs) - min(vs)) + tol
    return (min(us) - pad, min(vs) - pad, max(us) + pad, max(vs) + pad)


def _composed_area(shape: Shape) -> float:
    from fenwok import _coverage

    return _coverage.shape_area(shape)


# ---------------------------------------------------------------------------
# The shape as the core takes it

_KIND = {Disk: 0, Ellipse: 1, HalfPlane: 2}
_OP_LEAF, _OP_UNION, _OP_INTERSECTION, _OP_PARITY = 0, 1, 2, 3


def program(shape: Shape) -> tuple[npt.NDArray[Any], ...]:
    """The arrays of the core's shape (made once per shape, kept with it): see `make_program`."""
    made: tuple[npt.NDArray[Any], ...] | None = getattr(shape, "_program", None)
    if made is None:
        made = make_program(shape)
        for a in made:
            a.flags.writeable = False
        object.__setattr__(shape, "_program", made)
    return made


def make_program(shape: Shape) -> tuple[npt.NDArray[Any], ...]:
    """The arrays of the core's shape: primitives, rings and the expression's nodes (root first).

    Primitives equal bit for bit are one primitive of the core, so that
    ``A | A`` and ``A - A`` are exact: their boundaries are the same pieces.
    A difference a - b is the intersection of a and the complement of b; a
    complement is a flag on its operand's node.
    """
    kinds: list[int] = []
    params: list[tuple[float, ...]] = []
    ring_of = [0]
    xs: list[npt.NDArray[np.float64]] = []
    ys: list[npt.NDArray[np.float64]] = []
    starts: list[npt.NDArray[np.int64]] = [np.zeros(1, dtype=np.int64)]
    vertices = 0
    by_key: dict[tuple[object, ...], int] = {}

    def primitive(p: Primitive) -> int:
        nonlocal vertices
        key = p._key()
        k = by_key.get(key)
        if k is not None:
            return k
        k = by_key[key] = len(kinds)
        if isinstance(p, _Vertices):
            kinds.append(3)
            params.append((0.0,) * 5)
            xs.append(p._x)
            ys.append(p._y)
            starts.append(p._start[1:] + vertices)
            vertices += p._x.size
            ring_of.append(ring_of[-1] + p._start.size - 1)
        else:
            kinds.append(_KIND[type(p)])
            values = tuple(float(getattr(p, f)) for f in p._fields)
            params.append(values + (0.0,) * (5 - len(values)))
            ring_of.append(ring_of[-1])
        return k

    op: list[int] = []
    parent: list[int] = []
    leaf: list[int] = []
    negated: list[int] = []
    stack: list[tuple[Shape, int, int]] = [(shape, -1, 0)]
    while stack:
        node, up, neg = stack.pop()
        while isinstance(node, _Complement):
            node, neg = node._inner, neg ^ 1
        k = len(op)
        parent.append(up)
        negated.append(neg)
        if isinstance(node, Primitive):
            op.append(_OP_LEAF)
            leaf.append(primitive(node))
            continue
        leaf.append(0)
        if isinstance(node, _Union):
            op.append(_OP_UNION)
            stack.extend((c, k, 0) for c in reversed(node.parts))
        elif isinstance(node, _Intersection):
            op.append(_OP_INTERSECTION)
            stack.extend((c, k, 0) for c in reversed(node.parts))
        elif isinstance(node, _Difference):
            op.append(_OP_INTERSECTION)
            stack.extend([(node._children[1], k, 1), (node._children[0], k, 0)])
        else:
            op.append(_OP_PARITY)
            stack.extend((c, k, 0) for c in reversed(node._children))
    f64, i64, i32 = np.float64, np.int64, np.int32
    return (
        np.array(kinds, dtype=i32),
        np.array(params, dtype=f64).reshape(-1),
        np.array(ring_of, dtype=i64),
        np.concatenate(xs) if xs else np.empty(0),
        np.concatenate(ys) if ys else np.empty(0),
        np.concatenate(starts).astype(i64),
        np.array(op, dtype=i32),
        np.array(parent, dtype=i32),
        np.array(leaf, dtype=i32),
        np.array(negated, dtype=np.uint8),
    )


def kernel_of(shape: Shape) -> Disk | Ellipse | _Vertices | None:
    """The primitive whose own coverage function a shape of that one primitive takes, or None."""
    return shape if isinstance(shape, (Disk, Ellipse, _Vertices)) else None
