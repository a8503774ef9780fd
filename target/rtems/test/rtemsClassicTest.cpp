// The classic API of the stand-in: blocking, time-outs and ownership as the target gives them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <bspSim.h>
#include <rtems.h>

namespace {

using namespace std::chrono_literals;
// One name shared by the objects of several tests; only their ids tell them apart, since none of
// these tests looks them up by this name.
const rtems_name nm = rtems_build_name('T', 'S', 'T', ' ');

// Each row makes one semaphore kind, checks what a first non-blocking obtain gets, and then checks
// that a waiting thread blocks or goes through as the remaining count allows.
TEST(RtemsSemaphore, KindsObtainAndRelease)
{
    // attr picks the kind, count is the initial count, and firstObtainImmediate is true exactly
    // for the rows whose count is at least 1.
    struct Case {
        const char *what;
        rtems_attribute attr;
        uint32_t count;
        bool firstObtainImmediate;
    } cases[] = {
        {"counting 2", RTEMS_COUNTING_SEMAPHORE, 2, true},
        {"counting 0", RTEMS_COUNTING_SEMAPHORE, 0, false},
        {"simple binary full", RTEMS_SIMPLE_BINARY_SEMAPHORE, 1, true},
        {"simple binary empty", RTEMS_SIMPLE_BINARY_SEMAPHORE, 0, false},
        {"mutex unlocked", RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY, 1, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        rtems_id id;
        // ASSERT ends the whole test on failure, so later rows are skipped instead of running with
        // an unset id.
        ASSERT_EQ(rtems_semaphore_create(nm, c.count, c.attr, 0, &id), RTEMS_SUCCESSFUL);
        // A no-wait obtain takes a unit when one is there; otherwise it returns RTEMS_UNSATISFIED
        // at once instead of blocking.
        EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0),
                  c.firstObtainImmediate ? RTEMS_SUCCESSFUL : RTEMS_UNSATISFIED);
        if (!c.firstObtainImmediate) {
            // With a limit of 20 ticks, an empty semaphore ends the wait with RTEMS_TIMEOUT
            // instead of blocking for good.
            EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_WAIT, 20), RTEMS_TIMEOUT);
        }
        // Another task waiting is released by the release.
        if (c.firstObtainImmediate) {
            // -1 is the value left while the thread's obtain has not returned; the thread
            // overwrites it with the obtain's status.
            std::atomic<int> got{-1};
            std::thread t([&] { got = rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT); });
            // In the counting 2 row the first obtain left 2 - 1 = 1 unit, so the thread needs no
            // release; the other rows started at 1 and are now empty.
            if (c.count == 2) {  // a second unit is still there
                t.join();
                EXPECT_EQ(got, RTEMS_SUCCESSFUL);
            } else {
                // 20 ms gives the thread time to block; got still at -1 shows it is waiting rather
                // than having returned.
                std::this_thread::sleep_for(20ms);
                EXPECT_EQ(got, -1);
                // The release hands the unit to the blocked thread. In the mutex row it succeeds
                // because the main thread became the holder by its own obtain at the line above.
                EXPECT_EQ(rtems_semaphore_release(id), RTEMS_SUCCESSFUL);
                t.join();
                EXPECT_EQ(got, RTEMS_SUCCESSFUL);
            }
        }
        rtems_semaphore_delete(id);
    }
}

