// A log-monitor group's rows from the engine's records, and the engine's data and status
// callbacks that hand them over.
#include "logmonitorqueryclass.h"

#include "configmap.h"
#include "cstringhelpers.h"
#include "logengine.h"
#include "logmonitor_internal.h"
#include "metadata.h"
#include "metric.h"
#include "nvqemitter.h"
#include "resultmetric.h"
#include "rwgconfig.h"
#include "rwgformat.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>


using logmonitor::EngineCallbackScope;
using logmonitor::startsWith;
using logmonitor::wallSeconds;

namespace {

constexpr const char *kEventAttribute = "NVQEvent";
constexpr const char *kClassSlot = "__RWG_Class_Slot";
constexpr const char *kDiscardClass = "*DISCARD*";

} // namespace

// ---- rows from records ---------------------------------------------------------------------

const std::shared_ptr<const std::string> &LogMonitorResultInstance::sharedSource(const char *source) {
    thread_local std::shared_ptr<const std::string> last;
    const char *text = source ? source : "";
    // One pass over both texts (the source's text has no NUL).
    if (!last || strcmp(last->c_str(), text) != 0) last = std::make_shared<const std::string>(text);
    return last;
}

namespace {

// The rows a thread's event caches let go, for its next rows.
constexpr size_t kKeptRows = 4;
thread_local std::vector<std::unique_ptr<LogMonitorResultInstance>> keptRows;

} // namespace

std::unique_ptr<LogMonitorResultInstance> LogMonitorResultInstance::make(int32_t expectedMetricCount,
                                                                         const char *source) {
    if (keptRows.empty()) return std::make_unique<LogMonitorResultInstance>(expectedMetricCount, source);
    std::unique_ptr<LogMonitorResultInstance> row = std::move(keptRows.back());
    keptRows.pop_back();
    row->recycle(expectedMetricCount);
    const std::shared_ptr<const std::string> &shared = sharedSource(source);
    if (row->source_ != shared) row->source_ = shared;
    return row;
}

void LogMonitorResultInstance::keepForReuse(ResultInstance *row) {
    if (row && typeid(*row) == typeid(LogMonitorResultInstance) && keptRows.size() < kKeptRows) {
        keptRows.emplace_back(static_cast<LogMonitorResultInstance *>(row));
        return;
    }
    delete row;
}

