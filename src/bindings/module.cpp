// The interpreter surface of _pathtrie. Everything Python sees is declared
// here, in registration order; the work itself lives in the core headers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "path_trie.hpp"
#include "path_trie_iterator.hpp"

namespace py = pybind11;

// Beyond the library's public interface, this file reads an instance's
// value and holder flags (the short roads, the check of the caster below),
// the library's list of objects an instance keeps alive (the iterator's
// references, for the collector) and its exception translation. Those are
// the 3.0 series' with internals version 11: any other must be read anew.
static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 0 && PYBIND11_INTERNALS_VERSION == 11,
              "module.cpp reads pybind11 3.0 instance internals; check them against this version");

namespace pathtrie_bindings {

// The self of a bound method, proven by its caster (checked_value, below)
// to hold a constructed native object of T.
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

// The native object of the bound class T in self, checked the whole way:
// null when self is no instance of that class (the caller reports the
// arguments as incompatible), a TypeError when its storage does not hold
// one. An object made by __new__ without __init__ owns only raw storage,
// and the library would hand that to a method as readily as a real object.
// One object may hold the parts of several bound classes; the one for T is
// found by T's own record, not taken as the first.
template <typename T>
T* checked_value(handle self) {
    const type_info* bound = get_type_info(typeid(T), /*throw_if_missing=*/true);
    if (!PyObject_TypeCheck(self.ptr(), bound->type)) return nullptr;
    auto* inst = reinterpret_cast<instance*>(self.ptr());
    // The instance's storage was laid out for the bound bases its class
    // had when it was made; a __class__ assignment may since have given it
    // a class with others. Reading it by the new ones would be reading
    // past it. (The two classes of this module refuse each other's layout,
    // so only classes mixed with other modules' bound ones can get here.)
    const auto& bases = all_type_info(Py_TYPE(self.ptr()));
    const bool simple = bases.size() == 1 && bases.front()->holder_size_in_ptrs <= instance_simple_holder_in_ptrs();
    if (inst->simple_layout != simple) {
        throw type_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                         " object was made for another class: its native parts cannot be found");
    }
    const value_and_holder part = inst->get_value_and_holder(bound, /*throw_if_missing=*/false);
    if (part.inst == nullptr || !part.holder_constructed() || part.value_ptr() == nullptr) {
        throw type_error(std::string(Py_TYPE(self.ptr())->tp_name) +
                         " object is not initialized: it was made by __new__ without __init__");
    }
    return part.template value_ptr<T>();
}

// Loads like the class itself (same check of self's class, same name in
// signatures), through checked_value. This sits on the road of every call
// that neither insert's short road nor the iterator's slot takes.
template <typename T>
struct type_caster<pathtrie_bindings::Constructed<T>> {
    static constexpr auto name = make_caster<T>::name;

    template <typename>
    using cast_op_type = pathtrie_bindings::Constructed<T>;

    bool load(handle src, bool /*convert*/) {
        value = checked_value<T>(src);
        return value != nullptr;
    }

