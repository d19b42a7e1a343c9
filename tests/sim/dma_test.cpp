// DMA1 and DMAMUX1 through their registers, moving data over a test bus.
#include "soc/dma.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "adc_dma_test_support.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "soc/dmamux.h"

namespace {

using namespace sim::dma_reg;
using sim::Picos;

// Comes to 62,500 ps. The tests step time in multiples of it, because one item is expected to
// complete exactly one kService after its request or after the previous item.
constexpr Picos kService = 4 * 15625;  // four 64 MHz AHB clocks

// One 32-bit peripheral register that logs its reads.
class FakeRegister : public sim::Device {
public:
    FakeRegister(int id, std::vector<int>& log) : id_(id), log_(log) {}
    std::string_view name() const override { return "PERIPH"; }
    // Each bus access adds one entry whatever its width, so the length of the log counts
    // peripheral reads.
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        log_.push_back(id_);
        return sim::read_lanes(value, offset, size);
    }
    void write(std::uint32_t offset, std::uint32_t v, unsigned size) override {
        written = sim::merge_lanes(written, offset, v, size);
    }
    std::uint32_t value = 0;
    std::uint32_t written = 0;

private:
    int id_;
    std::vector<int>& log_;
};

// Wires a DMA to a test bus with two logging registers and a recording interrupt controller, all
// on one simulated clock. A test programs a channel with setup(), raises a request, then advances
// time and checks memory, flags and acks. The members dma is built from must stay declared above
// it, since C++ constructs members in declaration order.
class DmaTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t kPeriphA = 0x40000000;
    static constexpr std::uint32_t kPeriphB = 0x40000400;
    static constexpr std::uint32_t kRam = sim_test::TestBus::kSram;

    DmaTest() {
        bus.map(kPeriphA, 0x400, periph_a);
        bus.map(kPeriphB, 0x400, periph_b);
        // Channels 2 and 3 return the same line object, as do 4 and 5, so those lines are
        // connected twice here. The shared-line test still expects a single recorded rise for
        // each.
        for (int n = 1; n <= 5; ++n) dma.irq(n).connect(&nvic, dma.irq(n).number());
        // Like a peripheral, drop the request when the DMA acknowledges the item.
        dma.on_acknowledge([this](int channel, bool last) {
            acks.emplace_back(channel, last);
            // Runs inside the DMA's own callback, so request() is re-entered while an item is
            // finishing. With drop_on_ack false the request stays high and the channel goes on to
            // its next item.
            if (drop_on_ack) dma.request(channel, false);
        });
    }

    std::uint32_t rd(std::uint32_t offset) { return dma.read(offset, 4); }
    void wr(std::uint32_t offset, std::uint32_t value) { dma.write(offset, value, 4); }
    void run_for(Picos d) { s.run_until(s.now() + d); }
    // The count must be written before EN, because CNDTR writes are ignored on an enabled channel.
    // The configuration goes in first without EN, and the second CCR write only adds that bit.
    void setup(int n, std::uint32_t cpar, std::uint32_t cmar, std::uint32_t count,
               std::uint32_t ccr) {
        wr(sim::dma_reg::cpar(n), cpar);
        wr(sim::dma_reg::cmar(n), cmar);
        wr(cndtr(n), count);
        wr(ccr_of(n), ccr);
        wr(ccr_of(n), ccr | kEn);
    }
    static std::uint32_t ccr_of(int n) { return sim::dma_reg::ccr(n); }

    sim::Scheduler s;
    sim_test::TestClocks clocks;
    sim::Diagnostics diag;
    sim_test::TestBus bus;
    sim_test::TestNvic nvic{s};
    std::vector<int> reads;
    FakeRegister periph_a{1, reads};
    FakeRegister periph_b{2, reads};
    sim::Dma dma{s, clocks, diag, bus};
    std::vector<std::pair<int, bool>> acks;
    bool drop_on_ack = true;
};

