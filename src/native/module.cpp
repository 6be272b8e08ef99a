// pathtrie._native: the command's native road. The paths go from the input
// descriptors into the core's trie and its listing back out to the output
// descriptor as bytes, with no Python object per path and the interpreter's
// lock released while the work runs; and the cluster mode's two steps on
// joined bytes. Binds no class: its errors are exception types of its own,
// made here, so nothing of it meets _pathtrie's types in pybind11's registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "directory_marks.hpp"
#include "first_mentions.hpp"
#include "key_shards.hpp"
#include "line_reader.hpp"
#include "ordered_shards.hpp"
#include "output_buffer.hpp"
#include "path_trie.hpp"
#include "shard_threads.hpp"
#include "input_chunks.hpp"
#include "threaded_road.hpp"
#include "trie_listing.hpp"
#include "unique_paths.hpp"
#include "unique_paths_binding.hpp"

namespace py = pybind11;

namespace pathtrie_native {

// What a run prints: the prefixes in the input's order, in the trie's own
// ("listing"), in byte order, or their number.
enum class Job { input, listing, sorted, count };

Job job_named(std::string_view name) {
    if (name == "input") return Job::input;
    if (name == "listing") return Job::listing;
    if (name == "sorted") return Job::sorted;
    if (name == "count") return Job::count;
    throw py::value_error("job must be 'input', 'listing', 'sorted' or 'count'");
}

// Which prefixes a run prints, whatever their order: directories only,
// and those of at most so many names.
struct Selection {
    bool directories = false;
    std::optional<std::size_t> most_depth;
    bool lines_as_directories = false;  // each line stands for its directory (depth_limit.hpp)
};

// Directories only, in an order other than the trie's: every prefix of
// the lines' directories, which stores no file.
Selection as_run(const Selection& selection, Job job) {
    if (!selection.directories || job == Job::listing) return selection;
    return {false, selection.most_depth, true};
}

char separator_of(const py::bytes& separator) {
    const std::string_view bytes = separator;
    if (bytes.size() != 1) throw py::value_error("the separator must be one byte");
    return bytes.front();
}

// Where the work, run without the interpreter's lock, takes it back now
// and then: every chunk read, every block written, every so many
// comparisons of a sort. A signal (Ctrl-C) raises its exception there,
// and the progress callback hears how far the run is.
class Checkpoint {
public:
    Checkpoint(py::handle progress, py::handle on_threads, py::handle on_listing) noexcept
        : progress(progress), on_threads(on_threads), on_listing(on_listing) {}

    // The road is about to start threads: on_threads(count), if given.
    void threads_start(std::size_t count) const {
        py::gil_scoped_acquire locked;
        if (!on_threads.is_none()) on_threads(count);
    }

    // The threads' listing went out in so many pieces: on_listing(count), if given.
    void listed_in(std::size_t pieces) const {
        if (on_listing.is_none()) return;
        py::gil_scoped_acquire locked;
        on_listing(pieces);
    }

    // Signals only: a signal cut a read or a write short.
    void check() const {
        py::gil_scoped_acquire locked;
        raise_signalled();
    }

    // Signals, and how far the run is: progress(read, None, False) while
    // reading, progress(read, printed, False) once listing.
    void operator()() const { report(false); }

    // Signals, and a block about to be written: progress(read, printed,
    // True), so that the progress line is cleared off a shared terminal.
    void before_write() const { report(true); }

    std::uint64_t read = 0;     // lines taken in
    bool listing = false;       // past the reading
    std::uint64_t printed = 0;  // lines handed to the output

private:
    static void raise_signalled() {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

    void report(bool writing) const {
        py::gil_scoped_acquire locked;
        raise_signalled();
        if (progress.is_none()) return;
        if (listing) {
            progress(read, printed, writing);
        } else {
            progress(read, py::none(), writing);
        }
    }

    py::handle progress;    // borrowed: the caller's arguments outlive the call
    py::handle on_threads;
    py::handle on_listing;
};

// The exception types the module raises, made at its import, each raised
// with the errno and its message as OSError takes them.
struct Errors {
    py::object read;         // ReadError(OSError), .input: the place of the input; .written
    py::object write;        // WriteError(OSError), .written: whether any output was written
    py::object memory;       // OutOfMemory(MemoryError), .written
    py::object interrupted;  // Interrupted(KeyboardInterrupt), .written
};

py::object new_error_type(py::module_& module, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = "pathtrie._native." + std::string(name);
    auto made = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr));
    if (!made) throw py::error_already_set();
    module.attr(name) = made;
    return made;
}

using Attributes = std::initializer_list<std::pair<const char*, py::object>>;

