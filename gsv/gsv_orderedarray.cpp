// The ordered array of libgsv.
#include "gsv_orderedarray.h"

#include <cstdlib>
#include <cstring>
#include <new>

int GSV_strcmp(const void *a, const void *b) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }

GSV_OrderedArray::GSV_OrderedArray(GSV_CompareFn compare, int growthStep)
    : growthStep_(growthStep), compare_(compare) {
    SVC1_InitializeLock(&lock_);
}

GSV_OrderedArray::~GSV_OrderedArray() {
    ClearArray();
    SVC1_DestroyLock(&lock_);
}

void GSV_OrderedArray::Lock() { SVC1_GetLock(&lock_); }
void GSV_OrderedArray::Unlock() { SVC1_ReleaseLock(&lock_); }

// Halves the range low to high until it is empty; low is then the index of the first entry greater
// than key. With keys A, C, E and key D it tries C, then E, and leaves low at 2, between the two.
// In an empty array the position is 0.
int GSV_OrderedArray::Match(const void *key, int *position) {
    int low = 0, high = count_ - 1;
    while (high >= low) {
        int middle = low + (high - low) / 2;
        int c = compare_(key, entries_[middle].key);
        if (c == 0) return middle;
        if (c < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    if (position) *position = low;
    return -1;
}

int GSV_OrderedArray::GrowArray() {
    TRC1_FUNCTION();
    int capacity = capacity_ + growthStep_;
    Entry *grown = static_cast<Entry *>(malloc(sizeof(Entry) * static_cast<size_t>(capacity)));
    if (!grown) {
        TRC1(TRC1_ERROR, "Unable to allocate ArrayEntry object!");
        return 4;
    }
    if (count_ > 0) memcpy(grown, entries_, sizeof(Entry) * static_cast<size_t>(count_));
    // The old block is freed only after the copy. ClearArray() leaves count_ as it is, and that
    // count still fits the copied entries.
    ClearArray();
    entries_ = grown;
    capacity_ = capacity;
    return 0;
}

void GSV_OrderedArray::ClearArray() {
    free(entries_);
    entries_ = nullptr;
}

// The duplicate test comes first, so an existing key returns 3 without growing the storage. The
// pointers are stored as given: key must stay valid and keep its order while the entry exists.
int GSV_OrderedArray::AddEntry(void *key, void *data) {
    Lock();
    int position = 0;
    int rc = 0;
    if (Match(key, &position) >= 0) {
        rc = 3;
    } else if (count_ == capacity_ && GrowArray() != 0) {
        rc = 4;
    } else {
        memmove(entries_ + position + 1, entries_ + position, sizeof(Entry) * static_cast<size_t>(count_ - position));
        entries_[position].key = key;
        entries_[position].data = data;
        ++count_;
    }
    Unlock();
    return rc;
}

int GSV_OrderedArray::RemoveEntry(const void *key) {
    Lock();
    int rc = 2;
    int at = Match(key, nullptr);
    if (at >= 0) {
        memmove(entries_ + at, entries_ + at + 1, sizeof(Entry) * static_cast<size_t>(count_ - at - 1));
        --count_;
        rc = 0;
    }
    Unlock();
    return rc;
}

// Null means absent, or stored with null data. The lock is released before the return, so a caller
// that needs the entry to stay must hold Lock() around both the call and the use.
void *GSV_OrderedArray::FindEntry(const void *key) {
    Lock();
    int at = Match(key, nullptr);
    void *data = at >= 0 ? entries_[at].data : nullptr;
    Unlock();
    return data;
}

void *GSV_OrderedArray::GetEntry(int index) {
    Lock();
    void *data = index >= 0 && index < count_ ? entries_[index].data : nullptr;
    Unlock();
    return data;
}

int GSV_OrderedArray::Count() {
    Lock();
    int n = count_;
    Unlock();
    return n;
}
