#include "soc/pad.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/scheduler.h"
#include "base/trace.h"

namespace {

using sim::Pad;
using sim::Pull;
using sim::Strength;

TEST(Pad, StrongBeatsWeakBeatsPullAndChangesAreTimeStamped) {
    sim::Scheduler s;
    Pad pad("PB7", s);
    std::vector<std::pair<sim::Picos, bool>> seen;
    pad.on_change([&](const Pad& p) { seen.emplace_back(s.now(), p.level()); });
    EXPECT_TRUE(pad.floating());

    pad.chip_pull(Pull::Up);  // t = 0: floating -> high
    auto& peer = pad.add_driver(Strength::Weak);
    s.set_now(100);
    peer.drive(false);  // weak low beats the pull
    EXPECT_FALSE(pad.level());
    s.set_now(200);
    pad.chip_drive(true, false);  // push-pull high beats the weak peer
    EXPECT_TRUE(pad.level());
    s.set_now(300);
    pad.chip_drive(true, true);  // open drain high releases: the weak peer's low shows
    EXPECT_FALSE(pad.level());
    s.set_now(400);
    peer.release();
    EXPECT_TRUE(pad.level());  // back to the pull-up
    EXPECT_EQ(seen, (std::vector<std::pair<sim::Picos, bool>>{
                        {0, true}, {100, false}, {200, true}, {300, false}, {400, true}}));
    EXPECT_EQ(pad.contentions(), 0u);
}

// The trace records each change (time, name, level, floating) before any listener hears it,
// on every path a change comes by: a sole strong driver, the chip's output, a resolution.
TEST(Pad, TheTraceRecordsEachChangeBeforeTheListeners) {
    sim::Scheduler s;
    sim::Trace trace;
    trace.keep_lines(true);
    Pad pad("PA1", s);
    pad.record_to(&trace);
    std::vector<std::size_t> records_heard;
    pad.on_change([&](const Pad&) { records_heard.push_back(trace.lines().size()); });
    auto& source = pad.add_driver(Strength::Strong);
    s.set_now(100);
    source.drive(true);  // the sole strong driver
    s.set_now(200);
    source.release();  // resolved: floating again
    s.set_now(300);
    pad.chip_drive(false, false);  // the chip's output alone
    EXPECT_EQ(trace.lines(),
              (std::vector<std::string>{"100 PA1 1 0", "200 PA1 1 1", "300 PA1 0 0"}));
    EXPECT_EQ(records_heard, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(Pad, AnalogSourceGivesVoltageAndSchmittLevels) {
    sim::Scheduler s;
    Pad pad("PA1", s);
    pad.set_analog_source(1.65, 4975.0);
    EXPECT_DOUBLE_EQ(pad.voltage(), 1.65);
    EXPECT_FALSE(pad.floating());
    pad.set_analog_source(3.0, 100.0);
    EXPECT_TRUE(pad.level());
    pad.set_analog_source(1.5, 100.0);  // between thresholds: holds
    EXPECT_TRUE(pad.level());
    pad.set_analog_source(0.5, 100.0);
    EXPECT_FALSE(pad.level());
}

TEST(Pad, StrongDriversThatDisagreeAreCountedAsContention) {
    sim::Scheduler s;
    Pad pad("PA1", s);
    auto& source = pad.add_driver(Strength::Strong);
    source.drive(true);
    pad.chip_drive(false, false);
    EXPECT_FALSE(pad.level());
    EXPECT_EQ(pad.contentions(), 1u);
    // The source's own edges while the chip drives are contention too, not the source's level.
    source.drive(false);
    source.drive(true);
    EXPECT_FALSE(pad.level());
    EXPECT_EQ(pad.contentions(), 2u);
    // Released by the chip, the source alone decides, over the pull and an analog source.
    pad.chip_pull(sim::Pull::Down);
    pad.set_analog_source(0.0, 10.0);
    pad.chip_release();
    const std::uint64_t contentions = pad.contentions();
    EXPECT_TRUE(pad.level());
    source.drive(false);
    source.drive(true);
    EXPECT_TRUE(pad.level());
    EXPECT_FALSE(pad.floating());
    EXPECT_EQ(pad.contentions(), contentions);
}

}  // namespace
