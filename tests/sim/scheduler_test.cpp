#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using sim::Event;
using sim::Picos;
using sim::Scheduler;

TEST(Scheduler, RunsEventsInTimeOrderThenSchedulingOrderAtTheirOwnTime) {
    Scheduler s;
    std::string log;
    Event a("a", [&] { log += "a@" + std::to_string(s.now()) + " "; });
    Event b("b", [&] { log += "b@" + std::to_string(s.now()) + " "; });
    Event c("c", [&] { log += "c@" + std::to_string(s.now()) + " "; });
    s.schedule(c, 30);
    s.schedule(a, 10);
    s.schedule(b, 10);  // same time as a, scheduled later: runs after it
    EXPECT_EQ(s.next_due(), 10u);
    s.run_until(25);
    EXPECT_EQ(log, "a@10 b@10 ");
    EXPECT_EQ(s.now(), 25u);
    s.run_until(100);
    EXPECT_EQ(log, "a@10 b@10 c@30 ");
    EXPECT_EQ(s.next_due(), sim::kNever);
}

TEST(Scheduler, RescheduleMovesCancelAndDestructionRemove) {
    Scheduler s;
    int fired = 0;
    Event a("a", [&] { ++fired; });
    s.schedule(a, 50);
    s.schedule(a, 20);  // moved, not duplicated
    EXPECT_EQ(s.next_due(), 20u);
    s.cancel(a);
    EXPECT_FALSE(a.pending());
    {
        Event gone("gone", [&] { fired += 100; });
        s.schedule(gone, 5);
    }
    s.run_until(1000);
    EXPECT_EQ(fired, 0);
}

TEST(Scheduler, AnEventCanRescheduleItselfAndPastTimesClampToNow) {
    Scheduler s;
    std::string log;
    Event* self = nullptr;
    Event tick("tick", [&] {
        log += std::to_string(s.now()) + " ";
        if (s.now() < 30) s.schedule_in(*self, 10);
    });
    self = &tick;
    s.set_now(5);
    s.schedule(tick, 0);  // in the past: runs at now()
    s.run_until(100);
    EXPECT_EQ(log, "5 15 25 35 ");
}

