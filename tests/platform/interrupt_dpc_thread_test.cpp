// The stand-in kernel's interrupt connection, deferred procedure calls and system threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/kernel/interrupt_controller.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/system_threads.h"
#include "platform/machine.h"
#include "tests/support/waits.h"

namespace {

using namespace std::chrono_literals;
using platform::InterruptController;
using platform::Machine;
using platform::MachineConfig;
using kx7350_test::eventually;

// ---- Deferred procedure calls ----

struct DpcProbe {
    // Number of completed runs; it is incremented only after any blocking wait, so it counts
    // finished runs.
    std::atomic<int> runs{0};
    // IRQL seen by the last run; -1 until the routine has run.
    std::atomic<int> irql{-1};
    void* argument1 = nullptr;
    // Fulfilled by the test to let a blocking run finish.
    std::promise<void> release;
    // Shared future of release; it must be valid whenever block is true, or the wait in
    // probe_routine has nothing to wait on.
    std::shared_future<void> gate;
    bool block = false;
};

// DPC routine that records its IRQL and first argument into the DpcProbe passed as its context,
// optionally waits on the probe's gate, then counts the run.
void probe_routine(KDPC*, void* context, void* argument1, void*) {
    auto* probe = static_cast<DpcProbe*>(context);
    probe->irql = KeGetCurrentIrql();
    probe->argument1 = argument1;
    if (probe->block) probe->gate.wait();
    probe->runs++;
}

// Initialises the DPC with the probe as its context, queues it with a pointer to a local token as
// its first argument, and flushes; the probe then shows one run at DISPATCH_LEVEL with that same
// pointer.
TEST(KernelDpc, RunsQueuedRoutineAtDispatchLevelWithItsArguments) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    DpcProbe probe;
    KDPC dpc{};
    KeInitializeDpc(&dpc, probe_routine, &probe);
    int token = 0;
    EXPECT_EQ(KeInsertQueueDpc(&dpc, &token, nullptr), TRUE);
    // The checks below read the probe without waiting, so they rely on the flush returning only
    // once every DPC queued before it has run.
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
    EXPECT_EQ(probe.argument1, &token);
}

TEST(KernelDpc, QueuedDpcIsNotQueuedTwiceButMayBeQueuedAgainOnceItRan) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    // A first DPC holds the DPC thread, so that the second stays queued.
    DpcProbe blocker;
    blocker.block = true;
    blocker.gate = blocker.release.get_future().share();
    KDPC first{};
    KeInitializeDpc(&first, probe_routine, &blocker);
    DpcProbe probe;
    KDPC second{};
    KeInitializeDpc(&second, probe_routine, &probe);

    EXPECT_EQ(KeInsertQueueDpc(&first, nullptr, nullptr), TRUE);
    EXPECT_EQ(KeInsertQueueDpc(&second, nullptr, nullptr), TRUE);
    // The second DPC is still in the queue behind the blocked first one, so inserting it again
    // reports FALSE and must not add a second run.
    EXPECT_EQ(KeInsertQueueDpc(&second, nullptr, nullptr), FALSE);
    // Opened before the flush: otherwise the flush would wait for ever on the first DPC, which
    // would still be stuck on its gate.
    blocker.release.set_value();
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 1);
    // Once the DPC has run it has left the queue, so it may be queued again, and it runs a second
    // time.
    EXPECT_EQ(KeInsertQueueDpc(&second, nullptr, nullptr), TRUE);
    KeFlushQueuedDpcs();
    EXPECT_EQ(probe.runs, 2);
}

// A zeroed KDPC that never went through KeInitializeDpc is expected to end the process with a
// message containing "never initialised".
TEST(KernelDpcDeathTest, QueuingAnUninitialisedDpcStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            KDPC dpc{};
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
        },
        "never initialised");
}

// ---- System threads ----

struct ThreadProbe {
    // IRQL at which the system thread's routine started; the test expects PASSIVE_LEVEL.
    std::atomic<int> irql{-1};
    // Priority returned by KeSetPriorityThread, that is, the priority the thread had before
    // raising it.
    std::atomic<int> old_priority{-1};
    // Set only if PsTerminateSystemThread returns to its caller, which the test expects never to
    // happen.
    std::atomic<bool> past_termination{false};
    std::promise<void> release;
    std::shared_future<void> gate;
};

// Keeps the system thread alive on the gate so that the test can see it running, then ends it
// through PsTerminateSystemThread rather than by returning.
void terminating_routine(void* context) {
    auto* probe = static_cast<ThreadProbe*>(context);
    probe->irql = KeGetCurrentIrql();
    probe->old_priority = KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
    probe->gate.wait();
    PsTerminateSystemThread(STATUS_SUCCESS);
    probe->past_termination = true;
}

