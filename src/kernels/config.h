// Every threshold and block size of the kernels and of the core that runs
// them, in one place, each named for what it is. (Tolerances that come with
// a derivation, such as clear_of_edge_1's margin or the polygon paths'
// kTouch, stay beside it.) benchmarks/bounds.cpp includes this file, so
// that the bounds stream and split as fenwok does.
#pragma once

#include <cstddef>

namespace fenwok {

// Outputs of at least this many bytes (4 MiB), far more than the caches
// hold, are written with streaming stores: they skip reading each line of
// out into the cache before it is written. kStreamMin is the same in
// doubles; the bindings decide it per call, the affine polygon grid per
// image.
constexpr std::size_t kStreamBytes = std::size_t{1} << 22;
constexpr std::size_t kStreamMin = kStreamBytes / sizeof(double);

// Result arrays the core allocates itself (segment rows): from 4 MiB on
// (NumPy's own threshold) in huge pages of 2 MiB.
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeArrayMin = std::size_t{1} << 22;

// The per-pixel polygon path decides for itself, per chunk of pixels it is
// handed (a chunk of a large call is 2^17 to 2^18 of them): streaming from
// 2^17 pixels on, in blocks of 256 pixels decided through a buffer.
constexpr std::size_t kDistortedStreamMin = std::size_t{1} << 17;
constexpr std::size_t kDistortedBlock = 256;

// The disk's SIMD loop keeps the pixels near the rim in a buffer of this
// many and computes them a full vector at a time when it is full.
constexpr std::size_t kRimBlock = 512;

// Aperture photometry (disk_sums.cpp) forms the fractions of an aperture's
// window in pieces of at most this many pixels (a row of the window at
// least), which stay in cache.
constexpr std::size_t kSumBlock = 4096;

// The core's work splitting (bindings/core.cpp). Element-wise calls run in
// chunks of kChunkMin to kChunkMax elements (multiples of 64): large enough
// that waking a pool thread (microseconds) is noise, small enough that every
// worker gets several and that a signal is seen within a few milliseconds.
// The mask runs in bands of rows of at least kMaskBandPoints points (a band
// pays for its own edge index), the affine polygon grid in bands of at most
// kRasterBandPoints points.
constexpr std::size_t kChunkMin = std::size_t{1} << 14;
constexpr std::size_t kChunkMax = std::size_t{1} << 18;
constexpr std::size_t kMaskBandPoints = std::size_t{1} << 15;
constexpr std::size_t kRasterBandPoints = std::size_t{1} << 18;

// Inputs that are neither contiguous nor constant are gathered, and
// constants repeated, into buffers of this many elements (in cache).
constexpr std::size_t kGatherBlock = 2048;

// The mask's index of edges by height pays from this many vertices on.
constexpr std::size_t kMaskIndexMinVertices = 64;

}  // namespace fenwok
