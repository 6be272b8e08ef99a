// pathtrie.unique_paths: an iterable of Python paths to the list of their
// prefixes. The paths are read once with the interpreter's lock, the trie
// is built and dropped without it, and the list is made with it again; a
// path's own object stands for itself in the list wherever it is printed
// whole, so most lines of the input order cost no new object.
#include "unique_paths_binding.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_buffer.hpp"
#include "path_trie.hpp"
#include "sorted_listing.hpp"
#include "unique_prefixes.hpp"

namespace py = pybind11;

namespace pathtrie_native {
namespace {

constexpr std::string_view function_name = "unique_paths";

[[noreturn]] void refuse(PyObject* type, const std::string& message) {
    PyErr_SetString(type, (std::string(function_name) + ": " + message).c_str());
    throw py::error_already_set();
}

// The two kinds of path a call may take, which decide the result's type.
enum class Family { unknown, text, bytes };

const char* family_name(Family family) noexcept {
    return family == Family::text ? "str or path-like" : "bytes or bytearray";
}

// Marks kept per path.
enum Mark : std::uint8_t {
    names_directory = 1,  // written with a "/" at its end
    whole_is_owner = 2,   // its owner is the result's type and spells the whole path
};

// The paths as the job reads them (spelled as the listing spells them), and
// what keeps their bytes alive while the lock is released: each path's
// owner (a str, bytes or path-like's own, or a bytes made for it), or the
// copies spelled anew, which never move once made.
struct HeldPaths {
    Family family = Family::unknown;
    std::vector<std::string_view> spelled;
    std::vector<py::object> owners;
    std::vector<std::uint8_t> marks;
    std::deque<std::string> respelled;

    void reserve(std::size_t count) {
        spelled.reserve(count);
        owners.reserve(count);
        marks.reserve(count);
    }
};

std::string_view bytes_of(PyObject* bytes) noexcept {
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// The UTF-8 form of a str that is not all ASCII, as a new bytes object;
// a str without one (a lone surrogate) raises the interpreter's error, with
// the path's place in the call added to its reason.
py::object encoded(PyObject* text, std::size_t index) {
    PyObject* made = PyUnicode_AsUTF8String(text);
    if (made != nullptr) return py::reinterpret_steal<py::object>(made);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    py::error_already_set failure;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyUnicodeEncodeError_GetStart(failure.value().ptr(), &start);
    PyUnicodeEncodeError_GetEnd(failure.value().ptr(), &end);
    const std::string reason = py::str(failure.value().attr("reason"));
    py::object error = py::reinterpret_borrow<py::object>(PyExc_UnicodeEncodeError)(
        "utf-8", py::reinterpret_borrow<py::object>(text), start, end,
        reason + " in path " + std::to_string(index) + " given to " + std::string(function_name) +
            " (a name that is not UTF-8 goes in as bytes)");
    PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
    throw py::error_already_set();
}

// What an object's __fspath__ gives, or the call's own TypeError for an
// object that is no path.
py::object fspath_of(PyObject* item, std::size_t index) {
    const int path_like = PyObject_HasAttrStringWithError(reinterpret_cast<PyObject*>(Py_TYPE(item)), "__fspath__");
    if (path_like < 0) throw py::error_already_set();
    if (!path_like) {
        refuse(PyExc_TypeError, "path " + std::to_string(index) + " is " + Py_TYPE(item)->tp_name +
                                    ", not str, bytes, bytearray or os.PathLike");
    }
    PyObject* made = PyOS_FSPath(item);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

Family family_of(PyObject* item) noexcept {
    return PyBytes_Check(item) || PyByteArray_Check(item) ? Family::bytes : Family::text;
}

// Takes one path: its bytes, spelled, and their owner.
void hold(HeldPaths& held, PyObject* item, std::size_t index) {
    const Family family = family_of(item);
    if (held.family == Family::unknown) held.family = family;
    if (family != held.family) {
        refuse(PyExc_TypeError, "path " + std::to_string(index) + " is " + Py_TYPE(item)->tp_name +
                                    ", but the paths before it are " + family_name(held.family) +
                                    ": give all str and path-like objects, or all bytes and bytearray");
    }
    py::object owner = py::reinterpret_borrow<py::object>(item);
    if (PyByteArray_Check(item)) {
        // Its bytes may change while the lock is released: a copy is read.
        owner = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(item), PyByteArray_GET_SIZE(item)));
        if (!owner) throw py::error_already_set();
    } else if (!PyUnicode_Check(item) && !PyBytes_Check(item)) {
        owner = fspath_of(item, index);
    }
    // A str result of a path-like's bytes is decoded, never the bytes themselves.
    bool result_type = family == Family::bytes ? PyBytes_CheckExact(owner.ptr()) : PyUnicode_CheckExact(owner.ptr());
    std::string_view bytes;
    if (PyUnicode_Check(owner.ptr())) {
        if (PyUnicode_IS_COMPACT_ASCII(owner.ptr())) {
            bytes = {static_cast<const char*>(PyUnicode_DATA(owner.ptr())),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(owner.ptr()))};
        } else {
            // Rare, and its object is rarely printed whole: the list makes a new one.
            owner = encoded(owner.ptr(), index);
            result_type = false;
            bytes = bytes_of(owner.ptr());
        }
    } else {
        bytes = bytes_of(owner.ptr());
    }
    std::uint8_t marks = !bytes.empty() && bytes.back() == '/' ? names_directory : 0;
    if (!is_spelled(bytes)) {
        std::string& spelled = held.respelled.emplace_back();
        spell(bytes, spelled);
        bytes = spelled;
    } else if (result_type) {
        marks |= whole_is_owner;
    }
    held.spelled.push_back(bytes);
    held.owners.push_back(std::move(owner));
    held.marks.push_back(marks);
}

// Every path of the iterable, held. A str or bytes given as the iterable
// would be taken a character at a time: it is refused.
HeldPaths take_paths(py::handle paths) {
    PyObject* given = paths.ptr();
    if (PyUnicode_Check(given) || PyBytes_Check(given) || PyByteArray_Check(given)) {
        refuse(PyExc_TypeError, std::string("paths must be an iterable of paths, not one ") + Py_TYPE(given)->tp_name +
                                    " (put it in a list)");
    }
    PyObject* made = PyObject_GetIter(given);
    if (made == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(PyExc_TypeError, std::string("paths must be an iterable of paths, not ") + Py_TYPE(given)->tp_name);
    }
    const auto iterator = py::reinterpret_steal<py::object>(made);
    HeldPaths held;
    const Py_ssize_t hint = PyObject_LengthHint(given, 0);
    if (hint < 0) throw py::error_already_set();
    held.reserve(static_cast<std::size_t>(hint));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        const auto item = py::reinterpret_steal<py::object>(next);
        hold(held, item.ptr(), held.spelled.size());
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return held;
}

// A bytes object's or str's UTF-8 decoding failed: the interpreter's error,
// with the prefix and, when known, its path's place in the call added.
[[noreturn]] void refuse_decoding(std::string_view prefix, std::optional<std::size_t> path) {
    py::error_already_set failure;
    Py_ssize_t start = 0;
    Py_ssize_t end = 0;
    PyUnicodeDecodeError_GetStart(failure.value().ptr(), &start);
    PyUnicodeDecodeError_GetEnd(failure.value().ptr(), &end);
    const py::bytes object(prefix.data(), prefix.size());
    std::string reason = py::str(failure.value().attr("reason"));
    reason += " in the prefix " + std::string(py::str(py::repr(object)));
    if (path) reason += " of path " + std::to_string(*path);
    reason += " (give bytes paths to get bytes back)";
    py::object error =
        py::reinterpret_borrow<py::object>(PyExc_UnicodeDecodeError)("utf-8", object, start, end, reason);
    PyErr_SetObject(PyExc_UnicodeDecodeError, error.ptr());
    throw py::error_already_set();
}

// The list's objects: a str decoded from UTF-8 (by one copy when it is
// ASCII; the interpreter's own for the shortest, which it shares) or bytes.
class ResultMaker {
public:
    explicit ResultMaker(Family family) noexcept : family(family) {}

