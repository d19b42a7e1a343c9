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
    std::fprintf(out_, "[%10.3f s] %s\n", to_seconds(now), line.c_str());
    std::fflush(out_);
    last_ = std::move(line);
    printed_ = true;
}

}  // namespace sim::host
