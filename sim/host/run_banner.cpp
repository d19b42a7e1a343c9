/*
 * Words the lines printed before a run starts. banner_lines() turns the facts collected by
 * run_command.cpp into whole lines, takes the wiring from bench_wiring() by program name, and
 * leaves out lines that would have nothing to say. The settings line is the exception: it is
 * printed even when no setting was changed.
 */
#include "host/run_banner.h"

namespace sim::host {

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    // The separator goes in front of an item once there is text before it, so "a" and "b" with ",
    // " give "a, b", and an empty list gives an empty string.
    for (const std::string& s : items) out += (out.empty() ? "" : separator) + s;
    return out;
}

}  // namespace

std::vector<std::string> bench_wiring(std::string_view program) {
    if (program == "quadrive") {
        return {"PA12 (PA10, TIM1_CH3) -> H-bridge input cw",
                "PA11 (PA9, TIM1_CH2) -> H-bridge input ccw", "PA15 <- encoder A",
                "PA1 <- encoder B (19400 counts/rev)", "PB7 <-> serial line"};
    }
    if (program == "wavelab") {
        return {"PA1 <- signal source", "PB5 -> probe (frequency, duty)",
                "PA12 (PA10, USART1_RX) <- serial line", "PA11 (PA9, USART1_TX) -> serial line"};
    }
    if (program == "ohmtrack") {
        return {"3.3 V -- 9950 ohm -- PA1 -- resistor under test (r) -- GND",
                "PA12 (PA10, USART1_RX) <- serial line", "PA11 (PA9, USART1_TX) -> serial line"};
    }
    if (program == "sampletap") {
        return {"pot wiper (3.3 V across 10 kohm) -> PA1", "PA8 -> probe (duty, frequency)",
                "PB8 -> probe (pulses)", "PB7 (USART1_RX) <- serial line",
                "PB6 (USART1_TX) -> serial line"};
    }
    // An unknown program has no wiring, and the banner then skips that line.
    return {};
}

std::vector<std::string> banner_lines(const BannerFacts& f) {
    std::vector<std::string> lines;
    lines.push_back(f.program + " on its bench from " + f.image +
                    (f.serial.empty() ? "" : "; " + f.serial) +
                    (f.fast ? "; as fast as possible" : "; in real time"));
    const std::vector<std::string> wiring = bench_wiring(f.program);
    if (!wiring.empty()) lines.push_back("wiring: " + joined(wiring, ", "));
    lines.push_back("settings: " +
                    (f.changed_settings.empty()
                         ? std::string("the defaults (boardsim run --help lists them)")
                         : joined(f.changed_settings, ", ") + ", others at their defaults"));
    if (!f.timed_settings.empty())
        lines.push_back("timed settings: " + joined(f.timed_settings, ", "));
    if (!f.outputs.empty()) lines.push_back(joined(f.outputs, "; "));
    // The ending and the prompt note share a line, joined by "; " when both are there; either may
    // stand alone.
    std::string end = f.how_to_end;
    if (f.prompt)
        end += (end.empty() ? "" : "; ") +
               std::string("Ctrl-] opens the bench prompt (help lists its commands)");
    if (!end.empty()) lines.push_back(end);
    return lines;
}

}  // namespace sim::host
