// A serial client's Enter and echo, as the bridges adapt them for the firmware.
#include <gtest/gtest.h>

#include <string>

#include "host/line_conventions.h"

namespace {

using sim::host::LineConventions;

struct Case {
    bool map_cr;
    bool echo;
    const char* typed;
    const char* firmware;
    const char* echoed;
};

TEST(LineConventions, EnterAsCrCrLfOrLfAndTheEcho) {
    const Case cases[] = {
        {false, false, "GETSPD\r", "GETSPD\r", ""},         // raw: as typed
        {true, false, "GETSPD\r", "GETSPD\n", ""},          // picocom's Enter
        {true, false, "GETSPD\r\nA\n", "GETSPD\nA\n", ""},  // CR LF is one line end
        {true, false, "\r\r", "\n\n", ""},                  // two Enters, two lines
        {false, true, "AB\r", "AB\r", "AB\r\n"},            // echo: Enter as CR LF
        {false, true, "AB\r\n", "AB\r\n", "AB\r\n"},        // a CR LF echoed once
        {true, true, "x\n", "x\n", "x\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        LineConventions conventions(c.map_cr, c.echo);
        std::string echo;
        EXPECT_EQ(conventions.from_client(c.typed, echo), c.firmware);
        EXPECT_EQ(echo, c.echoed);
    }
}

TEST(LineConventions, ACrLfSplitBetweenReadsIsStillOneLineEnd) {
    LineConventions conventions(true, true);
    std::string echo;
    EXPECT_EQ(conventions.from_client("STOP\r", echo), "STOP\n");
    EXPECT_EQ(conventions.from_client("\nSTART\r", echo), "START\n");
    EXPECT_EQ(echo, "STOP\r\nSTART\r\n");
}

}  // namespace
