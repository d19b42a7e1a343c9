/*
 * Models the DMA controller as a register file plus one scheduled event. CCR writes, raised
 * request levels and clock changes all end in kick(), which schedules service_ if some channel can
 * run. When the event fires, service() picks one channel, transfer() moves a single item, and
 * kick() arms the event again for the next. The interrupt lines are derived from the channels'
 * flags and enable bits, so code that changes either calls update_irqs() afterwards. Count and
 * addresses have to be written before EN, because enabling a channel latches them.
 */
#include "soc/dma.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

using namespace dma_reg;

constexpr std::uint32_t kChannelStride = 0x14;
// One past the last channel's block: 0x08 + 5 * 0x14 = 0x6C.
constexpr std::uint32_t kChannelEnd = 0x08 + kChannelStride * Dma::kChannels;

// The channel (1..5) and register (0 CCR, 1 CNDTR, 2 CPAR, 3 CMAR) at `offset`, or 0 / -1.
struct Slot {
    int channel = 0;
    int reg = -1;
};
// Splits the offset into a block number and a word within the block. Offset 0x20 gives rel = 0x18,
// which is block 1 with remainder 4, so channel 2, register 1 (CNDTR2). read() and write() turn
// away offsets outside the register map before calling this, and so do not test for the empty
// Slot.
Slot decode(std::uint32_t offset) {
    const std::uint32_t word = offset & ~3u;
    if (word < 0x08 || word >= kChannelEnd) return {};
    const std::uint32_t rel = word - 0x08;
    const int reg = static_cast<int>((rel % kChannelStride) / 4);
    if (reg > 3) return {};  // the fifth word of each channel is reserved
    return {static_cast<int>(rel / kChannelStride) + 1, reg};
}

unsigned item_bytes(std::uint32_t ccr, unsigned pos) {
    return 1u << ((ccr >> pos) & 3u);
}
// Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined; one byte
// gives 0xFF, two give 0xFFFF.
std::uint32_t item_mask(unsigned bytes) {
    return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
}
unsigned priority(std::uint32_t ccr) {
    return (ccr >> kPlPos) & 3u;
}
int irq_group(int channel) {
    return channel == 1 ? 0 : channel <= 3 ? 1 : 2;
}

constexpr std::string_view kRegNames[5][4] = {
    {"CCR1", "CNDTR1", "CPAR1", "CMAR1"}, {"CCR2", "CNDTR2", "CPAR2", "CMAR2"},
    {"CCR3", "CNDTR3", "CPAR3", "CMAR3"}, {"CCR4", "CNDTR4", "CPAR4", "CMAR4"},
    {"CCR5", "CNDTR5", "CPAR5", "CMAR5"},
};

// The flags of the five channels this chip has; the bits of channels 6 and 7 are reserved.
constexpr std::uint32_t kFlagFields = 0x000FFFFF;

constexpr auto kRegs = [] {
    std::array<RegisterLayout, 2 + 4 * Dma::kChannels> r{};
    r[0] = {"ISR", kIsr, 0, kFlagFields, 0, kFlagFields};
    r[1] = {"IFCR", kIfcr, 0, kFlagFields, kFlagFields, kFlagFields};
    constexpr std::uint32_t fields[4] = {kCcrFields, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    for (int n = 1; n <= Dma::kChannels; ++n) {
        for (int k = 0; k < 4; ++k) {
            // ISR and IFCR take slots 0 and 1, so channel n starts at 2 + 4 * (n - 1); channel 5
            // fills 18 to 21, the end of the 22 entries.
            r[static_cast<std::size_t>(2 + 4 * (n - 1) + k)] = {
                kRegNames[n - 1][k],
                ccr(n) + 4 * static_cast<std::uint32_t>(k),
                0,
                fields[k],
                fields[k],
                fields[k]};
        }
    }
    return r;
}();

}  // namespace

