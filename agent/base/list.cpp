/*
 * Keeps element pointers in one malloc'd block whose first count_ slots are live, and wraps a
 * POSIX mutex. Both add and insert go through growIfFull before writing, so the block may move and
 * a pointer into it does not survive an insertion. Removal only lowers the count and never shrinks
 * the block.
 */
#include "list.h"

#include <stdlib.h>
#include <string.h>

#include "ywn.h"

namespace {
// Lists grow linearly; most agent lists stay short.
constexpr int kListGrowth = 10;
} // namespace

List::List() = default;

List::List(const List *other) : count_(other->count_), capacity_(other->capacity_) {
    if (capacity_ > 0) {
        elements_ = static_cast<void **>(malloc(sizeof(void *) * static_cast<size_t>(capacity_)));
        if (elements_ != nullptr) {
            memcpy(elements_, other->elements_, sizeof(void *) * static_cast<size_t>(capacity_));
        } else {
            // Without a block the copy becomes a valid empty list, so a caller sees a count of 0
            // rather than an abort.
            count_ = 0;
            capacity_ = 0;
        }
    }
}

// Frees only the slot array; the elements stay with their owner.
List::~List() { free(elements_); }

void List::growIfFull() {
    if (count_ < capacity_) return;
    const int capacity = capacity_ + kListGrowth;
    void **grown = static_cast<void **>(elements_ == nullptr
                                            ? malloc(sizeof(void *) * static_cast<size_t>(capacity))
                                            : realloc(elements_, sizeof(void *) * static_cast<size_t>(capacity)));
    if (grown == nullptr) abort(); // out of memory: nothing sensible to keep
    elements_ = grown;
    capacity_ = capacity;
}

void List::add(const void *element) {
    growIfFull();
    elements_[count_++] = const_cast<void *>(element);
}

void List::insert(int position, const void *element) {
    if (position >= count_) {
        add(element);
        return;
    }
    if (position < 0) return;
    growIfFull();
    // Runs from the top down so no slot is overwritten before it is copied: with count 3 and
    // position 1, slot 2 moves to 3, then 1 to 2.
    for (int i = count_; i > position; --i) elements_[i] = elements_[i - 1];
    elements_[position] = const_cast<void *>(element);
    ++count_;
}

void *List::remove(int index) {
    if (index < 0 || index >= count_) return nullptr;
    void *element = elements_[index];
    // Lowered first so that elements_[i + 1] stops at the old last element.
    --count_;
    for (int i = index; i < count_; ++i) elements_[i] = elements_[i + 1];
    return element;
}

int List::find(const void *key, ListCompareFunction compare) const {
    for (int i = 0; i < count_; ++i) {
        if (compare != nullptr ? compare(elements_[i], key) == 0 : elements_[i] == key) return i;
    }
    return -1;
}

void *List::peek() const { return count_ > 0 ? elements_[count_ - 1] : nullptr; }

void *List::pop() { return count_ > 0 ? elements_[--count_] : nullptr; }

void List::clear() {
    count_ = 0;
    for (int i = 0; i < capacity_; ++i) elements_[i] = nullptr;
}

void **List::toArray() const {
    // The extra slot holds the terminator, so an empty list still yields an array. A stored null
    // would look like the end.
    void **array = static_cast<void **>(malloc(sizeof(void *) * (static_cast<size_t>(count_) + 1)));
    if (array == nullptr) return nullptr;
    for (int i = 0; i < count_; ++i) array[i] = elements_[i];
    array[count_] = nullptr;
    return array;
}

ListIterator List::iterator() const { return ListIterator(this); }

// ---- PthreadMutex --------------------------------------------------------------------

PthreadMutex::PthreadMutex() { pthread_mutex_init(&mutex_, nullptr); }

// POSIX requires the mutex to be unlocked by now.
PthreadMutex::~PthreadMutex() { pthread_mutex_destroy(&mutex_); }

int PthreadMutex::lock() { return pthread_mutex_lock(&mutex_); }

int PthreadMutex::unlock() { return pthread_mutex_unlock(&mutex_); }
