// pathtrie.unique_paths, registered into the native module by its body.
#pragma once

#include <pybind11/pybind11.h>

namespace pathtrie_native {

void add_unique_paths(pybind11::module_& module);

}  // namespace pathtrie_native
