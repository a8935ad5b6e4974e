// The boards' neighbours: the volume copied board to board between the halves of each dual
// board and read back on the far side, and each board's bridge tuned through the PCI
// configuration diagnostic (latency timer and cache line size), read back and put back as the
// board's start left it.
#include <cstdio>

#include "tools/demo_steps.h"

namespace demo {

namespace {

constexpr uint32_t kShare = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;
// The bridge's dword with the cache line size (bits 7-0) and the latency timer (bits 15-8).
constexpr uint32_t kBridgeTimingDword = 0x0C;
// What the start wrote into the latency timer: the machine's PCI_BR_LT setting.
constexpr uint32_t kStartLatency = 0x40;
// What the demo tunes the bridge to: latency 0x20 clocks, cache lines of 16 dwords.
constexpr uint32_t kTunedTiming = 0x2010;

// The board whose volume is copied into a fresh buffer on `to`: both events synced, the copy
// unloaded into client memory and compared with the volume.
void copy_volume(Demo& demo, const Board& from, const Board& to) {
    // The destination grants write to other opens: the copy is asked for through the source's.
    Kx7350_dr_buffer_attach dest{};
    dest.status = -1;
    dest.permission_share = kShare;
    dest.buffer_descriptor = {1, 0, {kEdge, kEdge, 1}};
    if (demo.request(to.handle, KX7350_DR_IOCTL_BUFFER_ALLOC, &dest) != STATUS_SUCCESS) dest.status = -1;

    const Kx7350_dr_range whole{{0, 0, 0}, {kEdge - 1, kEdge - 1, 0}, {0, 0, 0}, KX7350_DR_RANGE_MODE_OFFSET};
    Kx7350_dr_buffer_board2board copy{};
    copy.status = kNone;
    copy.event_id = copy.dest_event_id = kNone;
    copy.render_id = copy.wait_id = copy.dest_render_id = copy.dest_wait_id = kNone;
    copy.buffer_id = from.volume;
    copy.range = whole;
    copy.dest_buffer_id = dest.buffer_id;
    copy.dest_range = whole;
    if (dest.status == 0 && demo.request(from.handle, KX7350_DR_IOCTL_BUFFER_BOARD2BOARD, &copy) != STATUS_SUCCESS)
        copy.status = kNone;
    // The source's unload event, then the destination's load event, which completes once every
    // byte has arrived.
    uint32_t status = dest.status == 0 ? copy.status : static_cast<uint32_t>(dest.status);
    if (status == KX7350_DR_OK) {
        const Kx7350_dr_sync unloaded = demo.sync(from, copy.event_id);
        const Kx7350_dr_sync loaded = demo.sync(to, copy.dest_event_id);
        status = unloaded.status != KX7350_DR_OK ? unloaded.status : loaded.status;
        if (unloaded.wait_status != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED ||
            loaded.wait_status != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED)
            status = status == KX7350_DR_OK ? kNone : status;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%08X -> %08X, events %s and %s", from.volume, dest.buffer_id,
                  hex(copy.event_id).c_str(), hex(copy.dest_event_id).c_str());
    demo.report("volume of " + board_name(from) + " -> new board buffer on board " +
                    std::to_string(to.index),
                driver_status_name(status), text, status == KX7350_DR_OK);

    // What arrived, read back through the destination board.
    std::vector<uint8_t> seen(from.volume_bytes.size());
    const uint32_t memory = demo.client.alloc(static_cast<uint32_t>(seen.size()));
    const uint32_t unloaded =
        transfer_and_sync(demo, to, KX7350_DR_IOCTL_BUFFER_UNLOAD, rows(dest.buffer_id, 0, kEdge, kNone, memory));
    demo.client.read(memory, seen.data(), static_cast<uint32_t>(seen.size()));
    demo.client.free(memory);
    demo.report("copy's board buffer -> client memory, compare", driver_status_name(unloaded),
                board_name(to) + ": " + compare(seen, from.volume_bytes),
                unloaded == KX7350_DR_OK && seen == from.volume_bytes);

    Kx7350_dr_buffer_detach detach{-1, dest.buffer_id};
    demo.request(to.handle, KX7350_DR_IOCTL_BUFFER_DETACH, &detach);
    demo.report("free the copy's board buffer",
                driver_status_name(static_cast<uint32_t>(detach.status)), board_name(to),
                detach.status == KX7350_DR_OK);
}

// One configuration dword through the diagnostic; the record as it came back.
Kx7350_diag_pci_config_access config_access(Demo& demo, const Board& board, uint32_t kind, int16_t dev_no,
                                            int16_t bus, int16_t slot, uint32_t value) {
    Kx7350_diag_pci_config_access record{kNone, kind, dev_no, bus, slot, 0, kBridgeTimingDword, value};
    if (demo.request(board.handle, KX7350_DR_IOCTL_DIAG_PCI_CONFIG_ACCESS, &record) != STATUS_SUCCESS)
        record.status = kNone;
    return record;
}

}  // namespace

void copy_between_peers(Demo& demo) {
    bool any = false;
    for (std::size_t i = 0; i + 1 < demo.boards.size(); ++i) {
        // The first half of a dual board is followed by its peer, the second half.
        if (demo.boards[i].kind != "dual" || !demo.boards[i].config.dual) continue;
        any = true;
        copy_volume(demo, demo.boards[i], demo.boards[i + 1]);
        copy_volume(demo, demo.boards[i + 1], demo.boards[i]);
    }
    if (!any) demo.detail("no dual board in this machine: no peers to copy between");
}

void tune_bridge(Demo& demo) {
    for (const Board& board : demo.boards) {
        // The bridge as the board's start left it: its latency timer tuned, at the bridge's
        // position on the machine's bus.
        const Kx7350_diag_pci_config_access started =
            config_access(demo, board, KX7350_PCI_CONFIG_READ, KX7350_PCI_DEV_BRIDGE, 0, 0, 0);
        const int16_t bus = started.bus_no;
        const int16_t slot = started.slot_no;
        const uint32_t latency = started.value >> 8 & 0xFF;
        char text[128];
        std::snprintf(text, sizeof text, "bus %d, device %d: dword 0x0C %s, latency 0x%02X, cache line 0x%02X", bus,
                      slot, hex(started.value).c_str(), latency, started.value & 0xFF);
        demo.report("bridge of " + board_name(board), driver_status_name(started.status), text,
                    started.status == KX7350_DR_OK && bus >= 0 && slot >= 0 && latency == kStartLatency);

        // New timings into the low half, the rest written back as read; read back at the
        // position the diagnostic gave.
        const uint32_t tuned = (started.value & 0xFFFF0000u) | kTunedTiming;
        const Kx7350_diag_pci_config_access write =
            config_access(demo, board, KX7350_PCI_CONFIG_WRITE, KX7350_PCI_DEV_BRIDGE, 0, 0, tuned);
        const Kx7350_diag_pci_config_access seen =
            config_access(demo, board, KX7350_PCI_CONFIG_READ, KX7350_PCI_DEV_AT, bus, slot, 0);
        std::snprintf(text, sizeof text, "wrote %s, read back %s: latency 0x%02X, cache line 0x%02X",
                      hex(tuned).c_str(), hex(seen.value).c_str(), seen.value >> 8 & 0xFF, seen.value & 0xFF);
        demo.report("tune the bridge of board " + std::to_string(board.index), driver_status_name(write.status != KX7350_DR_OK ? write.status : seen.status),
                    text, write.status == KX7350_DR_OK && seen.status == KX7350_DR_OK && seen.value == tuned);

        // Back to the start's tuning, so that the halves of a dual board, which share one
        // bridge, each find it as started.
        const Kx7350_diag_pci_config_access restore =
            config_access(demo, board, KX7350_PCI_CONFIG_WRITE, KX7350_PCI_DEV_AT, bus, slot, started.value);
        const Kx7350_diag_pci_config_access back =
            config_access(demo, board, KX7350_PCI_CONFIG_READ, KX7350_PCI_DEV_BRIDGE, 0, 0, 0);
        demo.report("put its start's tuning back", driver_status_name(restore.status != KX7350_DR_OK ? restore.status : back.status),
                    "read back " + hex(back.value),
                    restore.status == KX7350_DR_OK && back.status == KX7350_DR_OK && back.value == started.value);
    }
}

}  // namespace demo
