#pragma once
// A firmware variable named as in the source ("myMotor.speedControl.setSpeedRamp",
// "myFreq.freq"), found through the image's DWARF debug information: a global object, then
// members of structures down to a number. Reading it looks at memory only (the bus's
// side-effect-free peek), so sampling it leaves the run as it would have been.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Bus;
}  // namespace sim

namespace sim::host {

struct FirmwareVariable {
    enum class Kind { Signed, Unsigned, Float };

    std::string name;
    std::uint32_t address = 0;
    unsigned size = 0;  // 1, 2, 4 (8 for double)
    Kind kind = Kind::Unsigned;

    // The value now; false if the address cannot be read.
    bool read(const Bus& bus, double& out) const;
};

// Finds each of `names` in the ELF image at `path`. false with `error` saying which name could
// not be found and why (no debug information, no such variable or member, not a number).
bool locate_firmware_variables(const std::string& path, const std::vector<std::string>& names,
                               std::vector<FirmwareVariable>& out, std::string& error);

}  // namespace sim::host
