/*
 * Samples the readings when a poll is due and writes them as a row, or skips the row if there is
 * no interval and nothing changed.
 */
#include "host/status_csv.h"

#include <cstdio>

namespace sim::host {

StatusCsv::StatusCsv(Source source, std::optional<Picos> interval, CsvFile& file)
    : source_(std::move(source)), interval_(interval), file_(file) {}

void StatusCsv::poll(Picos now) {
    if (now < next_) return;
    const Picos step = interval_ ? *interval_ : kChangeCheck;
    // The first multiple of the step after now: with 100 ms, a poll at 250 ms gives (2 + 1) * 100
    // = 300. The step must not be 0.
    next_ = (now / step + 1) * step;
    const std::vector<bench::Reading> readings = source_();
    if (!header_) {
        std::vector<std::string> names{"time (s)"};
        for (const bench::Reading& r : readings) {
            names.push_back(r.unit.empty() ? r.name : r.name + " (" + r.unit + ")");
        }
        file_.row(names);
        header_ = true;
    }
    std::vector<std::string> values;
    for (const bench::Reading& r : readings) values.push_back(r.value);
    // Nothing has been written while last_ is empty, so the first row skips the comparison.
    if (!interval_ && !last_.empty() && values == last_) return;
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", to_seconds(now));
    std::vector<std::string> row{t};
    row.insert(row.end(), values.begin(), values.end());
    file_.row(row);
    file_.flush();  // a file read while the run goes on is up to date
    last_ = std::move(values);
}

}  // namespace sim::host