    operator pathtrie_bindings::Constructed<T>() { return pathtrie_bindings::Constructed<T>(*value); }

private:
    T* value = nullptr;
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
// This sits on the road of every step and every insert, whose callers have
// proven that self's class is exactly the bound class T.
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

int traverse_iterator(PyObject* self, visitproc visit, void* arg) noexcept;

// The slot serves PathTrieIterator and any subclass that does not define
// its own __next__. An instance of the bound class itself (the one class
// whose instances the collector traverses with traverse_iterator: a Python
// subclass gets the interpreter's own traversal, which calls it) is read
// straight from the instance, without the caster's lookup of the
// registered type; anything else goes through the caster's checks, for
// the usual errors.
Iterator iterator_of(PyObject* self) {
    if (Py_TYPE(self)->tp_traverse == &traverse_iterator) {
        if (auto* iterator = plain_value<PathTrieIterator>(self)) return Iterator(*iterator);
    }
    if (auto* iterator = py::detail::checked_value<PathTrieIterator>(self)) return Iterator(*iterator);
    throw py::type_error("not a PathTrieIterator");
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

// The library keeps the references an instance holds to the objects it
// keeps alive in a table of its own, where the collector cannot see them:
// a trie that holds its own iterator (in a subclass's attribute) would be
// a cycle never freed. The iterator type reports the reference to its trie
// and lets the collector drop it; the collector does so only when nothing
// outside the cycle reaches either object, so no step can follow. The tree
// may then go before the iterator's native part, which frees its frames
// without reading a node.
int traverse_iterator(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    if (!reinterpret_cast<py::detail::instance*>(self)->has_patients) return 0;
    int visited = 0;
    py::detail::with_internals_if_internals([&](py::detail::internals& internals) {
        const auto kept = internals.patients.find(self);
        if (kept == internals.patients.end()) return;
        for (PyObject* patient : kept->second) {
            visited = visit(patient, arg);
            if (visited != 0) return;
        }
    });
    return visited;
}

int clear_iterator(PyObject* self) noexcept {
    if (reinterpret_cast<py::detail::instance*>(self)->has_patients) py::detail::clear_patients(self);
    return 0;
}

// pybind11 finds an instance's native parts at offsets that follow from
// the bound bases of the instance's class. Each of the two classes ends
// its instances in a word of its own (never read), so that the interpreter
// sees two instance layouts: it then refuses a class that derives from
// both ("multiple bases have instance lay-out conflict") and a __class__
// assignment from one family to the other, either of which would have
// the parts of one read as the other's.
void give_own_layout(PyHeapTypeObject* type) noexcept {
    type->ht_type.tp_basicsize += static_cast<Py_ssize_t>(sizeof(void*));
}

void set_up_iterator_type(PyHeapTypeObject* type) noexcept {
    give_own_layout(type);
    type->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->ht_type.tp_traverse = &traverse_iterator;
    type->ht_type.tp_clear = &clear_iterator;
}

PathTrieIterator iterate(Trie self) { return PathTrieIterator(*self); }

void clear(Trie self) { self->clear(); }

void insert(Trie self, std::string_view path) { self->insert(path); }

// The bytes of a str, bytes or bytearray exactly of its own type, as the
// bound insert converts them: a str's UTF-8 form (kept with the str), or
// nothing, with no error set, for a str that has none; the bytes as they
// are; the bytearray's current bytes, read in place as the library does
// (the trie copies what it keeps, and nothing runs between the read and
// the copy that could change them). Nothing for any other object, which
// includes every subclass.
std::optional<std::string_view> plain_path(PyObject* path) noexcept {
    if (PyUnicode_CheckExact(path)) {
        // An ASCII str is its own UTF-8 form, read in place without a call.
        if (PyUnicode_IS_COMPACT_ASCII(path)) {
            return std::string_view(static_cast<const char*>(PyUnicode_DATA(path)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(path)));
        }
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(path, &size);
        if (bytes == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string_view(bytes, static_cast<std::size_t>(size));
    }
    if (PyBytes_CheckExact(path)) {
        return std::string_view(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
    }
    if (PyByteArray_CheckExact(path)) {
        return std::string_view(PyByteArray_AS_STRING(path), static_cast<std::size_t>(PyByteArray_GET_SIZE(path)));
    }
    return std::nullopt;
}

// insert's own method, in the class's dict in place of the library's
// instance method: the common call (a str, bytes or bytearray passed by
// position to a constructed PathTrie, not a subclass) on a short road, and
// every other call handed to the library's function for insert as it came,
// which converts, refuses and reports errors as it does for the other
// methods. Loading arguments the generic way costs several times what
// inserting a stored path does. Its type has the method-descriptor flag, so
// that trie.insert(path) makes no bound method, and vectorcall. To a caller
// it is the library's instance method: its attributes are the function's,
// its repr and binding an instance method's.
struct InsertMethod {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* trie_class;
    PyObject* function;
    // Calls the short road took, where the tests read them: a call that
    // stopped taking it (or never reached this method) shows there.
    std::uint64_t short_calls;
};
static_assert(std::is_standard_layout_v<InsertMethod> &&
                  offsetof(InsertMethod, short_calls) + sizeof(std::uint64_t) == sizeof(InsertMethod) &&
                  offsetof(InsertMethod, function) + sizeof(PyObject*) == offsetof(InsertMethod, short_calls),
              "the tests read the function and the count as the last two words");

InsertMethod& insert_method(PyObject* self) noexcept { return *reinterpret_cast<InsertMethod*>(self); }

PyObject* call_insert(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) noexcept {
    InsertMethod& method = insert_method(self);
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 2 &&
        Py_TYPE(args[0]) == reinterpret_cast<PyTypeObject*>(method.trie_class)) {
        if (PathTrie* trie = plain_value<PathTrie>(args[0])) {
            if (const auto path = plain_path(args[1])) {
                ++method.short_calls;
                try {
                    trie->insert(*path);
                } catch (...) {
                    py::detail::try_translate_exceptions();
                    return nullptr;
                }
                Py_RETURN_NONE;
            }
        }
    }
    return PyObject_Vectorcall(method.function, args, nargsf, kwnames);
}

// From the class, the method itself (the library's metaclass hands out its
// instance methods so too); from an instance, a bound method of it, whose
// calls come back here with the instance in front.
PyObject* bind_insert(PyObject* self, PyObject* instance, PyObject* /*owner*/) noexcept {
    if (instance == nullptr) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

// Attributes of the type itself (the descriptors below, the object's
// slots) first, as an instance method looks them up, then the function's:
// a plain value in the type's dict (its __module__) gives way to the
// function's own.
PyObject* insert_attribute(PyObject* self, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if (PyObject* found = _PyType_Lookup(type, name)) {
        if (descrgetfunc get = Py_TYPE(found)->tp_descr_get) return get(found, self, reinterpret_cast<PyObject*>(type));
    }
    return PyObject_GetAttr(insert_method(self).function, name);
}

PyObject* insert_function(PyObject* self, void* /*closure*/) noexcept {
    return Py_NewRef(insert_method(self).function);
}

PyObject* insert_doc(PyObject* self, void* /*closure*/) noexcept {
    return PyObject_GetAttrString(insert_method(self).function, "__doc__");
}

PyObject* insert_repr(PyObject* self) noexcept {
    PyObject* name = PyObject_GetAttrString(insert_method(self).function, "__name__");
    if (name == nullptr) return nullptr;
    PyObject* text = PyUnicode_FromFormat("<instancemethod %S at %p>", name, self);
    Py_DECREF(name);
    return text;
}

// Equal to another of the same function, as an instance method is, and
// hashed as its function: unlike an instance method, so that its bound
// methods hash as the library's do.
PyObject* compare_insert(PyObject* self, PyObject* other, int op) noexcept {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    const int equal = PyObject_RichCompareBool(insert_method(self).function, insert_method(other).function, Py_EQ);
    if (equal < 0) return nullptr;
    return PyBool_FromLong((equal != 0) == (op == Py_EQ));
}

Py_hash_t hash_insert(PyObject* self) noexcept { return PyObject_Hash(insert_method(self).function); }

int traverse_insert(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(insert_method(self).trie_class);
    Py_VISIT(insert_method(self).function);
    return 0;
}

// No tp_clear: the collector breaks the cycle of the class, its dict and
// this method by clearing the dict, so a call never meets a method that
// has lost its class or function.
void free_insert(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(insert_method(self).trie_class);
    Py_CLEAR(insert_method(self).function);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

py::object insert_method_type() {
    // The type keeps a pointer to this table; the members and slots it copies.
    static PyGetSetDef attributes[] = {
        {"__func__", &insert_function, nullptr, nullptr, nullptr},
        {"__doc__", &insert_doc, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(InsertMethod, vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&free_insert)},
        {Py_tp_traverse, reinterpret_cast<void*>(&traverse_insert)},
        {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(&bind_insert)},
        {Py_tp_getattro, reinterpret_cast<void*>(&insert_attribute)},
        {Py_tp_getset, attributes},
        {Py_tp_members, members},
        {Py_tp_repr, reinterpret_cast<void*>(&insert_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&compare_insert)},
        {Py_tp_hash, reinterpret_cast<void*>(&hash_insert)},
        {0, nullptr},
    };
    PyType_Spec described{"_pathtrie.insert_method", sizeof(InsertMethod), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                         Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                     slots};
    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&described));
    if (!type) throw py::error_already_set();
    return type;
}

// Puts insert's own method in the place of the library's in the class,
// under the same name, at the same place in the class's dict.
void own_insert(const py::handle& trie_class) {
    const py::object library_method = trie_class.attr("__dict__")["insert"];
    py::object function = library_method.attr("__func__");
    const py::object type = insert_method_type();
    auto* method = PyObject_GC_New(InsertMethod, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (method == nullptr) throw py::error_already_set();
    method->vectorcall = &call_insert;
    method->trie_class = trie_class.inc_ref().ptr();
    method->function = function.release().ptr();
    method->short_calls = 0;
    PyObject_GC_Track(method);
    py::setattr(trie_class, "insert", py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method)));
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
    py::class_<b::PathTrieIterator> iterator_class(m, "PathTrieIterator", py::custom_type_setup(&b::set_up_iterator_type));
    iterator_class
        .def("__iter__", &b::iterator_self, py::return_value_policy::reference_internal,
             "Returns self as an iterator.")
        .def("__next__", &b::next_path, "Returns the next unique path string.");
    auto* iterator_type = reinterpret_cast<PyTypeObject*>(iterator_class.ptr());
    iterator_type->tp_iternext = &b::next_path_slot;
    PyType_Modified(iterator_type);

    py::class_<b::PathTrie> trie_class(m, "PathTrie", py::custom_type_setup(&b::give_own_layout));
    trie_class
        .def(py::init<>())
        // keep_alive is essential: the iterator walks the trie's nodes.
        .def("__iter__", &b::iterate, py::keep_alive<0, 1>(),
             "Returns all unique paths as a generator of strings.")
        .def("clear", &b::clear, "Clears the entire trie.")
        .def("insert", &b::insert, py::arg("path"), "Inserts a single path into a trie.")
        .def("get_all_unique_paths", &b::get_all_unique_paths,
             "Returns all unique paths as a list of strings.");
    b::own_insert(trie_class);
}