    PyObject* make(std::string_view prefix, bool ascii, std::optional<std::size_t> path = std::nullopt) const {
        const auto size = static_cast<Py_ssize_t>(prefix.size());
        PyObject* made = nullptr;
        if (family == Family::bytes) {
            made = PyBytes_FromStringAndSize(prefix.data(), size);
        } else if (size >= 2 && ascii) {
            made = PyUnicode_New(size, 127);
            if (made != nullptr) std::memcpy(PyUnicode_DATA(made), prefix.data(), prefix.size());
        } else {
            made = PyUnicode_DecodeUTF8(prefix.data(), size, nullptr);
            if (made == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) refuse_decoding(prefix, path);
        }
        if (made == nullptr) throw py::error_already_set();
        return made;
    }

private:
    Family family;
};

// Signals, looked at now and then while the lock is released: Ctrl-C ends
// a long call.
struct SignalCheck {
    void operator()() const {
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
};

// The same with the lock held.
struct HeldSignalCheck {
    void operator()() const {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
};

enum class Order { input, sorted, trie };

Order order_named(std::string_view name) {
    if (name == "input") return Order::input;
    if (name == "sorted") return Order::sorted;
    if (name == "trie") return Order::trie;
    refuse(PyExc_ValueError, "order must be 'input', 'sorted' or 'trie', not " + std::string(name));
}

// None, or a whole number at least least (a bool is refused: it is no count).
std::optional<std::size_t> count_argument(py::handle value, const char* name, std::size_t least) {
    if (value.is_none()) return std::nullopt;
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        refuse(PyExc_TypeError, std::string(name) + " must be None or an int, not " + Py_TYPE(value.ptr())->tp_name);
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    if (PyObject_RichCompareBool(number.ptr(), py::int_(least).ptr(), Py_LT) == 1) {
        refuse(PyExc_ValueError, std::string(name) + " must be at least " + std::to_string(least) + ", not " +
                                     std::string(py::str(number)));
    }
    const std::size_t converted = PyLong_AsSize_t(number.ptr());
    if (converted == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return std::numeric_limits<std::size_t>::max();  // past any depth or count there is
    }
    return converted;
}

// A list of a known length, filled in order.
class ResultList {
public:
    explicit ResultList(std::size_t length)
        : list(py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(length)))) {
        if (!list) throw py::error_already_set();
    }

