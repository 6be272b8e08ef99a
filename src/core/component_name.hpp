// The key a child is stored under in its parent's map. Knows nothing of
// Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane {

// The name of one component, in the same sixteen bytes a string_view takes.
// Most names in real trees are short, so a name of up to fifteen bytes is
// held in the key itself: it costs no arena bytes (nor the padding that
// would follow them) and is read from the map entry already being looked
// at. A longer name is a view of bytes the owner keeps alive at least as
// long as the key.
class ComponentName {
public:
    static constexpr std::size_t held_capacity = sizeof(void*) + sizeof(std::uint64_t) - 1;

    static bool fits_held(std::string_view name) noexcept { return name.size() <= held_capacity; }

    // A copy of name, which must fit (fits_held).
    static ComponentName held(std::string_view name) noexcept {
        ComponentName key;
        copy_short(key.storage, name);
        key.storage[tag_at] = static_cast<unsigned char>(name.size());
        return key;
    }

    // A view of bytes that outlive the key.
    static ComponentName borrowed(std::string_view kept) noexcept {
        ComponentName key;
        const char* data = kept.data();
        std::memcpy(key.storage, &data, sizeof data);
        std::uint64_t size = kept.size();
        for (std::size_t at = sizeof data; at < tag_at; ++at, size >>= 8) {
            key.storage[at] = static_cast<unsigned char>(size & 0xFF);
        }
        key.storage[tag_at] = borrowed_tag;
        return key;
    }

    std::string_view view() const noexcept {
        const unsigned char tag = storage[tag_at];
        if (tag != borrowed_tag) return {reinterpret_cast<const char*>(storage), tag};
        const char* data = nullptr;
        std::memcpy(&data, storage, sizeof data);
        std::uint64_t size = 0;
        for (std::size_t at = tag_at; at-- > sizeof data;) size = (size << 8) | storage[at];
        return {data, static_cast<std::size_t>(size)};
    }

    friend bool operator==(const ComponentName& key, std::string_view name) noexcept {
        return key.view() == name;
    }
    friend bool operator==(const ComponentName& left, const ComponentName& right) noexcept {
        return left.view() == right.view();
    }

private:
    ComponentName() = default;

    // At most fifteen bytes, as two copies of a fixed size that may overlap:
    // the compiler makes each a single move, where a copy of any length is a
    // call of the C library's.
    static void copy_short(unsigned char* to, std::string_view from) noexcept {
        const std::size_t size = from.size();
        if (size >= 8) {
            std::memcpy(to, from.data(), 8);
            std::memcpy(to + size - 8, from.data() + size - 8, 8);
        } else if (size >= 4) {
            std::memcpy(to, from.data(), 4);
            std::memcpy(to + size - 4, from.data() + size - 4, 4);
        } else {
            for (std::size_t at = 0; at < size; ++at) to[at] = static_cast<unsigned char>(from[at]);
        }
    }

    // The last byte tells the two forms apart: a held name's length, or a
    // value no held length can take. A borrowed name's length fills the
    // seven bytes after its pointer, more than any name can need.
    static constexpr std::size_t tag_at = held_capacity;
    static constexpr unsigned char borrowed_tag = 0xFF;

    alignas(std::uint64_t) unsigned char storage[held_capacity + 1] = {};
};

static_assert(sizeof(ComponentName) == sizeof(std::string_view),
              "a key no larger than the view it replaces");

}  // namespace quorvane