void LogMonitorQueryClass::setInstanceData(const WPAP_Pair *pairs, int pairCount, const char *source,
                                           const char *sourceDescription) {
    TRC1_FUNCTION();
    if (isZombie()) return;
    // RWG mode: the configuration and emitter stay while this record uses them.
    std::shared_lock<std::shared_mutex> rwgUse(rwgUseMutex_, std::defer_lock);
    if (rwg_) rwgUse.lock();
    const RWGConfig *config = rwg_ ? rwgConfig_.get() : nullptr;
    NVQEmitter *emitter = rwg_ ? emitter_.get() : nullptr;
    const bool pure = isPureEventBased();
    const char *from = orEmpty(source);
    if (pairCount < 0 || !pairs) pairCount = 0;
    if (!pure) {
        std::lock_guard<std::mutex> guard(newResultsMutex());
        if (isNewResultInstanceListComplete(from)) {
            // A new sample begins: the rows carry the time it began.
            clearResultOfSource(from, false);
            setRowTimeStamp(wallSeconds());
        }
    }
    const int attributeCount = getMetricCount();
    std::unique_ptr<LogMonitorResultInstance> row = LogMonitorResultInstance::make(attributeCount, from);
    int expected = (sourceMapAttribute_.empty() ? 0 : 1) + (sourceDescMapAttribute_.empty() ? 0 : 1);
    if (config) {
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext())
            if (isRWGSpecialMetric(static_cast<const Metric *>(metrics.getCurrentElement()))) ++expected;
    }
    const bool countFits = expected + pairCount == attributeCount;
    bool reject = false;
    // The status this record gives, set once the record is kept (a discarded event changes nothing).
    bool setStatus = false;
    PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
    bool setCode = false;
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    if (countFits) {
        setStatus = setCode = true;
    } else if (pure || pairCount > 0) {
        setCode = true;
        code = ATTRIBUTE_COUNT_MISMATCH;
        setStatus = true;
        if (pairCount == 0) {
            status = PERF_OBJECT_INACTIVE;
            reject = true;
        }
    }
    const char *remoteHost = nullptr;
    if (config)
        for (int i = 0; i < pairCount; ++i)
            if (sameText(pairs[i].name, "RemoteHost")) {
                remoteHost = pairs[i].value;
                break;
            }
    const char *pipe = config ? config->getSyslogPipeName() : nullptr;
    bool hasSpecial = false;
    int format = -1;
    std::unique_ptr<RWGSlotMap> slotMap;
    std::string eventText;
    bool hasEventText = false;
    if (!reject && (pairCount > 0 || countFits)) {
        int nextPair = 0;
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
            const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
            if (metric->getMetricType() != 0) continue;
            const char *name = metric->getPortrexMetricName();
            const RAW_METRIC_TYPE type = metric->getRawMetricType();
            if (config && isRWGSpecialMetric(metric)) {
                // Filled from the event's slots below.
                hasSpecial = true;
                if (sendQVXEvents_) {
                    if (type == STRING_DATA) {
                        auto empty = std::make_unique<UTF8String>();
                        empty->initFromUTF8String("");
                        row->addMetric(new ResultMetric(metric, std::move(empty)));
                    } else {
                        row->addMetric(new ResultMetric(metric, static_cast<int64_t>(0)));
                    }
                }
                continue;
            }
            const char *value = nullptr;
            if (!sourceMapAttribute_.empty() && sameText(name, sourceMapAttribute_.c_str())) {
                value = faultlstLog_.empty() ? from : faultlstLog_.c_str();
            } else if (!sourceDescMapAttribute_.empty() && sameText(name, sourceDescMapAttribute_.c_str())) {
                value = orEmpty(sourceDescription);
                if (pipe && startsWith(value, pipe))
                    value = "SysLogD";
                else if (logNameIsBasename_.load())
                    if (const char *slash = strrchr(value, '/')) value = slash + 1;
            } else if (nextPair < pairCount) {
                const WPAP_Pair &pair = pairs[nextPair++];
                if (!sameText(pair.name, metric->getMetricName())) {
                    TRC1(TRC1_ERROR, "Value %s of table %s does not match attribute %s", orNullInParens(pair.name),
                         tableName_.c_str(), orNullInParens(metric->getMetricName()));
                    setCode = true;
                    code = ATTRIBUTE_NAME_MISMATCH;
                    reject = true;
                    break;
                }
                value = pair.value;
            } else {
                TRC1(TRC1_ERROR, "No value for attribute %s of table %s", orNullInParens(name), tableName_.c_str());
                value = "";
            }
            if (type == STRING_DATA || type == PREVIOUS_STRING_DATA || type == VALUE_CHANGED) {
                if (config) {
                    auto text = std::make_unique<UTF8String>();
                    const bool isEvent = sameText(name, kEventAttribute);
                    if (isEvent) slotMap = std::make_unique<RWGSlotMap>();
                    std::string expanded = expandForRWG(*config, orEmpty(value), sourceDescription, &format, isEvent,
                                                        remoteHost, isEvent ? slotMap.get() : nullptr);
                    if (isEvent) {
                        if (slotMap->hasClass && slotMap->eventClass == kDiscardClass) {
                            TRC1(TRC1_DETAIL, "Event of class %s dropped", kDiscardClass);
                            return;
                        }
                        eventText = expanded;
                        hasEventText = true;
                        if (!includeNVQEventAttribute_.load()) expanded.clear();
                    }
                    text->initFromUTF8String(expanded.c_str());
                    row->addMetric(new ResultMetric(metric, std::move(text)));
                } else if (ResultMetric *cell = row->takeSpareCell()) {
                    cell->refillUTF8(metric, orEmpty(value));
                    row->addMetric(cell);
                } else {
                    auto text = std::make_unique<UTF8String>();
                    text->initFromUTF8String(orEmpty(value));
                    row->addMetric(new ResultMetric(metric, std::move(text)));
                }
            } else {
                row->addMetric(parseNumericString(metric, value ? value : "0"));
            }
        }
    }
    if (setStatus) setObjectStatus(status);
    if (setCode) setPerfErrorCode(code);
    if (config && sendQVXEvents_ && hasSpecial) mapRWGCustomSlots(*config, row.get(), format, slotMap.get());
    if (reject) {
        if (!pure) updateReceivedForSource(from);
        setObjectStatus(PERF_OBJECT_INACTIVE);
        return;
    }
    if (pure) {
        if (emitter && sendNVQEvents_) {
            if (hasEventText)
                emitter->sendEvent(eventText.c_str());
            else
                TRC1(TRC1_ERROR, "Record of table %s carries no %s text to send", tableName_.c_str(), kEventAttribute);
        }
        if (sendQVXEvents_) sendEventData(row.release(), true, STORAGE_COLLECTION);
        return;
    }
    // The source is marked changed with its row, under one lock: a collection between the two
    // would take the mark without the row, which would then wait for the source's next record.
    std::lock_guard<std::mutex> guard(newResultsMutex());
    SourceMapValue &state = sources_[from];
    state.updateState = 1;
    if (pairCount == 0 && !countFits) {
        // A blank record ends the source's sample.
        state.lastRecordTime = 0;
        return;
    }
    state.lastRecordTime = wallSeconds();
    addResultInstance(row.release(), false);
    // A sample that never ends (a file written without a pause of 2 s) is bounded: its oldest
    // rows go first.
    while (getNewResultInstanceCount() > sampleRowLimit_) {
        ListCursor rows = getNewResultInstanceListCursor();
        rows.setToFirst();
        removeNewResultInstance(static_cast<ResultInstance *>(rows.getCurrentElement()), false);
        droppedSampleRows_.fetch_add(1);
    }
}

