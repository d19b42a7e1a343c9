// Timed settings, the bench prompt, the recorder's grid and the text forms of the outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "host/bench_prompt.h"
#include "host/csv_file.h"
#include "host/recorder.h"
#include "host/run_options.h"
#include "host/timed_settings.h"
#include "host/vcd_writer.h"
#include "soc/chip.h"

namespace {

using namespace sim;
using namespace sim::host;

TEST(TimedSettings, ParsedFromTheCommandLineAndRefusedWhenMalformed) {
    RunOptions o;
    std::string error;
    ASSERT_EQ(parse_run_options(
                  {"quadrive", "--set", "@1.5 motor.load=0.02", "--set", "motor.gear=4"}, o, error),
              ParseResult::Run)
        << error;
    // A leading @ decides the list: the first --set goes to timed_settings with its time, 1.5 s or
    // 1500 ms, and the plain one goes to settings.
    ASSERT_EQ(o.timed_settings.size(), 1u);
    EXPECT_EQ(o.timed_settings[0].at, 1500 * kPicosPerMilli);
    EXPECT_EQ(o.timed_settings[0].key, "motor.load");
    EXPECT_EQ(o.timed_settings[0].value, "0.02");
    ASSERT_EQ(o.settings.size(), 1u);
    // In order: a time without a setting, a setting without '=', a negative time, a time that is
    // not a number, and an empty key.
    for (const char* bad : {"@1.5", "@1.5 motor.load", "@-1 r=5", "@x r=5", "@1 =5"}) {
        RunOptions b;
        EXPECT_EQ(parse_run_options({"ohmtrack", "--set", bad}, b, error), ParseResult::Error)
            << bad;
    }
    // Some of these are wrong only in combination: --record-interval and --vcd-pads are refused
    // because the option they refine is absent.
    const std::vector<std::pair<std::vector<std::string>, std::string>> mistakes = {
        {{"ohmtrack", "--record-interval", "0.01"}, "needs --record"},
        {{"ohmtrack", "--record", "a.csv", "--record-interval", "1e-7"}, "from 1e-6 up"},
        {{"ohmtrack", "--record-var", "a,,b"}, "NAME,NAME"},
        {{"ohmtrack", "--plot", "a.jpg"}, ".svg or .png"},
        {{"ohmtrack", "--vcd-pads", "PA1"}, "needs --vcd"},
        {{"ohmtrack", "--vcd", "a.vcd", "--vcd-serial", "hex"}, "text or code"},
    };
    for (const auto& [args, message] : mistakes) {
        RunOptions b;
        EXPECT_EQ(parse_run_options(args, b, error), ParseResult::Error) << args.back();
        EXPECT_NE(error.find(message), std::string::npos) << error;
    }
    RunOptions d;
    // With --vcd alone, the time unit defaults to nanoseconds and serial bytes to text. A VCD file
    // by itself does not count as recording.
    ASSERT_EQ(parse_run_options({"ohmtrack", "--vcd", "a.vcd"}, d, error), ParseResult::Run);
    EXPECT_TRUE(d.vcd_nanoseconds);
    EXPECT_TRUE(d.vcd_serial_text);
    EXPECT_FALSE(d.recording());
}

TEST(TimedSettings, ActInTimeOrderOnTheBench) {
    Chip chip;
    auto bench = bench::make_bench("ohmtrack", chip);
    std::vector<std::string> applied;
    // Given in the wrong order on purpose: the setting for 2 s comes first, but the one for 1 s
    // must be applied first.
    TimedSettings timed(
        *bench, {{2 * kPicosPerSecond, "r", "2k"}, {kPicosPerSecond, "r", "1k"}},
        [&](Picos t, const std::string& k, const std::string& v) {
            applied.push_back(std::to_string(t / kPicosPerMilli) + " " + k + "=" + v);
        });
    EXPECT_EQ(timed.next_check(), kPicosPerSecond);
    timed.poll(kPicosPerSecond / 2);
    EXPECT_TRUE(applied.empty());
    // Pending entries read like the command line's own form, with the earliest first.
    EXPECT_EQ(timed.pending(), (std::vector<std::string>{"@1 r=1k", "@2 r=2k"}));
    timed.poll(kPicosPerSecond + 7);
    EXPECT_EQ(timed.pending(), (std::vector<std::string>{"@2 r=2k"}));
    // The suffix has been worked out by the bench: 1k reads back as 1000.
    EXPECT_EQ(bench->status()[0].value, "1000");
    timed.poll(3 * kPicosPerSecond);
    // The reported time is that of the poll, not the one asked for: the setting due at 2 s was
    // applied by the poll at 3 s and shows 3000. The 7 ps of lateness in the first are lost in the
    // integer division to milliseconds.
    EXPECT_EQ(applied, (std::vector<std::string>{"1000 r=1k", "3000 r=2k"}));
    EXPECT_TRUE(timed.empty());
    EXPECT_EQ(timed.next_check(), TimedSettings::kNever);
}

TEST(BenchPrompt, TakesItsLineAndPassesTheRestToTheFirmware) {
    Chip chip;
    auto bench = bench::make_bench("ohmtrack", chip);
    SettingsInEffect in_effect(*bench);
    // The prompt answers into a real stream, so a temporary file collects its output to be read
    // back at the end.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    BenchPrompt prompt(*bench, in_effect, out, nullptr);
    EXPECT_EQ(prompt.filter("ab", 0), "ab");
    // The escape opens the prompt; a backspace edits its line; Enter carries it out.
    EXPECT_EQ(prompt.filter("x\x1dset r=3.3kk\x7f\n", 0), "x");
    EXPECT_FALSE(prompt.open());
    // The typed line was set r=3.3kk; the 0x7f removed the second k, leaving 3.3k, which is 3300.
    EXPECT_EQ(bench->status()[0].value, "3300");
    EXPECT_EQ(in_effect.changes(), (std::vector<std::string>{"r=3.3k"}));
    // Split across reads, and left with a second escape.
    EXPECT_EQ(prompt.filter("\x1dset r=", 0), "");
    EXPECT_TRUE(prompt.open());
    // The second escape drops the unfinished line, so r=1k is not applied, and the bytes after it
    // go to the firmware again.
    EXPECT_EQ(prompt.filter("1k\x1dyz", 0), "yz");
    EXPECT_EQ(bench->status()[0].value, "3300");
    // The literal is split after \x1d because a hex escape in C++ takes as many hex digits as
    // follow, and the b of bogus would be read as one of them.
    prompt.filter(
        "\x1dset r=-5\n\x1d"
        "bogus\n\x1dshow\n",
        0);
    // The stream was last written to, and C requires a repositioning call before it may be read.
    std::rewind(out);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), out));
    std::fclose(out);
    EXPECT_NE(text.find("bench: r=3.3k from"), std::string::npos) << text;
    EXPECT_NE(text.find("is not a resistance"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown command 'bogus'"), std::string::npos) << text;
    // Neither the abandoned 1k nor the refused -5 replaced the value in effect.
    EXPECT_NE(text.find("settings: r=3.3k divider.supply=3.3"), std::string::npos) << text;
}

TEST(Recorder, SamplesOnTheGridAndThinsWhatItKeeps) {
    Chip chip;
    int calls = 0;
    // The first reading counts the calls, so its value changes with each sample; the second is a
    // word, to show how a channel without a number is handled.
    Recorder r(
        [&] {
            ++calls;
            return std::vector<bench::Reading>{{"n", std::to_string(calls), "x"},
                                               {"w", "word", ""}};
        },
        chip.bus(), {}, kPicosPerMilli);
    ASSERT_EQ(r.channels().size(), 2u);
    EXPECT_TRUE(r.channels()[0].numeric);
    EXPECT_FALSE(r.channels()[1].numeric);
    std::vector<Picos> stamps;
    r.add_listener(
        [&](Picos t, const std::vector<double>& v, const std::vector<std::string>& text) {
            stamps.push_back(t);
            // A channel that is not numeric still has its place among the values, held by NaN, so
            // that the indexes of values and texts agree.
            EXPECT_TRUE(std::isnan(v[1]));
            EXPECT_EQ(text[1], "word");
        });
    r.poll(0);
    r.poll(kPicosPerMilli + 31);  // a few cycles late: stamped on the grid
    // The next check is set from the grid, not from the late poll, so delays do not add up.
    EXPECT_EQ(r.next_check(), 2 * kPicosPerMilli);
    EXPECT_EQ(stamps, (std::vector<Picos>{0, kPicosPerMilli}));
    // With the two polls above, this makes kKeptSamples + 10 samples, enough to overflow what is
    // kept in memory.
    for (std::size_t k = 2; k < Recorder::kKeptSamples + 10; ++k) r.poll(k * kPicosPerMilli);
    EXPECT_LT(r.times().size(), Recorder::kKeptSamples);
    // Thinning has doubled the spacing of the kept samples from 1 ms to 2 ms. The listener still
    // got each one, as the next check shows.
    EXPECT_EQ(r.times()[1] - r.times()[0], 2 * kPicosPerMilli);
    EXPECT_EQ(stamps.size(), Recorder::kKeptSamples + 10);  // every sample reached the files
}

TEST(Recorder, SerialLinesForTheMarks) {
    Chip chip;
    // Serial lines need no channels, so the reader returns nothing.
    Recorder r([] { return std::vector<bench::Reading>{}; }, chip.bus(), {}, kPicosPerMilli);
    for (char c : std::string("GETF\n")) r.serial_byte(10, false, c);
    r.serial_byte(20, false, 'a');  // a one-key command, ended by the reply
    for (char c : std::string("Value: 5\r\n")) r.serial_byte(30, true, c);
    ASSERT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(r.lines()[0].text, "GETF");
    EXPECT_EQ(r.lines()[1].text, "a");
    // The line is stamped 30, when the reply's first byte ended it, not 20, when the key arrived.
    EXPECT_EQ(r.lines()[1].at, 30u);
    EXPECT_EQ(r.lines()[2].text, "Value: 5");
    EXPECT_TRUE(r.lines()[2].from_firmware);
}

TEST(TextForms, CsvQuotesAndVcdCharacters) {
    EXPECT_EQ(CsvFile::field("plain"), "plain");
    EXPECT_EQ(CsvFile::field("a,b"), "\"a,b\"");
    // A field with quotes is wrapped in quotes and each inner one is doubled.
    EXPECT_EQ(CsvFile::field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(VcdWriter::byte_text('M'), "M");
    // White space separates the tokens of a VCD file, so a space has to be escaped. The backslash
    // is escaped too, which keeps a real one distinct from the start of an escape.
    EXPECT_EQ(VcdWriter::byte_text(' '), "\\x20");
    EXPECT_EQ(VcdWriter::byte_text('\r'), "\\r");
    EXPECT_EQ(VcdWriter::byte_text('\\'), "\\\\");
    EXPECT_EQ(VcdWriter::byte_text(0xFF), "\\xff");
}

}  // namespace