TEST(Scheduler, ManyEventsComeOutSorted) {
    Scheduler s;
    std::vector<std::unique_ptr<Event>> events;
    std::vector<sim::Picos> seen;
    for (int i = 0; i < 200; ++i) {
        events.push_back(std::make_unique<Event>("e", [&] { seen.push_back(s.now()); }));
        s.schedule(*events.back(), static_cast<sim::Picos>((i * 7919) % 1000));
    }
    for (int i = 0; i < 200; i += 3) s.cancel(*events[i]);
    s.run_until(2000);
    EXPECT_EQ(seen.size(), 200u - 67u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// The soonest event's time is kept apart from the queue: it must follow every change of the back.
TEST(Scheduler, NextDueFollowsTheSoonestThroughCancelsMovesAndRuns) {
    Scheduler s;
    Event a("a", [] {});
    Event b("b", [] {});
    Event c("c", [] {});
    s.schedule(c, 300);
    s.schedule(b, 200);
    s.schedule(a, 100);
    EXPECT_EQ(s.next_due(), 100u);
    s.cancel(a);
    EXPECT_EQ(s.next_due(), 200u);
    s.schedule(b, 400);  // the soonest moved behind the others
    EXPECT_EQ(s.next_due(), 300u);
    s.schedule(a, 50);
    s.run_until(60);
    EXPECT_EQ(s.next_due(), 300u);
    s.cancel(c);
    s.cancel(b);
    EXPECT_EQ(s.next_due(), sim::kNever);
}

// Past the queue's first allocation, events at one time still come out in scheduling order,
// whether each one went on the back directly or was sorted in.
TEST(Scheduler, EqualTimesKeepSchedulingOrderAsTheQueueGrows) {
    Scheduler s;
    std::vector<std::unique_ptr<Event>> events;
    std::vector<int> order;
    for (int i = 0; i < 40; ++i) {
        events.push_back(std::make_unique<Event>("e", [&order, i] { order.push_back(i); }));
    }
    for (int i = 0; i < 40; ++i) s.schedule(*events[i], i % 2 == 0 ? 100 : 100 - i);
    s.run_until(100);
    std::vector<int> want;
    for (int i = 39; i > 0; i -= 2)
        want.push_back(i);  // 61, 63, ... 99: the odd ones, latest i first
    for (int i = 0; i < 40; i += 2) want.push_back(i);  // then the ties at 100 in their order
    EXPECT_EQ(order, want);
}

// A quiet event is noticed its quiet time after it, asked when it matters; an ordinary one at its
// own time. next_noticed() is the soonest of those, whatever order the events are queued in.
TEST(Scheduler, NextNoticedTakesQuietEventsAtTheEndOfTheirQuietTime) {
    struct Queued {
        Picos at;
        Picos quiet;  // 0: an ordinary event
    };
    struct Case {
        const char* what;
        std::vector<Queued> events;
        Picos noticed;
    };
    constexpr Picos kNone = sim::kNever;
    const Case cases[] = {
        {"nothing queued", {}, kNone},
        {"ordinary only", {{100, 0}, {50, 0}}, 50},
        {"quiet, then an ordinary one after its quiet time", {{100, 30}, {200, 0}}, 130},
        {"quiet, an ordinary one inside its quiet time", {{100, 30}, {120, 0}}, 120},
        {"two quiet ones, the later one noticed sooner", {{100, 80}, {110, 10}, {500, 0}}, 120},
        {"quiet for ever", {{100, kNone}, {300, 0}}, 300},
        {"quiet for ever and nothing else", {{100, kNone}}, kNone},
        {"a quiet time past the end of time", {{kNone - 5, kNone - 1}}, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scheduler s;
        std::vector<std::unique_ptr<Event>> events;
        std::vector<Picos> quiet;
        quiet.reserve(c.events.size());
        for (const Queued& q : c.events) {
            events.push_back(std::make_unique<Event>("e", [] {}));
            quiet.push_back(q.quiet);
            if (q.quiet != 0) {
                events.back()->set_quiet(
                    [](const void* time) { return *static_cast<const Picos*>(time); },
                    &quiet.back());
            }
            s.schedule(*events.back(), q.at);
        }
        EXPECT_EQ(s.next_noticed(), c.noticed);
    }
}

// A quiet time kept with its epoch is asked again only when the epoch moves, however often
// the queue asks; one set without an epoch is asked every time.
TEST(Scheduler, AKeptQuietTimeIsAskedAgainWhenItsEpochMoves) {
    Scheduler s;
    std::atomic<std::uint64_t> epoch{7};
    struct Answer {
        Picos quiet = 30;
        int asked = 0;
    } answer;
    const auto ask = [](const void* a) {
        auto& an = *static_cast<Answer*>(const_cast<void*>(a));
        ++an.asked;
        return an.quiet;
    };
    Event e("e", [] {});
    e.set_quiet(ask, &answer, epoch);
    s.schedule(e, 100);
    EXPECT_EQ(s.next_noticed(), 130);
    answer.quiet = 10;  // changed without the epoch: the kept answer stands
    EXPECT_EQ(s.next_noticed(), 130);
    EXPECT_EQ(answer.asked, 1);
    epoch.fetch_add(1);
    EXPECT_EQ(s.next_noticed(), 110);
    EXPECT_EQ(answer.asked, 2);

    e.set_quiet(ask, &answer);  // no epoch: asked at every question
    answer.quiet = 20;
    EXPECT_EQ(s.next_noticed(), 120);
    EXPECT_EQ(s.next_noticed(), 120);
    EXPECT_EQ(answer.asked, 4);
}

// Quiet or not, events run when the queue reaches them, in order, at their own time: quietness
// only tells waiting code it need not stop there.
TEST(Scheduler, QuietEventsRunInOrderAtTheirOwnTime) {
    Scheduler s;
    std::string log;
    Event quiet("quiet", [&] { log += "q@" + std::to_string(s.now()) + " "; });
    Event loud("loud", [&] { log += "l@" + std::to_string(s.now()) + " "; });
    quiet.set_quiet([](const void*) { return Picos{50}; }, nullptr);
    s.schedule(loud, 30);
    s.schedule(quiet, 20);
    EXPECT_EQ(s.next_due(), 20u);
    EXPECT_EQ(s.next_noticed(), 30u);
    s.run_until(40);
    EXPECT_EQ(log, "q@20 l@30 ");
}

}  // namespace