// ---- callbacks ---------------------------------------------------------------------------------

namespace {
// A record or a status handed over on its own while this thread's burst has records on its
// row thread goes on after them.
void drainRecordBurst();
} // namespace

int dataCallbackFunc(const char * /*application*/, const char *tableName, const char *source,
                     const char *sourceDescription, const WPAP_Pair *pairs, int pairCount) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    drainRecordBurst();
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Record of table %s from %s: %d values", orNullInParens(tableName), orNullInParens(source),
             pairCount);
        for (int i = 0; pairs && i < pairCount; ++i)
            if (pairs[i].name && pairs[i].value) TRC1(TRC1_DETAIL, "  %s=%s", pairs[i].name, pairs[i].value);
    }
    LogMonitorQueryClass::Use group = LogMonitorQueryClass::findForCallback(tableName);
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring data.",
             orNullInParens(tableName));
        return 0;
    }
    group.get()->setInstanceData(pairs, pairCount, source, sourceDescription);
    return 0;
}

namespace {

// A burst's first records are made rows on the engine's thread: a short burst (a few lines
// appended to a log) goes on at once, without the two wake-ups a hand-over costs, which cost
// more than a few dozen rows.  From the next one on, an agent with two processors or more
// makes the burst's rows on a row thread of the engine thread's own while the engine reads
// and matches on.
constexpr int kRecordsMadeInline = 512;

bool agentHasProcessorsToSpare() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

void pauseSpin() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// One engine thread's records on their way to its row thread: a bounded ring of copies (each
// slot keeps its buffers, so that a steady stream allocates nothing), filled by the engine's
// thread and emptied in order by the row thread, which makes each record's row and hands the
// rows on in batches.  The engine's thread waits when the ring is full, and at the burst's
// end until every record it put in went on: the burst ends, for the engine and for whoever
// waits for its callbacks, as it does when its rows are made on the engine's thread.  A row
// thread that has had nothing to do for a while ends; the next burst starts another once the
// one before has ended whole.  The row thread is detached and says when it has ended: a
// relay lives as long as its engine thread, which may outlive the agent's own shutdown, and a
// thread ended but never joined would be left behind at the process's exit.
class RowRelay {
public:
    RowRelay() = default;
    RowRelay(const RowRelay &) = delete;
    RowRelay &operator=(const RowRelay &) = delete;
    ~RowRelay() {
        std::unique_lock<std::mutex> lock(mutex_);
        quit_ = true;
        work_.notify_one();
        ended_.wait(lock, [this] { return !alive_; });
    }

