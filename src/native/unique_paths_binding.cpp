// pathtrie.unique_paths: an iterable of Python paths to the list of their
// prefixes. The paths are read once with the interpreter's lock, the
// engine (unique_paths.hpp) runs without it, and the list is made with it
// again; a path's own object stands for itself in the list wherever it is
// printed whole, so most lines of the input order cost no new object.
#include "unique_paths_binding.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_buffer.hpp"
#include "unique_paths.hpp"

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

// The paths as the engine reads them, and what keeps their bytes alive
// while the lock is released (each path's owner: a str, bytes or
// path-like's own, or a bytes made for it).
struct HeldPaths {
    Family family = Family::unknown;
    std::vector<std::string_view> paths;
    std::vector<py::object> owners;
    std::vector<std::uint8_t> marks;

    enum Mark : std::uint8_t {
        whole_is_owner = 1,  // the owner is of the result's type and holds the path's bytes
    };

    void reserve(std::size_t count) {
        paths.reserve(count);
        owners.reserve(count);
        marks.reserve(count);
    }

    // Whether the line is the path's whole self, its owner standing for it:
    // a path spelled otherwise by the listing ("//", "." names) is longer
    // than any of its lines, so its length tells.
    bool is_whole_owner(std::size_t path, std::string_view line) const noexcept {
        return (marks[path] & whole_is_owner) != 0 && line.size() == paths[path].size();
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
    held.paths.push_back(bytes);
    held.owners.push_back(std::move(owner));
    held.marks.push_back(result_type ? HeldPaths::whole_is_owner : 0);
}

// Signals, looked at now and then: Ctrl-C ends a long call.
void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Paths or lines between two looks at the signals.
constexpr std::size_t paths_between_checks = std::size_t{1} << 16;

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
        if (held.paths.size() % paths_between_checks == paths_between_checks - 1) check_signals();
        hold(held, item.ptr(), held.paths.size());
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

LineOrder order_named(std::string_view name) {
    if (name == "input") return LineOrder::input;
    if (name == "sorted") return LineOrder::sorted;
    if (name == "trie") return LineOrder::trie;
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

// The list of the input order's lines, made with the lock: a line that is
// its path's whole self is the path's own object.
py::list mention_list(const FoundMentions& found, const HeldPaths& held) {
    const auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(found.count())));
    if (!list) throw py::error_already_set();
    const ResultMaker maker(held.family);
    Py_ssize_t filled = 0;
    found.for_each([&](const Mention& mention) {
        if (filled % paths_between_checks == paths_between_checks - 1) check_signals();
        PyObject* made = nullptr;
        if (held.is_whole_owner(mention.path, mention.text)) {
            made = py::object(held.owners[mention.path]).release().ptr();
        } else {
            made = maker.make(mention.text, quorvane::is_ascii(mention.text), mention.path);
        }
        PyList_SET_ITEM(list.ptr(), filled++, made);
    });
    return list;
}

// The trie's and the byte order's lines, copied until the lock is back.
class CopiedLines {
public:
    void operator()(std::string_view line) {
        if (++since_check == lines_between_checks) {
            since_check = 0;
            py::gil_scoped_acquire locked;
            check_signals();
        }
        copies.append(line);
        ends.push_back(copies.size());
    }

    std::size_t size() const noexcept { return ends.size(); }

    std::string_view text(std::size_t line) const noexcept {
        const std::size_t start = line == 0 ? 0 : ends[line - 1];
        return std::string_view(copies).substr(start, ends[line] - start);
    }

private:
    static constexpr std::size_t lines_between_checks = std::size_t{1} << 16;

    std::string copies;
    std::vector<std::size_t> ends;
    std::size_t since_check = 0;
};

// The list of the copied lines, made with the lock.
py::list copied_list(const CopiedLines& lines, Family family) {
    const auto list = py::reinterpret_steal<py::list>(PyList_New(static_cast<Py_ssize_t>(lines.size())));
    if (!list) throw py::error_already_set();
    const ResultMaker maker(family);
    for (std::size_t line = 0; line < lines.size(); ++line) {
        if (line % paths_between_checks == paths_between_checks - 1) check_signals();
        const std::string_view text = lines.text(line);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(line), maker.make(text, quorvane::is_ascii(text)));
    }
    return list;
}

py::list unique_paths_of(py::handle paths, std::string_view order, bool dirs, py::handle max_depth, py::handle jobs,
                         std::size_t most_jobs) {
    UniquePathsOptions options;
    options.order = order_named(order);
    options.dirs = dirs;
    options.max_depth = count_argument(max_depth, "max_depth", 0);
    options.jobs = std::min(count_argument(jobs, "jobs", 1).value_or(most_jobs), std::max<std::size_t>(most_jobs, 1));
    try {
        const HeldPaths held = take_paths(paths);
        auto pause = [] {
            py::gil_scoped_acquire locked;
            check_signals();
        };
        if (options.order == LineOrder::input) {
            FoundMentions found;
            {
                py::gil_scoped_release unlocked;
                found = find_first_mentions(held.paths, MentionRule{options.dirs, options.max_depth},
                                            input_order_threads(held.paths, options), pause);
            }
            return mention_list(found, held);
        }
        CopiedLines copied;
        {
            py::gil_scoped_release unlocked;
            unique_paths(held.paths, options, copied, pause);
        }
        return copied_list(copied, held.family);
    } catch (const std::bad_alloc&) {
        refuse(PyExc_MemoryError, "out of memory for the prefixes of the paths given");
    }
}

}  // namespace

void add_unique_paths(py::module_& module) {
    module.def("unique_paths", &unique_paths_of, py::arg("paths"), py::kw_only(), py::arg("order") = "input",
               py::arg("dirs") = false, py::arg("max_depth") = py::none(), py::arg("jobs") = py::none(),
               py::arg("most_jobs") = 1,
               "Every distinct prefix of the paths, as a list of str (of bytes for bytes paths), on up to jobs "
               "threads (None: most_jobs).");
}

}  // namespace pathtrie_native
