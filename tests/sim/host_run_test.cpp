// The run loop's helpers: status lines and real-time pacing (on made-up wall-clock times).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/real_time_pacer.h"
#include "host/status_printer.h"

namespace {

using sim::kPicosPerMilli;
using sim::Picos;
using sim::host::RealTimePacer;
using sim::host::StatusPrinter;

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
}

TEST(StatusPrinter, PrintsOnChangeOnTheCheckGrid) {
    std::FILE* f = std::tmpfile();
    std::vector<std::string> values = {"speed 0 rev/min", "speed 0 rev/min", "speed 30 rev/min"};
    std::size_t k = 0;
    StatusPrinter p([&] { return values[std::min(k++, values.size() - 1)]; }, std::nullopt, f);
    p.poll(0);
    EXPECT_EQ(p.next_check(), StatusPrinter::kChangeCheck);
    p.poll(StatusPrinter::kChangeCheck / 2);  // not due: the source is not even asked
    EXPECT_EQ(k, 1u);
    p.poll(StatusPrinter::kChangeCheck + 5);  // late poll: next check stays on the grid
    EXPECT_EQ(p.next_check(), 2 * StatusPrinter::kChangeCheck);
    p.poll(2 * StatusPrinter::kChangeCheck);
    p.poll(3 * StatusPrinter::kChangeCheck);  // unchanged
    EXPECT_EQ(contents(f),
              "[     0.000 s] speed 0 rev/min\n"
              "[     0.200 s] speed 30 rev/min\n");
    std::fclose(f);
}

TEST(StatusPrinter, IntervalPrintsEveryTimeEvenUnchanged) {
    std::FILE* f = std::tmpfile();
    StatusPrinter p([] { return std::string("r 4700 ohm"); }, 500 * kPicosPerMilli, f);
    for (Picos t = 0; t <= 1000 * kPicosPerMilli; t += 250 * kPicosPerMilli) p.poll(t);
    EXPECT_EQ(contents(f),
              "[     0.000 s] r 4700 ohm\n"
              "[     0.500 s] r 4700 ohm\n"
              "[     1.000 s] r 4700 ohm\n");
    std::fclose(f);
}

TEST(RealTimePacer, WaitsWhileAheadAndDoesNotRaceAfterFallingBehind) {
    using namespace std::chrono;
    const auto t0 = RealTimePacer::Clock::time_point{} + hours(1);
    RealTimePacer p;
    p.restart(0, t0);
    EXPECT_EQ(p.wait_ms(10 * kPicosPerMilli, t0), 10);
    EXPECT_EQ(p.wait_ms(10 * kPicosPerMilli, t0 + microseconds(9500)), 1);  // rounds up
    EXPECT_EQ(p.wait_ms(10 * kPicosPerMilli, t0 + milliseconds(10)), 0);
    EXPECT_EQ(p.wait_ms(20 * kPicosPerMilli, t0 + milliseconds(200)), 0);  // behind: no wait
    // A second behind (a stop in the debugger): the reference moves up to now, so the next
    // 10 ms of simulated time take 10 ms again instead of running unpaced.
    EXPECT_EQ(p.wait_ms(30 * kPicosPerMilli, t0 + milliseconds(1030)), 0);
    EXPECT_EQ(p.wait_ms(40 * kPicosPerMilli, t0 + milliseconds(1030)), 10);
}

}  // namespace