// A binary semaphore created with count 0 is a mutex already held by the creating task, at a
// nesting depth of one.
TEST(RtemsSemaphore, MutexCreatedLockedIsHeldByItsCreatorAndNests)
{
    rtems_id id;
    ASSERT_EQ(rtems_semaphore_create(nm, 0,
                                     RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY,
                                     0, &id),
              RTEMS_SUCCESSFUL);
    // Held: another task cannot take it, nor release it.
    std::thread([&] {
        // The no-wait obtain fails because another task holds the mutex, and the release is
        // refused without changing the holder.
        EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0), RTEMS_UNSATISFIED);
        EXPECT_EQ(rtems_semaphore_release(id), RTEMS_NOT_OWNER_OF_RESOURCE);
    }).join();
    // The creator nests and must release as often.
    EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT), RTEMS_SUCCESSFUL);
    // The creator's obtain raised the depth from 1 to 2; this release brings it back to 1, so the
    // mutex stays held.
    EXPECT_EQ(rtems_semaphore_release(id), RTEMS_SUCCESSFUL);
    // A mutex still held at depth 1 cannot be deleted: RTEMS_RESOURCE_IN_USE, and it stays usable.
    EXPECT_EQ(rtems_semaphore_delete(id), RTEMS_RESOURCE_IN_USE);
    // Depth 1 to 0: the mutex is free, which the other thread's immediate obtain below confirms.
    EXPECT_EQ(rtems_semaphore_release(id), RTEMS_SUCCESSFUL);
    std::thread([&] {
        EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
        EXPECT_EQ(rtems_semaphore_release(id), RTEMS_SUCCESSFUL);
    }).join();
    EXPECT_EQ(rtems_semaphore_delete(id), RTEMS_SUCCESSFUL);
    // After a delete the id names no object, so even a no-wait obtain gives RTEMS_INVALID_ID.
    EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0), RTEMS_INVALID_ID);
}

// The holder runs at 150 and the waiter at 20, a higher priority because a lower number ranks
// higher. While the waiter blocks on the mutex, the holder must run at 20, and after its release
// it must be back at 150.
TEST(RtemsSemaphore, PriorityInheritanceRaisesTheHolderUntilRelease)
{
    rtems_id id, holder;
    ASSERT_EQ(rtems_semaphore_create(nm, 1,
                                     RTEMS_BINARY_SEMAPHORE | RTEMS_PRIORITY | RTEMS_INHERIT_PRIORITY,
                                     0, &id),
              RTEMS_SUCCESSFUL);
    rtems_task_priority old;
    // release tells the holder to give up the mutex, and holding tells the main thread that it has
    // the mutex. They are atomic because different threads write and read them.
    std::atomic<bool> release{false}, holding{false};
    std::thread h([&] {
        // holder is written before holding is set, and the main thread reads holder only after it
        // sees holding, so the atomic store orders this plain write for the reader.
        holder = rtems_task_self();
        rtems_task_set_priority(RTEMS_SELF, 150, &old);
        rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
        holding = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        rtems_semaphore_release(id);
        rtems_task_priority p;
        // RTEMS_CURRENT_PRIORITY reads the priority without changing it. After the release the
        // inherited 20 is dropped and the base 150 shows again.
        rtems_task_set_priority(RTEMS_SELF, RTEMS_CURRENT_PRIORITY, &p);
        EXPECT_EQ(p, 150u);
    });
    while (!holding)
        std::this_thread::sleep_for(1ms);
    // The waiter lowers its number to 20 before it blocks, so its obtain is what raises the
    // holder.
    std::thread w([&] {
        rtems_task_set_priority(RTEMS_SELF, 20, &old);
        EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT), RTEMS_SUCCESSFUL);
        rtems_semaphore_release(id);
    });
    rtems_task_priority p = 0;
    // The waiter blocks at a time the main thread cannot see, so it polls the holder's priority
    // once a millisecond for up to 2000 tries, about 2 s, and stops as soon as it reads 20.
    for (int i = 0; i < 2000 && p != 20; i++) {
        std::this_thread::sleep_for(1ms);
        rtems_task_set_priority(holder, RTEMS_CURRENT_PRIORITY, &p);
    }
    EXPECT_EQ(p, 20u);
    // The holder releases only after the raised priority has been checked; then the waiter gets
    // the mutex and gives it back.
    release = true;
    h.join();
    w.join();
    rtems_semaphore_delete(id);
}

