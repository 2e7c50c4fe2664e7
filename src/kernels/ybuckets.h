// The index of edges by height that the polygon kernels share: the mask's
// rows (mask.cpp) and the polygon paths' point parity (RayIndex,
// polygon/edges.h). Bucket b of `buckets` equal slices of the heights from
// y0 on lists the edges whose span of heights meets it, in edge order (the
// ray index then orders each list by smallest x).
//
// The bucket of y is floor((y - y0) * scale), clamped to the first and the
// last: a monotone function of y, so every y in an edge's span falls into a
// bucket from that of its lower end to that of its upper end, and an edge
// listed in all of those is never missed; a NaN y takes the first.
//
// Where the lists live is the user's choice (Lists): the mask's index is
// optional and takes malloc, which may fail and leave the mask to test
// every edge (MallocLists); the ray index's is std::vector, whose failure
// is the call's std::bad_alloc (VectorLists).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fenwok {

// Offsets (buckets + 1 of them) and edge ids from malloc; allocate() is
// false, and the index unusable, where malloc fails.
class MallocLists {
public:
    MallocLists() = default;
    MallocLists(const MallocLists &) = delete;
    MallocLists &operator=(const MallocLists &) = delete;
    ~MallocLists() {
        std::free(offsets);
        std::free(ids);
    }
    bool allocate(std::size_t buckets, std::size_t total) {
        offsets = static_cast<std::uint32_t *>(std::malloc((buckets + 1) * sizeof(std::uint32_t)));
        ids =
            static_cast<std::uint32_t *>(std::malloc((total ? total : 1) * sizeof(std::uint32_t)));
        if (!offsets || !ids) return false;
        std::fill(offsets, offsets + buckets + 1, 0u);
        return true;
    }
    std::uint32_t *offsets = nullptr, *ids = nullptr;
};

// The same in std::vector (std::bad_alloc where memory runs out). Before
// any build it is one empty bucket.
class VectorLists {
public:
    VectorLists() = default;
    VectorLists(const VectorLists &) = delete;  // offsets may point into itself
    VectorLists &operator=(const VectorLists &) = delete;
    bool allocate(std::size_t buckets, std::size_t total) {
        offsets_.assign(buckets + 1, 0);
        ids_.resize(total);
        offsets = offsets_.data();
        ids = ids_.data();
        return true;
    }
    std::uint32_t *offsets = empty_, *ids = nullptr;

private:
    std::uint32_t empty_[2] = {0, 0};
    std::vector<std::uint32_t> offsets_, ids_;
};

template <class Lists>
class YBuckets {
public:
    std::size_t bucket(double y) const {
        const double t = (y - y0_) * scale_;
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(buckets_)) return buckets_ - 1;
        return static_cast<std::size_t>(t);
    }
    // The ids listed in bucket b, [begin(b), end(b)).
    std::uint32_t *begin(std::size_t b) const { return lists_.ids + lists_.offsets[b]; }
    std::uint32_t *end(std::size_t b) const { return lists_.ids + lists_.offsets[b + 1]; }
    std::size_t buckets() const { return buckets_; }

    // The index of edges 0 .. n-1 over heights from y0 to y1, where
    // span(k, lo, hi) gives edge k's heights, or false for an edge that is
    // never listed. The bucket count starts at `first` and halves while the
    // lists would hold more than `budget` ids; `least` is the fewest tried,
    // taken whatever its lists hold when `settle`, else the build fails
    // there (and where the lists cannot be allocated).
    template <class Span>
    bool build(std::size_t n, double y0, double y1, std::size_t first, std::size_t least,
               std::size_t budget, bool settle, Span span) {
        y0_ = y0;
        for (buckets_ = first; buckets_ >= least; buckets_ /= 2) {
            scale_ = y1 > y0 ? static_cast<double>(buckets_) / (y1 - y0) : 0.0;
            std::size_t total = 0;
            double lo, hi;
            for (std::size_t k = 0; k < n; ++k)
                if (span(k, lo, hi)) total += bucket(hi) - bucket(lo) + 1;
            if (total > budget && !(settle && buckets_ == least)) continue;
            if (!lists_.allocate(buckets_, total)) return false;
            std::uint32_t *offsets = lists_.offsets;
            for (std::size_t k = 0; k < n; ++k)
                if (span(k, lo, hi))
                    for (std::size_t b = bucket(lo), e = bucket(hi); b <= e; ++b) ++offsets[b + 1];
            for (std::size_t b = 0; b < buckets_; ++b) offsets[b + 1] += offsets[b];
            // Filled in edge order, so every bucket lists its edges ascending.
            for (std::size_t k = 0; k < n; ++k)
                if (span(k, lo, hi))
                    for (std::size_t b = bucket(lo), e = bucket(hi); b <= e; ++b)
                        lists_.ids[offsets[b]++] = static_cast<std::uint32_t>(k);
            // offsets[b] now holds the end of bucket b: shift back by one.
            for (std::size_t b = buckets_; b > 0; --b) offsets[b] = offsets[b - 1];
            offsets[0] = 0;
            return true;
        }
        return false;
    }

private:
    Lists lists_;
    std::size_t buckets_ = 1;
    double y0_ = 0.0, scale_ = 0.0;
};

}  // namespace fenwok