TEST_F(DmaTest, CircularHalfWordTransferWithCountOneReloadsAndRewritesTheSameVariable) {
    bus.write(kRam + 0x102, 0xBEEF, 2);  // the neighbour of the 16-bit destination
    setup(1, kPeriphA, kRam + 0x100, 1, kCirc | kMinc | kPsize16 | kMsize16 | kTcie);
    for (std::uint32_t k = 0; k < 3; ++k) {
        periph_a.value = 0xABC0000 + 100 + k;  // only the low half-word is moved
        const Picos t = s.now();
        dma.request(1, true);
        s.run_until(t + kService - 1);
        // One picosecond before the service time the old value must still be there: zero on the
        // first pass, then the previous pass's 100 + (k - 1), which is 99 + k. The upper half
        // stays 0xBEEF throughout, showing that the write is 16 bits wide.
        EXPECT_EQ(bus.word(kRam + 0x100), 0xBEEF0000u + (k == 0 ? 0 : 99 + k));
        s.run_until(t + kService);
        EXPECT_EQ(bus.word(kRam + 0x100), 0xBEEF0000u + 100 + k);
        EXPECT_EQ(rd(cndtr(1)), 1u);  // reloaded
        // With a count of one, the same item is both the half-way point and the end, so both flags
        // rise together. The mask 0xF keeps channel 1's four flags.
        EXPECT_EQ(rd(kIsr) & 0xFu, kGif | kTcif | kHtif);
        EXPECT_TRUE(dma.irq(1).level());
        ASSERT_FALSE(acks.empty());
        EXPECT_EQ(acks.back(), std::make_pair(1, true));
        // Clearing these two is enough to make the global flag read zero as well and to drop the
        // interrupt line.
        wr(kIfcr, flag(1, kTcif | kHtif));
        EXPECT_EQ(rd(kIsr), 0u);
        EXPECT_FALSE(dma.irq(1).level());
        run_for(sim::kPicosPerMicro);
    }
    EXPECT_EQ(acks.size(), 3u);
    EXPECT_EQ(reads.size(), 3u);  // one read per request, none while the request is low
}

TEST_F(DmaTest, NormalModeStopsAtZeroWithEnStillSetAndCountWritesNeedEnClear) {
    drop_on_ack = false;  // a request that stays asserted
    periph_a.value = 7;
    setup(1, kPeriphA, kRam, 3, kMinc | kPsize16 | kMsize16 | kHtie);
    dma.request(1, true);
    run_for(kService * 2);
    EXPECT_EQ(rd(cndtr(1)), 1u);
    EXPECT_EQ(rd(kIsr) & 0xFu, kGif | kHtif);  // half of three: after the second item
    // Time for ten more items, though only one is left; the request is still high, so the count
    // reaching zero is what stops the channel.
    run_for(kService * 10);
    EXPECT_EQ(rd(cndtr(1)), 0u);
    EXPECT_EQ(reads.size(), 3u);
    EXPECT_EQ(rd(kIsr) & 0xFu, kGif | kTcif | kHtif);
    EXPECT_TRUE(rd(ccr_of(1)) & kEn);
    // Three half-words land at offsets 0, 2 and 4, so the second word has only its low half
    // filled.
    EXPECT_EQ(bus.word(kRam), 0x00070007u);
    EXPECT_EQ(bus.word(kRam + 4), 0x00000007u);
    // The second value is true only for the item that takes the count to zero.
    EXPECT_EQ(acks, (std::vector<std::pair<int, bool>>{{1, false}, {1, false}, {1, true}}));

    wr(cndtr(1), 5);  // ignored while enabled
    EXPECT_EQ(rd(cndtr(1)), 0u);
    wr(ccr_of(1), rd(ccr_of(1)) & ~kEn);
    wr(cndtr(1), 0);
    wr(ccr_of(1), rd(ccr_of(1)) | kEn);  // CNDTR = 0: enabled, but nothing moves
    run_for(kService * 10);
    EXPECT_EQ(reads.size(), 3u);
}

struct SizeCase {
    unsigned psize;  // 0: 8, 1: 16, 2: 32 bits
    unsigned msize;
    std::uint32_t word;  // the destination word after one item, from 0xFFFFFFFF
};

class DmaSizes : public DmaTest, public ::testing::WithParamInterface<SizeCase> {};

// The destination starts as all ones so that untouched bytes read FF and zero-extended ones read
// 00. For example, 8 to 16 bits moves 0x78 as 0x0078 into the low half, giving 0xFFFF0078, while
// 32 to 8 bits replaces just the lowest byte, giving 0xFFFFFF78.
TEST_P(DmaSizes, NarrowerDestinationsTruncateWiderOnesZeroExtend) {
    const SizeCase& c = GetParam();
    periph_a.value = 0x12345678;
    bus.write(kRam, 0xFFFFFFFF, 4);
    setup(1, kPeriphA, kRam, 1, (c.psize << kPsizePos) | (c.msize << kMsizePos));
    dma.request(1, true);
    run_for(kService);
    EXPECT_EQ(bus.word(kRam), c.word);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmaSizes,
                         ::testing::Values(SizeCase{0, 1, 0xFFFF0078}, SizeCase{2, 1, 0xFFFF5678},
                                           SizeCase{1, 2, 0x00005678}, SizeCase{2, 0, 0xFFFFFF78},
                                           SizeCase{1, 1, 0xFFFF5678}));