    // Ready for a burst's records, its row thread running; false when no thread could start.
    bool open() {
        // Bursts that follow each other within the row thread's looks (a file read on and on):
        // the row thread looks for the next one after a drain too, instead of sleeping.
        quickBursts_.store(closedAt_ && std::chrono::steady_clock::now() - *closedAt_ < kRowThreadLooks,
                           std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock(mutex_);
        if (slots_.empty()) slots_.resize(kSlots);
        burstOpen_ = true;
        if (!running_) {
            // The thread before has passed on all it took (its last batch goes with its end).
            ended_.wait(lock, [this] { return !alive_; });
            std::thread thread = startThreadOrTrace("the log rows' thread", [this] {
                run();
                std::lock_guard<std::mutex> ending(mutex_);
                alive_ = false;
                ended_.notify_all();
            });
            running_ = alive_ = thread.joinable();
            if (running_) thread.detach();
        }
        if (!running_) burstOpen_ = false;
        if (running_ && rowThreadSleeping_.load(std::memory_order_relaxed)) work_.notify_one();
        return running_;
    }

    void push(LogMonitorQueryClass *group, const char *source, const char *description, const WPAP_Pair *pairs,
              int pairCount) {
        Slot &slot = claimSlot();
        slot.group = group;
        if (pairCount < 0 || !pairs) pairCount = 0;
        slot.pairCount = pairCount;
        // The texts' places first (source, description, then each pair's name and value), then
        // the texts, each ended by a NUL.  A source, description or name as in the record before
        // is not copied again: mostly the record crosses to the row thread's processor in the
        // slot's first cache line.
        const size_t places = 2 + 2 * static_cast<size_t>(pairCount);
        if (sentTexts_.size() < places) sentTexts_.resize(places);
        size_t size = places * sizeof(uint32_t);
        lengths_.resize(places);
        const auto measure = [&](size_t place, const char *value, bool repeats) {
            if (!value) {
                lengths_[place] = kNoText;
            } else if (repeats && sentTexts_[place] && strcmp(sentTexts_[place]->c_str(), value) == 0) {
                lengths_[place] = kSameText;
            } else {
                lengths_[place] = static_cast<uint32_t>(strlen(value));
                size += lengths_[place] + 1;
            }
        };
        measure(0, source, true);
        measure(1, description, true);
        for (int i = 0; i < pairCount; ++i) {
            measure(2 + 2 * static_cast<size_t>(i), pairs[i].name, true);
            measure(3 + 2 * static_cast<size_t>(i), pairs[i].value, false);
        }
        char *data = slot.reserve(size);
        size_t at = places * sizeof(uint32_t);
        const auto put = [&](size_t place, const char *value, bool repeats) {
            uint32_t mark = lengths_[place];
            if (mark != kNoText && mark != kSameText) {
                memcpy(data + at, value, mark + 1);
                if (repeats) {
                    if (!sentTexts_[place]) sentTexts_[place].emplace();
                    sentTexts_[place]->assign(value, mark);
                }
                mark = static_cast<uint32_t>(at);
                at += lengths_[place] + 1;
            }
            memcpy(data + place * sizeof mark, &mark, sizeof mark);
        };
        put(0, source, true);
        put(1, description, true);
        for (int i = 0; i < pairCount; ++i) {
            put(2 + 2 * static_cast<size_t>(i), pairs[i].name, true);
            put(3 + 2 * static_cast<size_t>(i), pairs[i].value, false);
        }
        publish(false);
        // The next slots come back from the row thread's cache while the engine matches on.
        __builtin_prefetch(&slots_[(head_ + kPrefetchAhead) % kSlots], 1);
    }

    // True when the last burst went to the row thread and ended just now: the next burst is a
    // stream's next read, and its records all go to the row thread.
    bool streaming() const {
        return closedAt_ && std::chrono::steady_clock::now() - *closedAt_ < kStreamGap;
    }

    // Returns once every record put in went on as a row (the row thread's batch flushed).
    void drain() {
        Slot &slot = claimSlot();
        slot.group = nullptr;
        publish(true);
        waitForTail(head_, head_);
    }

    // The burst's end: drained, and the row thread may end once idle.
    void close() {
        drain();
        closedAt_ = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        burstOpen_ = false;
    }

private:
    static constexpr size_t kSlots = 1024;
    // Records are shown to the row thread, and its progress to the engine's thread, this many
    // at a time (and at once by a drain, or when the row thread caught up).
    static constexpr size_t kShownTogether = 8;
    // A slot keeps at most this much text for its next record: a run of long lines leaves no
    // large buffers behind.
    static constexpr size_t kKeptText = 4096;
    // Within a burst the next records come within microseconds, sooner than a sleeping thread
    // wakes: either side looks again for at most a few tens of microseconds before it sleeps
    // (on a file read on and on that keeps the whole road's speed: logmatch_bench).  Between
    // bursts (once a drain showed the burst's end) the row thread sleeps at once unless the
    // bursts came one right after the other: a log written a few lines at a time must not cost
    // a processor looking for lines that come a millisecond later.
    static constexpr std::chrono::microseconds kRowThreadLooks{50};
    static constexpr std::chrono::microseconds kEngineLooks{20};
    static constexpr std::chrono::microseconds kStreamGap{1000};
    static constexpr std::chrono::seconds kIdleEnd{2};

    // Records this many slots ahead are brought into the cache of the thread that comes to them.
    static constexpr size_t kPrefetchAhead = 4;

    // Text places: a null pointer, and a text as the one at this place in the record before
    // (a source, a description or a name).
    static constexpr uint32_t kNoText = UINT32_MAX;
    static constexpr uint32_t kSameText = UINT32_MAX - 1;

    struct alignas(64) Slot {
        static constexpr size_t kOwnText = 88;
        LogMonitorQueryClass *group = nullptr; // none: a flush mark
        int pairCount = 0;
        size_t size = 0;               // bytes of the record's places and texts
        std::unique_ptr<char[]> spill; // where a record longer than the slot's own room goes
        size_t spillCapacity = 0;
        char own[kOwnText];            // the places of the record's texts, then the texts

        const char *data() const { return size <= kOwnText ? own : spill.get(); }
        char *reserve(size_t bytes) {
            size = bytes;
            if (spillCapacity > kKeptText) {
                spill.reset();
                spillCapacity = 0;
            }
            if (bytes <= kOwnText) return own;
            if (spillCapacity < bytes) {
                spillCapacity = std::max(bytes, std::min(2 * spillCapacity, kKeptText));
                spill = std::make_unique_for_overwrite<char[]>(spillCapacity);
            }
            return spill.get();
        }
    };
    static_assert(sizeof(Slot) == 128);

    static uint32_t placeAt(const char *data, size_t place) {
        uint32_t at = kNoText;
        memcpy(&at, data + place * sizeof at, sizeof at);
        return at;
    }

    // The next free slot, waiting for the row thread while the ring is full.
    Slot &claimSlot() {
        const size_t head = head_;
        if (head - tailSeen_ == kSlots) {
            tailSeen_ = tail_.load(std::memory_order_acquire);
            if (head - tailSeen_ == kSlots) {
                // Every record put in is shown, so that the row thread can make room; one that
                // sleeps for it wakes once half the ring is free, not for each few slots.
                headShared_.store(head_, std::memory_order_seq_cst);
                if (rowThreadSleeping_.load(std::memory_order_seq_cst)) wake(work_);
                waitForTail(head - kSlots + 1, head - kSlots / 2);
                tailSeen_ = tail_.load(std::memory_order_acquire);
            }
        }
        return slots_[head % kSlots];
    }

    // The records put in are shown to the row thread a few at a time (and at once by a drain):
    // each showing takes the counter's cache line back from the row thread's looks.
    void publish(bool now) {
        ++head_;
        if (!now && head_ % kShownTogether != 0) return;
        headShared_.store(head_, std::memory_order_seq_cst);
        if (rowThreadSleeping_.load(std::memory_order_seq_cst)) wake(work_);
    }

    // Wakes the other side's wait.  The mutex is taken and let go first: a sleeper that saw no
    // work is then in its wait, and one that has not looked yet sees the work.  The wake comes
    // after the mutex is let go, so that the woken thread does not run only to wait for it.
    void wake(std::condition_variable &sleeper) {
        { const std::lock_guard<std::mutex> lock(mutex_); }
        sleeper.notify_one();
    }

    // True once done() holds, or false when it did not within bound (the clock is read every
    // few looks: a pause's length differs much between processors).
    template <typename Done> static bool lookFor(Done done, std::chrono::microseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        do {
            for (int i = 0; i < 16; ++i) {
                if (done()) return true;
                pauseSpin();
            }
        } while (std::chrono::steady_clock::now() < until);
        return done();
    }

    // Until the row thread took out the records before soon (or, once the engine's thread
    // sleeps, before wanted).  It looks for a while only when the row thread is awake: one that
    // sleeps (a short burst's wake-up) takes longer to come than looking is worth.
    void waitForTail(size_t soon, size_t wanted) {
        const auto reached = [this](size_t mark) { return tail_.load(std::memory_order_seq_cst) >= mark; };
        if (reached(soon)) return;
        if (!rowThreadSleeping_.load(std::memory_order_seq_cst) && lookFor([&] { return reached(soon); }, kEngineLooks))
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        wantedTail_.store(wanted, std::memory_order_relaxed);
        engineWaiting_.store(true, std::memory_order_seq_cst);
        room_.wait(lock, [&] { return reached(wanted); });
        engineWaiting_.store(false, std::memory_order_relaxed);
    }

    // Until the next record comes (true), or false when the thread is to end.  Within a burst
    // (the last slot was a record, not a drain's mark), or between quick bursts, it looks for a
    // while first.
    bool waitForRecords(size_t tail, bool withinBurst) {
        if ((withinBurst || quickBursts_.load(std::memory_order_relaxed)) &&
            lookFor([&] { return headShared_.load(std::memory_order_acquire) != tail; }, kRowThreadLooks))
            return true;
        std::unique_lock<std::mutex> lock(mutex_);
        rowThreadSleeping_.store(true, std::memory_order_seq_cst);
        for (;;) {
            const bool idle = !work_.wait_for(
                lock, kIdleEnd, [&] { return quit_ || headShared_.load(std::memory_order_seq_cst) != tail; });
            if (headShared_.load(std::memory_order_acquire) != tail) break;
            if (quit_ || (idle && !burstOpen_)) {
                running_ = false;
                rowThreadSleeping_.store(false, std::memory_order_relaxed);
                return false;
            }
        }
        rowThreadSleeping_.store(false, std::memory_order_relaxed);
        return true;
    }

    void run() {
        std::optional<EventBatch> events;
        std::vector<WPAP_Pair> pairs;
        size_t tail = tail_.load(std::memory_order_relaxed);
        size_t head = tail;
        bool withinBurst = false; // the last slot taken out was a record
        for (;;) {
            if (head == tail) {
                head = headShared_.load(std::memory_order_acquire);
                if (head == tail) {
                    if (!waitForRecords(tail, withinBurst)) return;
                    continue;
                }
            }
            if (tail + kPrefetchAhead < head) {
                const Slot &ahead = slots_[(tail + kPrefetchAhead) % kSlots];
                __builtin_prefetch(&ahead);
                __builtin_prefetch(reinterpret_cast<const char *>(&ahead) + 64);
            }
            Slot &slot = slots_[tail % kSlots];
            withinBurst = slot.group != nullptr;
            if (slot.group) {
                if (!events) events.emplace();
                const char *data = slot.data();
                const size_t places = 2 + 2 * static_cast<size_t>(slot.pairCount);
                if (keptTexts_.size() < places) keptTexts_.resize(places);
                const auto text = [&](size_t place, bool repeats) -> const char * {
                    const uint32_t at = placeAt(data, place);
                    if (at == kNoText) return nullptr;
                    if (at == kSameText) return keptTexts_[place].c_str();
                    if (repeats) keptTexts_[place].assign(data + at);
                    return data + at;
                };
                pairs.resize(static_cast<size_t>(slot.pairCount));
                for (size_t i = 0; i < pairs.size(); ++i) pairs[i] = {text(2 + 2 * i, true), text(3 + 2 * i, false)};
                const char *source = text(0, true);
                const char *description = text(1, true);
                slot.group->setInstanceData(pairs.data(), slot.pairCount, source, description);
            } else {
                events.reset(); // the rows go on
            }
            // Shown to the engine's thread a few at a time, and once the row thread caught up.
            if (++tail != head && tail % kShownTogether != 0) continue;
            tail_.store(tail, std::memory_order_seq_cst);
            if (engineWaiting_.load(std::memory_order_seq_cst) && tail >= wantedTail_.load(std::memory_order_relaxed))
                wake(room_);
        }
    }

    // Each side's counter and flag on a cache line of its own: the other side's looks do not
    // take the line away from its writer at every record.
    std::vector<Slot> slots_;
    // The engine thread's: the texts last put in by place (none: none yet), and the
    // lengths of a record's texts (or kNoText, kSameText) while it is put in.
    std::vector<std::optional<std::string>> sentTexts_;
    std::vector<uint32_t> lengths_;
    // The row thread's (its successor's, once it ended): the texts last taken out by place.
    std::vector<std::string> keptTexts_;
    std::optional<std::chrono::steady_clock::time_point> closedAt_; // the last burst's end
    size_t head_ = 0;     // the engine thread's own count of records put in
    size_t tailSeen_ = 0; // tail_ as the engine's thread last read it
    alignas(64) std::atomic<size_t> headShared_{0}; // head_ as the row thread sees it
    alignas(64) std::atomic<size_t> tail_{0};       // records taken out and gone on
    alignas(64) std::atomic<bool> rowThreadSleeping_{false};
    alignas(64) std::atomic<bool> engineWaiting_{false};
    std::atomic<bool> quickBursts_{false}; // the last burst began right after the one before
    std::atomic<size_t> wantedTail_{0}; // the count of records taken out the engine's thread sleeps for
    alignas(64)
    std::mutex mutex_;
    std::condition_variable work_; // the row thread waits for records
    std::condition_variable room_; // the engine's thread waits for room or the end of a drain
    std::condition_variable ended_; // a row thread has ended
    bool burstOpen_ = false;
    bool running_ = false; // a row thread takes records
    bool alive_ = false;   // a row thread has not yet ended (it may be ending)
    bool quit_ = false;
};

// The burst of records the engine hands over on this thread: its group, found once, and its
// event rows, passed on together at the burst's end.  From its first record to its end the
// burst counts as one callback in flight, so that shutdown waits for its rows.
struct RecordBurst {
    bool open = false;
    std::string table;
    const char *tableText = nullptr; // the engine's text of the name, the same for each record
    std::optional<EngineCallbackScope> inFlight;
    LogMonitorQueryClass::Use group;
    std::optional<EventBatch> events;
    int records = 0;      // records of the burst so far
    bool relayed = false; // the burst's later records go to the row thread
    RowRelay relay;
};

RecordBurst &threadBurst() {
    thread_local RecordBurst burst;
    return burst;
}

void endRecordBurst(RecordBurst &burst) {
    if (!burst.open) return;
    if (burst.relayed) {
        burst.relay.close();
        burst.relayed = false;
    }
    burst.events.reset(); // the rows go on
    burst.group = LogMonitorQueryClass::Use();
    burst.table.clear();
    burst.tableText = nullptr;
    burst.records = 0;
    burst.open = false;
    burst.inFlight.reset();
}

} // namespace

int burstDataCallbackFunc(const char * /*application*/, const char *tableName, const char *source,
                          const char *sourceDescription, const WPAP_Pair *pairs, int pairCount) {
    TRC1_FUNCTION();
    RecordBurst &burst = threadBurst();
    if (burst.open && tableName != burst.tableText && burst.table != orEmpty(tableName)) endRecordBurst(burst);
    if (!burst.open) {
        burst.inFlight.emplace();
        burst.open = true;
        burst.table = orEmpty(tableName);
        burst.tableText = tableName;
        burst.group = LogMonitorQueryClass::findForCallback(tableName);
        if (!burst.group)
            TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring data.",
                 orNullInParens(tableName));
        else
            burst.events.emplace();
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Record of table %s from %s: %d values", orNullInParens(tableName), orNullInParens(source),
             pairCount);
        for (int i = 0; pairs && i < pairCount; ++i)
            if (pairs[i].name && pairs[i].value) TRC1(TRC1_DETAIL, "  %s=%s", pairs[i].name, pairs[i].value);
    }
    if (!burst.group) return 0;
    // Whether the rest goes to the row thread is settled once per burst.
    // A burst that follows a relayed one closely (a file read on and on) goes to the row thread
    // from its first record.
    ++burst.records;
    if (!burst.relayed && (burst.records == kRecordsMadeInline + 1 || (burst.records == 1 && burst.relay.streaming())) &&
        agentHasProcessorsToSpare() && burst.relay.open()) {
        burst.events.reset(); // the rows made here go on before the row thread's
        burst.relayed = true;
    }
    if (burst.relayed)
        burst.relay.push(burst.group.get(), source, sourceDescription, pairs, pairCount);
    else
        burst.group.get()->setInstanceData(pairs, pairCount, source, sourceDescription);
    return 0;
}

