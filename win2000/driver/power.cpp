// Power requests of a board's device object: queries answered here (no sleep while handles are
// open), set-power requests recorded and passed down, a board back at full power reset.
#include "core/open_close.h"
#include "core/records.h"
#include "hwctl/big_reset.h"
#include "win2000/driver/shell.h"
#include "win2000/driver/shell_trace.h"

KX7350_TRACE_MODULE(KX7350_MODULE_PNP);

namespace {

// Pool tag for the set-power context allocations.
constexpr uint32_t KX7350_POWER_TAG = 0x77506B78;  // 'xkPw'

// What a forwarded set-power request asked for; travels to the completion routine.
struct kx7350_power_context {
    uint32_t type;   // 0 system, 1 device
    uint32_t state;
};
// Two 32-bit fields with no padding; this is the size set-power allocates from non-paged pool.
static_assert(sizeof(kx7350_power_context) == 8);

// The completion routine may run at DISPATCH_LEVEL, where the log file cannot be written.
#define KX7350_ANY_LEVEL_LOG(level, format)                                  \
    do {                                                                     \
        if (KeGetCurrentIrql() <= APC_LEVEL)                                 \
            KX7350_LOG(level, format);                                       \
        else                                                                 \
            KX7350_ISR_LOG(level, format);                                   \
    } while (0)

// Sleeping1 through Hibernate count as sleep; Working and Shutdown lie outside the range, so a
// query for either is never refused here.
bool kx7350_is_sleep_state(uint32_t state) { return state >= PowerSystemSleeping1 && state <= PowerSystemHibernate; }
// D1 through D3 are the low states; D0 never is.
bool kx7350_is_low_device_state(uint32_t state) { return state >= PowerDeviceD1 && state <= PowerDeviceD3; }

// The requested state as a plain number, taken from the system or the device field according to
// the request's type; callers compare it with the stored state of that same type.
uint32_t kx7350_requested_state(IO_STACK_LOCATION* stack) {
    return stack->Parameters.Power.Type == SystemPowerState
               ? static_cast<uint32_t>(stack->Parameters.Power.State.SystemState)
               : static_cast<uint32_t>(stack->Parameters.Power.State.DeviceState);
}

// A query is refused only while handles are open, and only for a move to a different sleep or low
// device state. Example: one handle open and the host at Working, a query for Sleeping3 fails with
// STATUS_POWER_STATE_INVALID while a query for Working succeeds. The query is completed here and
// never goes down.
NTSTATUS kx7350_answer_query(per_device* pdev, IRP* irp) {
    constexpr const char* kx7350_routine = "kx7350_power";
    KX7350_LOG(LOG_DETAIL, "Power IRP minor IRP_MN_QUERY_POWER\r\n");
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    uint32_t state = kx7350_requested_state(stack);
    NTSTATUS answer = STATUS_SUCCESS;
    if (kx7350_open_handles(pdev) != 0) {
        if (stack->Parameters.Power.Type == SystemPowerState) {
            if (state != kx7350_host()->system_power_state && kx7350_is_sleep_state(state)) {
                KX7350_LOG(LOG_DETAIL, "Failing system power query 0x%08X\n", state);
                answer = STATUS_POWER_STATE_INVALID;
            }
        } else if (stack->Parameters.Power.Type == DevicePowerState) {
            if (state != pdev->device_power_state && kx7350_is_low_device_state(state)) {
                KX7350_LOG(LOG_DETAIL, "Failing device power query 0x%08X\n", state);
                answer = STATUS_POWER_STATE_INVALID;
            }
        }
    }
    irp->IoStatus.Status = answer;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer;
}

// Lets the next power request start before this one goes down through PoCallDriver; no completion
// routine is set on the copied location.
NTSTATUS kx7350_power_pass_down(per_device* pdev, IRP* irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    PoStartNextPowerIrp(irp);
    return PoCallDriver(pdev->lower_device_object, irp);
}

// Completes a set-power request that does not go down and frees its context when there is one; the
// out-of-memory path passes null.
NTSTATUS kx7350_power_complete_here(IRP* irp, NTSTATUS status, kx7350_power_context* context) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (context) ExFreePool(context);
    return status;
}

}  // namespace

NTSTATUS kx7350_power(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    NTSTATUS status;
    // A detached board fails power requests as delete pending, after letting the next one start.
    if (pdev->attached == 0) {
        PoStartNextPowerIrp(irp);
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return STATUS_DELETE_PENDING;
    }
    // The request is counted only while this routine runs; the decrement below follows the
    // hand-off to the lower driver, not the request's completion.
    kx7350_io_increment(pdev);
    uint8_t minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    switch (minor) {
        case IRP_MN_QUERY_POWER:
            status = kx7350_answer_query(pdev, irp);
            break;
        case IRP_MN_SET_POWER:
            KX7350_LOG(LOG_DETAIL, "Power IRP minor IRP_MN_SET_POWER\r\n");
            status = kx7350_set_power_state(device_object, irp);
            break;
        case IRP_MN_WAIT_WAKE:
            KX7350_LOG(LOG_DETAIL, "Power IRP minor IRP_MN_WAIT_WAKE (will fall through default)\r\n");
            [[fallthrough]];
        case IRP_MN_POWER_SEQUENCE:
            KX7350_LOG(LOG_DETAIL, "Power IRP minor IRP_MN_POWER_SEQUENCE (will fall through default)\r\n");
            [[fallthrough]];
        default:
            KX7350_LOG(LOG_DETAIL, "Power IRP default, minor 0x%0X\r\n", minor);
            status = kx7350_power_pass_down(pdev, irp);
            break;
    }
    kx7350_io_decrement(pdev);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}

