// The machine's interrupt controller; internal to the platform.
//
// Devices attach level-sensitive lines to vectors. One dispatch thread per machine serves the
// asserted vectors: it runs the connected routines of a vector (each at its IRQL, holding its
// spin lock) until one claims the interrupt, and does so again for as long as the line stays
// asserted. An asserted vector that nobody claims is retried after a short back-off, so a
// storm costs little, and counted.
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

    // One device's line. Its level may be set from any thread, with no lock of the caller held
    // that a connected routine would take. Destroying it drops the line.
    class Line {
    public:
        ~Line();
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;
        void set(bool asserted);
        uint32_t vector() const { return vector_; }

    private:
        friend class InterruptController;
        Line(std::shared_ptr<InterruptState> state, uint64_t id, uint32_t vector);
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
    // Waits until the dispatch thread has nothing left to run since the last change of a line or
    // a connection (no asserted line with a routine connected, none backing off): from then on
    // nothing more is called until the next change. False when that does not happen in `limit`.
    bool wait_settled(std::chrono::milliseconds limit) const;

private:
    void run();

    Kernel& kernel_;
    std::shared_ptr<InterruptState> state_;
    std::thread thread_;
};

}  // namespace platform
