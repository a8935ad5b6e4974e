// Moving one buffer's bytes to another board address.
#include "hwmem/hwmem_move.h"

#include <algorithm>

#include "core/records.h"
#include "hwmem/hwmem_onboard_copy.h"

KX7350_TRACE_MODULE(KX7350_MODULE_HWMEM);

int kx7350_move_hw_buffer(per_device* pdev, uint32_t per_open_index, const buffer_record* record, uint64_t source,
                          uint64_t destination, uint32_t bytes) {
    KX7350_LOG(LOG_TRACE, "ENTER\n");
    MUTEX_REQUIRE(kx7350_find_per_open(pdev, per_open_index), pdev->per_device_mutex);
    uint32_t dimension = 0;
    const bool whole = bytes == 0;
    // With bytes 0 the whole padded array is moved: element bytes (code in bits 3-0, plus 1) times
    // the three padded extents. For example, code 3 with size registers 7, 7, 0 gives 4 * 8 * 8 *
    // 1 = 256 bytes. The dimension from bits 5-4 is kept only to choose a record-mode copy below.
    if (whole) {
        dimension = (record->array_dim_reg >> 4) & 3;
        bytes = ((record->array_dim_reg & 0xF) + 1) * (record->array_size_reg[0] + 1) *
                (record->array_size_reg[1] + 1) * (record->array_size_reg[2] + 1);
    }
    KX7350_LOG(LOG_INFO, "Moving buffer of 0x%08X bytes from 0x%08X to 0x%08X\n", bytes,
               static_cast<uint32_t>(source), static_cast<uint32_t>(destination));
    int status = 0;
    if (source == destination) {
        KX7350_LOG(LOG_INFO, "Nothing to do. src==dst\n");
    } else if (((source | destination) & 0x1FF) != 0) {
        KX7350_LOG(LOG_INFO, "Source or destination not aligned to %d byte boundary. Not supported.\n",
                   KX7350_COPY_ALIGNMENT);
        status = KX7350_DR_ERR_FAILED;
    } else if (source > destination && destination + bytes > source) {
        // Sliding down: pieces from the bottom up, each no longer than the distance.
        KX7350_LOG(LOG_INFO, "Buffers overlap. Source greater than destination.\n");
        // Each piece writes only below the bytes still to be read. Example: source 0x1000,
        // destination 0x800 and 0x1000 bytes give a chunk of 0x800, with pieces 0x1000→0x800 then
        // 0x1800→0x1000. The last piece shrinks to what is left.
        uint64_t left = bytes;
        uint64_t chunk = source - destination;
        while (left != 0 && status == 0) {
            status = kx7350_copy_hw_memory(pdev, per_open_index, source, destination, nullptr, nullptr,
                                           static_cast<uint32_t>(chunk));
            source += chunk, destination += chunk, left -= chunk;
            chunk = std::min(chunk, left);
        }
    } else if (destination > source && source + bytes > destination) {
        // Sliding up: pieces from the top down.
        KX7350_LOG(LOG_INFO, "Buffers overlap. Destination greater than source.\n");
        uint64_t left = bytes;
        // The copy starts at the top end. With source 0x800, destination 0x1000 and 0x1000 bytes,
        // the first piece is 0x1000→0x1800 and the second 0x800→0x1000. The step back uses the
        // shrunk chunk, so the last piece ends where the previous one began.
        uint64_t chunk = destination - source;
        source += bytes - chunk, destination += bytes - chunk;
        while (left != 0 && status == 0) {
            status = kx7350_copy_hw_memory(pdev, per_open_index, source, destination, nullptr, nullptr,
                                           static_cast<uint32_t>(chunk));
            left -= chunk;
            chunk = std::min(chunk, left);
            source -= chunk, destination -= chunk;
        }
    } else {
        KX7350_LOG(LOG_INFO, "Buffers do not overlap.\n");
        // A whole three-dimensional buffer is copied by its own shape, the record serving as both
        // source and destination (byte count 0). Any other move goes as plain bytes.
        if (dimension == 2 && whole) {
            status = kx7350_copy_hw_memory(pdev, per_open_index, source, destination, record, record, 0);
        } else {
            status = kx7350_copy_hw_memory(pdev, per_open_index, source, destination, nullptr, nullptr, bytes);
        }
    }
    KX7350_LOG(LOG_TRACE, "EXIT\n");
    return status;
}
