#pragma once
// --status: the bench readings as one line each time they change (checked every 100 ms of
// simulated time), or once per simulated interval whether they changed or not.
//
//   [   2.500 s] speed 30.1 rev/min, direction cw, duty PA12 38.6 %
//
// While the hold says so (the firmware's line on the same terminal is not finished, or the
// bench prompt is open) lines wait, with their times, and come out when it lets go: a status
// line never cuts a serial line in two.
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/time.h"
#include "host/timed_task.h"

namespace sim::host {

class StatusPrinter : public TimedTask {
public:
    // The readings now, as one line of text without the time.
    using Source = std::function<std::string()>;

    // Without an interval a line is printed when the readings differ from the last line.
    StatusPrinter(Source source, std::optional<Picos> interval, std::FILE* out);

    // Lines wait while `hold` returns true.
    void set_hold(std::function<bool()> hold) { hold_ = std::move(hold); }

    // The next simulated time at which poll() has something to do.
    Picos next_check() const override { return next_; }
    // Called by the run loop whenever it has reached next_check() or later.
    void poll(Picos now) override;
    // Prints the waiting lines if the hold lets go; the run loop calls it after each output.
    void release();

    static constexpr Picos kChangeCheck = 100 * kPicosPerMilli;
    static constexpr std::size_t kMaxWaiting = 64;  // older waiting lines are dropped

private:
    Source source_;
    std::optional<Picos> interval_;
    std::FILE* out_;
    std::function<bool()> hold_;
    Picos next_ = 0;
    std::string last_;
    bool printed_ = false;
    std::deque<std::string> waiting_;
};

}  // namespace sim::host
