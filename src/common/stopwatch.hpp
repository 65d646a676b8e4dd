#pragma once
// Stage timers of the profile records: whole elapsed milliseconds on the
// monotonic clock (a clock that steps back counts as 0).
#include <chrono>
#include <cstdint>

namespace strovane::stopwatch {

using Clock = std::chrono::steady_clock;

inline uint64_t whole_ms(Clock::time_point since) {
    const auto d = Clock::now() - since;
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Adds the whole milliseconds of its own lifetime to `slot` (one interval of
// a timing record, measured as a scope).
class IntervalTimer {
public:
    explicit IntervalTimer(uint64_t& slot) : slot_(slot), start_(Clock::now()) {}
    ~IntervalTimer() { slot_ += whole_ms(start_); }
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

private:
    uint64_t& slot_;
    Clock::time_point start_;
};

// Adds the whole milliseconds since `since` to one field of a profile record;
// nothing without a record.
template <class Profile>
void add_ms(Profile* profile, uint64_t Profile::*field, Clock::time_point since) {
    if (profile) profile->*field += whole_ms(since);
}

}  // namespace strovane::stopwatch