// The context is allocated first; a request for the current state completes here at once.
// Otherwise the stored state is updated now and the request goes down with the completion routine,
// which owns the context from then on.
NTSTATUS kx7350_set_power_state(DEVICE_OBJECT* device_object, IRP* irp) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    per_host* host = kx7350_host();
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    auto* context = static_cast<kx7350_power_context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(kx7350_power_context), KX7350_POWER_TAG));
    if (!context) {
        KX7350_LOG(LOG_ERROR, "kx7350_set_power_state out of memory (non-paged pool)\r\n");
        return kx7350_power_complete_here(irp, STATUS_NO_MEMORY, nullptr);
    }
    POWER_STATE_TYPE type = stack->Parameters.Power.Type;
    uint32_t state = kx7350_requested_state(stack);
    context->type = static_cast<uint32_t>(type);
    context->state = state;

    if (type == SystemPowerState) {
        KX7350_LOG(LOG_DETAIL, "Setting SystemPowerState %d, at %d\n", state, host->system_power_state);
        if (state == host->system_power_state) return kx7350_power_complete_here(irp, STATUS_SUCCESS, context);
        // Set before the request goes down; the completion routine sets the same value again on
        // success.
        host->system_power_state = state;
    } else if (type == DevicePowerState) {
        KX7350_LOG(LOG_DETAIL, "Setting DevicePowerState %d, at %d\n", state, pdev->device_power_state);
        if (state == pdev->device_power_state) return kx7350_power_complete_here(irp, STATUS_SUCCESS, context);
        // Leaving D0 is only logged; on a return to D0 the reset runs here, before the request
        // reaches the lower drivers.
        if (pdev->device_power_state == PowerDeviceD0) {
            KX7350_LOG(LOG_DETAIL, "Leaving D0 (full on) state\n");
        } else if (state == PowerDeviceD0) {
            KX7350_LOG(LOG_DETAIL, "Entering D0 (full on) state\n");
            // The reset reaches the board through its register window, mapped only while the
            // board is started; every caller of the full reset holds the board's mutex.
            // Looked at under that mutex, with which a stop takes the board out of service.
            MUTEX_ENTER(nullptr, pdev->per_device_mutex);
            if (kx7350_board_started(pdev)) kx7350_big_reset(pdev, KX7350_PRIVATE_OPEN, 1);
            MUTEX_EXIT(nullptr, pdev->per_device_mutex);
        }
        // A lower power state is reported before the lower drivers power down; the return to
        // full power once they have powered up (by the completion routine).
        if (state != PowerDeviceD0) {
            POWER_STATE reported{};
            reported.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
            PoSetPowerState(device_object, DevicePowerState, reported);
        }
        // Recorded before the lower drivers answer; the completion routine writes the same value
        // again on success.
        pdev->device_power_state = state;
    } else {
        KX7350_LOG(LOG_ERROR, "kx7350_set_power_state unsupported power state\r\n");
        return kx7350_power_complete_here(irp, STATUS_NOT_IMPLEMENTED, context);
    }

    IoCopyCurrentIrpStackLocationToNext(irp);
    // Success, error and cancel are all selected, so the completion routine, which frees the
    // context, runs for every outcome.
    IoSetCompletionRoutine(irp, kx7350_power_completion, context, TRUE, TRUE, TRUE);
    return PoCallDriver(pdev->lower_device_object, irp);
}

// Passes the pending mark up, records and reports the reached state only on success, lets the next
// power request start and frees the context.
NTSTATUS kx7350_power_completion(DEVICE_OBJECT* device_object, IRP* irp, void* context) {
    auto* pdev = static_cast<per_device*>(device_object->DeviceExtension);
    auto* asked = static_cast<kx7350_power_context*>(context);
    KX7350_ANY_LEVEL_LOG(LOG_TRACE, "ENTER\n");
    // When the lower driver returned pending, the pending mark has to be carried up to this stack
    // location.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        POWER_STATE reported{};
        if (asked->type == SystemPowerState) {
            kx7350_host()->system_power_state = asked->state;
            reported.SystemState = static_cast<SYSTEM_POWER_STATE>(asked->state);
            PoSetPowerState(device_object, SystemPowerState, reported);
        } else {
            pdev->device_power_state = asked->state;
            // Only the return to D0 is reported here; lower device states were reported before the
            // request went down.
            if (asked->state == PowerDeviceD0) {
                reported.DeviceState = PowerDeviceD0;
                PoSetPowerState(device_object, DevicePowerState, reported);
            }
        }
    }
    PoStartNextPowerIrp(irp);
    ExFreePool(asked);
    KX7350_ANY_LEVEL_LOG(LOG_TRACE, "EXIT\n");
    return irp->IoStatus.Status;
}