TEST_F(DmaTest, MemoryToMemoryRunsWithoutRequestsAndMemoryToPeripheralWritesTheRegister) {
    for (std::uint32_t i = 0; i < 4; ++i) bus.write(kRam + 4 * i, 0x1000 + i, 4);
    // In this mode CPAR holds the source address and CMAR the destination, and both advance by
    // four bytes per item.
    setup(3, kRam, kRam + 0x100, 4,
          kMem2mem | kPinc | kMinc | (2u << kPsizePos) | (2u << kMsizePos));
    // One picosecond short of four service times, three items are done and one remains; the next
    // picosecond completes the last.
    run_for(kService * 4 - 1);
    EXPECT_EQ(rd(cndtr(3)), 1u);
    run_for(1);
    EXPECT_EQ(rd(cndtr(3)), 0u);
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(bus.word(kRam + 0x100 + 4 * i), 0x1000 + i);
    EXPECT_TRUE(acks.empty());  // no peripheral to acknowledge

    bus.write(kRam + 0x200, 0xCAFE, 2);
    // kDir turns the transfer round: the item is read from CMAR and written to CPAR.
    setup(2, kPeriphB, kRam + 0x200, 1, kDir | kPsize16 | kMsize16);
    dma.request(2, true);
    run_for(kService);
    EXPECT_EQ(periph_b.written, 0xCAFEu);
}

TEST_F(DmaTest, BusErrorSetsTeifClearsEnAndRaisesTheInterrupt) {
    setup(1, kPeriphA, 0x30000000, 2, kPsize16 | kMsize16 | kTeie);
    dma.request(1, true);
    run_for(kService);
    EXPECT_EQ(rd(kIsr) & 0xFu, kGif | kTeif);
    EXPECT_FALSE(rd(ccr_of(1)) & kEn);
    // The failed item is not counted and not acknowledged, so CNDTR keeps its full value and the
    // request stays high.
    EXPECT_EQ(rd(cndtr(1)), 2u);
    EXPECT_TRUE(dma.irq(1).level());
    EXPECT_TRUE(acks.empty());
    ASSERT_EQ(diag.warnings().size(), 1u);
    EXPECT_NE(diag.warnings()[0].text.find("bus error"), std::string::npos);
}

TEST_F(DmaTest, ChannelsShareTheirInterruptLinesAndTheGlobalClearClearsAll) {
    EXPECT_EQ(&dma.irq(2), &dma.irq(3));
    EXPECT_EQ(&dma.irq(4), &dma.irq(5));
    EXPECT_NE(&dma.irq(1), &dma.irq(2));
    const std::uint32_t m2m = kMem2mem | kTcie | kHtie;
    setup(3, kRam, kRam + 0x100, 2, m2m);
    setup(5, kRam, kRam + 0x200, 1, m2m);
    // Three items are due in all, two on channel 3 and one on channel 5, so four service times
    // cover both channels.
    run_for(kService * 4);
    EXPECT_EQ(rd(kIsr), flag(3, kGif | kTcif | kHtif) | flag(5, kGif | kTcif | kHtif));
    EXPECT_TRUE(dma.irq(2).level());
    EXPECT_TRUE(dma.irq(5).level());
    EXPECT_FALSE(dma.irq(1).level());
    // Writing only the global flag clears all of channel 3's flags and leaves channel 5's alone.
    wr(kIfcr, flag(3, kGif));
    EXPECT_EQ(rd(kIsr), flag(5, kGif | kTcif | kHtif));
    EXPECT_FALSE(dma.irq(3).level());
    const std::vector<int> lines_raised = [&] {
        std::vector<int> v;
        // Keeps rising edges only. Channel 3 sets its half and complete flags at different items,
        // yet its line must rise once, since it is already high the second time.
        for (auto& c : nvic.changes) {
            if (c.level) v.push_back(c.irq);
        }
        return v;
    }();
    EXPECT_EQ(lines_raised, (std::vector<int>{10, 11}));
}