[[noreturn]] void raise_with(const py::object& type, py::tuple args, Attributes attributes) {
    py::object error = type(*args);
    for (const auto& [name, value] : attributes) error.attr(name) = value;
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_os_error(const py::object& type, int error, Attributes attributes) {
    raise_with(type, py::make_tuple(error, std::strerror(error)), attributes);
}

// The inputs as the caller gives them: each a descriptor it opened (an
// int), or a path (bytes) to open at its turn.
std::vector<Input> inputs_of(const std::vector<py::object>& given) {
    std::vector<Input> inputs;
    inputs.reserve(given.size());
    for (const py::object& item : given) {
        if (PyBytes_Check(item.ptr())) {
            std::string path = item.cast<std::string>();
            if (path.find('\0') != std::string::npos) throw py::value_error("a path must not hold a NUL byte");
            inputs.emplace_back(std::move(path));
        } else if (PyLong_Check(item.ptr())) {
            const long fd = PyLong_AsLong(item.ptr());
            if (fd == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
            if (fd < INT_MIN || fd > INT_MAX) throw py::value_error("a descriptor must fit an int");
            inputs.emplace_back(static_cast<int>(fd));
        } else {
            throw py::type_error("every input must be a descriptor (int) or a path (bytes)");
        }
    }
    return inputs;
}

// The count and a newline.
template <typename Sink>
void write_count(Sink& sink, std::size_t count) {
    std::array<char, 24> digits{};
    char* end = std::to_chars(digits.data(), digits.data() + digits.size() - 1, count).ptr;
    *end++ = '\n';
    sink.write({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

// What a run read before it chose the one-thread road: the inputs' whole
// lines queued, and where the feeder stopped (the start of a line of the
// input it was reading), unless it read them all.
struct AlreadyRead {
    ChunkQueue& queue;
    const InputFeeder& feeder;
};

// Hands the lines already read to line, each input's last one finished at
// its end (but for the one the feeder stopped in, whose rest is still to
// be read), and gives the place of the first input still to be read.
template <typename Line>
std::size_t replay(const AlreadyRead& already, LineReader& reader, const std::vector<Input>& inputs, Line& line,
                   Checkpoint& checkpoint) {
    std::size_t current = inputs.size();
    for (std::size_t place = 0; place < already.queue.size(); ++place) {
        Chunk& chunk = already.queue.at(place);
        chunk.load(already.queue.spares());
        if (chunk.input != current && current != inputs.size()) reader.finish(line);
        current = chunk.input;
        reader.feed(chunk.bytes, line);
        chunk.release(already.queue.spares());
        checkpoint();
    }
    if (already.feeder.done()) {
        if (current != inputs.size()) reader.finish(line);
        return inputs.size();
    }
    const std::size_t waiting = already.feeder.input();
    if (current != inputs.size() && current != waiting) reader.finish(line);
    reader.feed(already.feeder.pending_bytes(), line);
    return waiting;
}

// The lines of a run taken into the trie as job and selection want them:
// for the input's order, each printed by print as the insert that makes
// it happens; else stored, the directories that lines named marked in
// named when only those are printed; counted, as they are found. Gives
// how many lines the run prints, where that is known by then.
template <typename Lines, typename Print>
std::optional<std::size_t> take_lines(quorvane::PathTrie& trie, Job job, const Selection& selection,
                                      Lines&& each_line, Print& print, NamedDirectories& named) {
    const DepthLimit limit(selection.most_depth, selection.lines_as_directories);
    if (job == Job::input) {
        FirstMentions<Print> mentions(trie, selection.directories, print);
        each_line([&](std::string_view path) { mentions.take(limit.cut(path)); });
        return std::nullopt;
    }
    if (!selection.directories) {
        each_line([&](std::string_view path) { trie.insert(limit.cut(path).path); });
        return std::nullopt;
    }
    if (job != Job::count) {
        each_line([&](std::string_view path) { insert_naming(trie, limit.cut(path), named); });
        return std::nullopt;
    }
    std::size_t found = 0;
    auto count = [&found](std::string_view) { ++found; };
    FirstMentions<decltype(count)> mentions(trie, true, count);
    each_line([&](std::string_view path) { mentions.take(limit.cut(path)); });
    return found;
}

// The whole run on one thread: every input (in the order given, each
// opened at its turn when it is a path, after what was read already) into
// one trie, its prefixes written in the input's order as they are found,
// or, once every input is read, the listing, its byte order, or the count.
template <typename Sink>
std::size_t run_command(const std::vector<Input>& inputs, char separator, Job job, const Selection& selection,
                        Checkpoint& checkpoint, Sink& sink, const std::optional<AlreadyRead>& already = std::nullopt) {
    quorvane::PathTrie trie;
    OutputBuffer<Sink> out(sink, separator);
    auto print = [&](std::string_view path) {
        out.line(path);
        ++checkpoint.printed;
    };
    auto each_line = [&](auto&& take) {
        LineReader reader(separator);
        auto line = [&](std::string_view path) {
            take(path);
            ++checkpoint.read;
        };
        // In the input's order the output streams: what is found goes out
        // whenever the input keeps the run waiting.
        auto waiting = [&out] { out.flush(); };
        const std::size_t first = already ? replay(*already, reader, inputs, line, checkpoint) : 0;
        for (std::size_t input = first; input < inputs.size(); ++input) {
            if (job == Job::input) {
                reader.read_all(inputs[input], input, line, checkpoint, waiting);
            } else {
                reader.read_all(inputs[input], input, line, checkpoint);
            }
        }
    };
    NamedDirectories named;
    const std::optional<std::size_t> found = take_lines(trie, job, selection, each_line, print, named);
    if (job == Job::input) {
        out.flush();
        return checkpoint.printed;
    }
    checkpoint.listing = true;
    checkpoint();
    const std::size_t total = found.value_or(trie.size());
    if (job == Job::count) {
        std::array<char, 24> digits{};
        char* end = std::to_chars(digits.data(), digits.data() + digits.size() - 1, total).ptr;
        *end++ = '\n';
        sink.write({digits.data(), static_cast<std::size_t>(end - digits.data())});
        return total;
    }
    const ListedNodes listed = selection.directories ? ListedNodes(named) : ListedNodes();
    list_prefixes(trie, job == Job::sorted ? Order::sorted : Order::trie, 0, print, checkpoint, listed);
    out.flush();
    // Directories only are as many as were printed.
    return selection.directories ? checkpoint.printed : total;
}

// The threaded road's calls back, on the calling thread.
struct ThreadedCheckpoint {
    Checkpoint& checkpoint;
    void pause() { checkpoint(); }
    void read(std::uint64_t lines) noexcept { checkpoint.read = lines; }
    void printed(std::uint64_t lines) noexcept {
        checkpoint.listing = true;
        checkpoint.printed = lines;
    }
    void listed_in(std::size_t pieces) { checkpoint.listed_in(pieces); }
};

// The threaded road's output to the sink. A listing's blocks are gathered
// into writes of about a buffer's size: a listing of many small subtrees
// (a sorted archive listing has hundreds of thousands) otherwise costs a
// write, and the checks around it (the interpreter's lock, signals, the
// progress line), for every one, all on the one thread that writes. The
// input's order writes what it has at once: a stream may keep it waiting.
template <typename Sink>
class BlockWriter {
public:
    explicit BlockWriter(Sink& sink) noexcept : sink(sink) {}

    void block(const LineBlock& lines) {
        const std::string_view bytes = lines.bytes();
        if (bytes.size() >= written_alone) {
            flush();
            sink.write(bytes);
            return;
        }
        gather(bytes);
    }

    void write(std::string_view bytes) {
        flush();
        sink.write(bytes);
    }

    // Consecutive blocks that each stay where they are until this returns:
    // written as they are, with no copy, once they come to a buffer's size.
    void blocks(std::span<const std::string_view> run) {
        std::size_t bytes = 0;
        for (const std::string_view block : run) bytes += block.size();
        if (bytes < written_alone) {
            for (const std::string_view block : run) gather(block);
            return;
        }
        flush();
        sink.write(run);
    }

    void flush() {
        if (gathered.empty()) return;
        sink.write(gathered);
        gathered.clear();
    }

private:
    void gather(std::string_view bytes) {
        if (gathered.size() + bytes.size() > gathered_most) flush();
        gathered.append(bytes);
    }

    // Large enough that a block's write costs little beside its copy.
    static constexpr std::size_t written_alone = std::size_t{256} << 10;
    static constexpr std::size_t gathered_most = std::size_t{1} << 20;

    Sink& sink;
    std::string gathered;
};

ThreadedJob threaded_job(Job job) noexcept {
    switch (job) {
        case Job::input: return ThreadedJob::input;
        case Job::count: return ThreadedJob::count;
        case Job::sorted: return ThreadedJob::sorted;
        case Job::listing: break;
    }
    return ThreadedJob::trie;
}

// The command on as many threads as it is given and the input is worth:
// a first window of the inputs read, then the threaded road reading on,
// or the one thread's with what was read handed over. Gives the count and
// whether it threaded.
// The threaded road reads ahead across its inputs (a window for its plan,
// ranges of files), so it takes every input open from the start. A run of
// more files than this keeps to the one thread, which opens each file at
// its turn and so never holds more than one descriptor for them; so does a
// run where a file's turn could come long after the start.
constexpr std::size_t most_files_opened_at_once = 64;

// A file is cut into at least so many ranges a thread (where they are not
// too small): the builders hold about two ranges a thread at once, so a
// file's ranges held then come to about a sixteenth of it.
constexpr std::size_t ranges_per_thread = 32;

template <typename Sink>
std::pair<std::size_t, bool> run_command_on(const std::vector<Input>& inputs, char separator, Job job,
                                            const Selection& asked, const ThreadedTuning& tuning,
                                            std::size_t chunk_size, std::size_t window_bytes,
                                            Checkpoint& checkpoint, Sink& sink) {
    const ThreadedJob threaded = threaded_job(job);
    const Selection selection = as_run(asked, job);
    const ThreadedSelection selected{selection.directories, selection.most_depth, selection.lines_as_directories};
    if (tuning.threads <= 1 || paths_among(inputs) > most_files_opened_at_once || path_after_a_stream(inputs)) {
        return {run_command(inputs, separator, job, selection, checkpoint, sink), false};
    }
    std::optional<OpenedInputs> opened;
    try {
        opened.emplace(inputs, checkpoint);
    } catch (const ReadFailure&) {
        // Out of descriptors, or a file gone since it was checked: the one
        // thread opens each at its turn and fails, if it must, where one
        // thread would.
        return {run_command(inputs, separator, job, selection, checkpoint, sink), false};
    }
    JobState state;
    ChunkQueue queue(state, tuning.threads);
    InputFeeder feeder(opened->descriptors(), separator, chunk_size, queue, ranges_per_thread * tuning.threads);
    bool waited = false;
    while (!feeder.done() && queue.byte_count() + feeder.pending_bytes().size() < window_bytes) {
        if (feeder.would_wait_now()) {
            waited = true;
            break;
        }
        feeder.step(checkpoint);
    }
    // Only a listing in the trie's order or byte order is cut in pieces.
    ThreadedTuning planned = tuning;
    if (job != Job::listing && job != Job::sorted) planned.listing_parts_per_thread = 0;
    const CutPlan plan = !waited && worth_threading(queue, !feeder.done(), planned)
                             ? plan_of(queue, planned, selected.limit())
                             : CutPlan();
    if (!plan.spreads()) {
        const AlreadyRead already{queue, feeder};
        return {run_command(opened->as_given(), separator, job, selection, checkpoint, sink, already), false};
    }
    checkpoint.threads_start(tuning.threads);
    ThreadedCheckpoint caller{checkpoint};
    BlockWriter<Sink> out{sink};
    const std::size_t total =
        run_threaded(state, queue, feeder, plan, threaded, selected, tuning, separator, false, out, caller);
    out.flush();
    if (job == Job::count) write_count(sink, total);
    return {total, true};
}

struct RoadTuning {
    ThreadedTuning threaded;
    std::size_t chunk_size;
    std::size_t window_bytes;
};

py::tuple write_unique_paths(const Errors& errors, const std::vector<py::object>& given, int output,
                             const py::bytes& separator, std::string_view job, const Selection& selection,
                             const py::object& progress, const py::object& on_threads, const py::object& on_listing,
                             const RoadTuning& tuning) {
    const char split_at = separator_of(separator);
    const Job chosen = job_named(job);
    const std::vector<Input> inputs = inputs_of(given);
    Checkpoint checkpoint(progress, on_threads, on_listing);
    DescriptorSink<Checkpoint> sink(output, checkpoint);
    try {
        std::pair<std::size_t, bool> done;
        {
            py::gil_scoped_release unlocked;
            done = run_command_on(inputs, split_at, chosen, selection, tuning.threaded, tuning.chunk_size, tuning.window_bytes,
                                  checkpoint, sink);
        }
        return py::make_tuple(done.first, done.second);
    } catch (const ReadFailure& failure) {
        raise_os_error(errors.read, failure.error,
                       {{"input", py::int_(failure.input)}, {"written", py::bool_(sink.wrote_any())}});
    } catch (const WriteFailure& failure) {
        raise_os_error(errors.write, failure.error, {{"written", py::bool_(sink.wrote_any())}});
    } catch (const std::bad_alloc&) {
        raise_with(errors.memory, py::make_tuple(), {{"written", py::bool_(sink.wrote_any())}});
    } catch (const std::system_error&) {
        // A thread that could not be started: as good as memory run out.
        raise_with(errors.memory, py::make_tuple(), {{"written", py::bool_(sink.wrote_any())}});
    } catch (py::error_already_set& failure) {
        // The progress callback's, which must tell as much as the road's own.
        if (failure.matches(PyExc_MemoryError)) {
            raise_with(errors.memory, py::make_tuple(), {{"written", py::bool_(sink.wrote_any())}});
        }
        // A signal's (Ctrl-C), which must tell whether the output is whole.
        if (failure.matches(PyExc_KeyboardInterrupt)) {
            raise_with(errors.interrupted, py::make_tuple(), {{"written", py::bool_(sink.wrote_any())}});
        }
        throw;
    }
}

// The cluster's second step needs no signals or progress: it runs in a
// worker's thread.
struct NoPause {
    void operator()() const noexcept {}
};

// Prints the lines of also (joined, in byte order) among the listing's,
// each before the first listed path that sorts after it: the short
// prefixes a sorted shard's range holds, which its trie leaves out.
template <typename Out>
class MergedLines {
public:
    MergedLines(Out& out, std::string_view also, char separator) noexcept
        : out(out), also(also), separator(separator) {}

    void operator()(std::string_view path) {
        while (const std::optional<std::string_view> next = peek()) {
            if (path.compare(*next) < 0) break;
            take();
            out.line(*next);
        }
        out.line(path);
    }

    void rest() {
        while (const std::optional<std::string_view> next = peek()) {
            take();
            out.line(*next);
        }
    }

private:
    std::optional<std::string_view> peek() const noexcept {
        if (at >= also.size()) return std::nullopt;
        const std::size_t end = std::min(also.find(separator, at), also.size());
        return also.substr(at, end - at);
    }

    void take() noexcept {
        const std::size_t end = also.find(separator, at);
        at = end == std::string_view::npos ? also.size() : end + 1;
    }

    Out& out;
    std::string_view also;
    char separator;
    std::size_t at = 0;
};

// What a shard's build made of it: its count, where that is what it
// gives, and whether it ran on threads.
struct ShardBuilt {
    std::optional<std::size_t> count;
    bool threaded = false;
};

// A shard's prefixes deeper than shallowest on threads, as shard_listing
// gives them; nothing (not threaded) where the shard is not worth threads.
ShardBuilt shard_listing_on_threads(const std::vector<std::string_view>& pieces, char separator, Job job,
                                    bool directories, std::size_t shallowest, std::string_view also,
                                    const ShardThreads& spread, StringSink& joined) {
    const std::vector<std::string_view> lines = lines_of(pieces, separator);
    if (job == Job::count) {
        const std::optional<std::size_t> count = count_on_threads(lines, directories, shallowest, spread);
        return {count, count.has_value()};
    }
    if (job == Job::input) {
        const std::optional<FoundMentions> found = mentions_on_threads(lines, directories, spread);
        if (!found) return {};
        OutputBuffer<StringSink> out(joined, separator);
        found->for_each([&](const Mention& mention) {
            if (deeper_than(mention.text, shallowest)) out.line(mention.text);
        });
        out.flush();
        return {std::nullopt, true};
    }
    KeptBlocks<StringSink> kept(joined, also, separator, shallowest);
    if (!listed_on_threads(lines, separator, job == Job::sorted, directories, spread, kept)) return {};
    kept.rest();
    return {std::nullopt, true};
}

// One shard's lines into a trie and its prefixes deeper than shallowest
// into joined, in the order job asks (a sorted one with the lines of also
// merged in), or their number; on threads where spread allows and the
// shard is worth them, with the same bytes. The lines were cut to the
// run's depth in the first round: what they hold is all there is to store.
ShardBuilt shard_listing(const std::vector<std::string_view>& pieces, char separator, Job job, bool directories,
                         std::size_t shallowest, std::string_view also, const ShardThreads& spread,
                         StringSink& joined) {
    if (spread.threads > 1) {
        const ShardBuilt built =
            shard_listing_on_threads(pieces, separator, job, directories, shallowest, also, spread, joined);
        if (built.threaded) return built;
    }
    OutputBuffer<StringSink> out(joined, separator);
    quorvane::PathTrie trie;
    std::size_t deep_found = 0;
    auto print = [&](std::string_view path) {
        if (!deeper_than(path, shallowest)) return;
        if (job == Job::input) out.line(path);
        ++deep_found;
    };
    auto each_line = [&](auto&& take) { each_line_of(pieces, separator, take); };
    NamedDirectories named;
    const Selection selection{directories, std::nullopt};
    // Directories only, counted: found as the lines go in.
    const Job taken = directories && job == Job::count ? Job::input : job;
    take_lines(trie, taken, selection, each_line, print, named);
    if (taken == Job::input) {
        out.flush();
        if (job == Job::count) return {deep_found};
        return {};
    }
    if (job == Job::count) return {count_prefixes(trie, shallowest)};
    MergedLines<OutputBuffer<StringSink>> merged(out, also, separator);
    NoPause no_pause;
    const ListedNodes listed = directories ? ListedNodes(named) : ListedNodes();
    list_prefixes(trie, job == Job::sorted ? Order::sorted : Order::trie, shallowest, merged, no_pause, listed);
    merged.rest();
    out.flush();
    return {};
}

// How far a shard's build may spread, as the caller gives it.
ShardThreads shard_threads(std::size_t jobs, std::size_t threading_from) {
    if (jobs == 0) throw py::value_error("jobs must be at least 1");
    return {jobs, threading_from};
}

// Tells on_threads, if given, how many threads the build ran on.
void tell_threads(const py::object& on_threads, bool threaded, std::size_t threads) {
    if (threaded && !on_threads.is_none()) on_threads(threads);
}

py::object listing_of(const py::list& pieces, const py::bytes& separator, std::string_view job,
                      std::size_t shallowest, const py::bytes& also, bool directories, std::size_t jobs,
                      std::size_t threading_from, const py::object& on_threads) {
    const char split_at = separator_of(separator);
    const Job chosen = job_named(job);
    const ShardThreads spread = shard_threads(jobs, threading_from);
    if (chosen != Job::sorted && PyBytes_GET_SIZE(also.ptr()) != 0) {
        throw py::value_error("only a sorted listing takes lines to merge in");
    }
    const std::string_view merged = also;
    // The bytes objects stay referenced by the list, and bytes never change.
    std::vector<py::bytes> held;
    std::vector<std::string_view> views;
    for (const py::handle piece : pieces) {
        if (!PyBytes_Check(piece.ptr())) throw py::type_error("every piece must be bytes");
        held.push_back(py::reinterpret_borrow<py::bytes>(piece));
        views.emplace_back(PyBytes_AS_STRING(piece.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(piece.ptr())));
    }
    ShardBuilt built;
    StringSink joined;
    try {
        py::gil_scoped_release unlocked;
        built = shard_listing(views, split_at, chosen, directories, shallowest, merged, spread, joined);
    } catch (const std::system_error&) {
        // A thread that could not be started: as good as memory run out.
        throw std::bad_alloc();
    }
    tell_threads(on_threads, built.threaded, spread.threads);
    if (built.count) return py::int_(*built.count);
    return py::bytes(joined.result());
}

py::bytes joined_lines(const std::vector<std::string>& lines, char separator) {
    std::string joined;
    for (const std::string& line : lines) {
        joined.append(line);
        joined.push_back(separator);
    }
    return py::bytes(joined);
}

py::tuple cut_lines(const py::bytes& block, const py::bytes& separator, std::size_t depth, std::size_t shards,
                    const std::vector<std::string>& bounds, std::optional<std::size_t> most_depth,
                    bool directories) {
    const char split_at = separator_of(separator);
    if (shards == 0 && bounds.empty()) throw py::value_error("shards must be at least 1");
    const std::string_view bytes = block;
    KeyShards cut;
    {
        py::gil_scoped_release unlocked;
        cut = cut_by_key(bytes, split_at, depth, shards, bounds, DepthLimit(most_depth), directories);
    }
    py::list parts;
    for (const std::string& part : cut.parts) parts.append(py::bytes(part));
    return py::make_tuple(parts, joined_lines(cut.keys, split_at), joined_lines(cut.short_keys, split_at));
}

// The cluster's input order: the first round's cut with places, the
// client's prints from the tops, a shard's prints in chunks, and their
// merge by place.

// Views of the bytes objects of a list, which stays referenced meanwhile.
std::vector<std::string_view> bytes_views(const py::list& items, const char* what) {
    std::vector<std::string_view> views;
    views.reserve(items.size());
    for (const py::handle item : items) {
        if (!PyBytes_Check(item.ptr())) throw py::type_error(std::string("every ") + what + " must be bytes");
        views.emplace_back(PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
    }
    return views;
}

py::tuple cut_lines_in_order(const py::bytes& block, const py::bytes& separator, std::size_t depth,
                             std::size_t shards, std::uint64_t task, std::uint64_t first_line,
                             std::optional<std::size_t> most_depth, bool directories) {
    const char split_at = separator_of(separator);
    if (shards == 0) throw py::value_error("shards must be at least 1");
    if (task >= (std::uint64_t{1} << (63 - place_line_bits))) throw py::value_error("too many tasks to place");
    const std::string_view bytes = block;
    OrderedCut cut;
    {
        py::gil_scoped_release unlocked;
        cut = cut_in_order(bytes, split_at, depth, shards, DepthLimit(most_depth), directories, task, first_line);
    }
    if (first_line + cut.lines >= (std::uint64_t{1} << place_line_bits)) throw py::value_error("too many lines to place");
    py::list pieces;
    for (const std::string& piece : cut.pieces) pieces.append(py::bytes(piece));
    return py::make_tuple(pieces, py::bytes(cut.tops), cut.lines);
}

// One job over a list of packed records, without the interpreter lock.
template <std::string (*job)(const std::vector<std::string_view>&, char)>
py::bytes over_records(const py::list& records, const py::bytes& separator) {
    const char split_at = separator_of(separator);
    const std::vector<std::string_view> views = bytes_views(records, "record");
    std::string made;
    {
        py::gil_scoped_release unlocked;
        made = job(views, split_at);
    }
    return py::bytes(made);
}

py::tuple prints_in_order(const py::list& pieces, const py::bytes& separator, bool directories,
                          std::size_t shallowest, std::size_t chunk_bytes, std::size_t jobs,
                          std::size_t threading_from, const py::object& on_threads) {
    const char split_at = separator_of(separator);
    const ShardThreads spread = shard_threads(jobs, threading_from);
    const std::vector<std::string_view> views = bytes_views(pieces, "piece");
    const std::size_t chunk_size = std::max<std::size_t>(chunk_bytes, 1);
    ShardPrints made;
    bool threaded = false;
    try {
        py::gil_scoped_release unlocked;
        std::optional<ShardPrints> on_threads_made =
            spread.threads > 1 ? prints_on_threads(views, split_at, directories, shallowest, chunk_size, spread)
                               : std::nullopt;
        threaded = on_threads_made.has_value();
        made = threaded ? std::move(*on_threads_made) : shard_prints(views, split_at, directories, shallowest, chunk_size);
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
    tell_threads(on_threads, threaded, spread.threads);
    py::list table;
    for (std::size_t at = 0; at < made.table.size(); at += 3) {
        table.append(py::make_tuple(made.table[at], made.table[at + 1], made.table[at + 2]));
    }
    py::bytes chunks(made.chunks);
    return py::make_tuple(chunks, table);
}

py::object folded_lines(const py::bytes& piece, const py::bytes& separator, std::size_t trial) {
    const char split_at = separator_of(separator);
    const std::string_view bytes = piece;
    std::optional<std::string> folded;
    {
        py::gil_scoped_release unlocked;
        folded = folded_piece(bytes, split_at, trial);
    }
    if (!folded) return piece;
    return py::bytes(*folded);
}

// Each source's cursor as three numbers: where its next run is, where its
// next text is, the place of its last run taken.
py::tuple merged_runs(const py::list& chunks, const std::vector<std::uint64_t>& cursors, std::uint64_t bound) {
    if (cursors.size() != 3 * chunks.size()) throw py::value_error("three cursor numbers for every chunk");
    std::vector<py::buffer_info> held;
    std::vector<RunSource> sources;
    held.reserve(chunks.size());
    for (const py::handle chunk : chunks) {
        if (chunk.is_none()) {
            sources.emplace_back();
            continue;
        }
        held.push_back(py::reinterpret_borrow<py::buffer>(chunk).request());
        const py::buffer_info& info = held.back();
        if (info.ndim != 1 || info.itemsize != 1) throw py::value_error("a chunk must be bytes");
        sources.push_back(RunSource::of({static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size)}));
    }
    std::vector<RunCursor> moved(sources.size());
    for (std::size_t at = 0; at < sources.size(); ++at) {
        if (cursors[3 * at] > sources[at].runs.size() || cursors[3 * at + 1] > sources[at].text.size()) {
            throw py::value_error("a cursor past its chunk");
        }
        moved[at] = {static_cast<std::size_t>(cursors[3 * at]), static_cast<std::size_t>(cursors[3 * at + 1]),
                     cursors[3 * at + 2]};
    }
    std::string out;
    {
        py::gil_scoped_release unlocked;
        merge_runs(sources, moved, bound, out);
    }
    std::vector<std::uint64_t> after;
    after.reserve(cursors.size());
    for (const RunCursor& cursor : moved) after.insert(after.end(), {cursor.runs_at, cursor.text_at, cursor.place});
    return py::make_tuple(py::bytes(out), after);
}

}  // namespace pathtrie_native

PYBIND11_MODULE(_native, m) {
    namespace n = pathtrie_native;
    m.doc() = "The unique-paths command's native road: bytes from descriptors to a descriptor.";

    const n::Errors errors{
        n::new_error_type(m, "ReadError", PyExc_OSError,
                          "An input could not be read; .input is its place, .written tells whether any output was."),
        n::new_error_type(m, "WriteError", PyExc_OSError,
                          "The output could not be written; .written tells whether any of it was."),
        n::new_error_type(m, "OutOfMemory", PyExc_MemoryError,
                          "Memory ran out; .written tells whether any output was written."),
        n::new_error_type(m, "Interrupted", PyExc_KeyboardInterrupt,
                          "A signal stopped the run; .written tells whether any output was written."),
    };

    m.def("write_unique_paths",
          [errors](const std::vector<py::object>& inputs, int output, const py::bytes& separator, std::string_view job,
                   bool directories, std::optional<std::size_t> max_depth, const py::object& progress,
                   const py::object& on_threads, const py::object& on_listing, std::size_t jobs,
                   std::size_t threading_from, std::size_t chunk_size, std::size_t window_bytes,
                   std::size_t listing_parts) {
              if (jobs == 0 || chunk_size == 0) throw py::value_error("jobs and chunk_size must be at least 1");
              n::RoadTuning tuning{{}, chunk_size, window_bytes};
              tuning.threaded.threads = jobs;
              tuning.threaded.threading_from = threading_from;
              tuning.threaded.listing_parts_per_thread = listing_parts;
              return n::write_unique_paths(errors, inputs, output, separator, job, {directories, max_depth}, progress,
                                           on_threads, on_listing, tuning);
          },
          py::arg("inputs"), py::arg("output"), py::kw_only(), py::arg("separator"), py::arg("job"),
          py::arg("directories") = false, py::arg("max_depth") = py::none(), py::arg("progress") = py::none(),
          py::arg("on_threads") = py::none(), py::arg("on_listing") = py::none(), py::arg("jobs") = 1,
          py::arg("threading_from") = 1'000'000, py::arg("chunk_size") = std::size_t{2} << 20,
          py::arg("window_bytes") = std::size_t{64} << 20,
          py::arg("listing_parts") = n::ThreadedTuning{}.listing_parts_per_thread,
          "Reads every line of the inputs (descriptors, or paths opened at their turn) into one trie and "
          "writes its prefixes to the output descriptor, on up to jobs threads; gives the number of prefixes and whether it ran on threads.");
    m.def("cut_lines", &n::cut_lines, py::arg("block"), py::kw_only(), py::arg("separator"), py::arg("depth"),
          py::arg("shards"), py::arg("bounds") = std::vector<std::string>{}, py::arg("max_depth") = py::none(),
          py::arg("directories") = false,
          "Cuts a block of lines among shards by the key of their first components.");
    m.def("listing_of", &n::listing_of, py::arg("pieces"), py::kw_only(), py::arg("separator"), py::arg("job"),
          py::arg("shallowest") = 0, py::arg("also") = py::bytes(), py::arg("directories") = false,
          py::arg("jobs") = 1, py::arg("threading_from") = n::ShardThreads{}.threading_from,
          py::arg("on_threads") = py::none(),
          "Builds one trie from runs of lines, on up to jobs threads, and gives its prefixes as joined bytes, "
          "or their count.");
    m.def("cut_lines_in_order", &n::cut_lines_in_order, py::arg("block"), py::kw_only(), py::arg("separator"),
          py::arg("depth"), py::arg("shards"), py::arg("task"), py::arg("first_line") = 0,
          py::arg("max_depth") = py::none(), py::arg("directories") = false,
          "Cuts a block of lines among shards by key, each line placed by its task and line; gives the "
          "placed pieces, the block's tops where it first names them, and its number of lines.");
    m.def("first_tops", &n::over_records<n::first_tops>, py::arg("records"), py::kw_only(), py::arg("separator"),
          "The tops of several records, each where it is first recorded.");
    m.def("upper_prints", &n::over_records<n::upper_prints>, py::arg("records"), py::kw_only(), py::arg("separator"),
          "The prefixes at or above the keys' depth as a chunk of printed runs, from the tops in input order.");
    m.def("prints_in_order", &n::prints_in_order, py::arg("pieces"), py::kw_only(), py::arg("separator"),
          py::arg("directories") = false, py::arg("shallowest") = 0, py::arg("chunk_bytes") = std::size_t{4} << 20,
          py::arg("jobs") = 1, py::arg("threading_from") = n::ShardThreads{}.threading_from,
          py::arg("on_threads") = py::none(),
          "Builds one trie from placed pieces, on up to jobs threads, and gives its prints in chunks of runs, "
          "and each chunk's first place, offset and size.");
    m.def("folded_lines", &n::folded_lines, py::arg("piece"), py::kw_only(), py::arg("separator"),
          py::arg("trial") = std::size_t{1} << 16,
          "A placed piece less the lines that add nothing to its trie, or the piece itself.");
    m.def("merged_runs", &n::merged_runs, py::arg("chunks"), py::arg("cursors"), py::arg("bound"),
          "The runs of the chunks placed below bound merged by place, and the cursors moved past them.");
    n::add_unique_paths(m);
}
