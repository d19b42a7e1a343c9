#pragma once
// --plot: the program's picture of a recording drawn by PLplot, as SVG (its svg driver) or PNG
// (its pngcairo driver), chosen by the file's extension. Panels of recorded channels share
// the time axis, with the serial lines marked on it (commands in blue above, replies in green
// below, bench settings in red); scope views show pads around a command, titled with the reply.
#include <string>

namespace sim::host {

class Recorder;
class ScopeCapture;
struct ProgramPicture;

// Draws `picture` from `recorder` (and `scope`, which may be null) into `path`. false with
// `error` set if the file cannot be written or the driver is missing.
bool write_plot(const std::string& path, const ProgramPicture& picture, const Recorder& recorder,
                const ScopeCapture* scope, std::string& error);

}  // namespace sim::host
