#pragma once
// --status-file: the bench readings as CSV, a header of the readings' names with their units
// and one row each time they change (checked every 100 ms of simulated time) or once per
// simulated interval.
//
//   time (s),speed (rev/min),direction,duty.cw (%),...
//   0.000,0.0,stopped,0.0,...
#include <functional>
#include <optional>
#include <vector>

#include "bench/bench.h"
#include "host/csv_file.h"
#include "host/timed_task.h"

namespace sim::host {

class StatusCsv : public TimedTask {
public:
    using Source = std::function<std::vector<bench::Reading>()>;

    StatusCsv(Source source, std::optional<Picos> interval, CsvFile& file);

    Picos next_check() const override { return next_; }
    void poll(Picos now) override;

    static constexpr Picos kChangeCheck = 100 * kPicosPerMilli;

private:
    Source source_;
    std::optional<Picos> interval_;
    CsvFile& file_;
    Picos next_ = 0;
    std::vector<std::string> last_;
    bool header_ = false;
};

}  // namespace sim::host