TEST(KernelThreads, SystemThreadRunsSetsItsPriorityAndEndsByTerminating) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    ThreadProbe probe;
    probe.gate = probe.release.get_future().share();
    HANDLE handle = nullptr;
    CLIENT_ID id{};
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, terminating_routine, &probe),
              STATUS_SUCCESS);
    EXPECT_NE(id.UniqueThread, nullptr);

    // Still running: a short wait times out.
    LARGE_INTEGER short_wait{};
    // A negative value is a relative timeout in 100-nanosecond units: -10 * 10000 = -100000, that
    // is 10 ms.
    short_wait.QuadPart = -10 * 10000;
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &short_wait), STATUS_TIMEOUT);
    // Counts system threads that have not ended yet; here only the thread blocked on its gate.
    EXPECT_EQ(machine.kernel().threads->running(), 1u);

    probe.release.set_value();
    // An infinite wait on the thread handle returns once the thread has terminated.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
    // The old priority the test expects for a newly created system thread is 8.
    EXPECT_EQ(probe.old_priority, 8);
    EXPECT_FALSE(probe.past_termination);
    EXPECT_EQ(machine.kernel().threads->running(), 0u);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // After ZwClose the handle no longer names anything, so a wait on it fails with
    // STATUS_INVALID_HANDLE rather than returning success.
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_INVALID_HANDLE);
}

// Routine that ends simply by returning, after counting its run in the atomic passed as context.
void returning_routine(void* context) { static_cast<std::atomic<int>*>(context)->fetch_add(1); }

TEST(KernelThreads, ThreadWhoseRoutineReturnsEndsAndClosingItsHandleEarlyIsHarmless) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    std::atomic<int> runs{0};
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, returning_routine, &runs),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);  // the thread runs on without its handle
    // The thread may still be running after the handle is closed, so the test polls until the
    // kernel's running count drops to zero.
    EXPECT_TRUE(eventually([&] { return machine.kernel().threads->running() == 0; }));
    EXPECT_EQ(runs, 1);
}

