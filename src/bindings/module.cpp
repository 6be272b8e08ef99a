// The interpreter surface of _pathtrie. Everything Python sees is declared
// here, in registration order; the work itself lives in the core headers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstring>
#include <stdexcept>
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
// test on the instance: this sits on the path of every call that neither
// insert's short road nor the iterator's slot takes.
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

// The object a constructed instance of the plain layout (one bound class,
// held by value) holds, read from the instance's own fields as the
// library's accessor would after its checks; null for any other instance.
// This sits on the road of every step and every insert.
template <typename T>
T* plain_value(PyObject* self) noexcept {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (!instance->simple_layout || !instance->simple_holder_constructed) return nullptr;
    return static_cast<T*>(instance->simple_value_holder[0]);
}

// The str strict UTF-8 decoding gives, as a new reference, or null with the
// decoder's error set. Paths are nearly always ASCII, whose str the decoder
// makes as a compact ASCII str filled by one copy: the same is done here
// without its general checks. Shorter paths go to the decoder, which hands
// out the interpreter's shared one-character strings.
PyObject* path_str(std::string_view path, bool ascii) noexcept {
    const auto size = static_cast<Py_ssize_t>(path.size());
    if (size < 2 || !ascii) return PyUnicode_DecodeUTF8(path.data(), size, nullptr);
    PyObject* made = PyUnicode_New(size, 127);
    if (made != nullptr) std::memcpy(PyUnicode_DATA(made), path.data(), path.size());
    return made;
}

// The str is made straight from the walk's own buffer.
py::str next_path(Iterator self) {
    auto step = self->next_step();
    if (!step) throw py::stop_iteration("");
    PyObject* made = path_str(step->path, step->ascii);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(made);
}

// The slot serves PathTrieIterator and any subclass that does not define
// its own __next__. A constructed instance with the plain layout is read
// straight from the instance, without the caster's lookup of the
// registered type by name; anything else goes through the caster, for the
// usual errors.
Iterator iterator_of(PyObject* self) {
    if (auto* iterator = plain_value<PathTrieIterator>(self)) return Iterator(*iterator);
    py::detail::make_caster<Iterator> caster;
    if (!caster.load(self, false)) throw py::type_error("not a PathTrieIterator");
    return py::detail::cast_op<Iterator>(caster);
}

// next() and for loops call the type's slot, which the library points at
// the generic lookup and call of __next__; this does the same step with
// the same checks and errors, without that round trip on every path.
PyObject* next_path_slot(PyObject* self) noexcept {
    try {
        return next_path(iterator_of(self)).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PathTrieIterator iterate(Trie self) { return PathTrieIterator(*self); }

void clear(Trie self) { self->clear(); }

void insert(Trie self, std::string_view path) { self->insert(path); }

// The library's generic call of a bound function, named through a class
// derived from the one that keeps it protected.
struct GenericCall : py::cpp_function {
    using py::cpp_function::dispatcher;
};

// The trie behind self when self is a constructed instance of the very
// class the function is bound in; otherwise null, for the generic call to
// sort out. The class is read from the function's own record, which lives
// as long as the function does, in whichever interpreter made it.
PathTrie* plain_trie(PyObject* record, PyObject* self) noexcept {
    const auto* function = reinterpret_cast<py::detail::function_record_PyObject*>(record)->cpp_func_rec;
    if (Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(function->scope.ptr())) return nullptr;
    return plain_value<PathTrie>(self);
}

// insert() as bound, taking the common call on a short road: a str passed
// by position to a constructed PathTrie (not a subclass). Loading arguments
// the generic way costs several times what inserting a stored path does.
// Every other call, and any str without UTF-8 form, goes the generic way,
// which converts and reports errors as it always has.
PyObject* insert_call(PyObject* record, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 2 && PyUnicode_CheckExact(args[1])) {
        if (PathTrie* trie = plain_trie(record, args[0])) {
            Py_ssize_t size = 0;
            if (const char* bytes = PyUnicode_AsUTF8AndSize(args[1], &size)) {
                try {
                    trie->insert({bytes, static_cast<std::size_t>(size)});
                } catch (...) {
                    py::detail::try_translate_exceptions();
                    return nullptr;
                }
                Py_RETURN_NONE;
            }
            PyErr_Clear();
        }
    }
    return GenericCall::dispatcher(record, args, nargsf, kwnames);
}

// The bound method object stays the library's own (same type, signature,
// docstring and errors); only the C function its definition calls changes.
// That is done only to the library's own generic call on its own record:
// should a library version bind methods another way, insert keeps the
// generic road.
void take_short_road_for_insert(const py::handle& trie_class) {
    const py::handle bound = py::detail::get_function(trie_class.attr("__dict__")["insert"]);
    if (!PyCFunction_Check(bound.ptr())) return;
    auto* function = reinterpret_cast<PyCFunctionObject*>(bound.ptr());
    const auto generic = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&GenericCall::dispatcher));
    if (function->m_ml->ml_meth != generic || function->m_ml->ml_flags != (METH_FASTCALL | METH_KEYWORDS) ||
        py::detail::function_record_ptr_from_PyObject(function->m_self) == nullptr) {
        return;
    }
    function->m_ml->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&insert_call));
}

// The list is sized up front and filled in the walk's order. Each str is
// made straight from the walk's own buffer, some before their turn while
// a large tree is walked in interleaved parts: no native copy of the
// paths is ever made.
py::typing::List<py::str> get_all_unique_paths(Trie self) {
    const auto count = static_cast<Py_ssize_t>(self->size());
    py::typing::List<py::str> result(count);
    Py_ssize_t index = 0;
    auto make = [](std::string_view path, bool ascii) {
        PyObject* made = path_str(path, ascii);
        if (made == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    };
    auto keep = [&](py::object&& made) {
        // A walk longer than the count would write past the list's end.
        if (index == count) throw std::logic_error("PathTrie listed more paths than it holds");
        PyList_SET_ITEM(result.ptr(), index++, made.release().ptr());
    };
    self->for_each_path(make, keep);
    return result;
}

}  // namespace pathtrie_bindings

PYBIND11_MODULE(_pathtrie, m) {
    namespace b = pathtrie_bindings;
    m.doc() = "High-performance unique path generator using a trie.";

    // Registered first, so that PathTrie.__iter__'s signature names this
    // class rather than the native type.
    py::class_<b::PathTrieIterator> iterator_class(m, "PathTrieIterator");
    iterator_class
        .def("__iter__", &b::iterator_self, py::return_value_policy::reference_internal,
             "Returns self as an iterator.")
        .def("__next__", &b::next_path, "Returns the next unique path string.");
    auto* iterator_type = reinterpret_cast<PyTypeObject*>(iterator_class.ptr());
    iterator_type->tp_iternext = &b::next_path_slot;
    PyType_Modified(iterator_type);

    py::class_<b::PathTrie> trie_class(m, "PathTrie");
    trie_class
        .def(py::init<>())
        // keep_alive is essential: the iterator walks the trie's nodes.
        .def("__iter__", &b::iterate, py::keep_alive<0, 1>(),
             "Returns all unique paths as a generator of strings.")
        .def("clear", &b::clear, "Clears the entire trie.")
        .def("insert", &b::insert, py::arg("path"), "Inserts a single path into a trie.")
        .def("get_all_unique_paths", &b::get_all_unique_paths,
             "Returns all unique paths as a list of strings.");
    b::take_short_road_for_insert(trie_class);
}
