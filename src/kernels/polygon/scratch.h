// Scratch memory of the polygon paths: one block per participant, carved
// into the arrays a band of rows or a run of pixels needs.
#pragma once

#include <cstddef>

namespace fenwok {
namespace polygon {

// Scratch memory carved into aligned arrays; the same sequence of take()
// sizes the block and lays it out.
class ScratchLayout {
public:
    explicit ScratchLayout(void *base) : base_(static_cast<char *>(base)) {}
    template <class T>
    T *take(std::size_t n) {
        used_ = (used_ + 63) & ~std::size_t{63};
        T *p = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
        used_ += n * sizeof(T);
        return p;
    }
    std::size_t size() const { return used_ + 64; }

private:
    char *base_;
    std::size_t used_ = 0;
};

}  // namespace polygon
}  // namespace fenwok
