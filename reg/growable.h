// A growable array whose growth never throws, for the writer and the pack
// core: a failed allocation is a result (push_back and reserve return
// false and leave the array as it was), never an exception or an abort, so
// that running out of memory is one message in every build, one without
// exceptions included.
//
// Only trivially copyable items, moved by realloc; storage from malloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>
#include <utility>

template <typename T>
struct growable {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved by realloc");

    T* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    growable() = default;
    growable(const growable&) = delete;
    growable& operator=(const growable&) = delete;
    growable(growable&& other) noexcept { swap(other); }
    growable& operator=(growable&& other) noexcept
    {
        growable taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~growable() { std::free(items); }

    void swap(growable& other) noexcept
    {
        std::swap(items, other.items);
        std::swap(count, other.count);
        std::swap(capacity, other.capacity);
    }

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    T* data() { return items; }
    const T* data() const { return items; }
    T& operator[](size_t i) { return items[i]; }
    const T& operator[](size_t i) const { return items[i]; }
    T& back() { return items[count - 1]; }
    const T& back() const { return items[count - 1]; }
    T* begin() { return items; }
    T* end() { return items + count; }
    const T* begin() const { return items; }
    const T* end() const { return items + count; }
    void clear() { count = 0; }

    // Room for at least `wanted` items in all.
    [[nodiscard]] bool reserve(size_t wanted)
    {
        if (wanted <= capacity) {
            return true;
        }
        if (wanted > ~size_t{0} / sizeof(T)) {
            return false;
        }
        void* grown = std::realloc(static_cast<void*>(items), wanted * sizeof(T));
        if (grown == nullptr) {
            return false;
        }
        items = static_cast<T*>(grown);
        capacity = wanted;
        return true;
    }

    [[nodiscard]] bool push_back(const T& item)
    {
        if (count == capacity && !reserve(capacity < 8 ? 8 : capacity + capacity / 2)) {
            return false;
        }
        items[count++] = item;
        return true;
    }
};
