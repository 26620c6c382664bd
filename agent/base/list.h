/*
 * The agent's own small containers: List (a growable array of element pointers) with
 * ListIterator, ListElement (the base of objects linked in an intrusive doubly linked
 * chain) with ListCursor, and PthreadMutex (one plain POSIX mutex).
 *
 * None of them owns what it holds, and none of them locks: a container shared between
 * threads is guarded by its owner's lock.
 */
#ifndef AGENT_BASE_LIST_H
#define AGENT_BASE_LIST_H

#include <pthread.h>

// Compares one element of a List with a key; 0 means "this is the one".
typedef int (*ListCompareFunction)(const void *element, const void *key);

class ListIterator;

class List {
public:
    List();
    // Copies the other list's slots; the elements themselves are shared.
    explicit List(const List *other);
    virtual ~List();

    List(const List &) = delete;
    List &operator=(const List &) = delete;

    // Appends; the capacity grows by 10 slots whenever it is full.
    void add(const void *element);
    // Inserts before the element at position; at or past the count it appends, below 0
    // nothing is stored.
    void insert(int position, const void *element);
    // The removed element (later ones shift down), or null for an index out of range.
    void *remove(int index);
    // Index of the first element the function matches (pointer equality without one), or -1.
    int find(const void *key, ListCompareFunction compare) const;
    int getCount() const { return count_; }
    // No range check: callers stay below getCount().
    void *get(int index) const { return elements_[index]; }
    void *peek() const;
    void *pop();
    // Count 0, every slot nulled; the capacity is kept.
    void clear();
    // A malloc'd, null-terminated copy of the elements; the caller frees it.
    void **toArray() const;
    ListIterator iterator() const;

    // Slots allocated (0 before the first insertion).
    int getCapacity() const { return capacity_; }

private:
    void growIfFull();

    int count_ = 0;
    int capacity_ = 0;
    void **elements_ = nullptr;
};

// A forward walk over a List: hasNext() before each next().
class ListIterator {
public:
    explicit ListIterator(const List *list) : list_(list) {}
    bool hasNext() const { return next_ < list_->getCount(); }
    void *next() { return list_->get(next_++); }

private:
    const List *list_;
    int next_ = 0;
};

// Base of every object that lives in an intrusive chain; the chain (head, tail, count)
// belongs to the owner, and destroying an element does not unlink it.
class ListElement {
public:
    ListElement() = default;
    virtual ~ListElement() = default;

    // The chain accessors run for every step of every walk: inline and not traced.
    ListElement *getNextElement() const { return next_; }
    void setNextElement(ListElement *element) { next_ = element; }
    ListElement *getPrevElement() const { return prev_; }
    void setPrevElement(ListElement *element) { prev_ = element; }

private:
    ListElement *next_ = nullptr;
    ListElement *prev_ = nullptr;
};

// Walks a chain: setToFirst(); while (hasMoreElements()) { getCurrentElement(); setToNext(); }
class ListCursor {
public:
    explicit ListCursor(ListElement *first) : first_(first), current_(first) {}
    ListCursor(const ListCursor &other) = default;
    virtual ~ListCursor() = default;
    ListCursor &operator=(const ListCursor &other) = default;

    // The steps run for every element of every walk: inline and not traced.
    void setToFirst() { current_ = first_; }
    void setToNext() {
        if (current_ != nullptr) current_ = current_->getNextElement();
    }
    // True while the cursor stands on an element, the last one included.
    bool hasMoreElements() const { return current_ != nullptr; }
    // Null once past the end.
    ListElement *getCurrentElement() const { return current_; }

private:
    ListElement *first_;
    ListElement *current_;
};

// Chain maintenance for owners that keep a head and a tail of ListElement-derived objects.
// Appends element after tail.
template <typename T> void chainAppend(T *&head, T *&tail, T *element) {
    element->setNextElement(nullptr);
    element->setPrevElement(tail);
    if (tail)
        tail->setNextElement(element);
    else
        head = element;
    tail = element;
}

// Puts element before head.
template <typename T> void chainPrepend(T *&head, T *&tail, T *element) {
    element->setPrevElement(nullptr);
    element->setNextElement(head);
    if (head)
        head->setPrevElement(element);
    else
        tail = element;
    head = element;
}

// Links replacement in the place of old (same neighbours); old is left unlinked-from, not freed.
template <typename T> void chainReplace(T *&head, T *&tail, T *old, T *replacement) {
    auto *prev = static_cast<T *>(old->getPrevElement());
    auto *next = static_cast<T *>(old->getNextElement());
    replacement->setPrevElement(prev);
    replacement->setNextElement(next);
    if (prev)
        prev->setNextElement(replacement);
    else
        head = replacement;
    if (next)
        next->setPrevElement(replacement);
    else
        tail = replacement;
}

// One plain (non-recursive) POSIX mutex with default attributes.
class PthreadMutex {
public:
    PthreadMutex();
    ~PthreadMutex();
    PthreadMutex(const PthreadMutex &) = delete;
    PthreadMutex &operator=(const PthreadMutex &) = delete;

    // Both return the POSIX result code unchanged.
    int lock();
    int unlock();

private:
    pthread_mutex_t mutex_;
};

#endif
