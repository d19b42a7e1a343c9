/*
 * Turns recorded level changes back into serial characters. Edges reported to line() collect in
 * edges_ while a frame runs, and on_event() replays them through sample(), which converts frame
 * positions to scheduler times. begin() latches the timing and opens the first segment; retime()
 * adds another when the rate changes, so segments_ has content only once a frame has begun. Phase
 * changes go through set_phase(), which keeps the busy observer informed.
 */
#include "soc/usart_frame_decoder.h"

#include <array>
#include <span>

namespace sim {

namespace {

// The span refers to static arrays, so begin() can keep its raw pointer. The points must stay
// ascending, as last_sample_time() takes the final one as the latest, and odd in number, so that a
// vote cannot tie.
std::span<const unsigned> sample_points(Sampling s) {
    static constexpr std::array<unsigned, 1> kCentre{8};
    static constexpr std::array<unsigned, 3> kBy16{7, 8, 9};
    static constexpr std::array<unsigned, 3> kBy8{6, 8, 10};
    switch (s) {
        case Sampling::Majority16: return kBy16;
        case Sampling::Majority8: return kBy8;
        case Sampling::Centre: break;
    }
    return kCentre;
}

}  // namespace

FrameDecoder::FrameDecoder(Scheduler& scheduler, std::string_view event_name, TimingSource timing,
                           std::function<void(const SerialFrame&)> done)
    : scheduler_(scheduler),
      timing_source_(std::move(timing)),
      done_(std::move(done)),
      event_(event_name, [this] { on_event(); }) {
    edges_.reserve(16);
    segments_.reserve(4);
}

void FrameDecoder::listen(bool on, bool level) {
    if (!on) abandon();
    listening_ = on;
    level_ = level;
}

void FrameDecoder::abandon() {
    scheduler_.cancel(event_);
    set_phase(Phase::Idle);
}

void FrameDecoder::line(bool level) {
    if (level == level_) return;
    const bool falling = level_ && !level;
    level_ = level;
    if (!listening_) return;
    if (phase_ != Phase::Idle) {
        edges_.emplace_back(scheduler_.now(), level);
    } else if (falling) {
        begin(scheduler_.now());
    }
}

// Moving from StartBit to Frame leaves busy() true and calls nobody. The new phase is stored first
// so that the observer sees it.
void FrameDecoder::set_phase(Phase phase) {
    const bool was_busy = busy();
    phase_ = phase;
    if (busy() != was_busy && busy_change_) busy_change_();
}

void FrameDecoder::begin(Picos t) {
    // A zero bit time is refused because retime() and time_of() may later divide by it; the
    // decoder then stays idle.
    if (!timing_source_(timing_) || timing_.bit_time == 0) return;
    const auto points = sample_points(timing_.sampling);
    points_ = points.data();
    point_count_ = static_cast<unsigned>(points.size());
    start_ = t;
    segments_.assign(1, Segment{t, 0, timing_.bit_time});
    edges_.clear();
    edges_.emplace_back(t, false);
    set_phase(Phase::StartBit);
    scheduler_.schedule(event_, last_sample_time(0));
}

void FrameDecoder::on_event() {
    if (phase_ == Phase::StartBit) {
        std::size_t edge = 0;
        if (sample(0, edge).level) {
            // A false start: a pulse too short for a start bit. If the line has fallen again
            // since, that later edge may be a real start bit.
            set_phase(Phase::Idle);
            // With 1600 ps bits and a start at 0, a line that rises at 100 and falls at 850
            // samples high, high, low at 700, 800 and 900. The vote says high, so a start bit is
            // tried from 850, its check due at 1750.
            if (!level_) begin(edges_.back().first);
            return;
        }
        set_phase(Phase::Frame);
        scheduler_.schedule(event_, pending_sample_time());
        return;
    }

    SerialFrame f;
    f.start = start_;
    f.end = scheduler_.now();
    std::size_t edge = 0;
    f.noise = sample(0, edge).noise;
    for (unsigned i = 0; i < kDataBits; ++i) {
        const Sample s = sample(1 + i, edge);
        if (s.level) f.value = static_cast<std::uint8_t>(f.value | (1u << i));
        f.noise = f.noise || s.noise;
    }
    for (unsigned i = 0; i < timing_.stop_bits; ++i) {
        const Sample s = sample(1 + kDataBits + i, edge);
        f.framing_error = f.framing_error || !s.level;
        f.noise = f.noise || s.noise;
    }
    // Going idle first lets done_ find busy() false. If the line is still low after a bad stop
    // bit, it must rise and fall again before another frame begins.
    set_phase(Phase::Idle);
    done_(f);
}

void FrameDecoder::retime(Picos bit_time) {
    if (phase_ == Phase::Idle || bit_time == 0 || bit_time == segments_.back().bit_time) return;
    const Picos now = scheduler_.now();
    const Segment& last = segments_.back();
    // Positions stay in units of the first bit rate. With 1600 ps bits from 0, a change to 800 ps
    // at time 4000 gives position 4000, and position 4800 then falls at 4400.
    const Picos position =
        last.position + static_cast<Picos>(static_cast<unsigned __int128>(now - last.t) *
                                           timing_.bit_time / last.bit_time);
    segments_.push_back(Segment{now, position, bit_time});
    scheduler_.schedule(event_, pending_sample_time());
}

Picos FrameDecoder::pending_sample_time() const {
    return last_sample_time(phase_ == Phase::StartBit ? 0 : kDataBits + timing_.stop_bits);
}

Picos FrameDecoder::time_of(Picos position) const {
    const Segment* seg = &segments_.front();
    for (const Segment& s : segments_) {
        if (s.position > position) break;
        seg = &s;
    }
    if (seg->bit_time == timing_.bit_time) return seg->t + (position - seg->position);
    return seg->t + static_cast<Picos>(static_cast<unsigned __int128>(position - seg->position) *
                                       seg->bit_time / timing_.bit_time);
}

// With Majority16, one stop bit and a steady rate, bit 9 gives (16 * 9 + 9) / 16 = 9.5625 bit
// times after the start.
Picos FrameDecoder::last_sample_time(unsigned bit) const {
    const unsigned last = points_[point_count_ - 1];
    return time_of((timing_.bit_time * (16 * bit + last)) / 16);
}

FrameDecoder::Sample FrameDecoder::sample(unsigned bit, std::size_t& edge) const {
    const Picos bit_time = timing_.bit_time;
    // The samples' levels, with `time_at` turning a position in the frame into a time; each
    // way of doing that gets its own loop.
    auto count_high = [&](auto time_at) {
        unsigned high = 0;
        for (unsigned i = 0; i < point_count_; ++i) {
            const Picos position = (bit_time * (16 * bit + points_[i])) / 16;
            high += level_at(time_at(position), edge) ? 1u : 0u;
        }
        return high;
    };
    // A frame at one rate throughout (no retime): a position is the time since its start.
    const Segment& first = segments_.front();
    const unsigned high = segments_.size() == 1 && first.bit_time == bit_time
                              ? count_high([&](Picos position) { return first.t + position; })
                              : count_high([&](Picos position) { return time_of(position); });
    return {2 * high > point_count_, high != 0 && high != point_count_};
}

}  // namespace sim
