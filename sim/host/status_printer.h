#pragma once
// --status: the bench readings as one line each time they change (checked every 100 ms of
// simulated time), or once per simulated interval whether they changed or not.
//
//   [   2.500 s] speed 30.1 rev/min, direction cw, duty PA12 38.6 %
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "soc/time.h"

namespace sim::host {

class StatusPrinter {
public:
    // The readings now, as one line of text without the time.
    using Source = std::function<std::string()>;

    // Without an interval a line is printed when the readings differ from the last line.
    StatusPrinter(Source source, std::optional<Picos> interval, std::FILE* out);

    // The next simulated time at which poll() has something to do.
    Picos next_check() const { return next_; }
    // Called by the run loop whenever it has reached next_check() or later.
    void poll(Picos now);

    static constexpr Picos kChangeCheck = 100 * kPicosPerMilli;

private:
    Source source_;
    std::optional<Picos> interval_;
    std::FILE* out_;
    Picos next_ = 0;
    std::string last_;
    bool printed_ = false;
};

}  // namespace sim::host
