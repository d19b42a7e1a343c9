// Translated code in the instruments: each standard scenario run with hot code translated and
// with every instruction interpreted must be the same run: every value the firmware reads from
// a device, every pad change, its serial output, the trace, and the cycle and instruction
// counts. With idle skipping on (as the instruments run) and, for quadrive, off.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bench/serial_peer.h"
#include "core/translator.h"
#include "scenario.h"

namespace {

struct Run {
    std::uint64_t reads = 0;
    std::uint64_t read_hash = 0xCBF29CE484222325ULL;
    std::uint64_t pad_hash = 0xCBF29CE484222325ULL;
    std::uint64_t trace_hash = 0, cycles = 0, instructions = 0, translated = 0;
    std::string serial;
};

void mix(std::uint64_t& h, std::uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ULL;
}

Run run(const std::string& program, bool translate, bool idle_skipping) {
    Run seen;
    perf::Instrument in(program, perf::image_path(program));
    EXPECT_TRUE(in.ok()) << in.error();
    if (!in.ok()) return seen;
    sim::Chip& chip = in.chip();
    chip.cpu().set_translation(translate);
    chip.cpu().set_idle_skipping(idle_skipping);
    chip.bus().on_device_read([&](std::uint32_t addr, unsigned, std::uint32_t v) {
        mix(seen.read_hash, chip.scheduler().now());
        mix(seen.read_hash, addr);
        mix(seen.read_hash, v);
        ++seen.reads;
    });
    for (std::size_t i = 0; i < chip.pads().size(); ++i) {
        chip.pads()[i]->on_change([&seen, i](const sim::Pad& p) {
            mix(seen.pad_hash, p.last_change());
            mix(seen.pad_hash, i * 4 + (p.level() ? 1 : 0) + (p.floating() ? 2 : 0));
        });
    }
    const sim::Picos end = perf::start_standard_scenario(in);
    EXPECT_TRUE(in.run_until(end)) << in.error();
    seen.serial = in.bench().serial().received_text();
    seen.trace_hash = chip.trace().hash();
    seen.cycles = chip.cpu().cycles();
    seen.instructions = chip.cpu().instructions();
    if (chip.cpu().translator() != nullptr) {
        seen.translated = chip.cpu().translator()->translated_instructions();
    }
    return seen;
}

void expect_same(const std::string& program, bool idle_skipping) {
    if (!std::filesystem::exists(perf::image_path(program)))
        GTEST_SKIP() << program << " not built";
    if (!sim::core::Translator::supported()) GTEST_SKIP() << "no translation on this host";
    const Run translated = run(program, true, idle_skipping);
    const Run interpreted = run(program, false, idle_skipping);
    EXPECT_GT(translated.translated, 100u);  // blocks were built and ran
    EXPECT_EQ(interpreted.translated, 0u);
    EXPECT_GT(translated.reads, 500u);  // what idle skipping leaves to plain execution
    EXPECT_EQ(translated.reads, interpreted.reads);
    EXPECT_EQ(translated.read_hash, interpreted.read_hash);
    EXPECT_EQ(translated.pad_hash, interpreted.pad_hash);
    EXPECT_EQ(translated.serial, interpreted.serial);
    EXPECT_EQ(translated.trace_hash, interpreted.trace_hash);
    EXPECT_EQ(translated.cycles, interpreted.cycles);
    EXPECT_EQ(translated.instructions, interpreted.instructions);
}

TEST(TranslatedScenarios, QuadriveIsTheSameRun) {
    expect_same("quadrive", true);
}
TEST(TranslatedScenarios, QuadriveWithEveryInstructionExecutedIsTheSameRun) {
    expect_same("quadrive", false);
}
TEST(TranslatedScenarios, WavelabIsTheSameRun) {
    expect_same("wavelab", true);
}
TEST(TranslatedScenarios, OhmtrackIsTheSameRun) {
    expect_same("ohmtrack", true);
}
TEST(TranslatedScenarios, SampletapIsTheSameRun) {
    expect_same("sampletap", true);
}

}  // namespace
