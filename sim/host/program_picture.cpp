/*
 * Chooses what a plotted run shows for each of four programs: a title, panels of channels, the
 * firmware variables those panels need and, for wavelab, a scope view of two pads. run_command.cpp
 * asks for the picture by bench name before it builds the recorder, adds the variables to the
 * recorded ones when a plot is wanted, and passes the same picture to write_plot() after the run.
 */
#include "host/program_picture.h"

namespace sim::host {

ProgramPicture program_picture(std::string_view program) {
    ProgramPicture p;
    if (program == "quadrive") {
        p.title = "quadrive: speed loop";
        p.variables = {"myMotor.speedControl.filteredRpm",
                       "myMotor.speedControl.rampControl.setSpeedRamp"};
        p.panels = {
            {"speed (rev/min)",
             {{"speed", "shaft (bench)"},
              {"myMotor.speedControl.filteredRpm", "filteredRpm (firmware)"},
              {"myMotor.speedControl.rampControl.setSpeedRamp", "setSpeedRamp (firmware)"}}},
            {"duty (%)", {{"duty.cw", "PA12 cw"}, {"duty.ccw", "PA11 ccw"}}},
        };
    } else if (program == "wavelab") {
        p.title = "wavelab: PA1 (input) and PB5 (generator) before each GETF";
        p.scope_pads = {"PA1", "PB5"};
        // Compared with the start of a sent line, so GETF followed by other text begins a capture
        // too.
        p.scope_command = "GETF";
        p.panels = {{"PB5 (Hz)", {{"pb5.freq", "PB5 frequency (probe)"}}},
                    {"PB5 duty (%)", {{"pb5.duty", "PB5 duty (probe)"}}}};
    } else if (program == "ohmtrack") {
        p.title = "ohmtrack: resistance";
        p.variables = {"myResistorValue", "myResistorValue_filtered"};
        p.panels = {
            {"resistance (ohm)",
             {{"r", "resistor (bench)"},
              {"myResistorValue", "myResistorValue"},
              {"myResistorValue_filtered", "..._filtered (reported)"}}},
            {"PA1 (V)", {{"pa1", "divider voltage"}}},
        };
    } else if (program == "sampletap") {
        p.title = "sampletap: pot, reported value, PA8 duty";
        p.variables = {"myAdcData"};
        p.panels = {
            {"pot (V)", {{"pot", "wiper voltage (bench)"}}},
            {"value", {{"myAdcData", "myAdcData (firmware)"}}},
            {"PA8 duty (%)", {{"pa8.duty", "PA8 duty (probe)"}}},
        };
    }
    // An unmatched name arrives here with its fields empty, which means no extra variables and no
    // scope.
    return p;
}

}  // namespace sim::host