    void put(PyObject* made) noexcept { PyList_SET_ITEM(list.ptr(), filled++, made); }
    py::list done() && { return std::move(list); }

private:
    py::list list;
    Py_ssize_t filled = 0;
};

// Drops a trie without the lock: freeing a large one takes a while.
void drop_unlocked(std::unique_ptr<quorvane::PathTrie>& trie) {
    py::gil_scoped_release unlocked;
    trie.reset();
}

struct Job {
    Order order;
    PrefixChoice choice;
};

py::list input_order_list(const HeldPaths& held, const Job& job) {
    std::vector<PrefixLine> lines;
    {
        py::gil_scoped_release unlocked;
        quorvane::PathTrie trie;
        lines = input_order(
            trie, held.spelled.size(),
            [&](std::size_t at) { return printed_part(held.spelled[at], held.marks[at] & names_directory, job.choice); },
            SignalCheck{});
    }
    ResultList result(lines.size());
    const ResultMaker maker(held.family);
    for (const PrefixLine& line : lines) {
        const std::string_view path = held.spelled[line.path];
        if (line.length == path.size() && (held.marks[line.path] & whole_is_owner) != 0) {
            result.put(py::object(held.owners[line.path]).release().ptr());
            continue;
        }
        const std::string_view prefix = path.substr(0, line.length);
        result.put(maker.make(prefix, quorvane::is_ascii(prefix), line.path));
    }
    return std::move(result).done();
}

// A trie of every path's part, built without the lock.
std::unique_ptr<quorvane::PathTrie> built(const HeldPaths& held, const PrefixChoice& choice, bool dirs) {
    py::gil_scoped_release unlocked;
    auto trie = std::make_unique<quorvane::PathTrie>();
    const PrefixChoice chosen{dirs, choice.max_depth};
    const SignalCheck pause;
    for (std::size_t at = 0; at < held.spelled.size(); ++at) {
        if (at % paths_between_pauses == paths_between_pauses - 1) pause();
        trie->insert(printed_part(held.spelled[at], held.marks[at] & names_directory, chosen));
    }
    return trie;
}

py::list listed_list(const HeldPaths& held, const Job& job) {
    std::unique_ptr<quorvane::PathTrie> printed = built(held, job.choice, job.choice.dirs);
    // The trie's order with directories only is that of every path's trie,
    // which the directories' own trie would not keep: its maps get their
    // names in another sequence.
    std::unique_ptr<quorvane::PathTrie> order;
    if (job.order == Order::trie && job.choice.dirs) order = built(held, job.choice, false);
    ResultList result(printed->size());
    const ResultMaker maker(held.family);
    try {
        if (job.order == Order::sorted) {
            auto put = [&](std::string_view prefix) { result.put(maker.make(prefix, quorvane::is_ascii(prefix))); };
            HeldSignalCheck pause;
            SortedListing().run(*printed, put, pause);
        } else if (order) {
            list_directories(*order, *printed, [&](std::string_view prefix) {
                result.put(maker.make(prefix, quorvane::is_ascii(prefix)));
            });
        } else {
            printed->for_each_path(
                [&](std::string_view prefix, bool ascii) {
                    return py::reinterpret_steal<py::object>(maker.make(prefix, ascii));
                },
                [&](py::object&& made) { result.put(made.release().ptr()); });
        }
    } catch (...) {
        drop_unlocked(printed);
        drop_unlocked(order);
        throw;
    }
    drop_unlocked(printed);
    drop_unlocked(order);
    return std::move(result).done();
}

py::list unique_paths(py::handle paths, std::string_view order, bool dirs, py::handle max_depth, py::handle jobs) {
    const Job job{order_named(order), {dirs, count_argument(max_depth, "max_depth", 0)}};
    count_argument(jobs, "jobs", 1);
    try {
        const HeldPaths held = take_paths(paths);
        return job.order == Order::input ? input_order_list(held, job) : listed_list(held, job);
    } catch (const std::bad_alloc&) {
        refuse(PyExc_MemoryError, "out of memory for the prefixes of the paths given");
    }
}

}  // namespace

void add_unique_paths(py::module_& module) {
    module.def("unique_paths", &unique_paths, py::arg("paths"), py::kw_only(), py::arg("order") = "input",
               py::arg("dirs") = false, py::arg("max_depth") = py::none(), py::arg("jobs") = py::none(),
               "Every distinct prefix of the paths, as a list of str (of bytes for bytes paths).");
}

}  // namespace pathtrie_native
