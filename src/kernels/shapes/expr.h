// The boolean expression of a composed shape over its primitives, kept up
// to date as the primitives' memberships change one at a time.
//
// Nodes are leaves (a primitive's membership), unions, intersections and
// parities (symmetric differences), each with a negation flag (a
// difference a - b is a & ~b, a complement a flag). Every node counts its
// operands that are true: a union is true when the count is positive, an
// intersection when it equals its number of operands, a parity when it is
// odd. Flipping a primitive changes its leaves' counts in their parents
// and so on up while a node's value changes: a sweep that crosses the
// boundary of one primitive at a time pays for the depth of the tree at
// most, and for most crossings (a segment of a union of segments) one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace fenwok {

enum ExprOp : std::int32_t { kLeaf = 0, kUnion = 1, kIntersection = 2, kParity = 3 };

class Expr {
public:
    Expr() = default;
    // Node 0 is the root; parent[k] < k is not required, but every node but
    // the root has one, and leaves name their primitive (< prims).
    Expr(const std::int32_t *op, const std::uint8_t *negated, const std::int32_t *parent,
         const std::int32_t *prim, std::size_t nodes, std::size_t prims)
        : op_(op, op + nodes),
          neg_(negated, negated + nodes),
          parent_(parent, parent + nodes),
          prim_(nodes, 0),
          operands_(nodes, 0),
          leaf_start_(prims + 1, 0) {
        if (nodes == 0) throw std::invalid_argument("an expression needs a root");
        for (std::size_t k = 1; k < nodes; ++k) {
            if (parent_[k] < 0 || static_cast<std::size_t>(parent_[k]) >= nodes ||
                op_[static_cast<std::size_t>(parent_[k])] == kLeaf)
                throw std::invalid_argument("a node's parent must be an operator node");
            ++operands_[static_cast<std::size_t>(parent_[k])];
        }
        for (std::size_t k = 0; k < nodes; ++k)
            if (op_[k] == kLeaf) {
                if (prim[k] < 0 || static_cast<std::size_t>(prim[k]) >= prims)
                    throw std::invalid_argument("a leaf must name a primitive");
                prim_[k] = prim[k];
                ++leaf_start_[static_cast<std::size_t>(prim[k]) + 1];
            }
        for (std::size_t p = 0; p < prims; ++p) leaf_start_[p + 1] += leaf_start_[p];
        leaves_.resize(leaf_start_[prims]);
        std::vector<std::size_t> fill(leaf_start_.begin(), leaf_start_.end() - 1);
        for (std::size_t k = 0; k < nodes; ++k)
            if (op_[k] == kLeaf)
                leaves_[fill[static_cast<std::size_t>(prim[k])]++] = static_cast<std::int32_t>(k);
        // The state with every primitive outside, computed leaves first:
        // a node's value is final once all its operands are.
        init_count_.assign(nodes, 0);
        init_value_.assign(nodes, 0);
        std::vector<std::int32_t> pending(operands_);
        std::vector<std::int32_t> ready;
        for (std::size_t k = 0; k < nodes; ++k)
            if (op_[k] == kLeaf || operands_[k] == 0) ready.push_back(static_cast<std::int32_t>(k));
        std::size_t done = 0;
        while (!ready.empty()) {
            const std::size_t k = static_cast<std::size_t>(ready.back());
            ready.pop_back();
            ++done;
            init_value_[k] = output(op_[k], init_count_[k], operands_[k], 0) ^ neg_[k];
            if (k == 0) continue;
            const std::size_t p = static_cast<std::size_t>(parent_[k]);
            init_count_[p] += init_value_[k];
            if (--pending[p] == 0) ready.push_back(static_cast<std::int32_t>(p));
        }
        if (done != nodes) throw std::invalid_argument("an expression must be a tree");
    }

    std::size_t nodes() const { return op_.size(); }
    std::size_t prims() const { return leaf_start_.size() - 1; }
    // The value with every primitive outside.
    bool outside_value() const { return init_value_[0] != 0; }

    // A sweep's state (counts and values per node, memberships per
    // primitive) in scratch memory, and its reset to everything outside.
    template <class Take>
    void carve(Take &&take, std::int32_t *&count, std::uint8_t *&value,
               std::uint8_t *&member) const {
        count = take.template take<std::int32_t>(nodes());
        value = take.template take<std::uint8_t>(nodes());
        member = take.template take<std::uint8_t>(prims());
    }
    void reset(std::int32_t *count, std::uint8_t *value, std::uint8_t *member) const {
        std::copy(init_count_.begin(), init_count_.end(), count);
        std::copy(init_value_.begin(), init_value_.end(), value);
        std::fill(member, member + prims(), std::uint8_t{0});
    }

    // Flips primitive p's membership; returns the root's value after it.
    bool flip(std::int32_t *count, std::uint8_t *value, std::uint8_t *member, std::size_t p) const {
        member[p] ^= 1u;
        for (std::size_t l = leaf_start_[p]; l < leaf_start_[p + 1]; ++l) {
            std::size_t k = static_cast<std::size_t>(leaves_[l]);
            std::uint8_t v = static_cast<std::uint8_t>(member[p] ^ neg_[k]);
            while (v != value[k]) {
                value[k] = v;
                if (k == 0) break;
                const std::size_t up = static_cast<std::size_t>(parent_[k]);
                count[up] += v ? 1 : -1;
                k = up;
                v = static_cast<std::uint8_t>(output(op_[k], count[k], operands_[k], 0) ^ neg_[k]);
            }
        }
        return value[0] != 0;
    }

    // The value for the memberships `member` (one byte per primitive), from scratch.
    bool evaluate(const std::uint8_t *member) const {
        std::vector<std::int32_t> count(nodes(), 0);
        std::vector<std::uint8_t> value(nodes(), 0);
        std::vector<std::int32_t> pending(operands_);
        std::vector<std::int32_t> ready;
        for (std::size_t k = 0; k < nodes(); ++k)
            if (op_[k] == kLeaf || operands_[k] == 0) ready.push_back(static_cast<std::int32_t>(k));
        while (!ready.empty()) {
            const std::size_t k = static_cast<std::size_t>(ready.back());
            ready.pop_back();
            const std::uint8_t leaf =
                op_[k] == kLeaf ? member[static_cast<std::size_t>(prim_[k])] : 0;
            value[k] = output(op_[k], count[k], operands_[k], leaf) ^ neg_[k];
            if (k == 0) continue;
            const std::size_t p = static_cast<std::size_t>(parent_[k]);
            count[p] += value[k];
            if (--pending[p] == 0) ready.push_back(static_cast<std::int32_t>(p));
        }
        return value[0] != 0;
    }

private:
    static std::uint8_t output(std::int32_t op, std::int32_t count, std::int32_t n,
                               std::uint8_t leaf) {
        switch (op) {
        case kLeaf:
            return leaf;
        case kUnion:
            return count > 0;
        case kIntersection:
            return count == n;
        default:
            return static_cast<std::uint8_t>(count & 1);
        }
    }
    std::vector<std::int32_t> op_;
    std::vector<std::uint8_t> neg_;
    std::vector<std::int32_t> parent_, prim_, operands_;
    std::vector<std::size_t> leaf_start_;
    std::vector<std::int32_t> leaves_;
    std::vector<std::int32_t> init_count_;
    std::vector<std::uint8_t> init_value_;
};

}  // namespace fenwok
