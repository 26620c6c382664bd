/*
 * The deployment library's array: elements held by value in one block of storage.
 *
 * Every slot of the storage holds a live, default-constructed element; elements move only
 * by assignment; the storage grows to exactly the size asked for (no doubling) and shrinks
 * only on clear().  An index fault prints "IndexOutOfBoundsException <header>:<line>" on
 * standard output and throws IndexOutOfBoundsException; the array is unchanged then.  The
 * line numbers name the four checks: 247 const element access, 259 element access, 305
 * insert, 331 remove.
 */
#ifndef PXJ_ARRAY_H
#define PXJ_ARRAY_H

#include <cstdint>
#include <cstdio>

namespace PXJ {

class IndexOutOfBoundsException {
public:
    IndexOutOfBoundsException(int line, const char *file) {
        snprintf(message_, sizeof message_, "line: %d, file: %s", line, file ? file : "");
    }
    ~IndexOutOfBoundsException() {}
    const char *getMessage() const { return message_; }

private:
    char message_[512];
};

/* Assigns count elements from src to dst, first to last. */
template <class T> void CopyMem(T *dst, const T *src, unsigned count) {
    for (unsigned i = 0; i < count; ++i) dst[i] = src[i];
}

template <class T> class Array {
public:
    static constexpr unsigned kDefaultCapacity = 8;
    static constexpr int kLineConstAccess = 247;
    static constexpr int kLineAccess = 259;
    static constexpr int kLineInsert = 305;
    static constexpr int kLineRemove = 331;

    Array() : items_(new T[kDefaultCapacity]), size_(0), capacity_(kDefaultCapacity) {}
    Array(const Array &other) : items_(nullptr), size_(0), capacity_(0) { init(other); }
    ~Array() {
        delete[] items_;
        items_ = nullptr;
    }

    Array &operator=(const Array &other) {
        if (items_ == other.items_) return *this;
        // The new storage is made first, so a failed allocation leaves the array as it was.
        T *fresh = allocate(other.capacity_);
        CopyMem(fresh, other.items_, other.size_);
        delete[] items_;
        items_ = fresh;
        size_ = other.size_;
        capacity_ = other.capacity_;
        return *this;
    }

    uint32_t getSize() const { return size_; }
    uint32_t getCapacity() const { return capacity_; }

    T &operator[](unsigned i) {
        if (i >= size_) fault(kLineAccess);
        return items_[i];
    }
    const T &operator[](unsigned i) const {
        if (i >= size_) fault(kLineConstAccess);
        return items_[i];
    }

    Array &append(const T &value) {
        reserveCapacity(size_ + 1);
        items_[size_] = value;
        ++size_;
        return *this;
    }

    void insert(unsigned pos, const T &value) { insert(pos, &value, 1); }
    void insert(unsigned pos, const T *values, unsigned count) {
        if (pos > size_) fault(kLineInsert);
        if (count == 0) return;
        // The values may live inside this array: take a copy before the storage moves.
        T *copy = allocate(count);
        CopyMem(copy, values, count);
        try {
            reserveCapacity(size_ + count);
        } catch (...) {
            delete[] copy;
            throw;
        }
        if (pos != size_) shift(pos + count, pos, size_ - pos);
        CopyMem(items_ + pos, copy, count);
        delete[] copy;
        size_ += count;
    }

    void remove(unsigned pos) { remove(pos, 1); }
    void remove(unsigned pos, unsigned count) {
        if (static_cast<uint64_t>(pos) + count > size_) fault(kLineRemove);
        if (pos + count != size_) shift(pos, pos + count, size_ - pos - count);
        size_ -= count;
    }

    void shift(unsigned to, unsigned from, unsigned count) {
        if (to < from) {
            for (unsigned i = 0; i < count; ++i) items_[to + i] = items_[from + i];
        } else if (to > from) {
            for (unsigned i = count; i > 0; --i) items_[to + i - 1] = items_[from + i - 1];
        }
    }

    void reserveCapacity(unsigned n) {
        if (capacity_ >= n) return;
        T *fresh = allocate(n);
        try {
            CopyMem(fresh, items_, size_);
        } catch (...) {
            delete[] fresh;
            throw;
        }
        delete[] items_;
        items_ = fresh;
        capacity_ = n;
    }

    void grow(unsigned n) {
        if (size_ + n >= capacity_) reserveCapacity(size_ + n);
        size_ += n;
    }

    void clear() {
        T *fresh = allocate(kDefaultCapacity);
        delete[] items_;
        items_ = fresh;
        size_ = 0;
        capacity_ = kDefaultCapacity;
    }

    void init(const Array &other) {
        items_ = allocate(other.capacity_);
        CopyMem(items_, other.items_, other.size_);
        size_ = other.size_;
        capacity_ = other.capacity_;
    }

private:
    static T *allocate(unsigned n) { return new T[n == 0 ? 1 : n]; }
    [[noreturn]] static void fault(int line) {
        printf("IndexOutOfBoundsException %s:%d\n", __FILE__, line);
        fflush(stdout);
        throw IndexOutOfBoundsException(line, __FILE__);
    }

    T *items_;
    uint32_t size_;
    uint32_t capacity_;
};

} // namespace PXJ

#endif
