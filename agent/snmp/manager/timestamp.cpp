#include "timestamp.h"

#include <sys/time.h>

int Timestamp::now() {
    timeval tv{};
    const int rc = gettimeofday(&tv, nullptr);
    seconds_ = tv.tv_sec;
    microseconds_ = tv.tv_usec;
    return rc;
}

Timestamp &Timestamp::operator-=(const Timestamp &other) {
    microseconds_ -= other.microseconds_;
    if (microseconds_ < 0) {
        seconds_ -= 1;
        microseconds_ += 1000000;
    }
    seconds_ -= other.seconds_;
    return *this;
}

int64_t Timestamp::timeInMilliseconds() const { return seconds_ * 1000 + microseconds_ / 1000; }

int64_t Timestamp::elapsedTimeMS() const {
    Timestamp current;
    current.now();
    current -= *this;
    return current.timeInMilliseconds();
}
