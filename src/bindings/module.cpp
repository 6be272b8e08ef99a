// The interpreter surface of _pathtrie. Everything Python sees is declared
// here, in registration order; the work itself lives in the core headers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace py = pybind11;

namespace pathtrie_bindings {

// The self of a bound method, proven to hold a constructed native object.
// An object made by __new__ without __init__ owns only raw storage, and the
// library hands that to a method as readily as a real object.
template <typename T>
class Constructed {
public:
    explicit Constructed(T& object) noexcept : object(&object) {}
    T* operator->() const noexcept { return object; }
    T& operator*() const noexcept { return *object; }

private:
    T* object;
};

}  // namespace pathtrie_bindings

namespace pybind11::detail {

// Loads like the class itself (same type check, same name in signatures),
// then refuses an instance whose holder was never constructed. One flag
// test on the instance: this sits on the path of every insert and step.
template <typename T>
struct type_caster<pathtrie_bindings::Constructed<T>> {
    static constexpr auto name = make_caster<T>::name;

    template <typename>
    using cast_op_type = pathtrie_bindings::Constructed<T>;

    bool load(handle src, bool convert) {
        if (!base.load(src, convert)) return false;
        auto* inst = reinterpret_cast<instance*>(src.ptr());
        if (!inst->get_value_and_holder().holder_constructed()) {
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                             " object is not initialized: it was made by __new__ without __init__");
        }
        return true;
    }

    operator pathtrie_bindings::Constructed<T>() {
        return pathtrie_bindings::Constructed<T>(*static_cast<T*>(base.value));
    }

private:
    type_caster_base<T> base;
};

}  // namespace pybind11::detail

namespace pathtrie_bindings {

using quorvane::PathTrie;
using quorvane::PathTrieIterator;
using Trie = Constructed<PathTrie>;
using Iterator = Constructed<PathTrieIterator>;

PathTrieIterator& iterator_self(Iterator self) { return *self; }

std::string next_path(Iterator self) {
    auto path = self->next();
    if (!path) throw py::stop_iteration("");
    return std::move(*path);
}

PathTrieIterator iterate(Trie self) { return PathTrieIterator(*self); }

void clear(Trie self) { self->clear(); }

void insert(Trie self, std::string_view path) { self->insert(path); }

std::vector<std::string> get_all_unique_paths(Trie self) { return self->get_all_unique_paths(); }

}  // namespace pathtrie_bindings

PYBIND11_MODULE(_pathtrie, m) {
    namespace b = pathtrie_bindings;
    m.doc() = "High-performance unique path generator using a trie.";

    // Registered first, so that PathTrie.__iter__'s signature names this
    // class rather than the native type.
    py::class_<b::PathTrieIterator>(m, "PathTrieIterator")
        .def("__iter__", &b::iterator_self, py::return_value_policy::reference_internal,
             "Returns self as an iterator.")
        .def("__next__", &b::next_path, "Returns the next unique path string.");

    py::class_<b::PathTrie>(m, "PathTrie")
        .def(py::init<>())
        // keep_alive is essential: the iterator walks the trie's nodes.
        .def("__iter__", &b::iterate, py::keep_alive<0, 1>(),
             "Returns all unique paths as a generator of strings.")
        .def("clear", &b::clear, "Clears the entire trie.")
        .def("insert", &b::insert, py::arg("path"), "Inserts a single path into a trie.")
        .def("get_all_unique_paths", &b::get_all_unique_paths,
             "Returns all unique paths as a list of strings.");
}
