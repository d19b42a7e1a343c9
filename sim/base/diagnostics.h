#pragma once
// What the models report about the firmware's use of the chip: accesses to registers or bits
// no model implements (strict mode stops the run on them), configurations outside the chip's
// ratings (warnings), and the registers each image touched (coverage).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

class Diagnostics {
public:
    struct Message {
        std::uint64_t time_ps;
        std::string device;
        std::string text;
    };

    // Strict mode turns every unimplemented access into a stop request (see stop_requested()).
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }

    // Called with the scheduler's now() by the chip, so messages carry their time.
    void set_clock(std::function<std::uint64_t()> now) { now_ = std::move(now); }

    // An access to a register or bits that the model does not implement.
    void unimplemented(std::string_view device, std::uint32_t offset, std::string_view detail);
    // A configuration outside the chip's ratings, or another thing worth a user's attention.
    void warning(std::string_view device, std::string_view text);
    // Coverage is counted only while asked for (a listing of the registers touched): the count
    // on every device access costs the bus more than many accesses themselves.
    void count_coverage(bool on) { counting_coverage_ = on; }
    bool counting_coverage() const { return counting_coverage_; }
    // Coverage: the register at `offset` of `device` was read or written.
    void touched(std::string_view device, std::uint32_t offset, bool write);
    // The (reads, writes) counters of one register, created at 0: a caller that counts every
    // access (the bus) keeps the reference instead of looking the register up each time. It
    // stays valid as long as this object.
    std::pair<std::uint64_t, std::uint64_t>& coverage_counts(std::string_view device,
                                                             std::uint32_t offset);

    const std::vector<Message>& unimplemented_accesses() const { return unimplemented_; }
    const std::vector<Message>& warnings() const { return warnings_; }
    bool stop_requested() const { return strict_ && !unimplemented_.empty(); }

    // (device, offset) -> (reads, writes)
    using Coverage =
        std::map<std::pair<std::string, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>>;
    const Coverage& coverage() const { return coverage_; }

    // Optional sink that sees every message as it is made (the command line prints them).
    void on_message(std::function<void(const char* kind, const Message&)> fn) {
        sink_ = std::move(fn);
    }

private:
    std::uint64_t time() const { return now_ ? now_() : 0; }

    bool strict_ = false;
    bool counting_coverage_ = false;
    std::function<std::uint64_t()> now_;
    std::function<void(const char*, const Message&)> sink_;
    std::vector<Message> unimplemented_;
    std::vector<Message> warnings_;
    Coverage coverage_;
};

}  // namespace sim