TEST_F(DmaTest, PriorityLevelThenChannelNumberDecidesWhoIsServedFirst) {
    drop_on_ack = true;
    setup(1, kPeriphA, kRam, 1, kPsize16 | kMsize16);                       // low
    setup(2, kPeriphB, kRam + 4, 1, kPsize16 | kMsize16 | (3u << kPlPos));  // very high
    setup(4, kPeriphA, kRam + 8, 1, kPsize16 | kMsize16);                   // low
    // Requests are raised in the order 4, 1, 2, so being served as 2, 1, 4 cannot come from
    // arrival order.
    dma.request(4, true);
    dma.request(1, true);
    dma.request(2, true);
    run_for(kService);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks.back().first, 2);
    run_for(kService);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks.back().first, 1);
    run_for(kService);
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks.back().first, 4);
    // These are register ids, not channel numbers: channel 2 reads periph_b, while channels 1 and
    // 4 both read periph_a.
    EXPECT_EQ(reads, (std::vector<int>{2, 1, 1}));
}

TEST_F(DmaTest, ConfigurationIsReadOnlyWhileTheChannelIsEnabled) {
    setup(1, kPeriphA, kRam, 1, kPsize16 | kMsize16);
    // Of the three added bits only the interrupt enable takes effect. The increment and circular
    // bits are dropped, with one warning for the whole write.
    wr(ccr_of(1), rd(ccr_of(1)) | kMinc | kCirc | kTcie);
    EXPECT_EQ(rd(ccr_of(1)), kEn | kTcie | kPsize16 | kMsize16);
    EXPECT_EQ(diag.warnings().size(), 1u);
}

TEST_F(DmaTest, RequestsWaitWhileTheDmaClockIsOff) {
    clocks.set_enabled(sim::ClockGate::Dma1, false);
    setup(1, kPeriphA, kRam, 1, kPsize16 | kMsize16);
    dma.request(1, true);
    run_for(sim::kPicosPerMicro);
    EXPECT_TRUE(reads.empty());
    // The request has stayed high and the registers written with the clock off have kept their
    // values, so the item completes one service time from here without a new request.
    clocks.set_enabled(sim::ClockGate::Dma1, true);
    run_for(kService);
    EXPECT_EQ(reads.size(), 1u);
}

// --- DMAMUX1 -----------------------------------------------------------------------------------

class DmaMuxTest : public ::testing::Test {
protected:
    DmaMuxTest() {
        mux.on_channel_request([this](int ch, bool level) { forwarded.emplace_back(ch, level); });
        mux.on_acknowledge(sim::kDmaRequestAdc, [this](bool last) { adc_acks.push_back(last); });
    }
    sim::Diagnostics diag;
    sim::DmaMux mux{diag};
    std::vector<std::pair<int, bool>> forwarded;
    std::vector<bool> adc_acks;
};

TEST_F(DmaMuxTest, ARequestReachesOnlyTheDmaChannelWhoseMuxChannelSelectsIt) {
    using sim::dmamux_reg::ccr;
    mux.set_request(5, true);
    EXPECT_TRUE(forwarded.empty());  // nothing selects request 5 yet
    // Request 5 is already high, so selecting it must forward the level at once rather than wait
    // for the next edge.
    mux.write(ccr(0), 5, 4);
    EXPECT_EQ(forwarded, (std::vector<std::pair<int, bool>>{{1, true}}));
    mux.acknowledge(1, true);
    EXPECT_EQ(adc_acks, std::vector<bool>{true});
    mux.set_request(5, false);
    mux.set_request(5, true);
    mux.write(ccr(0), 0, 4);  // deselected while asserted: channel 1 sees it drop
    // The request is still high from above, so channel 3 sees it rise immediately; this is the
    // final {3, true} entry.
    mux.write(ccr(2), 5, 4);
    mux.acknowledge(1, false);  // channel 1 selects nothing now
    EXPECT_EQ(adc_acks, std::vector<bool>{true});
    mux.set_request(50, true);  // another request id: not routed to channel 3
    EXPECT_EQ(forwarded, (std::vector<std::pair<int, bool>>{
                             {1, true}, {1, false}, {1, true}, {1, false}, {3, true}}));
    EXPECT_EQ(mux.read(ccr(2), 4), 5u);
    EXPECT_TRUE(diag.unimplemented_accesses().empty());
}

TEST_F(DmaMuxTest, SynchronisationAndRequestGeneratorsAreReportedAsNotModelled) {
    mux.write(sim::dmamux_reg::ccr(0), 5 | sim::dmamux_reg::kSe, 4);
    mux.write(sim::dmamux_reg::rgcr(0), sim::dmamux_reg::kRgGe, 4);
    ASSERT_EQ(diag.unimplemented_accesses().size(), 2u);
    EXPECT_EQ(mux.read(sim::dmamux_reg::rgcr(0), 4), sim::dmamux_reg::kRgGe);  // kept as storage
    // The synchronisation bit is reported, but the request id in the same write still takes
    // effect.
    EXPECT_EQ(mux.selected(0), 5);
}

}  // namespace
