#include "host/status_printer.h"

namespace sim::host {

StatusPrinter::StatusPrinter(Source source, std::optional<Picos> interval, std::FILE* out)
    : source_(std::move(source)), interval_(interval), out_(out) {}

void StatusPrinter::poll(Picos now) {
    if (now < next_) return;
    const Picos step = interval_ ? *interval_ : kChangeCheck;
    // The next check lies on the grid of steps from 0, so a late poll does not shift it.
    next_ = (now / step + 1) * step;
    std::string line = source_();
    if (!interval_ && printed_ && line == last_) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%10.3f s] ", to_seconds(now));
    waiting_.push_back(stamp + line + "\n");
    if (waiting_.size() > kMaxWaiting) waiting_.pop_front();
    last_ = std::move(line);
    printed_ = true;
    release();
}

void StatusPrinter::release() {
    if (waiting_.empty() || (hold_ && hold_())) return;
    for (const std::string& l : waiting_) std::fputs(l.c_str(), out_);
    waiting_.clear();
    std::fflush(out_);
}

}  // namespace sim::host