TEST(KernelThreads, RefusesBadArgumentsAndWaitsOnThreadsOnly) {
    Machine machine(MachineConfig{});
    Machine::KernelThread kt(machine);
    std::atomic<int> runs{0};
    HANDLE handle = nullptr;
    // A null handle pointer, a null start routine and an explicit process handle are each expected
    // to be refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(PsCreateSystemThread(nullptr, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, returning_routine, &runs),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, nullptr, &runs),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, NtCurrentProcess(), nullptr,
                                   returning_routine, &runs),
              STATUS_INVALID_PARAMETER);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE section = nullptr;
    // A section opened through an object name gives a valid handle that is not a thread.
    ASSERT_EQ(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    // Waiting on that section handle is refused as a type mismatch; only thread handles can be
    // waited on here.
    EXPECT_EQ(ZwWaitForSingleObject(section, FALSE, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    ZwClose(section);
    // None of the refused creations started the routine.
    EXPECT_EQ(runs, 0);
}

// Only threads made by PsCreateSystemThread may call PsTerminateSystemThread; from the test's own
// kernel thread it must end the process.
TEST(KernelThreadsDeathTest, TerminatingATestThreadStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        "not a system thread");
}

// 32 lies past the range of priorities the kernel accepts, so the call is expected to end the
// process with "priority outside".
TEST(KernelThreadsDeathTest, PriorityOutsideTheRangeStopsTheMachine) {
    EXPECT_DEATH(
        {
            Machine machine(MachineConfig{});
            Machine::KernelThread kt(machine);
            KeSetPriorityThread(KeGetCurrentThread(), 32);
        },
        "priority outside");
}

// ---- Interrupts ----

constexpr uint32_t kVector = 0x3B;

// Context of probe_isr: the line it may drop, the lock it checks, and a record of its calls.
struct IsrProbe {
    std::shared_ptr<InterruptController::Line> line;
    KSPIN_LOCK* lock = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    std::atomic<bool> lock_held{false};
    int claim_on_call = 1;  // claims (and drops the line) at this call; 0: never claims
    // When set, each call appends the probe's name here, so that the order of calls across several
    // probes can be checked.
    std::vector<int>* order = nullptr;
    int name = 0;
};

// Interrupt routine that counts its call and records its IRQL, whether its lock is held and its
// name. It then declines the interrupt or claims it, dropping the line once the call count reaches
// claim_on_call.
BOOLEAN probe_isr(KINTERRUPT*, void* context) {
    auto* probe = static_cast<IsrProbe*>(context);
    int call = ++probe->calls;
    probe->irql = KeGetCurrentIrql();
    // The spin lock is read through atomic_ref because the routine runs on another thread; a
    // non-zero value means the lock is held during the call.
    if (probe->lock) probe->lock_held = std::atomic_ref<KSPIN_LOCK>(*probe->lock).load() != 0;
    if (probe->order) probe->order->push_back(probe->name);
    if (probe->claim_on_call == 0) return FALSE;
    // With claim_on_call = 3, calls 1 and 2 claim without dropping the line, so it stays asserted
    // and the controller calls again; call 3 drops it.
    if (call >= probe->claim_on_call) probe->line->set(false);  // the device is acknowledged
    return TRUE;
}

struct InterruptMachine : ::testing::Test {
    Machine machine{MachineConfig{}};
    Machine::KernelThread kt{machine};
    InterruptController& controller = *machine.kernel().interrupts;
    // Each test gets a fresh machine and its own line on kVector, which the probes drop to
    // acknowledge the device.
    std::shared_ptr<InterruptController::Line> line = controller.attach_line(kVector);

    // Connects probe_isr with the probe as its context at IRQL 20 and synchronize IRQL 21,
    // level-sensitive, on processor mask 1. The connection is shared unless told otherwise.
    KINTERRUPT* connect(IsrProbe* probe, KSPIN_LOCK* lock, bool shared = true) {
        probe->line = line;
        probe->lock = lock;
        KINTERRUPT* object = nullptr;
        EXPECT_EQ(IoConnectInterrupt(&object, probe_isr, probe, lock, kVector, 20, 21, LevelSensitive,
                                     shared ? TRUE : FALSE, 1, FALSE),
                  STATUS_SUCCESS);
        return object;
    }
};

TEST_F(InterruptMachine, RoutineRunsAtItsIrqlUnderItsLockWhileTheLineStaysAsserted) {
    KSPIN_LOCK lock = 0;
    IsrProbe probe;
    probe.claim_on_call = 3;  // the line drops only at the third call
    KINTERRUPT* object = connect(&probe, &lock);
    line->set(true);
    ASSERT_TRUE(eventually([&] { return probe.calls >= 3; }));
    ASSERT_TRUE(controller.wait_settled(5000ms));  // the line is down: nothing more to call
    EXPECT_EQ(probe.calls, 3);
    // The routine runs at the synchronize IRQL given at connection, 21, not at the device IRQL 20.
    EXPECT_EQ(probe.irql, 21);
    EXPECT_TRUE(probe.lock_held);
    // The lock was held during each call and released after the last.
    EXPECT_EQ(std::atomic_ref<KSPIN_LOCK>(lock).load(), 0u);
    IoDisconnectInterrupt(object);
    EXPECT_EQ(controller.connected(), 0u);
}

TEST_F(InterruptMachine, SharedVectorTriesRoutinesInOrderUntilOneClaims) {
    std::vector<int> order;
    IsrProbe other;  // another device's routine on the same line
    // Declines every call, so the controller must go on to the next routine connected on the
    // vector.
    other.claim_on_call = 0;
    other.order = &order;
    other.name = 1;
    IsrProbe ours;
    ours.order = &order;
    ours.name = 2;
    KINTERRUPT* first = connect(&other, nullptr);
    KINTERRUPT* second = connect(&ours, nullptr);
    line->set(true);
    ASSERT_TRUE(eventually([&] { return ours.calls == 1; }));
    IoDisconnectInterrupt(first);
    IoDisconnectInterrupt(second);
    // The routine connected first was tried first.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Because ours claimed the interrupt, no chain on the vector ended unclaimed.
    EXPECT_EQ(controller.unclaimed(kVector), 0u);
}

TEST_F(InterruptMachine, LineAssertedBeforeTheConnectionIsServedOnceConnected) {
    line->set(true);
    ASSERT_TRUE(controller.wait_settled(5000ms));
    // With nothing connected no chain ran, yet the line stays asserted, so connecting a routine
    // later gets it called.
    EXPECT_EQ(controller.dispatches(kVector), 0u);
    IsrProbe probe;
    KINTERRUPT* object = connect(&probe, nullptr);
    EXPECT_TRUE(eventually([&] { return probe.calls == 1; }));
    IoDisconnectInterrupt(object);
}

TEST_F(InterruptMachine, UnclaimedLineIsCountedAndStopsAfterDisconnection) {
    IsrProbe probe;
    probe.claim_on_call = 0;
    KINTERRUPT* object = connect(&probe, nullptr);
    line->set(true);
    // Each chain in which no routine claims is counted; at least two means the still-asserted line
    // was offered again after a decline.
    ASSERT_TRUE(eventually([&] { return controller.unclaimed(kVector) >= 2; }));
    IoDisconnectInterrupt(object);
    // Snapshot taken after IoDisconnectInterrupt returned.
    int calls = probe.calls;
    ASSERT_TRUE(controller.wait_settled(5000ms));  // the line stays asserted, with nobody to call
    EXPECT_EQ(probe.calls, calls);  // never called after the disconnection returned
}

// A routine whose DPC records where and at which level it ran, and signals an event.
struct DeferringDevice {
    // Line the routine drops before queueing its DPC.
    std::shared_ptr<InterruptController::Line> line;
    KDPC dpc{};
    KEVENT ran{};
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    // Thread on which the DPC last ran, compared with the test's own thread.
    std::thread::id thread;
};

// Acknowledges the device first, so the line does not stay asserted, then defers the work to the
// DPC.
BOOLEAN deferring_isr(KINTERRUPT*, void* context) {
    auto* device = static_cast<DeferringDevice*>(context);
    device->line->set(false);
    KeInsertQueueDpc(&device->dpc, nullptr, nullptr);
    return TRUE;
}

// Records the IRQL and thread the DPC ran on, counts the run and signals ran so that a waiter can
// wake.
void deferred_routine(KDPC*, void* context, void*, void*) {
    auto* device = static_cast<DeferringDevice*>(context);
    device->irql = KeGetCurrentIrql();
    device->thread = std::this_thread::get_id();
    ++device->runs;
    KeSetEvent(&device->ran, 0, FALSE);
}

// The thread that raises a line serves it: its routine runs there, and the DPC the routine
// queues runs there too at DISPATCH_LEVEL, once the thread is back at PASSIVE_LEVEL: at once when
// it raised the line there, at the release of the fast mutex it held, or on the DPC thread when
// it goes to sleep before (it may be waiting for that very DPC).
TEST_F(InterruptMachine, DpcsOfARoutineServedInPlaceRunWhenItsThreadMayRunThem) {
    DeferringDevice device;
    device.line = line;
    KeInitializeDpc(&device.dpc, deferred_routine, &device);
    KeInitializeEvent(&device.ran, NotificationEvent, FALSE);
    KINTERRUPT* object = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&object, deferring_isr, &device, nullptr, kVector, 20, 21, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_SUCCESS);
    // Identifies the test's thread, which serves the line when it raises it.
    const std::thread::id here = std::this_thread::get_id();

    line->set(true);
    // Checked straight after set() with no wait: the line was raised at PASSIVE_LEVEL, so its
    // routine and DPC both ran within that call.
    EXPECT_EQ(device.runs, 1);
    EXPECT_EQ(device.irql, DISPATCH_LEVEL);
    EXPECT_EQ(device.thread, here);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    FAST_MUTEX mutex{};
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    line->set(true);
    EXPECT_EQ(device.runs, 1);  // not above PASSIVE_LEVEL
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(device.runs, 2);
    EXPECT_EQ(device.thread, here);

    // Reset, so that the wait below can only succeed through a third run of the DPC.
    KeClearEvent(&device.ran);
    ExAcquireFastMutex(&mutex);
    line->set(true);
    // The thread holds the fast mutex and goes to sleep with the DPC still pending, so the DPC
    // moves to the DPC thread, which signals the event.
    EXPECT_EQ(KeWaitForSingleObject(&device.ran, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_NE(device.thread, here);
    EXPECT_EQ(device.irql, DISPATCH_LEVEL);
    ExReleaseFastMutex(&mutex);
    // Releasing the mutex runs nothing more: the pending DPC has already run elsewhere.
    EXPECT_EQ(device.runs, 3);

    IoDisconnectInterrupt(object);
}

TEST_F(InterruptMachine, RefusesConflictingOrMalformedConnections) {
    IsrProbe probe;
    KINTERRUPT* object = connect(&probe, nullptr, /*shared=*/false);
    KINTERRUPT* refused = nullptr;
    // The vector is already connected without sharing, so any further connection on it is refused.
    EXPECT_EQ(IoConnectInterrupt(&refused, probe_isr, &probe, nullptr, kVector, 20, 20, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_INVALID_PARAMETER);  // the vector is taken without sharing
    // On a free vector, each of the next calls breaks one rule: a Latched mode, a synchronize IRQL
    // below the device IRQL, a processor mask of zero and a null routine.
    EXPECT_EQ(IoConnectInterrupt(&refused, probe_isr, &probe, nullptr, kVector + 1, 20, 20, Latched, TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&refused, probe_isr, &probe, nullptr, kVector + 1, 20, 19, LevelSensitive, TRUE,
                                 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&refused, probe_isr, &probe, nullptr, kVector + 1, 20, 20, LevelSensitive, TRUE,
                                 0, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&refused, nullptr, &probe, nullptr, kVector + 1, 20, 20, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_INVALID_PARAMETER);
    // No refused call wrote an interrupt object.
    EXPECT_EQ(refused, nullptr);
    // Only the first, unshared connection exists.
    EXPECT_EQ(controller.connected(), 1u);
    IoDisconnectInterrupt(object);
}

}  // namespace
