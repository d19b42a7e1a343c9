/*
 * Queued bytes go out as timed frames, and level changes on the receive pad come back as decoded
 * frames. enqueue() gives each byte a start time, start_next() hands the front one to the encoder,
 * and frame_sent() moves on to the next. The frame level and the glitch depth meet in drive(). On
 * a single wire the decoder must be off before the peer's own edges and on again only after them,
 * which fixes the order of several calls.
 */
#include "bench/serial_peer.h"

#include <algorithm>

namespace sim {

SerialPeer::SerialPeer(Scheduler& scheduler, Pad& line)
    : SerialPeer(scheduler, line, line, Strength::Weak) {}

SerialPeer::SerialPeer(Scheduler& scheduler, Pad& tx, Pad& rx)
    : SerialPeer(scheduler, tx, rx, Strength::Strong) {}

SerialPeer::SerialPeer(Scheduler& scheduler, Pad& tx, Pad& rx, Strength strength)
    : scheduler_(scheduler),
      tx_(&tx),
      rx_(&rx),
      driver_(tx.add_driver(strength)),
      bit_time_(period_ps(baud_)),
      start_event_("serial peer send", [this] { start_next(); }),
      glitch_event_("serial peer glitch", [this] { glitch_edge(); }),
      encoder_(
          scheduler, "serial peer frame",
          [this](bool level) {
              frame_level_ = level;
              drive();
          },
          [this] { frame_sent(); }),
      decoder_(
          scheduler, "serial peer decode",
          [this](FrameTiming& t) {
              // A simple receiver: one sample in the middle of each bit, one stop bit checked.
              t.bit_time = bit_time_;
              t.stop_bits = 1;
              t.sampling = Sampling::Centre;
              return true;
          },
          [this](const SerialFrame& f) { decoded(f); }) {
    drive();  // an idle serial line is high
    rx_->on_change([this](const Pad& pad) { decoder_.line(pad.level()); });
    update_listening();
}

void SerialPeer::set_baud(std::uint32_t baud) {
    if (baud == 0) return;
    baud_ = baud;
    bit_time_ = period_ps(baud);
}

void SerialPeer::set_stop_bits(unsigned stop_bits) {
    // Counts out of range are clamped: 0 becomes 1 and 3 becomes 2.
    stop_bits_ = stop_bits >= 2 ? 2 : 1;
}

void SerialPeer::send(std::span<const std::uint8_t> bytes, Picos at) {
    for (std::uint8_t b : bytes) enqueue(b, false, at);
}

void SerialPeer::send(std::string_view text, Picos at) {
    for (char c : text) enqueue(static_cast<std::uint8_t>(c), false, at);
}

void SerialPeer::send_with_framing_error(std::uint8_t value, Picos at) {
    enqueue(value, true, at);
}

void SerialPeer::enqueue(std::uint8_t value, bool framing_error, Picos at) {
    // Start times never run backwards within the queue: three bytes sent for the same moment on an
    // idle line begin then, one frame later and two frames later, because idle_at() gives the
    // previous byte's end.
    const Picos begins = std::max({at, scheduler_.now(), idle_at()});
    queue_.push_back({begins, value, framing_error});
    queue_end_ = begins + frame_bits(stop_bits_) * bit_time_;
    // A busy encoder needs no event, as frame_sent() goes on to the queue, and a pending event
    // already belongs to an earlier byte.
    if (!encoder_.busy() && !start_event_.pending()) scheduler_.schedule(start_event_, begins);
}

Picos SerialPeer::idle_at() const {
    return sending() ? std::max(queue_end_, scheduler_.now()) : scheduler_.now();
}

void SerialPeer::start_next() {
    if (encoder_.busy() || queue_.empty()) return;
    const Pending& p = queue_.front();
    if (p.at > scheduler_.now()) {
        scheduler_.schedule(start_event_, p.at);
        return;
    }
    // Copied out because pop_front() destroys the entry that p refers to.
    const std::uint8_t value = p.value;
    const bool bad_stop = p.framing_error;
    queue_.pop_front();
    const unsigned bits = frame_bits(stop_bits_);
    if (single_wire()) decoder_.listen(false, rx_->level());  // deaf to our own frame
    const bool send = !frame_start_ || frame_start_(value);
    encoder_.start(send ? frame_levels(value, stop_bits_, !bad_stop) : idle_levels(bits), bits,
                   bit_time_);
}

void SerialPeer::frame_sent() {
    frame_level_ = true;
    drive();
    // The next frame starts before listening is reconsidered, so on a single wire the decoder
    // stays off between back-to-back frames.
    start_next();
    update_listening();
}

void SerialPeer::glitch(Picos at, Picos width) {
    if (width == 0) return;
    at = std::max(at, scheduler_.now());
    glitch_edges_.emplace(at, +1);
    glitch_edges_.emplace(at + width, -1);
    scheduler_.schedule(glitch_event_, glitch_edges_.begin()->first);
}

void SerialPeer::glitch_edge() {
    // Every edge due by now is counted before the line is driven. Glitches from 100 to 300 and
    // from 200 to 400 give depths 1, 2, 1, 0, so the line is inverted once, from 100 to 400.
    while (!glitch_edges_.empty() && glitch_edges_.begin()->first <= scheduler_.now()) {
        glitch_depth_ += glitch_edges_.begin()->second;
        glitch_edges_.erase(glitch_edges_.begin());
    }
    // Stop listening before our own pulse begins; listen again once it is over.
    if (glitch_depth_ > 0) {
        update_listening();
        drive();
    } else {
        drive();
        update_listening();
    }
    if (!glitch_edges_.empty()) scheduler_.schedule(glitch_event_, glitch_edges_.begin()->first);
}

void SerialPeer::drive() {
    driver_.drive(frame_level_ != (glitch_depth_ > 0));
}

void SerialPeer::update_listening() {
    // On a single wire the peer hears itself; it decodes only while its own output is idle.
    const bool quiet = !encoder_.busy() && glitch_depth_ == 0;
    const bool listen = !single_wire() || quiet;
    if (listen != decoder_.listening()) decoder_.listen(listen, rx_->level());
}

void SerialPeer::decoded(const SerialFrame& f) {
    received_.push_back(f);
    // The frame is stored first, so a listener that reads received() finds it there.
    for (auto& fn : listeners_) fn(f);
}

std::string SerialPeer::received_text() const {
    std::string s;
    s.reserve(received_.size());
    for (const SerialFrame& f : received_) s.push_back(static_cast<char>(f.value));
    return s;
}

}  // namespace sim
