// The machine's interrupt controller; internal to the platform.
//
// Devices attach level-sensitive lines to vectors. The connected routines of an asserted vector
// run (each at its IRQL, holding its spin lock) until one claims the interrupt, and run again for
// as long as the line stays asserted. One chain of routines runs at a time in the machine.
//
// Where they run: in the thread that raises the line, when that thread may be interrupted there
// (its IRQL is below every routine's, it serves no interrupt already, and each routine's lock is
// free); the DPCs the routines queue then run in that thread as well, once its IRQL is back at
// PASSIVE_LEVEL (at once when it raised the line there, else when it next lowers to it, or they
// go to the DPC thread if it sleeps or stalls first). Otherwise the machine's dispatch thread
// serves the line. An asserted vector that nobody claims is retried by the dispatch thread after
// a short back-off, so that such a line costs little, and counted. A routine that claims the
// interrupt but leaves the line asserted thousands of times in a row is an interrupt storm: it is
// reported once on stderr and served with the same back-off from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "interrupt.h"

namespace platform {

class Kernel;
struct InterruptState;

class InterruptController {
public:
    // The vector at which a device's interrupt line arrives; the PCI bus driver translates
    // interrupt resources the same way.
    static constexpr uint32_t vector_of_line(uint8_t line) { return 0x30u + line; }

    // How long IoDisconnectInterrupt waits for a routine that is running to return before it
    // stops the machine with an error.
    static constexpr std::chrono::seconds kDisconnectWait{10};

    // One device's line. Its level may be set from any thread, with no lock of the caller held
    // that a connected routine would take. Destroying it drops the line.
    class Line {
    public:
        ~Line();
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;
        // Sets the level and, when asserted, serves the line: the line is asserted and its chain
        // taken in this thread in one step, where this thread may run it.
        void set(bool asserted);
        // Sets the level only: the caller serves the line afterwards (it may hold a lock of its
        // own here that must not be held while routines run).
        void set_level(bool asserted);
        // Runs the routines of the asserted lines in the calling thread where it may, or leaves
        // them to the dispatch thread.
        void serve();
        uint32_t vector() const { return vector_; }

    private:
        friend class InterruptController;
        Line(std::shared_ptr<InterruptState> state, uint64_t id, uint32_t vector);
        void serve_line(bool assert_line);
        std::shared_ptr<InterruptState> state_;
        uint64_t id_;
        uint32_t vector_;
    };

    explicit InterruptController(Kernel& kernel);
    ~InterruptController();  // stops the dispatch thread; interrupts still connected are dropped
    InterruptController(const InterruptController&) = delete;
    InterruptController& operator=(const InterruptController&) = delete;

    std::shared_ptr<Line> attach_line(uint32_t vector);

    NTSTATUS connect(KINTERRUPT** object, PKSERVICE_ROUTINE routine, void* context, KSPIN_LOCK* lock,
                     uint32_t vector, KIRQL irql, KIRQL synchronize_irql, KINTERRUPT_MODE mode, bool shared,
                     uintptr_t processors);
    void disconnect(KINTERRUPT* object);

    // ---- Observation ----
    std::size_t connected() const;
    uint64_t dispatches(uint32_t vector) const;  // routine chains run for the vector
    uint64_t unclaimed(uint32_t vector) const;   // chains in which no routine claimed it
    uint64_t storms(uint32_t vector) const;      // interrupt storms found on the vector
    // Waits until nothing is left to run (no asserted line with a routine connected, none backing
    // off, no chain running): from then on nothing more is called until the next change of a line
    // or a connection. False when that does not happen in `limit`.
    bool wait_settled(std::chrono::milliseconds limit) const;

private:
    void run();

    std::shared_ptr<InterruptState> state_;
    std::thread thread_;
};

}  // namespace platform