// Deleting a semaphore that a thread is blocked on ends that wait with RTEMS_OBJECT_WAS_DELETED
// instead of leaving the thread blocked.
TEST(RtemsSemaphore, DeleteWakesWaiters)
{
    rtems_id id;
    ASSERT_EQ(rtems_semaphore_create(nm, 0, RTEMS_COUNTING_SEMAPHORE, 0, &id), RTEMS_SUCCESSFUL);
    std::atomic<int> got{-1};
    std::thread t([&] { got = rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT); });
    // The sleep lets the thread block first; an obtain that came after the delete would meet a
    // dead id instead.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rtems_semaphore_delete(id), RTEMS_SUCCESSFUL);
    t.join();
    EXPECT_EQ(got, RTEMS_OBJECT_WAS_DELETED);
}

// Events are bits pending on a task. ALL waits until every requested bit is pending, ANY until at
// least one is, and a receive takes away the bits it returns.
TEST(RtemsEvents, AnyAllAndTimeout)
{
    // 0 stands for the id not being known yet; the main thread sends nothing until the thread has
    // stored its own id.
    std::atomic<rtems_id> id{0};
    std::atomic<int> step{0};
    rtems_event_set out[3] = {};
    rtems_status_code st[3] = {};
    std::thread t([&] {
        id = rtems_task_self();
        st[0] = rtems_event_receive(RTEMS_EVENT_1 | RTEMS_EVENT_2, RTEMS_EVENT_ALL, RTEMS_NO_TIMEOUT,
                                    &out[0]);
        // step turns 1 only when the ALL receive has returned, so step still at 0 after EVENT_1
        // alone shows that one bit was not enough.
        step = 1;
        // EVENT_4 arrived together with EVENT_2. The ALL receive took only 1 and 2, so EVENT_4 is
        // still pending and this ANY receive returns at once with just EVENT_4.
        st[1] = rtems_event_receive(RTEMS_EVENT_3 | RTEMS_EVENT_4, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT,
                                    &out[1]);
        // Nothing sends EVENT_5, so after 10 ticks this receive returns RTEMS_TIMEOUT.
        st[2] = rtems_event_receive(RTEMS_EVENT_5, RTEMS_EVENT_ANY, 10, &out[2]);
    });
    while (!id)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rtems_event_send(id, RTEMS_EVENT_1), RTEMS_SUCCESSFUL);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(step, 0);  // ALL needs both
    // One send sets two bits: EVENT_2 completes the ALL set, and EVENT_4 stays pending for the
    // next receive.
    rtems_event_send(id, RTEMS_EVENT_2 | RTEMS_EVENT_4);
    // The thread writes plain arrays; joining it before the reads makes those writes visible here.
    t.join();
    EXPECT_EQ(st[0], RTEMS_SUCCESSFUL);
    EXPECT_EQ(out[0], RTEMS_EVENT_1 | RTEMS_EVENT_2);
    EXPECT_EQ(st[1], RTEMS_SUCCESSFUL);
    EXPECT_EQ(out[1], RTEMS_EVENT_4);
    EXPECT_EQ(st[2], RTEMS_TIMEOUT);
}

