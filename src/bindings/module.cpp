// The interpreter surface of _pathtrie. Everything Python sees is declared
// here, in registration order; the work itself lives in the core headers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace py = pybind11;

namespace {

using quorvane::PathTrie;
using quorvane::PathTrieIterator;

std::string next_path(PathTrieIterator& iterator) {
    auto path = iterator.next();
    if (!path) throw py::stop_iteration("");
    return std::move(*path);
}

}  // namespace

PYBIND11_MODULE(_pathtrie, m) {
    m.doc() = "High-performance unique path generator using a trie.";

    // Registered first, so that PathTrie.__iter__'s signature names this
    // class rather than the native type.
    py::class_<PathTrieIterator>(m, "PathTrieIterator")
        .def(
            "__iter__", [](PathTrieIterator& self) -> PathTrieIterator& { return self; },
            py::return_value_policy::reference_internal, "Returns self as an iterator.")
        .def("__next__", &next_path, "Returns the next unique path string.");

    py::class_<PathTrie>(m, "PathTrie")
        .def(py::init<>())
        // keep_alive is essential: the iterator walks the trie's nodes.
        .def(
            "__iter__", [](const PathTrie& self) { return PathTrieIterator(self); },
            py::keep_alive<0, 1>(), "Returns all unique paths as a generator of strings.")
        .def("clear", &PathTrie::clear, "Clears the entire trie.")
        .def("insert", &PathTrie::insert, py::arg("path"), "Inserts a single path into a trie.")
        .def("get_all_unique_paths", &PathTrie::get_all_unique_paths,
             "Returns all unique paths as a list of strings.");
}