namespace {
void drainRecordBurst() {
    RecordBurst &burst = threadBurst();
    if (burst.relayed) burst.relay.drain();
}
} // namespace

int burstEndCallbackFunc(const char * /*application*/, const char * /*tableName*/, const char * /*source*/) {
    endRecordBurst(threadBurst());
    return 0;
}

int statusCallbackFunc(const char * /*application*/, const char *tableName, const char *source, int status) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    drainRecordBurst(); // a status follows the records before it
    TRC1(TRC1_DETAIL, "Status %d of table %s, source %s", status, orNullInParens(tableName), orNullInParens(source));
    LogMonitorQueryClass::Use use = LogMonitorQueryClass::findForCallback(tableName);
    LogMonitorQueryClass *group = use.get();
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring status update.",
             orNullInParens(tableName));
        return 0;
    }
    switch (status) {
    case WPAP_STATUS_SOURCE_OFFLINE:
        group->sourceStatusReported(PERF_OBJECT_INACTIVE, FILE_OFFLINE);
        if (!group->isPureEventBased()) {
            group->clearResultOfSource(source, true); // marks the source changed too
        }
        break;
    case WPAP_STATUS_SOURCE_AVAILABLE:
        group->sourceStatusReported(PERF_OBJECT_ACTIVE, OBJECT_ACTIVE);
        group->sourceFound(source);
        break;
    case WPAP_STATUS_TABLE_OFFLINE: {
        group->setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        group->setPerfErrorCode(FILE_OFFLINE);
        // The init lock waits for a reset that is flushing this table, then sees its flag.
        group->getInitLock();
        const bool pending = group->getResetPendingCompletion();
        group->releaseInitLock();
        if (pending)
            group->scheduleResetCompletion();
        else
            TRC1(TRC1_ERROR, "WARNING: table %s is fully offline when not expecting reset", orNullInParens(tableName));
        break;
    }
    case WPAP_STATUS_TABLE_ACTIVE:
        group->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
        group->setPerfErrorCode(OBJECT_ACTIVE);
        break;
    default:
        break;
    }
    return 0;
}
