/*
 * The previous-sample store of the rate and delta step: PrevResult, the previous sample of
 * one attribute, and PrevResultInstance, the samples of one instance.  Each query object
 * keeps a chain of PrevResultInstance records, rebuilt by every collection
 * (ResultsManager::processRatesDeltas).
 *
 * A sample's time is in whole seconds of the monotonic clock (queryClock()), so a rate's
 * interval is elapsed time whatever happens to the system clock.
 *
 * The store has no lock: only the collection that holds the query object's collection
 * mutex and the object's destructor touch it.
 */
#ifndef AGENT_CORE_PREVRESULT_H
#define AGENT_CORE_PREVRESULT_H

#include "list.h"

#include <cstdint>
#include <memory>

class UTF8String;

class PrevResult : public ListElement {
public:
    // Keeps a copy of the attribute name; every value slot empty, time 0.
    explicit PrevResult(const char *attributeName);
    ~PrevResult() override;

    PrevResult(const PrevResult &) = delete;
    PrevResult &operator=(const PrevResult &) = delete;

    const char *getName() const { return name_.get(); }
    int64_t getValue64() const { return signed_; }
    void setValue(int64_t value) { signed_ = value; }
    uint64_t getValueU64() const { return unsigned_; }
    void setValue(uint64_t value) { unsigned_ = value; }
    double getValueDouble() const { return double_; }
    void setValue(double value) { double_ = value; }
    // Null when the sample holds no text.
    const char *getValueString() const { return text_.get(); }
    // Takes ownership of the malloc'd text (null empties the slot).
    void setValue(char *text);
    // Null when the sample holds no UTF-8 string.
    UTF8String *getValueUTF8String() const { return utf8_.get(); }
    // Takes ownership of the string (null empties the slot).
    void setValue(UTF8String *value);
    int64_t getTime() const { return time_; }
    void setTime(int64_t seconds) { time_ = seconds; }

private:
    struct FreeText {
        void operator()(char *text) const;
    };

    std::unique_ptr<char, FreeText> name_;
    uint64_t unsigned_ = 0;
    int64_t signed_ = 0;
    double double_ = 0.0;
    std::unique_ptr<char, FreeText> text_;
    std::unique_ptr<UTF8String> utf8_;
    int64_t time_ = 0;
};

class PrevResultInstance : public ListElement {
public:
    explicit PrevResultInstance(const char *instanceName);
    // Destroys every sample.
    ~PrevResultInstance() override;

    PrevResultInstance(const PrevResultInstance &) = delete;
    PrevResultInstance &operator=(const PrevResultInstance &) = delete;

    const char *getInstanceName() const { return name_.get(); }
    // The samples in the order they were added.
    ListCursor getPrevResultListCursor() const { return ListCursor(first_); }
    // Appends a sample; the record owns it.
    void addPrevResult(PrevResult *sample);

private:
    std::unique_ptr<char[]> name_;
    PrevResult *first_ = nullptr;
    PrevResult *last_ = nullptr;
};

#endif