// The service event and the clock listener both capture `this`, so the object must stay at the
// address where it was built.
Dma::Dma(Scheduler& scheduler, const ClockTree& clocks, Diagnostics& diag, MemoryPort& memory)
    : MappedDevice(RegisterMap("DMA1", kBase, kSize, kRegs, diag)),
      scheduler_(scheduler),
      clocks_(clocks),
      diag_(diag),
      memory_(memory),
      service_("dma1 transfer", [this] { service(); }) {
    // Pending requests wait while the DMA's clock is off and resume when it comes back.
    clocks.on_change([this] { kick(); });
}

IrqLine& Dma::irq(int channel) {
    return irqs_[static_cast<std::size_t>(irq_group(channel))];
}

std::uint32_t Dma::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    if (regs_.index_of(word) == RegisterMap::kNone) {
        regs_.report_hole(word, false);
        return 0;
    }
    std::uint32_t value = 0;
    if (word == kIsr) {
        for (int n = 1; n <= kChannels; ++n) {
            // GIF is not stored but derived from the other three flags. Channel 2 with TCIF and
            // HTIF set holds 6, reads as 7 in its nibble, and so as 0x70 in the register.
            const std::uint32_t f = channel(n).flags;
            value |= flag(n, f | (f != 0 ? kGif : 0));
        }
    } else if (word == kIfcr) {
        value = 0;  // write-only
    } else {
        const Slot s = decode(offset);
        const Channel& c = channel(s.channel);
        const std::uint32_t regs[4] = {c.ccr, c.cndtr, c.cpar, c.cmar};
        value = regs[s.reg];
    }
    return read_lanes(value, offset, size);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t word = offset & ~3u;
    if (regs_.index_of(word) == RegisterMap::kNone) {
        regs_.report_hole(word, true);
        return;
    }
    if (word == kIsr) {
        diag_.warning(name(), "write to the read-only ISR ignored (flags clear through IFCR)");
        return;
    }
    if (word == kIfcr) {
        // Merging into 0 means that the bytes a narrow write does not touch clear nothing. Writing
        // 0x20 clears only TCIF of channel 2; writing 0x10 clears all its flags.
        const std::uint32_t clear = merge_lanes(0, offset, value, size);
        for (int n = 1; n <= kChannels; ++n) {
            const std::uint32_t bits = (clear >> (4 * (n - 1))) & 0xFu;
            // Clearing the global flag clears all three of the channel.
            channel(n).flags &= (bits & kGif) != 0 ? 0u : ~bits;
        }
        if ((clear & 0xFFF00000u) != 0) {
            regs_.report_text(word, "IFCR: bits of absent channels 6 and 7 written");
        }
        update_irqs();
        return;
    }
    const Slot s = decode(offset);
    Channel& c = channel(s.channel);
    const bool enabled = (c.ccr & kEn) != 0;
    switch (s.reg) {
        case 0: write_ccr(s.channel, merge_lanes(c.ccr, offset, value, size)); break;
        case 1:
            // transfer() counts down in cndtr itself, so a write accepted here would change the
            // length of the running transfer.
            if (enabled) {
                warn(s.channel, "CNDTR written while the channel is enabled: ignored");
                break;
            }
            c.cndtr = merge_lanes(c.cndtr, offset, value, size) & 0xFFFFu;
            break;
        case 2:
        case 3: {
            std::uint32_t& reg = s.reg == 2 ? c.cpar : c.cmar;
            reg = merge_lanes(reg, offset, value, size);
            // The running address is internal: the new base is used from the next enable or
            // circular reload on.
            if (enabled) warn(s.channel, "CPAR/CMAR written while the channel is enabled");
            break;
        }
        default: break;
    }
}

