#include "host/early_input.h"

#include <algorithm>
#include <cstdio>

#include "bench/serial_peer.h"
#include "soc/chip.h"

namespace sim::host {

namespace {

constexpr std::uint32_t kCr1Ue = 1u << 0;
constexpr std::uint32_t kCr1Re = 1u << 2;
constexpr std::uint32_t kCr2Swap = 1u << 15;
// How soon an unreported loss looks whether the receiver is on, and how far that backs off for
// a firmware that never turns it on (so it costs few events over a long run).
constexpr Picos kFirstCheck = 100 * kPicosPerMicro;
constexpr Picos kLongestCheck = 100 * kPicosPerMilli;

}  // namespace

EarlyInput::EarlyInput(Chip& chip, SerialPeer& peer)
    : chip_(chip), peer_(peer), check_("lost serial input report", [this] { check(); }) {
    peer_.on_frame_start([this](std::uint8_t value) { return frame_starts(value); });
}

bool EarlyInput::receiver_on() const {
    Usart& usart = chip_.usart1();
    if (!chip_.rcc().enabled(ClockGate::Usart1)) return false;
    // CR1 and CR2 read without side effects.
    const std::uint32_t cr1 = usart.read(Usart::kCr1, 4);
    if ((cr1 & (kCr1Ue | kCr1Re)) != (kCr1Ue | kCr1Re)) return false;
    const bool swapped = (usart.read(Usart::kCr2, 4) & kCr2Swap) != 0;
    return (swapped ? usart.tx_pin() : usart.rx_pin()).routed();
}

bool EarlyInput::frame_starts(std::uint8_t) {
    if (receiver_on()) {
        flush_warning();
        return true;
    }
    if (lost_ == 0) first_lost_ = chip_.now();
    last_lost_ = chip_.now();
    ++lost_;
    ++lost_total_;
    // The warning goes out once the receiver is on (or at the end of the run).
    if (!check_.pending()) {
        check_interval_ = kFirstCheck;
        chip_.scheduler().schedule_in(check_, check_interval_);
    }
    return false;
}

void EarlyInput::flush_warning() {
    if (lost_ == 0) return;
    char when[64];
    if (first_lost_ == last_lost_) {
        std::snprintf(when, sizeof when, "at %.6f s", to_seconds(first_lost_));
    } else {
        std::snprintf(when, sizeof when, "from %.6f s to %.6f s", to_seconds(first_lost_),
                      to_seconds(last_lost_));
    }
    char text[200];
    std::snprintf(
        text, sizeof text,
        "%llu character%s sent %s, before USART1's receiver was on, %s lost (as on the chip)",
        static_cast<unsigned long long>(lost_), lost_ == 1 ? "" : "s", when,
        lost_ == 1 ? "was" : "were");
    lost_ = 0;
    chip_.diagnostics().warning("USART1", text);
}

void EarlyInput::check() {
    if (lost_ == 0) return;
    if (!receiver_on()) {
        check_interval_ = std::min(2 * check_interval_, kLongestCheck);
        chip_.scheduler().schedule_in(check_, check_interval_);
        return;
    }
    flush_warning();
}

}  // namespace sim::host
