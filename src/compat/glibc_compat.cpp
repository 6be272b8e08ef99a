// Stand-ins for the glibc functions that the static libstdc++ takes without
// a symbol version. That library was built against the environment's glibc,
// newer than the 2.31 the release wheel is linked against: what 2.31 lacks
// stays an unversioned reference, which auditwheel does not see and which
// an older loader refuses. Defined here, hidden, each module satisfies them
// itself; a system whose glibc has them is not asked. Linked only into the
// release wheel (PATHTRIE_GLIBC_COMPAT); nothing of the project calls them.
#include <cstdint>
#include <cstdlib>

#include <unistd.h>  // getentropy

extern "C" {

// glibc 2.32 sets this while a process has one thread, and libstdc++ then
// skips the atomic steps of reference counts and the like. Zero only makes
// it take them always: correct with any number of threads.
[[gnu::visibility("hidden")]] char __libc_single_threaded = 0;

// glibc 2.38 declares strtoul under this name to C23 code, which differs
// only in reading a "0b" prefix; nothing in libstdc++ relies on that.
[[gnu::visibility("hidden")]] unsigned long __isoc23_strtoul(const char* text, char** end, int base) {
    return std::strtoul(text, end, base);
}

// glibc 2.36: std::random_device's default source. Read from the kernel
// (getentropy, glibc 2.25), and, as glibc's own does, the process ends
// rather than hand out anything else should the kernel refuse.
[[gnu::visibility("hidden")]] std::uint32_t arc4random() {
    std::uint32_t value = 0;
    if (getentropy(&value, sizeof value) != 0) std::abort();
    return value;
}

}  // extern "C"