void Dma::write_ccr(int n, std::uint32_t value) {
    Channel& c = channel(n);
    if ((value & ~kCcrFields) != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "CCR%d: reserved bits 0x%08X written", n,
                      static_cast<unsigned>(value & ~kCcrFields));
        regs_.report_text(ccr(n), text);
    }
    const bool was_enabled = (c.ccr & kEn) != 0;
    // The state before the write decides. A write that clears EN therefore still cannot change the
    // configuration: with CCR at 0x81 (EN, MINC), writing 0 leaves 0x80, and a second write is
    // needed to clear MINC.
    const std::uint32_t writable = was_enabled ? kCcrWritableWhileEnabled : kCcrFields;
    if (was_enabled && ((value ^ c.ccr) & kCcrFields & ~writable) != 0) {
        warn(n, "CCR configuration written while the channel is enabled: ignored");
    }
    c.ccr = (c.ccr & ~writable) | (value & writable);
    const bool now_enabled = (c.ccr & kEn) != 0;
    // Only the change of EN from 0 to 1 latches the count and base addresses. Rewriting CCR with
    // EN still set, for example to turn on TCIE, leaves a running transfer where it is.
    if (!was_enabled && now_enabled) {
        if (((c.ccr >> kPsizePos) & 3u) == 3u || ((c.ccr >> kMsizePos) & 3u) == 3u) {
            char text[64];
            std::snprintf(text, sizeof text, "CCR%d: PSIZE or MSIZE 11 (reserved)", n);
            regs_.report_text(ccr(n), text);
        }
        if ((c.ccr & kMem2mem) != 0 && (c.ccr & kCirc) != 0) {
            warn(n, "circular mode with MEM2MEM is not allowed");
        }
        c.reload = static_cast<std::uint16_t>(c.cndtr);
        c.paddr = c.cpar;
        c.maddr = c.cmar;
    }
    // Setting an enable bit raises the line at once if its flag is already set, and clearing one
    // can lower it.
    update_irqs();
    kick();
}

// A falling level needs no kick(): an event that is already scheduled tests eligible() again when
// it fires and then moves nothing for this channel.
void Dma::request(int channel_number, bool level) {
    if (channel_number < 1 || channel_number > kChannels) return;
    channel(channel_number).request = level;
    if (level) kick();
}

bool Dma::eligible(const Channel& c) const {
    return (c.ccr & kEn) != 0 && c.cndtr != 0 && (c.request || (c.ccr & kMem2mem) != 0);
}

void Dma::kick() {
    // At most one service event is outstanding, whatever the number of waiting channels. A gated
    // or stopped clock schedules nothing; the listener set in the constructor tries again when the
    // clock tree changes.
    if (service_.pending() || !clocks_.enabled(ClockGate::Dma1)) return;
    const std::uint64_t hz = clocks_.hz(ClockId::Hclk);
    if (hz == 0) return;
    for (const Channel& c : channels_) {
        if (eligible(c)) {
            // Which channel was found does not matter here, since service() chooses again when the
            // event fires. With HCLK at 16 MHz the delay is 4 * 62.5 ns = 250 ns.
            scheduler_.schedule_in(service_, kServiceCycles * period_ps(hz));
            return;
        }
    }
}

void Dma::service() {
    // The clock may have been gated after the event was scheduled. Requests and counts stay as
    // they are, and the clock listener restarts the service.
    if (!clocks_.enabled(ClockGate::Dma1)) return;
    // Highest priority level first; among equals the lower channel number.
    int best = 0;
    for (int n = 1; n <= kChannels; ++n) {
        const Channel& c = channel(n);
        if (!eligible(c)) continue;
        if (best == 0 || priority(c.ccr) > priority(channel(best).ccr)) best = n;
    }
    // One item per event means that priorities are compared afresh for each item, so a more urgent
    // channel can take over in the middle of another's block.
    if (best != 0) transfer(best);
    kick();
}

