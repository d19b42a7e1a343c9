// The benches as the command line sees them: built by name around a chip, their settings and
// readings, refused values, and the effect of a setting on the pads. No firmware runs: time
// moves on the chip's event queue alone.
#include "bench/bench.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_settings.h"
#include "soc/chip.h"

namespace {

using sim::bench::Bench;
using sim::bench::make_bench;

// Checks the benches through their text interface: a bench is made by program name on a fresh
// chip, settings go in as key and value strings, and results come back through status() or the
// voltage and level of a pad. The first tests cover what holds for each program, the parameterized
// one covers refusals, and the last ones cover resistance parsing and the pads. In each test the
// chip is declared before its bench, so it is destroyed after it.
std::vector<std::string> reading_names(const Bench& b) {
    std::vector<std::string> names;
    for (const auto& r : b.status()) names.push_back(r.name);
    return names;
}

TEST(BenchInterface, EveryProgramHasABenchWhoseDefaultsAreValidSettings) {
    for (std::string_view program : sim::bench::bench_programs()) {
        SCOPED_TRACE(program);
        sim::Chip chip;
        const auto bench = make_bench(program, chip);
        ASSERT_NE(bench, nullptr);
        EXPECT_EQ(bench->program(), program);
        const auto settings = bench->settings();
        ASSERT_FALSE(settings.empty());
        std::set<std::string> keys;
        for (const auto& s : settings) {
            // insert() reports false for a key already in the set, so two settings sharing a key
            // fail here.
            EXPECT_TRUE(keys.insert(s.key).second) << s.key;
            EXPECT_FALSE(s.help.empty()) << s.key;
            std::string error;
            // The default goes back in as text through the same parser a user's value takes, so a
            // default that is out of range or badly spelled fails.
            EXPECT_TRUE(bench->set(s.key, s.default_value, error)) << s.key << ": " << error;
        }
        const auto names = reading_names(*bench);
        EXPECT_FALSE(names.empty());
        // Ten simulated milliseconds may change the values, but the names and their order must
        // stay as they were at the start.
        chip.scheduler().run_until(10 * sim::kPicosPerMilli);
        EXPECT_EQ(reading_names(*bench), names);
    }
    sim::Chip chip;
    EXPECT_EQ(make_bench("blinky", chip), nullptr);
}

struct BadSetting {
    const char* program;
    const char* key;
    const char* value;
};

class BenchRefuses : public ::testing::TestWithParam<BadSetting> {};

// No time passes between the two status() calls, so a differing value can only come from the
// refused set(). The message must contain the key. The size check comes first because the loop
// indexes both lists.
TEST_P(BenchRefuses, ABadSettingWithAMessageAndChangesNothing) {
    const BadSetting c = GetParam();
    sim::Chip chip;
    const auto bench = make_bench(c.program, chip);
    const auto before = bench->status();
    std::string error;
    EXPECT_FALSE(bench->set(c.key, c.value, error));
    EXPECT_NE(error.find(c.key), std::string::npos) << error;
    const auto after = bench->status();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].value, before[i].value);
}

// The values cover an unknown key, numbers out of range, unknown words and trailing text after a
// valid number. "nan" needs its own case because every ordered comparison with NaN is false, so a
// check for too low or too high would let it through.
INSTANTIATE_TEST_SUITE_P(Values, BenchRefuses,
                         ::testing::Values(BadSetting{"quadrive", "motor.nope", "1"},
                                           BadSetting{"quadrive", "motor.gear", "0"},
                                           BadSetting{"quadrive", "motor.load", "-0.01"},
                                           BadSetting{"quadrive", "motor.resistance", "4 ohm"},
                                           BadSetting{"quadrive", "bridge.off", "float"},
                                           BadSetting{"wavelab", "source", "sine"},
                                           BadSetting{"wavelab", "source.duty", "101"},
                                           BadSetting{"wavelab", "source.freq", "nan"},
                                           BadSetting{"ohmtrack", "r", "-5"},
                                           BadSetting{"ohmtrack", "r", "4.7x"},
                                           BadSetting{"ohmtrack", "r", ""},
                                           BadSetting{"sampletap", "pot.volts", "3.4"},
                                           BadSetting{"sampletap", "pot.position", "half"}));

TEST(BenchInterface, ResistancesTakeSuffixesShortAndOpen) {
    struct Case {
        const char* text;
        double ohms;
    };
    for (const Case c : {Case{"4700", 4700.0}, Case{"4.7k", 4700.0}, Case{"1M", 1e6},
                         Case{"short", 0.0}, Case{"0", 0.0}, Case{"open", INFINITY},
                         Case{"inf", INFINITY}, Case{"+12", 12.0}, Case{"2e3", 2000.0}}) {
        // No case expects -1, so a parser that returns true without storing a result is caught.
        double v = -1.0;
        EXPECT_TRUE(sim::bench::parse_ohms(c.text, v)) << c.text;
        // Exact comparison also works for the open cases, where infinity equals infinity; a
        // tolerance check would subtract them and get NaN.
        EXPECT_EQ(v, c.ohms) << c.text;
    }
    double v = 0.0;
    for (const char* bad : {"k", "-1k", "4.7 k", "1G", "open circuit"}) {
        EXPECT_FALSE(sim::bench::parse_ohms(bad, v)) << bad;
    }
}

TEST(BenchInterface, SettingsActOnThePadsAtOnce) {
    {
        sim::Chip chip;
        const auto bench = make_bench("ohmtrack", chip);
        std::string error;
        ASSERT_TRUE(bench->set("r", "4.7k", error));
        // The pad sits on a divider from 3.3 V with 9950 ohms besides the 4700 under test: 3.3 *
        // 4700 / 14650 is about 1.059 V.
        EXPECT_NEAR(chip.pad("PA1").voltage(), 3.3 * 4700.0 / 14650.0, 1e-12);
        ASSERT_TRUE(bench->set("r", "open", error));
        // With the resistor open no current flows, so the pad reads the full 3.3 V exactly.
        EXPECT_EQ(chip.pad("PA1").voltage(), 3.3);
        EXPECT_EQ(bench->status().at(0).value, "open");
    }
    {
        sim::Chip chip;
        const auto bench = make_bench("sampletap", chip);
        std::string error;
        ASSERT_TRUE(bench->set("pot.volts", "1", error));
        EXPECT_NEAR(chip.pad("PA1").voltage(), 1.0, 1e-12);
    }
    {
        sim::Chip chip;
        const auto bench = make_bench("wavelab", chip);
        std::string error;
        ASSERT_TRUE(bench->set("source.freq", "2000", error));
        ASSERT_TRUE(bench->set("source.level", "high", error));
        sim::Pad& pa1 = chip.pad("PA1");
        EXPECT_TRUE(pa1.level());
        // The extra picosecond puts the check just past the falling edge at 125 us.
        chip.scheduler().run_until(125 * sim::kPicosPerMicro + 1);  // 25 % of 500 us
        EXPECT_FALSE(pa1.level());
        ASSERT_TRUE(bench->set("source", "off", error));
        // Off releases the pad rather than driving it low, which level() alone could not tell
        // apart.
        EXPECT_TRUE(pa1.floating());
    }
}

}  // namespace
