// A model that schedules events at one instant for ever, and one that creeps forward a
// picosecond at a time, on the real chip: the first halts the run with the event named, the
// second ends when the stop flag (a signal) is set. Without the guards both runs never return.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>

#include "soc/chip.h"

namespace {

// Reset handler at 0x08000009: `b .`, a core that only waits.
void load_idle_program(sim::Chip& chip) {
    const std::uint32_t vectors[2] = {0x20002000u, 0x08000009u};
    const std::uint16_t idle[2] = {0xE7FE, 0xBF00};
    ASSERT_TRUE(chip.bus().flash().load(0, vectors, sizeof vectors));
    ASSERT_TRUE(chip.bus().flash().load(8, idle, sizeof idle));
    chip.cpu().invalidate_decoded();
    chip.cpu().reset();
}

TEST(Runaway, EventsAtOneInstantHaltTheRunAndNameTheEvent) {
    sim::Chip chip;
    load_idle_program(chip);
    sim::Scheduler& s = chip.scheduler();
    s.set_instant_limit(10'000);
    std::uint64_t runs = 0;
    sim::Event storm("encoder edge", [&] {
        ++runs;
        s.schedule(storm, s.now());  // again at the same instant, for ever
    });
    s.schedule(storm, 3 * sim::kPicosPerMicro);

    EXPECT_EQ(chip.run_until(sim::kPicosPerMilli), sim::StopReason::Runaway);
    ASSERT_TRUE(s.halted());
    EXPECT_EQ(s.halt().kind, sim::Scheduler::Halt::Kind::Runaway);
    EXPECT_EQ(s.halt().event, "encoder edge");
    EXPECT_EQ(s.halt().at, 3 * sim::kPicosPerMicro);
    EXPECT_EQ(s.halt().count, 10'000u);
    EXPECT_EQ(runs, 10'000u);
    EXPECT_LT(chip.now(), 4 * sim::kPicosPerMicro);  // time never moved past the storm
}

TEST(Runaway, ManyEventsAtDistinctTimesAreNoRunaway) {
    sim::Chip chip;
    load_idle_program(chip);
    sim::Scheduler& s = chip.scheduler();
    s.set_instant_limit(100);
    std::uint64_t runs = 0;
    sim::Event tick("tick", [&] {
        ++runs;
        s.schedule(tick, s.now() + sim::kPicosPerMicro);
    });
    s.schedule(tick, 0);
    EXPECT_EQ(chip.run_until(sim::kPicosPerMilli), sim::StopReason::TimeReached);
    EXPECT_FALSE(s.halted());
    EXPECT_EQ(runs, 1001u);
}

TEST(Runaway, TheStopFlagEndsARunThatCreepsAPicosecondAtATime) {
    sim::Chip chip;
    load_idle_program(chip);
    sim::Scheduler& s = chip.scheduler();
    volatile std::sig_atomic_t stop = 0;
    s.set_interrupt_flag(&stop);
    std::uint64_t runs = 0;
    sim::Event creep("creep", [&] {
        if (++runs == 50'000) stop = 1;  // as a signal handler would, mid-chunk
        s.schedule(creep, s.now() + 1);
    });
    s.schedule(creep, 0);
    EXPECT_EQ(chip.run_until(sim::kPicosPerSecond), sim::StopReason::Interrupted);
    EXPECT_EQ(s.halt().kind, sim::Scheduler::Halt::Kind::Interrupted);
    EXPECT_LT(runs, 60'000u);
}

}  // namespace