// The queue holds 2 messages of at most 8 bytes each.
TEST(RtemsMessageQueue, OrderCapacitySizeAndTimeout)
{
    rtems_id q;
    ASSERT_EQ(rtems_message_queue_create(nm, 2, 8, RTEMS_DEFAULT_ATTRIBUTES, &q), RTEMS_SUCCESSFUL);
    // "abcdefghi" plus its terminator is 9 bytes, one over the maximum of 8, so the send is
    // refused and nothing is queued.
    EXPECT_EQ(rtems_message_queue_send(q, "abcdefghi", 9), RTEMS_INVALID_SIZE);
    // Sizes count the terminator, so the messages received below are C strings.
    EXPECT_EQ(rtems_message_queue_send(q, "one", 4), RTEMS_SUCCESSFUL);
    // An urgent message goes to the front, so receives give "two" before "one".
    EXPECT_EQ(rtems_message_queue_urgent(q, "two", 4), RTEMS_SUCCESSFUL);
    // Both slots are taken, so the send fails with RTEMS_TOO_MANY instead of waiting.
    EXPECT_EQ(rtems_message_queue_send(q, "three", 6), RTEMS_TOO_MANY);
    uint32_t n;
    EXPECT_EQ(rtems_message_queue_get_number_pending(q, &n), RTEMS_SUCCESSFUL);
    EXPECT_EQ(n, 2u);
    // 8 bytes, the queue's maximum message size, so any message fits.
    char buf[8];
    size_t size;
    // RTEMS_WAIT with a time-out of 0 waits without a limit; it returns at once here because
    // messages are pending.
    ASSERT_EQ(rtems_message_queue_receive(q, buf, &size, RTEMS_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_STREQ(buf, "two");
    ASSERT_EQ(rtems_message_queue_receive(q, buf, &size, RTEMS_WAIT, 0), RTEMS_SUCCESSFUL);
    EXPECT_STREQ(buf, "one");
    // size gives the received message's length: 4 for "one" with its terminator.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(rtems_message_queue_receive(q, buf, &size, RTEMS_NO_WAIT, 0), RTEMS_UNSATISFIED);
    // The queue is empty, so a wait limited to 10 ticks ends with RTEMS_TIMEOUT.
    EXPECT_EQ(rtems_message_queue_receive(q, buf, &size, RTEMS_WAIT, 10), RTEMS_TIMEOUT);
    // The sender sleeps first so that the receive below is most likely already blocked, which
    // checks that a send wakes a waiting receiver.
    std::thread t([&] {
        std::this_thread::sleep_for(10ms);
        rtems_message_queue_send(q, "late", 5);
    });
    ASSERT_EQ(rtems_message_queue_receive(q, buf, &size, RTEMS_WAIT, RTEMS_NO_TIMEOUT),
              RTEMS_SUCCESSFUL);
    EXPECT_STREQ(buf, "late");
    t.join();
    EXPECT_EQ(rtems_message_queue_delete(q), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_message_queue_send(q, "x", 2), RTEMS_INVALID_ID);
}

// Flush empties the queue and reports how many messages it dropped. Reading the pending count
// leaves the messages in place.
TEST(RtemsMessageQueue, FlushDropsWhatPendingCounts)
{
    rtems_id q;
    ASSERT_EQ(rtems_message_queue_create(nm, 4, 8, RTEMS_DEFAULT_ATTRIBUTES, &q), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_message_queue_send(q, "one", 4), RTEMS_SUCCESSFUL);
    ASSERT_EQ(rtems_message_queue_send(q, "two", 4), RTEMS_SUCCESSFUL);
    uint32_t n = 0;
    for (int i = 0; i < 2; i++) {  // counting takes nothing away
        EXPECT_EQ(rtems_message_queue_get_number_pending(q, &n), RTEMS_SUCCESSFUL);
        EXPECT_EQ(n, 2u);
    }
    EXPECT_EQ(rtems_message_queue_flush(q, &n), RTEMS_SUCCESSFUL);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(rtems_message_queue_get_number_pending(q, &n), RTEMS_SUCCESSFUL);
    EXPECT_EQ(n, 0u);
    // A null count pointer is refused even though the queue exists.
    EXPECT_EQ(rtems_message_queue_flush(q, nullptr), RTEMS_INVALID_ADDRESS);
    EXPECT_EQ(rtems_message_queue_get_number_pending(q, nullptr), RTEMS_INVALID_ADDRESS);
    ASSERT_EQ(rtems_message_queue_delete(q), RTEMS_SUCCESSFUL);
    // Once the queue is deleted, flush and the pending count refuse its id.
    EXPECT_EQ(rtems_message_queue_flush(q, &n), RTEMS_INVALID_ID);
    EXPECT_EQ(rtems_message_queue_get_number_pending(q, &n), RTEMS_INVALID_ID);
}

// What every class's create refuses, and its ident by name until the object is gone.
struct ObjectClass {
    const char *what;
    // Makes one object of the class under the given name, filling the other creation arguments
    // with fixed values.
    rtems_status_code (*create)(rtems_name, rtems_id *);
    // Looks an object up by name on the given node and writes its id to the last argument.
    rtems_status_code (*ident)(rtems_name, uint32_t, rtems_id *);
    rtems_status_code (*remove)(rtems_id);
    bool mayFill;  // no other thread needs one while the test takes every index
} const objectClasses[] = {
    {"semaphore",
     [](rtems_name n, rtems_id *id) {
         return rtems_semaphore_create(n, 1, RTEMS_COUNTING_SEMAPHORE, 0, id);
     },
     rtems_semaphore_ident, rtems_semaphore_delete, true},
    {"message queue",
     [](rtems_name n, rtems_id *id) {
         return rtems_message_queue_create(n, 2, 8, RTEMS_DEFAULT_ATTRIBUTES, id);
     },
     rtems_message_queue_ident, rtems_message_queue_delete, true},
    // a thread that first calls the classic API is given a task
    {"task",
     [](rtems_name n, rtems_id *id) {
         // Priority 120 and a 16384-byte stack; the task is never started, so another thread can
         // delete it.
         return rtems_task_create(n, 120, 16384, RTEMS_DEFAULT_MODES, 0, id);
     },
     rtems_task_ident, rtems_task_delete, false},
};

// For each class, create refuses a null id pointer and a zero name. ident finds the created object
// by name, refuses a null out-pointer and rejects a name no object has. After removal it no longer
// finds the name.
TEST(RtemsObjects, CreateChecksAndIdent)
{
    const auto &classes = objectClasses;
    const rtems_name name = rtems_build_name('I', 'D', 'N', 'T');
    const rtems_name other = rtems_build_name('N', 'O', 'N', 'E');
    for (auto &c : classes) {
        SCOPED_TRACE(c.what);
        rtems_id id = 0, found = 0;
        EXPECT_EQ(c.create(name, nullptr), RTEMS_INVALID_ADDRESS);
        // A valid id pointer is passed so that the refusal can only be about name 0.
        EXPECT_EQ(c.create(0, &id), RTEMS_INVALID_NAME);
        ASSERT_EQ(c.create(name, &id), RTEMS_SUCCESSFUL);
        EXPECT_EQ(c.ident(name, RTEMS_SEARCH_ALL_NODES, &found), RTEMS_SUCCESSFUL);
        EXPECT_EQ(found, id);
        EXPECT_EQ(c.ident(name, 0, nullptr), RTEMS_INVALID_ADDRESS);
        EXPECT_EQ(c.ident(other, 0, &found), RTEMS_INVALID_NAME);
        ASSERT_EQ(c.remove(id), RTEMS_SUCCESSFUL);
        EXPECT_EQ(c.ident(name, 0, &found), RTEMS_INVALID_NAME);
    }
}

// An id goes round the 65535 indices of its class without ever taking a live object's, and
// a class with every index taken refuses to create more.
TEST(RtemsObjects, IdsGoRoundPastLiveObjectsAndRunOut)
{
    const rtems_name keeperName = rtems_build_name('K', 'E', 'E', 'P');
    const rtems_name churn = rtems_build_name('C', 'H', 'R', 'N');
    for (auto &c : objectClasses) {
        SCOPED_TRACE(c.what);
        rtems_id keeper = 0, found = 0;
        ASSERT_EQ(c.create(keeperName, &keeper), RTEMS_SUCCESSFUL);
        // 0x10000 is 65536 create-and-remove rounds, one more than the 65535 indices. The index
        // therefore comes round to the keeper's at least once and must skip it.
        for (int i = 0; i < 0x10000; ++i) {
            rtems_id id = 0;
            ASSERT_EQ(c.create(churn, &id), RTEMS_SUCCESSFUL) << i;
            ASSERT_NE(id, keeper) << i;
            ASSERT_EQ(c.remove(id), RTEMS_SUCCESSFUL) << i;
        }
        // The churn neither removed nor renamed the keeper.
        ASSERT_EQ(c.ident(keeperName, 0, &found), RTEMS_SUCCESSFUL);
        EXPECT_EQ(found, keeper);
        if (c.mayFill) {
            std::vector<rtems_id> all;
            rtems_id id = 0;
            rtems_status_code sc;
            // Creates until refused; the size check stops the loop at 65536 ids if creation were
            // never refused.
            while ((sc = c.create(churn, &id)) == RTEMS_SUCCESSFUL && all.size() < 0x10000)
                all.push_back(id);
            EXPECT_EQ(sc, RTEMS_TOO_MANY);
            // The keeper holds one of the 65535 indices, so at most 65534 new objects fit; other
            // live objects of the class can lower that further.
            EXPECT_LT(all.size(), 0xFFFFu);
            EXPECT_EQ(std::count(all.begin(), all.end(), keeper), 0);
            // Gives back every index taken above, so that later tests can still create objects.
            for (rtems_id each : all)
                ASSERT_EQ(c.remove(each), RTEMS_SUCCESSFUL);
        }
        EXPECT_EQ(c.remove(keeper), RTEMS_SUCCESSFUL);
    }
}

// taskBody writes this from the task's own thread while the test polls it, which is why it is
// atomic.
std::atomic<int> taskRan{0};
// Stores its argument, blocks until EVENT_0 arrives, stores 2 and deletes itself. The test follows
// its progress through these two values and through its name disappearing.
rtems_task taskBody(rtems_task_argument arg)
{
    taskRan = int(arg);
    rtems_event_set ev;
    rtems_event_receive(RTEMS_EVENT_0, RTEMS_EVENT_ANY, RTEMS_NO_TIMEOUT, &ev);
    taskRan = 2;
    rtems_task_delete(RTEMS_SELF);
}

TEST(RtemsTask, CreateStartIdentPriorityAndSelfDelete)
{
    rtems_id id, found;
    const rtems_name name = rtems_build_name('S', 'P', 'Y', ' ');
    // Priority 0 is refused and no task is made, so the name is still free for the next create.
    EXPECT_EQ(rtems_task_create(name, 0, 16984, RTEMS_DEFAULT_MODES, 0, &id), RTEMS_INVALID_PRIORITY);
    ASSERT_EQ(rtems_task_create(name, 120, 16984, RTEMS_DEFAULT_MODES, 0, &id), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_task_ident(name, RTEMS_SEARCH_ALL_NODES, &found), RTEMS_SUCCESSFUL);
    EXPECT_EQ(found, id);
    char text[8];
    // The name is written into the 8-byte buffer as text, and the returned pointer is compared:
    // the four characters given to rtems_build_name, trailing space kept.
    EXPECT_STREQ(rtems_object_get_name(id, sizeof text, text), "SPY ");
    rtems_task_priority old;
    // The priority of a created but unstarted task can be changed; old reports the 120 it was
    // created with.
    EXPECT_EQ(rtems_task_set_priority(id, 90, &old), RTEMS_SUCCESSFUL);
    EXPECT_EQ(old, 120u);
    ASSERT_EQ(rtems_task_start(id, taskBody, 1), RTEMS_SUCCESSFUL);
    // A task already started cannot be started again: RTEMS_INCORRECT_STATE.
    EXPECT_EQ(rtems_task_start(id, taskBody, 1), RTEMS_INCORRECT_STATE);
    for (int i = 0; i < 2000 && taskRan != 1; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(taskRan, 1);
    // RTEMS_SUCCESSFUL here means the task is not suspended; being blocked in an event receive
    // does not count as suspended.
    EXPECT_EQ(rtems_task_is_suspended(id), RTEMS_SUCCESSFUL);
    EXPECT_EQ(rtems_event_send(id, RTEMS_EVENT_0), RTEMS_SUCCESSFUL);
    // Waits up to about 2 s for the task's self-delete to make its name unknown to ident.
    for (int i = 0; i < 2000 && rtems_task_ident(name, 0, &found) == RTEMS_SUCCESSFUL; i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(taskRan, 2);
    EXPECT_EQ(rtems_task_ident(name, 0, &found), RTEMS_INVALID_NAME);

    // A task never started can be deleted by another.
    ASSERT_EQ(rtems_task_create(name, 120, 0, RTEMS_DEFAULT_MODES, 0, &id), RTEMS_SUCCESSFUL);
    // A task that was created but never started can be deleted from another thread; the stack size
    // 0 above was accepted.
    EXPECT_EQ(rtems_task_delete(id), RTEMS_SUCCESSFUL);
    // A second delete of the same id finds no object.
    EXPECT_EQ(rtems_task_delete(id), RTEMS_INVALID_ID);
}

TEST(RtemsClock, TicksAndWakeAfter)
{
    rtems_interval tps = 0, t0, t1;
    ASSERT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TICKS_PER_SECOND, &tps), RTEMS_SUCCESSFUL);
    // The ticks-per-second query and the direct call must agree.
    EXPECT_EQ(tps, rtems_clock_get_ticks_per_second());
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t0);
    // tps / 20 ticks is a twentieth of a second, for example 5 ticks at 100 ticks per second.
    rtems_task_wake_after(tps / 20);
    rtems_clock_get(RTEMS_CLOCK_GET_TICKS_SINCE_BOOT, &t1);
    // The clock must have advanced by at least the ticks slept.
    EXPECT_GE(t1 - t0, tps / 20);
    rtems_time_of_day tod;
    ASSERT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TOD, &tod), RTEMS_SUCCESSFUL);
    EXPECT_GE(tod.year, 2024u);
    // A null result pointer is refused with RTEMS_INVALID_ADDRESS.
    EXPECT_EQ(rtems_clock_get(RTEMS_CLOCK_GET_TOD, nullptr), RTEMS_INVALID_ADDRESS);
}

