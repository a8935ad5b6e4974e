// System threads, thread priorities and waiting for a thread to end.
#include "system_threads.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kernel_state.h"
#include "platform/memory/memory_manager.h"

namespace platform {

namespace {

// The priority every new system thread starts with, and that each other thread's own KTHREAD
// reports.
constexpr KPRIORITY kDefaultPriority = 8;

// For misuse that has no status to return, such as a call at the wrong IRQL: prints the message
// and aborts the whole process.
[[noreturn]] void bug(const char* what) {
    std::fprintf(stderr, "stand-in kernel: %s\n", what);
    std::abort();
}

// Thrown by PsTerminateSystemThread and caught where the thread began: ends the routine
// wherever it stands. Nothing of the driver catches it.
struct ThreadTermination {};

// Non-null only inside a host thread that runs a system routine, from just before the routine
// until after it ends; PsTerminateSystemThread and end_halted_thread tell a system thread apart by
// it.
thread_local KTHREAD* t_system_thread = nullptr;
// Each host thread that is not a system thread gets its own KTHREAD here, with System 0, so
// KeGetCurrentThread never answers null.
thread_local KTHREAD t_other_thread{{}, kDefaultPriority, 0};

}  // namespace

// The object behind a thread handle: ZwWaitForSingleObject reaches it through the handle and waits
// on kthread, whose Terminated event the thread sets as its last step.
class SystemThread : public KernelObject {
public:
    KTHREAD kthread{};
    std::thread os;
    bool ended = false;  // under SystemThreads::mutex_
};

SystemThreads::SystemThreads(Kernel& kernel) : kernel_(kernel) {}

// Gives running threads up to kShutdownWait to end and aborts otherwise. Joining waits until every
// thread has set ended, so each join only waits for the Terminated signal that is still to come.
SystemThreads::~SystemThreads() {
    std::unique_lock lock(mutex_);
    bool all_ended = ended_changed_.wait_for(lock, kShutdownWait, [&] {
        for (const auto& thread : threads_)
            if (!thread->ended) return false;
        return true;
    });
    if (!all_ended) bug("a system thread was still running when its machine stopped");
    for (auto& thread : threads_) thread->os.join();
    threads_.clear();
}

NTSTATUS SystemThreads::create(HANDLE* handle, CLIENT_ID* client_id, PKSTART_ROUTINE routine, void* context) {
    auto thread = std::make_shared<SystemThread>();
    KeInitializeEvent(&thread->kthread.Terminated, NotificationEvent, FALSE);
    thread->kthread.Priority = kDefaultPriority;
    thread->kthread.System = 1;
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // Each create first joins and drops the threads that have already ended, so the list holds
        // live threads plus those that ended since the last create.
        reap_locked();
        // Ids start at 8 and step by 4: the first three threads get 8, 12 and 16, and no id
        // repeats within one SystemThreads.
        id = next_id_;
        next_id_ += 4;
        threads_.push_back(thread);
    }
    *handle = kernel_.insert_handle(thread);
    if (client_id) {
        client_id->UniqueProcess = nullptr;
        client_id->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
    }
    // A raw pointer is enough because threads_ keeps the SystemThread alive until its host thread
    // has been joined; both reap_locked and the destructor join before they drop it.
    SystemThread* self = thread.get();
    Kernel* kernel = &kernel_;
    thread->os = std::thread([this, self, kernel, routine, context] {
        KernelScope scope(kernel);
        t_system_thread = &self->kthread;
        // Both PsTerminateSystemThread and end_halted_thread throw ThreadTermination, so an early
        // exit ends the thread the same way as a routine that returns.
        try {
            routine(context);
        } catch (const ThreadTermination&) {
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) bug("a system thread ended above PASSIVE_LEVEL");
        t_system_thread = nullptr;
        {
            // Sets ended under mutex_ and wakes the destructor's wait. After this the thread never
            // takes mutex_ again, so a join made while holding mutex_ cannot deadlock on it.
            std::lock_guard lock(mutex_);
            self->ended = true;
            ended_changed_.notify_all();
        }
        // Whoever waited for the thread finds it counted as ended.
        KeSetEvent(&self->kthread.Terminated, 0, FALSE);
    });
    return STATUS_SUCCESS;
}

// Ends a system thread that is waiting in a crashed machine by unwinding its driver routine to the
// catch in create; any other thread that gets here aborts the process.
void end_halted_thread() {
    if (!t_system_thread) bug("a thread other than a system thread was waiting in a machine that crashed");
    throw ThreadTermination{};
}

std::size_t SystemThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& thread : threads_) count += thread->ended ? 0 : 1;
    return count;
}

// The caller holds mutex_. Erasing through the returned iterator keeps the walk valid.
void SystemThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->ended) {
            (*it)->os.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace platform

NTSTATUS PsCreateSystemThread(HANDLE* thread_handle, ACCESS_MASK, OBJECT_ATTRIBUTES*, HANDLE process_handle,
                              CLIENT_ID* client_id, PKSTART_ROUTINE start_routine, void* start_context) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) platform::bug("PsCreateSystemThread above PASSIVE_LEVEL");
    // A non-null process_handle is refused because only threads of the system process exist.
    if (!thread_handle || !start_routine || process_handle) return STATUS_INVALID_PARAMETER;
    platform::SystemThreads* threads = platform::current_kernel().threads;
    if (!threads) platform::bug("PsCreateSystemThread on a machine without system threads");
    // An injected failure answers STATUS_INSUFFICIENT_RESOURCES before any thread or handle is
    // made.
    if (platform::current_kernel().memory->injected_failure(platform::Allocator::system_thread))
        return STATUS_INSUFFICIENT_RESOURCES;
    return threads->create(thread_handle, client_id, start_routine, start_context);
}

void PsTerminateSystemThread(NTSTATUS) {
    if (!platform::t_system_thread) platform::bug("PsTerminateSystemThread from a thread that is not a system thread");
    // Unwinds to the catch where the thread began; the exit status is not kept.
    throw platform::ThreadTermination{};
}

PKTHREAD KeGetCurrentThread() {
    return platform::t_system_thread ? platform::t_system_thread : &platform::t_other_thread;
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    // The bounds are inclusive: 31 is accepted, while 32 or -1 aborts, and so does a null thread.
    if (!thread || priority < LOW_PRIORITY || priority > HIGH_PRIORITY)
        platform::bug("KeSetPriorityThread with a priority outside 0 to 31");
    // atomic_ref lets threads set and read Priority at the same time without a lock. The exchange
    // returns the old value in the same step: setting 12 on a thread still at 8 returns 8.
    return std::atomic_ref<KPRIORITY>(thread->Priority).exchange(priority);
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) { return std::atomic_ref<KPRIORITY>(thread->Priority).load(); }

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, LARGE_INTEGER* timeout) {
    // The shared_ptr held here keeps the object alive for the whole wait.
    std::shared_ptr<platform::KernelObject> object = platform::current_kernel().reference_handle(handle);
    if (!object) return STATUS_INVALID_HANDLE;
    // Only SystemThread handles pass this cast; a handle to any other object gets
    // STATUS_OBJECT_TYPE_MISMATCH.
    auto thread = std::dynamic_pointer_cast<platform::SystemThread>(object);
    if (!thread) return STATUS_OBJECT_TYPE_MISMATCH;
    return KeWaitForSingleObject(&thread->kthread, Executive, KernelMode, FALSE, timeout);
}
