// Driver entry and unload.
#include "core/open_close.h"
#include "core/parameters.h"
#include "core/records.h"
#include "dma/dma_init.h"
#include "hwmem/hwmem_reset.h"
#include "render/render_init.h"
#include "win2000/driver/shell.h"

KX7350_TRACE_MODULE(KX7350_MODULE_ENTRY);

NTSTATUS DriverEntry(DRIVER_OBJECT* driver_object, UNICODE_STRING* registry_path) {
    per_host* host = kx7350_host();
    host->board_count = 0;
    host->board_select_next = 0;
    for (per_device*& board : host->board_table) board = nullptr;
    kx7350_log_file_name_default();
    // No trace line before this: every line is written under log_mutex.
    kx7350_per_host_lock_init();
    kx7350_read_parameters(registry_path);
    KX7350_LOG(LOG_TRACE, "ENTER\n");

    for (PDRIVER_DISPATCH& routine : driver_object->MajorFunction) routine = kx7350_dispatch_pass_through;
    driver_object->MajorFunction[IRP_MJ_CREATE] = kx7350_open;
    driver_object->MajorFunction[IRP_MJ_CLOSE] = kx7350_close;
    driver_object->MajorFunction[IRP_MJ_DEVICE_CONTROL] = kx7350_ioctl;
    driver_object->MajorFunction[IRP_MJ_SHUTDOWN] = kx7350_shutdown;
    driver_object->MajorFunction[IRP_MJ_CLEANUP] = kx7350_cleanup;
    driver_object->MajorFunction[IRP_MJ_POWER] = kx7350_power;
    driver_object->MajorFunction[IRP_MJ_PNP] = kx7350_pnp;
    driver_object->DriverExtension->AddDevice = kx7350_attach;
    driver_object->DriverUnload = kx7350_unload;
    // What the resets do in other components than the hardware control, before any board starts.
    kx7350_DMA_fill_reset_steps(&host->reset_steps);
    kx7350_hwmem_fill_reset_steps(&host->reset_steps);
    kx7350_render_fill_reset_steps(&host->reset_steps);

    // The callback reads the two crash-capture pointers, which lie side by side in per_host for
    // the life of the driver. Registered disarmed: both are NULL until a board arms it.
    static_assert(offsetof(per_host, bsod_source) == offsetof(per_host, bsod_destination) + sizeof(void*));
    KeInitializeCallbackRecord(&host->crash_callback_record);
    KeRegisterBugCheckCallback(&host->crash_callback_record, kx7350_bugcheck_callback, &host->bsod_destination,
                               sizeof host->bsod_destination + sizeof host->bsod_source, "kx7350");

    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return STATUS_SUCCESS;
}

void kx7350_unload(DRIVER_OBJECT* driver_object) {
    (void)driver_object;
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    KeDeregisterBugCheckCallback(&kx7350_host()->crash_callback_record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    // Last: nothing may trace after the locks are marked unusable.
    kx7350_per_host_lock_cleanup();
}
