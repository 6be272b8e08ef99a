// Threads for one job of the threaded road, and the calling thread's wait
// for them. Knows nothing of Python: the caller's pause (which may take the
// interpreter's lock, look at signals and report progress) runs on the
// calling thread only, between waits; the workers never call it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <signal.h>

namespace pathtrie_native {

// What one thread writes for every line it takes is kept a cache line
// apart from any other thread's: sharing a line, two threads' stores take
// it from each other's cache at every line, which cost the builders more
// than their inserts. (The library's own constant varies with the flags a
// file is built with, so the usual line of 64 bytes is named here.)
inline constexpr std::size_t cache_line = 64;

// Thrown inside a worker that saw the stop flag: it ends that worker's
// work quietly, the failure that set the flag being held elsewhere.
struct Stopped {};

// What every thread of a job shares: whether to stop, and the first
// failure, which the calling thread raises once every worker has ended.
class JobState {
public:
    bool stopping() const noexcept { return stop.load(std::memory_order_relaxed); }

    void throw_if_stopping() const {
        if (stopping()) throw Stopped{};
    }

    // The first failure wins; later ones are what the first one caused.
    void fail(std::exception_ptr failure) noexcept {
        {
            const std::lock_guard held(guard);
            if (!first_failure) first_failure = std::move(failure);
        }
        request_stop();
    }

    void request_stop() noexcept {
        stop.store(true, std::memory_order_relaxed);
        wake_all();
    }

    void rethrow_failure() {
        std::exception_ptr failure;
        {
            const std::lock_guard held(guard);
            failure = first_failure;
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Runs change under the lock that waits read their conditions under.
    template <typename Change>
    void locked(Change&& change) {
        const std::lock_guard held(guard);
        change();
    }

    // A change the calling thread or a worker waits for: a thread finished,
    // a buffer filled or freed.
    void wake_all() noexcept {
        { const std::lock_guard held(guard); ++changes; }
        changed.notify_all();
    }

    // Waits until ready() holds, the job stops, or the interval passes;
    // ready is read under the lock, so a wake between its test and the
    // wait is never lost.
    template <typename Ready>
    bool wait_for(Ready&& ready, std::chrono::milliseconds interval) {
        std::unique_lock held(guard);
        // By the wall clock: the library waits on the steady clock with
        // pthread_cond_clockwait, which glibc has only from 2.30, past the
        // release wheel's floor. A step of the wall clock costs one early
        // or late look up from the wait, which the callers repeat anyway.
        return changed.wait_until(held, std::chrono::system_clock::now() + interval,
                                  [&] { return stopping() || ready(); });
    }

    // The same, for a worker, with no interval: it has nothing else to do.
    template <typename Ready>
    void wait_until(Ready&& ready) {
        std::unique_lock held(guard);
        changed.wait(held, [&] { return stopping() || ready(); });
        if (stopping()) throw Stopped{};
    }

private:
    std::atomic<bool> stop{false};
    std::mutex guard;
    std::condition_variable changed;
    std::exception_ptr first_failure;
    std::uint64_t changes = 0;
};

// How often the calling thread looks up from a wait to run its pause:
// a signal is then acted on within this, and every worker sees the stop
// flag within its own check interval after.
inline constexpr std::chrono::milliseconds pause_interval{20};

// A worker takes no signal: each goes to the calling thread, whose wait
// or read it then cuts short, and which alone acts on it.
inline void block_signals() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The runtime keeps its exception state per thread, and glibc allocates a
// loaded module's thread-local data at its first use, ending the process if
// it cannot: were that first use the throw of an allocation failure, it
// would find no memory either. So each thread makes that use as it starts,
// while memory is still to be had. The result is kept, as the library
// declares the call pure and would otherwise see it dropped.
inline void claim_exception_state() noexcept {
    [[maybe_unused]] const volatile int pending = std::uncaught_exceptions();
}

// The calling thread's own part while the workers run: nothing by default.
struct NothingToDo {
    bool ready() const noexcept { return false; }
    void step() const noexcept {}
};

// Runs work(index) on count threads while the calling thread waits, doing
// its own part (the writes, in order) whenever caller.ready(), and running
// pause between waits; returns once all have ended and the caller's part
// is done. A failure of any worker, of the caller's part or of the pause
// stops them all, and is raised after every thread is joined: no thread
// outlives the call. No worker starts its work before every one has made
// its exception state: the first ones' work could otherwise take the last
// of the memory while a later one was still making it, which ends the
// process.
template <typename Work, typename Pause, typename Caller = NothingToDo>
void run_on_threads(JobState& state, std::size_t count, Work&& work, Pause& pause, Caller&& caller = {}) {
    std::atomic<std::size_t> running{count};
    std::atomic<std::size_t> claimed{0};
    std::vector<std::jthread> threads;
    auto finished = [&] { return running.load(std::memory_order_acquire) == 0; };
    auto woken = [&] { return finished() || caller.ready(); };
    claim_exception_state();
    try {
        threads.reserve(count);
        for (std::size_t index = 0; index < count; ++index) {
            threads.emplace_back([&state, &running, &claimed, &work, count, index] {
                claim_exception_state();
                block_signals();
                if (claimed.fetch_add(1, std::memory_order_acq_rel) + 1 == count) state.wake_all();
                try {
                    state.wait_until([&] { return claimed.load(std::memory_order_acquire) == count; });
                    work(index);
                } catch (const Stopped&) {
                } catch (...) {
                    state.fail(std::current_exception());
                }
                running.fetch_sub(1, std::memory_order_acq_rel);
                state.wake_all();
            });
        }
        while (true) {
            state.wait_for(woken, pause_interval);
            if (state.stopping()) break;
            caller.step();
            if (finished() && !caller.ready()) break;
            pause();
        }
        // A stop leaves the loop before the workers are done: they end at
        // their next check.
        while (!finished()) state.wait_for(finished, pause_interval);
    } catch (...) {
        // A thread that could not start, the caller's part, or the pause
        // (a signal): the others stop at their next check, and are joined.
        state.fail(std::current_exception());
        for (std::jthread& thread : threads) thread.join();
        state.rethrow_failure();
        throw;
    }
    for (std::jthread& thread : threads) thread.join();
    state.rethrow_failure();
}

}  // namespace pathtrie_native
