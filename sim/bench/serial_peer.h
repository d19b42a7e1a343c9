#pragma once
// The device at the far end of the serial line: a terminal, a test script, the host bridge.
// It turns bytes into frames on a pad and decodes the frames it sees back into bytes.
//
// Two wirings. On a single wire (one pad shared with the chip, which answers by swapping its
// pins) the peer drives through a weak driver, as through a series resistor, so the chip's
// transmitter wins whenever it drives the pad; the peer does not decode its own frames. On two
// wires it drives its transmit pad (the chip's receive pin) strongly and decodes its receive
// pad (the chip's transmit pin).
//
// Frames are 8 data bits, no parity, 1 or 2 stop bits, at a settable rate (9600 baud by
// default). Each level change is one scheduled event; decoding costs two events per byte.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/scheduler.h"
#include "base/time.h"
#include "soc/pad.h"
#include "soc/usart_frame.h"
#include "soc/usart_frame_decoder.h"
#include "soc/usart_frame_encoder.h"

namespace sim {

class SerialPeer {
public:
    // Single wire: sends and listens on `line`.
    SerialPeer(Scheduler& scheduler, Pad& line);
    // Two wires: sends on `tx` (wired to the chip's receive pin), listens on `rx`.
    SerialPeer(Scheduler& scheduler, Pad& tx, Pad& rx);
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // Rate and stop bits for both directions; they apply from the next frame.
    void set_baud(std::uint32_t baud);
    std::uint32_t baud() const { return baud_; }
    Picos bit_time() const { return bit_time_; }
    void set_stop_bits(unsigned stop_bits);  // 1 or 2

    // Queues bytes to be sent back to back from time `at`, or after the bytes queued before
    // them, whichever is later.
    void send(std::span<const std::uint8_t> bytes, Picos at);
    void send(std::string_view text, Picos at);
    // Queues one frame whose stop bit is low: the receiver sees a framing error.
    void send_with_framing_error(std::uint8_t value, Picos at);
    // Inverts what the peer drives for `width` from `at`: a glitch on the line.
    void glitch(Picos at, Picos width);

    // When the last queued frame will have left (now() when nothing is queued).
    Picos idle_at() const;
    bool sending() const { return encoder_.busy() || !queue_.empty(); }

    // Every frame decoded on the receive pad, in order.
    const std::vector<SerialFrame>& received() const { return received_; }
    std::string received_text() const;
    void clear_received() { received_.clear(); }
    void on_receive(std::function<void(const SerialFrame&)> fn) {
        listeners_.push_back(std::move(fn));
    }

    bool single_wire() const { return tx_ == rx_; }

    // Asked as each queued byte's frame is about to start; false keeps the line idle for that
    // frame's time instead (a character nobody is there to receive, dropped whole).
    void on_frame_start(std::function<bool(std::uint8_t value)> fn) {
        frame_start_ = std::move(fn);
    }

private:
    struct Pending {
        Picos at;
        std::uint8_t value;
        bool framing_error;
    };

    SerialPeer(Scheduler& scheduler, Pad& tx, Pad& rx, Strength strength);
    void enqueue(std::uint8_t value, bool framing_error, Picos at);
    void start_next();
    void frame_sent();
    void drive();
    void glitch_edge();
    void update_listening();
    void decoded(const SerialFrame& f);

    Scheduler& scheduler_;
    Pad* tx_;
    Pad* rx_;
    Pad::Driver& driver_;
    std::uint32_t baud_ = 9600;
    Picos bit_time_;
    unsigned stop_bits_ = 1;

    // Transmit side: what the frame wants on the line, and the glitches on top of it.
    bool frame_level_ = true;
    int glitch_depth_ = 0;
    std::deque<Pending> queue_;
    Picos queue_end_ = 0;
    std::multimap<Picos, int> glitch_edges_;  // time -> +1 (begins) / -1 (ends)
    Event start_event_;
    Event glitch_event_;
    FrameEncoder encoder_;

    FrameDecoder decoder_;
    std::vector<SerialFrame> received_;
    std::vector<std::function<void(const SerialFrame&)>> listeners_;
    std::function<bool(std::uint8_t)> frame_start_;
};

}  // namespace sim
