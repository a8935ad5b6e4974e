// The sleeping-client diagnostics.
#include "debug/sleepers.h"

#include "core/copy.h"
#include "core/records.h"

KX7350_TRACE_MODULE(KX7350_MODULE_DEBUG);

namespace {

// Priority increment passed to KeSetEvent for the woken thread.
constexpr int32_t kWakeBoost = 2;

// Both the board and the client must match, and KX7350_DIAG_WAKEUP_ANY matches any value of its
// field. The client number is compared as 16 bits.
bool sleeper_matches(const per_open* po, const Kx7350_diag_sync_wakeup& record) {
    const bool board = record.board == KX7350_DIAG_WAKEUP_ANY || uint32_t{record.board} == po->per_device->per_device_index;
    const bool client = record.client == KX7350_DIAG_WAKEUP_ANY || record.client == uint16_t{po->per_open_index};
    return board && client;
}

}  // namespace

// Copies one entry per sleeper from the driver-wide list, whatever board pdev is; pdev serves only
// to find the caller. Entries past count keep what was copied in.
int kx7350_ioctl_diag_clients_asleep(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_sync_sleeping record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_sync_sleeping failed, arg = 0X%X\n",
                   static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    uint32_t count = 0;
    // Joining, leaving and wake-ups all happen under this mutex: the walk sees one list.
    MUTEX_ENTER(caller, host->per_host_mutex);
    // An empty list leaves count 0 and still answers OK.
    if (const per_open* head = host->sync_sleeper_list) {
        const per_open* po = head;
        do {
            // The entry is filled before the bound is tested, so the loop stops after exactly
            // KX7350_DIAG_SLEEPERS_MAX entries at most.
            Kx7350_diag_sleeper& entry = record.sleeper[count++];
            entry.client = po->per_open_index;
            // The board index is narrowed to 8 bits.
            entry.board = static_cast<uint8_t>(po->per_device->per_device_index);
            entry.events = po->event_count;
            po = po->list_next;
        } while (po != head && count < KX7350_DIAG_SLEEPERS_MAX);
    }
    MUTEX_EXIT(caller, host->per_host_mutex);
    record.status = KX7350_DR_OK;
    record.count = count;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}

// Wakes only the first sleeper in list order that matches. The record's status stays
// KX7350_DR_ERR_FAILED when none does.
int kx7350_ioctl_diag_client_wakeup(per_device* pdev, uint32_t per_open_index, uintptr_t user) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    Kx7350_diag_sync_wakeup record;
    if (kx7350_copyin(user, &record, sizeof record) != KX7350_DR_OK) {
        KX7350_LOG(LOG_ERROR, "copyin of Kx7350_diag_sync_wakeup failed, arg = 0X%X\n", static_cast<uint32_t>(user));
        KX7350_LOG(LOG_TRACE, "EXIT\n");
        return KX7350_DR_ERR_COPY_FAULT;
    }
    per_open* caller = kx7350_find_per_open(pdev, per_open_index);
    per_host* host = kx7350_host();
    uint32_t status = KX7350_DR_ERR_FAILED;
    MUTEX_ENTER(caller, host->per_host_mutex);
    if (per_open* head = host->sync_sleeper_list) {
        per_open* po = head;
        do {
            if (sleeper_matches(po, record)) {
                // The client stays on the list: its own wait decides whether it sleeps again.
                KX7350_LOG(LOG_INFO, "Waking up client %d by request.\n", po->per_open_index);
                // Signals the client's wait event; FALSE says no wait call follows at once.
                KeSetEvent(&po->wait_event, kWakeBoost, FALSE);
                status = KX7350_DR_OK;
                break;
            }
            po = po->list_next;
        } while (po != head);
    }
    MUTEX_EXIT(caller, host->per_host_mutex);
    record.status = status;
    int result = kx7350_copyout(&record, user, sizeof record);
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return result;
}
