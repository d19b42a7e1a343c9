// The command line's run description: options, scripted text and listening addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "host/loopback_address.h"
#include "host/run_options.h"
#include "host/send_script.h"

namespace {

using sim::kPicosPerMilli;
using sim::host::LoopbackAddress;
using sim::host::ParseResult;
using sim::host::RunOptions;
using sim::host::ScriptedText;
using sim::host::SerialMode;

// A test writes the arguments as a braced list of strings. The list has no argv[0]: its first
// element is already an option or the program's name.
ParseResult parse(std::vector<std::string> args, RunOptions& options, std::string& error) {
    return sim::host::parse_run_options(args, options, error);
}

TEST(RunOptions, ScriptedSmokeRun) {
    RunOptions o;
    std::string error;
    ASSERT_EQ(parse({"quadrive", "--fast", "--for", "3", "--send", "@0.5 STARTM\\n", "--send",
                     "@2.5 GETSPD\\n"},
                    o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.program, "quadrive");
    EXPECT_TRUE(o.fast);
    EXPECT_EQ(o.for_seconds, 3.0);
    ASSERT_EQ(o.sends.size(), 2u);
    // Times are kept in picoseconds: 0.5 s is 500 ms, so 500 times the picoseconds in a
    // millisecond.
    EXPECT_EQ(o.sends[0].at, 500 * kPicosPerMilli);
    // The argument holds a backslash and an n as two characters, as a shell would pass them; the
    // parser has turned them into one newline byte.
    EXPECT_EQ(o.sends[0].bytes, "STARTM\n");
    EXPECT_EQ(o.sends[1].at, 2500 * kPicosPerMilli);
    EXPECT_TRUE(o.scripted());
    // No --serial was given, so this is the default mode.
    EXPECT_EQ(o.serial, SerialMode::Terminal);
}

TEST(RunOptions, ValuesInlineOrNextAndOptionalStatusInterval) {
    RunOptions o;
    std::string error;
    ASSERT_EQ(parse({"--for=2.5", "--set", "motor.load=0.02", "--set=r=4700", "--status", "wavelab",
                     "--serial", "tcp:127.0.0.1:0", "--gdb", "3333", "--no-idle-skip", "--vcd",
                     "t.vcd", "--vcd-timescale=ns", "--flash-cache", "none"},
                    o, error),
              ParseResult::Run)
        << error;
    EXPECT_EQ(o.program, "wavelab");  // not taken as the status interval
    EXPECT_EQ(o.for_seconds, 2.5);
    ASSERT_EQ(o.settings.size(), 2u);
    EXPECT_EQ(o.settings[0], (std::pair<std::string, std::string>{"motor.load", "0.02"}));
    // Only the first '=' after the option's name belongs to --set; the rest, r=4700, is split
    // again into key and value.
    EXPECT_EQ(o.settings[1], (std::pair<std::string, std::string>{"r", "4700"}));
    EXPECT_TRUE(o.status);
    // Empty, not zero: --status was given without a number. The word after it, wavelab, does not
    // read as one and so stays available as the program's name.
    EXPECT_FALSE(o.status_interval);
    EXPECT_EQ(o.serial, SerialMode::Tcp);
    // Port 0 is a valid request: for a TCP listener it means that the system picks a free port.
    EXPECT_EQ(o.tcp.port, 0);
    ASSERT_TRUE(o.gdb);
    // A bare port number is completed with the IPv4 loopback host.
    EXPECT_EQ(o.gdb->to_string(), "127.0.0.1:3333");
    EXPECT_FALSE(o.idle_skip);
    EXPECT_TRUE(o.vcd_nanoseconds);
    EXPECT_EQ(o.flash_cache, sim::core::FlashCache::None);

    RunOptions a;
    // Here the word after --status is a number, so it is taken as the interval. In the inline form
    // below, the value belongs to the option without that question, and the program's name may
    // follow directly.
    ASSERT_EQ(parse({"quadrive", "--status", "0.5"}, a, error), ParseResult::Run);
    EXPECT_EQ(a.status_interval, 0.5);
    EXPECT_EQ(a.flash_cache, sim::core::FlashCache::Model);  // the assumed cache by default
    RunOptions b;
    ASSERT_EQ(parse({"--status=0.25", "quadrive", "--status-file", "s.txt"}, b, error),
              ParseResult::Run);
    EXPECT_EQ(b.status_interval, 0.25);
    EXPECT_EQ(b.status_file, "s.txt");

    RunOptions h;
    // Arguments are judged from left to right and the first decisive one ends the parse: --bogus
    // before --help is an error, while --help before --bogus still gives the help.
    EXPECT_EQ(parse({"quadrive", "--bogus", "--help"}, h, error), ParseResult::Error);
    EXPECT_EQ(parse({"--help", "--bogus"}, h, error), ParseResult::Help);
}

TEST(RunOptions, SerialConventionsTerminalModeAndGdbListen) {
    RunOptions o;
    std::string error;
    ASSERT_EQ(parse({"wavelab", "--serial", "pty", "--map-cr", "--echo", "--gdb-listen", "3333"}, o,
                    error),
              ParseResult::Run)
        << error;
    EXPECT_TRUE(o.map_cr);
    EXPECT_TRUE(o.client_echo);
    EXPECT_FALSE(o.line_edit);  // by program
    ASSERT_TRUE(o.gdb);
    // Both --gdb and --gdb-listen fill the same address. The difference is this flag, which --gdb
    // sets (checked on k below) and --gdb-listen leaves false.
    EXPECT_FALSE(o.gdb_wait);
    RunOptions k;
    ASSERT_EQ(parse({"quadrive", "--lines", "--keys", "--gdb", "3333"}, k, error),
              ParseResult::Run);
    // Compared with false instead of using EXPECT_FALSE, which would also pass for a choice that
    // was not given, as it does for o above. Here --keys must have replaced the value set by
    // --lines.
    EXPECT_EQ(k.line_edit, false);  // the last one given
    EXPECT_TRUE(k.gdb_wait);
    EXPECT_FALSE(k.map_cr);
    RunOptions bad;
    EXPECT_EQ(parse({"quadrive", "--keys=1"}, bad, error), ParseResult::Error);
    EXPECT_EQ(error, "--keys takes no value");
    EXPECT_EQ(parse({"quadrive", "--gdb-listen", "10.0.0.1:3333"}, bad, error), ParseResult::Error);
    // The refusal of the address carries the option's name in front, so the user can tell which
    // argument was meant.
    EXPECT_NE(error.find("--gdb-listen: "), std::string::npos) << error;
}

TEST(RunOptions, MistakesAreReportedWithTheirCause) {
    // Each message is a fragment that must occur in the error, so the wording around it may
    // change. The number cases require a whole plain decimal: 3s, 0x10 and inf are all refused.
    // 1e9 seconds would be 1e21 picoseconds, while 64 bits end near 1.8e19. A status interval of
    // 1e-12 is positive but under the floor of 0.001, so it gets a different message from 0.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"quadrive", "--bogus"}, "unknown option --bogus"},
        {{"quadrive", "--for"}, "--for needs a value"},
        {{"--fast"}, "no program given"},
        {{"quadrive", "wavelab"}, "more than one program"},
        {{"quadrive", "--for", "0"}, "positive number of seconds"},
        {{"quadrive", "--for", "-1"}, "positive number of seconds"},
        {{"quadrive", "--for", "3s"}, "positive number of seconds"},
        {{"quadrive", "--for", "1e9"}, "positive number of seconds"},  // past 64-bit picoseconds
        {{"quadrive", "--send", "@1e300 x"}, "bad time"},
        {{"quadrive", "--status=0"}, "positive interval"},
        {{"quadrive", "--fast=1"}, "--fast takes no value"},
        {{"quadrive", "--serial", "usb"}, "tcp:HOST:PORT or unix:PATH"},
        {{"quadrive", "--serial", "unix:"}, "bad socket path"},
        {{"quadrive", "--serial", "tcp:0.0.0.0:5000"}, "only loopback"},
        {{"quadrive", "--serial", "tcp:192.168.1.2:5000"}, "only loopback"},
        {{"quadrive", "--gdb", "10.0.0.1:3333"}, "only loopback"},
        {{"quadrive", "--send", "STARTM\\n"}, "expected @<seconds> <text>"},
        {{"quadrive", "--send", "@soon STARTM"}, "bad time 'soon'"},
        {{"quadrive", "--send", "@1 A\\q"}, "unknown escape \\q"},
        {{"quadrive", "--status", "0"}, "positive interval"},
        {{"quadrive", "--status", "1e-12"}, "at least 0.001"},
        {{"quadrive", "--for", "0x10"}, "positive number of seconds"},
        {{"quadrive", "--for", "inf"}, "positive number of seconds"},
        {{"quadrive", "--send", "@0x10 x"}, "bad time"},
        {{"quadrive", "--set", "=3"}, "KEY=VALUE"},
        {{"quadrive", "--set", "r"}, "KEY=VALUE"},
        {{"quadrive", "--vcd-timescale", "ns"}, "needs --vcd"},
        {{"quadrive", "--vcd", "x.vcd", "--vcd-timescale", "us"}, "ps or ns"},
        {{"quadrive", "--flash-cache", "lru"}, "model, none or ideal"},
    };
    for (const auto& c : cases) {
        // Fresh options and a fresh error for each case, so that text left by an earlier one
        // cannot satisfy the search below.
        RunOptions o;
        std::string error;
        EXPECT_EQ(parse(c.args, o, error), ParseResult::Error) << c.args.back();
        EXPECT_NE(error.find(c.message), std::string::npos)
            << "'" << error << "' lacks '" << c.message << "'";
    }
}

TEST(RunOptions, AScriptFileThatCannotBeReadIsAFileErrorNotAUsageError) {
    // FileError lets a caller tell a bad file from a badly written command line. The root
    // directory is tried as well because it exists, and on some systems a directory can be opened
    // for reading and fails only when it is read; it has to be reported as a directory.
    const struct {
        const char* path;
        const char* message;
    } cases[] = {
        {"/nonexistent/script", "cannot read /nonexistent/script: No such file"},
        {"/", "cannot read /: it is a directory"},
    };
    for (const auto& c : cases) {
        RunOptions o;
        std::string error;
        EXPECT_EQ(parse({"quadrive", "--send-file", c.path}, o, error), ParseResult::FileError)
            << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ScriptedText, EscapesDecodeAndBadOnesAreRefused) {
    // The doubled backslashes are C++ quoting: the first text ends in a backslash and an n. \x
    // takes two hex digits, so \x4 and \xg0 fail, as does a backslash with nothing after it. The
    // case with \x00 gives its length, 4, because a std::string built from the bare literal would
    // stop at the zero byte.
    const struct {
        std::string text;
        std::string bytes;  // empty with `fails`
        bool fails;
    } cases[] = {
        {"STARTM\\n", "STARTM\n", false},
        {"a\\r\\n\\tb", "a\r\n\tb", false},
        {"\\x41\\x7a\\x00!", std::string("Az\0!", 4), false},
        {"\\xFF", "\xFF", false},
        {"back\\\\slash", "back\\slash", false},
        {"plain text", "plain text", false},
        {"end\\", "", true},
        {"\\x4", "", true},
        {"\\xg0", "", true},
        {"\\e", "", true},
    };
    for (const auto& c : cases) {
        std::string out;
        std::string error;
        EXPECT_EQ(sim::host::unescape(c.text, out, error), !c.fails) << c.text;
        // What out holds after a refusal is left open here, so callers should not rely on it.
        if (!c.fails) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
}

TEST(ScriptedText, TimeAndOneSeparatingSpace) {
    ScriptedText t;
    std::string error;
    ASSERT_TRUE(sim::host::parse_scripted_text("@1.25  two words", t, error)) << error;
    EXPECT_EQ(t.at, 1250 * kPicosPerMilli);
    // Of the two spaces after the time, the first is the separator and the second is part of the
    // text.
    EXPECT_EQ(t.bytes, " two words");
    // A time with no text is accepted. As t is reused, this also shows that the parser replaces
    // the earlier bytes and does not append to them.
    ASSERT_TRUE(sim::host::parse_scripted_text("@0", t, error)) << error;
    EXPECT_EQ(t.at, 0u);
    EXPECT_EQ(t.bytes, "");
    EXPECT_FALSE(sim::host::parse_scripted_text("@-1 x", t, error));
    EXPECT_FALSE(sim::host::parse_scripted_text("@ x", t, error));
}

TEST(ScriptedText, FileOfLinesSkipsCommentsAndNamesTheBadLine) {
    const std::string path = testing::TempDir() + "host_script.txt";
    {
        // The inner block closes the stream, which flushes it; without that, the loader could read
        // an incomplete file.
        std::ofstream f(path);
        // Four lines: a comment, an empty one, a send ended by CR LF and a send ended by LF. The
        // \\n in each send is the script's own escape, and the real line ends follow it.
        f << "# quadrive start and query\n\n@0.5 STARTM\\n\r\n@2.5 GETSPD\\n\n";
    }
    std::vector<ScriptedText> sends;
    std::string error;
    ASSERT_TRUE(sim::host::load_script_file(path, sends, error)) << error;
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].bytes, "STARTM\n");  // the file's CRLF is not part of the text
    EXPECT_EQ(sends[1].at, 2500 * kPicosPerMilli);

    {
        std::ofstream f(path);
        // Opening the path again truncates it, so only these three lines remain. The last has no
        // @time and must be refused.
        f << "@1 A\\n\n\nGETSPD\n";
    }
    EXPECT_FALSE(sim::host::load_script_file(path, sends, error));
    EXPECT_NE(error.find("host_script.txt:3:"), std::string::npos) << error;
    std::remove(path.c_str());
}

TEST(LoopbackAddress, OnlyLoopbackIsAccepted) {
    const struct {
        std::string text;
        std::string shown;  // empty: refused
    } cases[] = {
        {"127.0.0.1:3333", "127.0.0.1:3333"},
        {"127.1.2.3:1", "127.1.2.3:1"},
        {"localhost:5", "127.0.0.1:5"},
        {"[::1]:7", "[::1]:7"},
        {"4444", "127.0.0.1:4444"},
        {"127.0.0.1:0", "127.0.0.1:0"},
        {"0.0.0.0:1", ""},
        {"192.168.0.1:2", ""},
        {"128.0.0.1:2", ""},
        {"[::]:3", ""},
        {"[::ffff:127.0.0.1]:3", ""},
        {"127.0.0.1:65536", ""},
        {"127.0.0.1:", ""},
        {"127.0.0.1:x", ""},
        {"example.com:80", ""},
    };
    for (const auto& c : cases) {
        LoopbackAddress a;
        std::string error;
        const bool ok = sim::host::parse_loopback_address(c.text, a, error);
        // An empty shown text doubles as the expected refusal, so one table covers both outcomes.
        EXPECT_EQ(ok, !c.shown.empty()) << c.text << ": " << error;
        if (ok) {
            EXPECT_EQ(a.to_string(), c.shown);
        }
    }
}

}  // namespace
