// The same scenario gives the same run: the trace (every pad change, exception entry and return,
// serial byte, with its time) hashes the same twice, and the same again without idle skipping,
// which may only leave out cycles in which nothing observable happens.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "instrument.h"

namespace {

using namespace e2e;

// `play` may return well before `length`; run() covers the rest. `program` selects both the
// firmware image and the bench, and also names the test case.
struct Scenario {
    const char* program;
    Picos length;
    std::function<void(Instrument&)> play;  // drives the instrument up to `length`
};

struct Outcome {
    std::uint64_t hash;
    std::uint64_t records;
    std::string serial;
};

// Each call builds its own Instrument, so no chip or bench state carries over between runs. The
// final run_until() brings the runs to the same end time, so their traces cover the same span.
Outcome run(const Scenario& s, bool idle_skipping) {
    Instrument i(s.program, idle_skipping);
    s.play(i);
    i.run_until(s.length);
    return {i.chip().trace().hash(), i.chip().trace().records(), i.received()};
}

class Determinism : public ::testing::TestWithParam<Scenario> {};

TEST_P(Determinism, SameTraceTwiceAndWithoutIdleSkipping) {
    const Outcome first = run(GetParam(), true);
    const Outcome again = run(GetParam(), true);
    const Outcome plain = run(GetParam(), false);
    // Guards against a hollow pass: a firmware that never started would give equal but nearly
    // empty traces. These are EXPECT checks, so one mismatch does not hide the others, and the
    // serial text and record count help narrow down a differing hash.
    EXPECT_FALSE(first.serial.empty());
    EXPECT_GT(first.records, 100u);
    EXPECT_EQ(again.hash, first.hash);
    EXPECT_EQ(again.records, first.records);
    EXPECT_EQ(plain.serial, first.serial);
    EXPECT_EQ(plain.records, first.records);
    EXPECT_EQ(plain.hash, first.hash);
}

// Commands at fixed simulated times.
void at(Instrument& i, Picos t, std::string_view text) {
    // Time moves past `t` here, because type() runs until the last character has been sent. At
    // kCharTime each, the seven characters of "STARTM\n" take about 7.3 ms, so the next command's
    // time has to leave room for them.
    i.run_until(t);
    i.type(text);
}

INSTANTIATE_TEST_SUITE_P(Images, Determinism,
                         ::testing::Values(Scenario{"quadrive", 500 * kMs,
                                                    [](Instrument& i) {
                                                        at(i, 20 * kMs, "STARTM\n");
                                                        at(i, 300 * kMs, "GETSPD\n");
                                                        at(i, 400 * kMs, "STOPMT\n");
                                                    }},
                                           Scenario{"wavelab", 300 * kMs,
                                                    [](Instrument& i) {
                                                        // Set before the first run_until(), so the setting
                                                        // is in place before simulated time advances.
                                                        i.set("source", "loopback");
                                                        at(i, 20 * kMs, "START\n");
                                                        at(i, 100 * kMs, "FREQ 7000\n");
                                                        at(i, 200 * kMs, "GETF\n");
                                                    }},
                                           Scenario{"ohmtrack", 250 * kMs,
                                                    [](Instrument& i) {
                                                        i.set("r", "9950");
                                                        i.run_until(100 * kMs);
                                                        // No text is typed in this scenario: after the
                                                        // start, this change at 100 ms is its one stimulus,
                                                        // and run() simulates the remaining 150 ms.
                                                        i.set("r", "2200");
                                                    }},
                                           Scenario{"sampletap", 700 * kMs,
                                                    [](Instrument& i) { at(i, 300 * kMs, "a"); }}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             // GoogleTest requires these suffixes to be unique within the suite
                             // and free of characters such as spaces or dashes, so a second
                             // scenario for the same program would need a different name here.
                             return std::string(info.param.program);
                         });

}  // namespace