// Moves one item for a channel that service() found eligible, so cndtr is at least 1 and the
// decrement below cannot wrap.
void Dma::transfer(int n) {
    Channel& c = channel(n);
    const unsigned pbytes = item_bytes(c.ccr, kPsizePos);
    const unsigned mbytes = item_bytes(c.ccr, kMsizePos);
    // Each side's address is aligned to its item size by the controller.
    const std::uint32_t paddr = c.paddr & ~(pbytes - 1u);
    const std::uint32_t maddr = c.maddr & ~(mbytes - 1u);
    const bool to_peripheral = (c.ccr & kDir) != 0;
    const std::uint32_t src = to_peripheral ? maddr : paddr;
    const std::uint32_t dst = to_peripheral ? paddr : maddr;
    const unsigned src_bytes = to_peripheral ? mbytes : pbytes;
    const unsigned dst_bytes = to_peripheral ? pbytes : mbytes;

    // A failed read skips the write, because && stops there. Masking with both sizes does the
    // conversion: a byte 0xAB going to a 32-bit destination is written as 0x000000AB, while 0x1234
    // going to a byte is written as 0x34.
    std::uint32_t value = 0;
    // A narrower destination takes the low bytes, a wider one is zero-extended.
    const bool ok =
        memory_.read(src, src_bytes, value) &&
        memory_.write(dst, value & item_mask(src_bytes) & item_mask(dst_bytes), dst_bytes);
    // Leaving here keeps the count and running addresses at the failed item and sends no
    // acknowledge, so the request level is not answered.
    if (!ok) {
        // A bus error ends the channel: TEIF, and the hardware clears EN.
        c.flags |= kTeif;
        c.ccr &= ~kEn;
        char text[96];
        std::snprintf(text, sizeof text,
                      "bus error moving 0x%08X -> 0x%08X: TEIF, channel disabled",
                      static_cast<unsigned>(src), static_cast<unsigned>(dst));
        warn(n, text);
        update_irqs();
        return;
    }
    if ((c.ccr & kPinc) != 0) c.paddr += pbytes;
    if ((c.ccr & kMinc) != 0) c.maddr += mbytes;
    --c.cndtr;
    // Tested before the circular reload overwrites the count. The division rounds down: a reload
    // of 5 sets HTIF when 2 items remain, after the third, and a reload of 1 sets HTIF together
    // with TCIF.
    if (c.cndtr == c.reload / 2u) c.flags |= kHtif;
    const bool last = c.cndtr == 0;
    if (last) {
        c.flags |= kTcif;
        if ((c.ccr & kCirc) != 0) {
            c.cndtr = c.reload;
            c.paddr = c.cpar;
            c.maddr = c.cmar;
        }
    }
    update_irqs();
    // Comes last because the callback may lead back into request() and kick(), which must see the
    // finished state of this item. A MEM2MEM transfer answers no request, so nothing is
    // acknowledged.
    if ((c.ccr & kMem2mem) == 0 && acknowledge_) acknowledge_(n, last);
}

// Recomputes all three lines from scratch, so calling it once too often does no harm. Channels
// sharing a line are ORed: clearing the flag of channel 2 leaves the line high while channel 3
// still has an enabled flag set.
void Dma::update_irqs() {
    bool level[3] = {false, false, false};
    for (int n = 1; n <= kChannels; ++n) {
        const Channel& c = channel(n);
        const std::uint32_t enabled = ((c.ccr & kTcie) != 0 ? kTcif : 0) |
                                      ((c.ccr & kHtie) != 0 ? kHtif : 0) |
                                      ((c.ccr & kTeie) != 0 ? kTeif : 0);
        if ((c.flags & enabled) != 0) level[irq_group(n)] = true;
    }
    for (int g = 0; g < 3; ++g) irqs_[static_cast<std::size_t>(g)].set(level[g]);
}

void Dma::warn(int n, std::string_view what) {
    std::string text = "channel " + std::to_string(n) + ": ";
    text += what;
    diag_.warning(name(), text);
}

}  // namespace sim
