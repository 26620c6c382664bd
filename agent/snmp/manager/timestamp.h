/*
 * Timestamp: a wall-clock time in seconds and microseconds for measuring elapsed
 * milliseconds.  A plain value: taken on the stack of its user and copied freely.
 */
#ifndef AGENT_SNMP_MANAGER_TIMESTAMP_H
#define AGENT_SNMP_MANAGER_TIMESTAMP_H

#include <cstdint>

class Timestamp {
public:
    Timestamp() = default;
    Timestamp(int64_t seconds, int64_t microseconds) : seconds_(seconds), microseconds_(microseconds) {}

    // Fills the stamp with the current wall-clock time; returns gettimeofday's result.
    int now();
    // Subtracts the other stamp, borrowing at most one second for the microseconds.
    Timestamp &operator-=(const Timestamp &other);
    // Seconds x 1000 plus microseconds / 1000 (truncated toward zero).
    int64_t timeInMilliseconds() const;
    // Milliseconds from this stamp to now; negative for a stamp in the future.
    int64_t elapsedTimeMS() const;

    int64_t seconds() const { return seconds_; }
    int64_t microseconds() const { return microseconds_; }

private:
    int64_t seconds_ = 0;
    int64_t microseconds_ = 0;
};

#endif
