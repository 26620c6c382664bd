/*
 * GSV_OrderedArray: the library's sorted index of (key, data) pointer pairs, ordered by a
 * compare callback, searched by binary search, with unique keys and a recursive lock of its
 * own.  It owns neither keys nor data.  Storage grows by a fixed step.
 */
#ifndef GSV_ORDEREDARRAY_H
#define GSV_ORDEREDARRAY_H

#include "ywn.h"

typedef int (*GSV_CompareFn)(const void *a, const void *b);

/* strcmp of two NUL-terminated texts. */
int GSV_strcmp(const void *a, const void *b);

class GSV_OrderedArray {
public:
    GSV_OrderedArray(GSV_CompareFn compare, int growthStep);
    ~GSV_OrderedArray();
    GSV_OrderedArray(const GSV_OrderedArray &) = delete;
    GSV_OrderedArray &operator=(const GSV_OrderedArray &) = delete;

    /* 0 added, 3 the key is present, 4 no storage. */
    int AddEntry(void *key, void *data);
    /* 0 removed, 2 not present. */
    int RemoveEntry(const void *key);
    void *FindEntry(const void *key);
    void *GetEntry(int index);
    /* Without lock or bounds test: the caller holds Lock() and keeps index below Count(). */
    void *operator[](int index) const { return entries_[index].data; }
    int Count();
    void Lock();
    void Unlock();
    /* The index of the equal entry, or -1 with the insertion position in *position.  The
     * caller holds the lock. */
    int Match(const void *key, int *position);
    /* 0, or 4 without storage (the array unchanged). */
    int GrowArray();
    void ClearArray();
    int Capacity() const { return capacity_; }

private:
    struct Entry {
        void *key;
        void *data;
    };
    Entry *entries_ = nullptr;
    int growthStep_;
    int capacity_ = 0;
    int count_ = 0;
    SVC1_Lock lock_;
    GSV_CompareFn compare_;
};

#endif