TEST(RtemsStatus, Texts)
{
    EXPECT_STREQ(rtems_status_text(RTEMS_SUCCESSFUL), "successful completion");
    EXPECT_STREQ(rtems_status_text(RTEMS_TIMEOUT), "timed out waiting");
    EXPECT_STREQ(rtems_status_text(RTEMS_IO_ERROR), "driver IO error");
    // A code with no text of its own gets this fallback text rather than a null pointer.
    EXPECT_STREQ(rtems_status_text(rtems_status_code(99)), "unknown status code");
}

// A directive that would block is refused at interrupt level with RTEMS_CALLED_FROM_ISR. A no-wait
// obtain and a release are carried out there as usual.
TEST(RtemsInterruptLevel, BlockingDirectivesAreRefused)
{
    rtems_id id;
    ASSERT_EQ(rtems_semaphore_create(nm, 0, RTEMS_COUNTING_SEMAPHORE, 0, &id), RTEMS_SUCCESSFUL);
    std::atomic<int> wait{-1}, noWait{-1}, give{-1};
    bspSim::atInterruptLevel([&] {
        wait = rtems_semaphore_obtain(id, RTEMS_WAIT, RTEMS_NO_TIMEOUT);
        noWait = rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0);
        give = rtems_semaphore_release(id);
    });
    // The atomics are read only after this call, which the test relies on to have let the
    // interrupt-level lambda finish.
    bspSim::interruptSync();
    EXPECT_EQ(wait, RTEMS_CALLED_FROM_ISR);
    // The count is 0, so the no-wait obtain finds nothing.
    EXPECT_EQ(noWait, RTEMS_UNSATISFIED);
    EXPECT_EQ(give, RTEMS_SUCCESSFUL);
    // The release at interrupt level left one unit, which the task takes here.
    EXPECT_EQ(rtems_semaphore_obtain(id, RTEMS_NO_WAIT, 0), RTEMS_SUCCESSFUL);
    rtems_semaphore_delete(id);
}

} // namespace
