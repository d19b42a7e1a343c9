#pragma once
// Reads frames off a wire. A falling edge on an idle line starts a frame; the decoder then
// records the wire's level changes and evaluates every sample of the frame from that record
// at two scheduled moments: the start bit's last sample (a start bit that reads high is a
// false start, a glitch) and the last stop bit's last sample (the character is complete).
// Two events per character, however many bits it has.
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/scheduler.h"
#include "base/time.h"
#include "soc/usart_frame.h"

namespace sim {

// Where in each bit time the receiver samples, in sixteenths of a bit.
enum class Sampling : std::uint8_t {
    Centre,      // one sample in the middle
    Majority16,  // three samples at 7/16, 8/16, 9/16, majority vote (oversampling by 16)
    Majority8,   // three samples at 3/8, 4/8, 5/8 (oversampling by 8)
};

struct FrameTiming {
    Picos bit_time = 0;
    unsigned stop_bits = 1;
    Sampling sampling = Sampling::Centre;
};

class FrameDecoder {
public:
    // `timing` is asked at every start edge (the rate and format are latched for the frame);
    // it returns false when the receiver cannot run (no clock), and the edge is ignored.
    using TimingSource = std::function<bool(FrameTiming&)>;

    FrameDecoder(Scheduler& scheduler, std::string_view event_name, TimingSource timing,
                 std::function<void(const SerialFrame&)> done);

    // Starts or stops watching the wire, whose level is `level` now. Stopping abandons a frame.
    void listen(bool on, bool level);
    // Every change of the wire's level, at the scheduler's now().
    void line(bool level);
    // The bit rate changed (the kernel clock did) during a frame: the rest of the frame, from
    // now on, is sampled at `bit_time`.
    void retime(Picos bit_time);
    void abandon();

    // Called whenever busy() changes.
    void on_busy_change(std::function<void()> fn) { busy_change_ = std::move(fn); }

    bool listening() const { return listening_; }
    bool busy() const { return phase_ != Phase::Idle; }
    const FrameTiming& timing() const { return timing_; }

private:
    enum class Phase : std::uint8_t { Idle, StartBit, Frame };
    struct Sample {
        bool level;
        bool noise;
    };
    // A stretch of the frame at one bit rate: from time t on, frame position grows at
    // timing_.bit_time / bit_time per picosecond. Position is counted in picoseconds of the
    // frame's first bit rate, so a sample point is timing_.bit_time * (16 * bit + k) / 16.
    struct Segment {
        Picos t;
        Picos position;
        Picos bit_time;
    };

    void set_phase(Phase phase);
    void begin(Picos t);
    void on_event();
    Picos last_sample_time(unsigned bit) const;
    Picos time_of(Picos position) const;
    Picos pending_sample_time() const;
    // `edge`: where the scan of edges_ stands, for samples taken in time order (start at 0).
    Sample sample(unsigned bit, std::size_t& edge) const;
    bool level_at(Picos t, std::size_t& edge) const {
        // Sample points come in time order: the scan goes on from the edge the last one reached.
        while (edge < edges_.size() && edges_[edge].first <= t) ++edge;
        return edge == 0 ? false : edges_[edge - 1].second;
    }

    Scheduler& scheduler_;
    TimingSource timing_source_;
    std::function<void(const SerialFrame&)> done_;
    std::function<void()> busy_change_;
    Event event_;
    bool listening_ = false;
    bool level_ = true;
    Phase phase_ = Phase::Idle;
    FrameTiming timing_;
    // The frame's sample points within a bit, in sixteenths (latched with timing_).
    const unsigned* points_ = nullptr;
    unsigned point_count_ = 0;
    Picos start_ = 0;
    std::vector<Segment> segments_;              // the first starts at start_
    std::vector<std::pair<Picos, bool>> edges_;  // since start_, the first being the start edge
};

}  // namespace sim
