// Another pybind11 module in the same interpreter as _pathtrie, built the
// way any extension is (its own copy of nothing: the system's libstdc++),
// on the same core headers. It shares pybind11's interpreter-wide registry
// with _pathtrie, so it finds the native classes _pathtrie registered,
// takes and reads their instances, and is refused a registration of its
// own for them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace py = pybind11;
using quorvane::PathTrie;
using quorvane::PathTrieIterator;

PYBIND11_MODULE(registry_peer, m) {
    // The Python classes the registry holds for the native types.
    m.def("trie_class", [] { return py::type::of<PathTrie>(); });
    m.def("iterator_class", [] { return py::type::of<PathTrieIterator>(); });
    // Read with this module's own copy of the core's code.
    m.def("paths", [](const PathTrie& trie) { return trie.get_all_unique_paths(); });
    m.def("size", [](const PathTrie& trie) { return trie.size(); });
    m.def("next_path", [](PathTrieIterator& iterator) -> std::optional<std::string> {
        const auto step = iterator.next_step();
        if (!step) return std::nullopt;
        return std::string(step->path);
    });
    m.def("register_trie_again", [m]() { py::class_<PathTrie>(m, "PathTrie"); });
}
