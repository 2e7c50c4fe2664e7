// The test-only target control (src/kernels/targets.h) as each module
// exposes it: _targets(), the SIMD targets compiled in and supported by
// this CPU as (name, bits) pairs, the scalar loops last as ("scalar", 0),
// and _use_target(bits), which runs one of them from then on (ValueError
// for bits that are not one). Only the FENWOK_TARGET_CONTROL build has it;
// the shipped modules never do.
#pragma once

#ifdef FENWOK_TARGET_CONTROL

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "kernels/targets.h"

namespace fenwok {
namespace bindings {

inline void def_target_control(pybind11::module_ &m) {
    namespace py = pybind11;
    m.def("_targets", [] {
        py::list targets;
        for (const auto &t : simd_targets()) targets.append(py::make_tuple(t.first, t.second));
        return targets;
    });
    m.def("_use_target", [](std::int64_t bits) {
        try {
            use_simd_target(bits);
        } catch (const std::invalid_argument &e) {
            throw py::value_error(e.what());
        }
    });
}

}  // namespace bindings
}  // namespace fenwok

#endif  // FENWOK_TARGET_CONTROL
