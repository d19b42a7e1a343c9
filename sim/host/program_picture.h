#pragma once
// The picture --plot draws for each program: panels of recorded channels against simulated
// time, and for a meter a two-channel scope view of its pads around each command that asks
// for a measurement, titled with the reply. The firmware variables a picture shows are
// recorded whenever it is drawn.
#include <string>
#include <string_view>
#include <vector>

namespace sim::host {

struct PlotSeries {
    std::string channel;  // a recorded channel's name
    std::string label;    // its name in the legend
};

struct PlotPanel {
    std::string y_label;
    std::vector<PlotSeries> series;
};

struct ProgramPicture {
    std::string title;
    std::vector<PlotPanel> panels;        // against time, from the recording
    std::vector<std::string> variables;   // firmware variables the panels need
    std::vector<std::string> scope_pads;  // two pads shown as a scope around...
    std::string scope_command;            // ...each line sent that starts with this
};

ProgramPicture program_picture(std::string_view program);

}  // namespace sim::host
