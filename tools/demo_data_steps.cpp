// Data through the boards, on every board: board and host buffers, a host buffer shared with a
// second process, a volume loaded from client memory and from that host buffer, a render that
// loads lookup tables and copies the volume into the image, the image unloaded into a
// contiguous host buffer and compared, and the image read through a portal.
#include <algorithm>
#include <cstdio>

#include "hwctl/registers.h"
#include "tools/demo_steps.h"

namespace demo {

namespace {

// The paged host buffer is allocated with share permission so the second process can map it.
constexpr uint32_t kShare = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE | KX7350_PERMISSION_SHARE;
// 64 x 64 = 4096 bytes; kHalf is 32 rows, the upper or lower half of the volume.
constexpr uint32_t kImageBytes = kEdge * kEdge;
constexpr int32_t kHalf = kEdge / 2;
// The render operation that copies the Volume array into Image0 over the view range.
constexpr uint32_t kCopyVolumeToImage = 0x1F550000;

// A command word: the command code in the top four bits, `mask` from bit 12, the register number
// in the low bits. In the render list, a mask of 3 is followed by two value words and a mask of 1
// by one.
uint64_t load_reg(uint32_t reg, uint64_t mask) { return uint64_t{KX7350_CMD_LOAD_REG} << 60 | mask << 12 | reg; }

// A board buffer of `descriptor`; its status and (on success) the record.
Kx7350_dr_buffer_attach board_buffer(Demo& demo, const Board& board, buffer_descriptor descriptor) {
    Kx7350_dr_buffer_attach record{};
    record.status = -1;
    record.buffer_descriptor = descriptor;
    // The -1 preset is restored when the request fails, so callers' `status == 0` test fails
    // instead of reading stale record contents.
    if (demo.request(board.handle, KX7350_DR_IOCTL_BUFFER_ALLOC, &record) != STATUS_SUCCESS) record.status = -1;
    return record;
}

}  // namespace

// A transfer over whole 64-byte rows [row, row + count) of plane 0, host side kEdge x count. For
// example, rows(v, 32, 32, ...) gives range {0,32,0}..{63,63,0} and host size {64,32,1}. The
// callers pass a client address with no host buffer (kNone) and 0 with one. host_element_size
// stays 0, the value transfer_record in the tests writes for one-byte elements.
Kx7350_dr_buffer_load rows(uint32_t buffer_id, int32_t row, int32_t count, uint32_t host_buffer, uint32_t host) {
    Kx7350_dr_buffer_load r{};
    r.status = kNone;
    r.event_id = kNone;
    r.render_id = kNone;
    r.wait_id = kNone;
    r.buffer_id = buffer_id;
    r.range.range_min = {0, row, 0};
    r.range.range_max = {kEdge - 1, row + count - 1, 0};
    r.host_buffer_id = host_buffer;
    r.host_ptr = host;
    r.host_dimension = 2;
    r.host_size = {kEdge, count, 1};
    return r;
}

uint32_t transfer_and_sync(Demo& demo, const Board& board, uint32_t code, Kx7350_dr_buffer_load r) {
    // Three outcomes: kNone if the request failed, the driver's status if it rejected the
    // transfer, and otherwise the result of waiting on the transfer's event.
    if (demo.request(board.handle, code, &r) != STATUS_SUCCESS) return kNone;
    if (r.status != KX7350_DR_OK) return r.status;
    const Kx7350_dr_sync s = demo.sync(board, r.event_id);
    // A sync that answers OK without the event having occurred (for example, after the timeout)
    // counts as no answer, kNone. Otherwise the sync's own status comes back, which is
    // KX7350_DR_OK only on success.
    return s.status == KX7350_DR_OK && s.wait_status != KX7350_DR_SYNC_WAIT_STATUS_OCCURRED ? kNone : s.status;
}

std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed) {
    std::vector<uint8_t> data(bytes);
    // i * 7 alone repeats every 256 bytes; the i >> 8 term shifts each 256-byte block so no two
    // rows of the 64-byte-wide volume are alike. Different seeds keep boards and halves apart.
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + seed * 31 + (i >> 8));
    return data;
}

std::string compare(const std::vector<uint8_t>& seen, const std::vector<uint8_t>& expected) {
    // The four-iterator mismatch stops at the shorter range. When one side ends first, its byte
    // prints as 0x00 at the position where the other continues.
    const auto diff = std::mismatch(seen.begin(), seen.end(), expected.begin(), expected.end());
    if (diff.first == seen.end() && diff.second == expected.end()) return std::to_string(seen.size()) + " bytes equal";
    char text[96];
    const auto at = static_cast<std::size_t>(diff.first - seen.begin());
    std::snprintf(text, sizeof text, "byte %zu is 0x%02X, expected 0x%02X", at,
                  diff.first == seen.end() ? 0u : *diff.first, diff.second == expected.end() ? 0u : *diff.second);
    return text;
}

void allocate_buffers(Demo& demo) {
    for (Board& board : demo.boards) {
        // The volume and the image get identical descriptors, so the padded extents read back for
        // the volume stand for both.
        const Kx7350_dr_buffer_attach volume = board_buffer(demo, board, {1, 0, {kEdge, kEdge, 1}});
        const Kx7350_dr_buffer_attach image = board_buffer(demo, board, {1, 0, {kEdge, kEdge, 1}});
        // Two lookup tables of 1024 four-byte entries.
        const Kx7350_dr_buffer_attach t0 = board_buffer(demo, board, {0, 3, {1024, 1, 1}});
        const Kx7350_dr_buffer_attach t1 = board_buffer(demo, board, {0, 3, {1024, 1, 1}});
        // Success needs all four allocations. The status printed is only the volume's.
        const bool ok = volume.status == 0 && image.status == 0 && t0.status == 0 && t1.status == 0;
        board.volume = volume.buffer_id;
        board.image = image.buffer_id;
        board.tables[0] = t0.buffer_id;
        board.tables[1] = t1.buffer_id;
        // This is the descriptor as the driver wrote it back, holding the padded width and height.
        board.padded = volume.buffer_descriptor.buffer_size;
        char text[128];
        std::snprintf(text, sizeof text, "volume %08X, image %08X (%dx%d padded), tables %08X %08X", board.volume,
                      board.image, board.padded.width, board.padded.height, board.tables[0], board.tables[1]);
        demo.report("board buffers (volume, image, 2 tables), " + board_name(board),
                    driver_status_name(static_cast<uint32_t>(volume.status)), text, ok);

        // A paged host buffer the second process may map, and a contiguous one.
        Kx7350_dr_host_buffer_alloc paged{kNone, kNone, 0, kImageBytes, kShare};
        // The NTSTATUS of these two requests is not checked; the status fields read back in the
        // records decide the result.
        demo.request(board.handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, &paged);
        Kx7350_dr_host_buffer_alloc contiguous{kNone, kNone, 0, kImageBytes, 0};
        demo.request(board.handle, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG, &contiguous);
        board.host_buffer = paged.host_buffer_id;
        board.host_view = static_cast<uint32_t>(paged.uva);
        board.contiguous_buffer = contiguous.host_buffer_id;
        board.contiguous_view = static_cast<uint32_t>(contiguous.uva);
        std::snprintf(text, sizeof text, "paged %08X at %08X, contiguous %08X at %08X, %u bytes each",
                      paged.host_buffer_id, board.host_view, contiguous.host_buffer_id, board.contiguous_view,
                      contiguous.size);
        // Success also requires both sizes to be exactly kImageBytes. The status printed is the
        // contiguous buffer's.
        demo.report("host buffers (paged, contiguous) on " + board_name(board),
                    driver_status_name(contiguous.status), text,
                    paged.status == 0 && contiguous.status == 0 && paged.size == kImageBytes &&
                        contiguous.size == kImageBytes);

        // The second process maps the paged buffer and writes the volume's lower half into it;
        // the owner sees the bytes in its own view.
        Kx7350_dr_kernel_buffer_map map{kNone, board.host_buffer, kNone, 0, 0, 0, 0};
        // The second process uses its own handle and its own memory for the request record.
        demo.request(demo.second, board.second, KX7350_DR_IOCTL_KERNEL_BUFFER_MAP, &map);
        board.second_view = static_cast<uint32_t>(map.uva);
        // Seed index*2+1 is the same one load_volumes uses for the lower half, so this host buffer
        // then holds exactly what that load copies in.
        const std::vector<uint8_t> lower = pattern(kHalf * kEdge, board.index * 2 + 1);
        const bool written = map.status == 0 && demo.second.write(board.second_view, lower.data(), kHalf * kEdge);
        std::vector<uint8_t> seen(lower.size());
        // Reading through the client's view shows that both mappings reach the same pages.
        demo.client.read(board.host_view, seen.data(), kHalf * kEdge);
        std::snprintf(text, sizeof text, "map %08X at %08X; owner's view: ", map.map_id, board.second_view);
        demo.report("second process maps the paged host buffer", driver_status_name(map.status),
                    text + compare(seen, lower), written && seen == lower);
    }
}

// This needs allocate_buffers first: the lower half comes from the paged host buffer that the
// second process filled there.
void load_volumes(Demo& demo) {
    for (Board& board : demo.boards) {
        // The upper half from the client's own memory, the lower half from the shared host buffer.
        const std::vector<uint8_t> upper = pattern(kHalf * kEdge, board.index * 2);
        const uint32_t memory = demo.client.alloc(kHalf * kEdge);
        demo.client.write(memory, upper.data(), kHalf * kEdge);
        const uint32_t from_memory =
            transfer_and_sync(demo, board, KX7350_DR_IOCTL_BUFFER_LOAD, rows(board.volume, 0, kHalf, kNone, memory));
        // Freed only after transfer_and_sync, which has waited on the load's event.
        demo.client.free(memory);
        demo.report("client memory -> volume board buffer, upper half",
                    driver_status_name(from_memory),
                    board_name(board) + ", " + std::to_string(kHalf * kEdge) + " bytes",
                    from_memory == KX7350_DR_OK);

        // With a host buffer given, the host side starts at 0 in that buffer rather than at a
        // client address.
        const uint32_t from_host = transfer_and_sync(demo, board, KX7350_DR_IOCTL_BUFFER_LOAD,
                                                     rows(board.volume, kHalf, kHalf, board.host_buffer, 0));
        demo.report("paged host buffer -> volume board buffer, lower half",
                    driver_status_name(from_host),
                    board_name(board) + ", " + std::to_string(kHalf * kEdge) + " bytes",
                    from_host == KX7350_DR_OK);
        // The expected contents are rebuilt from the two patterns whether or not the loads
        // succeeded: upper half rows 0-31, lower half rows 32-63. The render and portal checks
        // compare against them.
        board.volume_bytes = upper;
        const std::vector<uint8_t> lower = pattern(kHalf * kEdge, board.index * 2 + 1);
        board.volume_bytes.insert(board.volume_bytes.end(), lower.begin(), lower.end());
    }
}

void render_and_unload(Demo& demo) {
    for (Board& board : demo.boards) {
        Kx7350_dr_all_buffers_data set{};
        for (auto& b : set.buffers) b.buffer_id = kNone;
        for (auto& l : set.luts) l.buffer_id = kNone;
        const Kx7350_dr_range whole{{0, 0, 0}, {kEdge - 1, kEdge - 1, 0}, {0, 0, 0}, KX7350_DR_RANGE_MODE_OFFSET};
        set.buffers[0] = {board.volume, whole};
        set.buffers[1] = {board.image, whole};
        set.luts[0] = {board.tables[0], 1, 256, 0};
        set.luts[1] = {board.tables[1], 2, 1024, 0};
        // The view range, then the copy; the block ends only once the copy has finished.
        const uint64_t list[] = {load_reg(ViewFrustumRangeMin, 3), 0, uint64_t(kEdge - 1) << 16 | (kEdge - 1),
                                 load_reg(RenderOperation, 1), kCopyVolumeToImage};
        const uint32_t set_address = demo.client.alloc(sizeof set);
        const uint32_t list_address = demo.client.alloc(sizeof list);
        demo.client.write(set_address, &set, sizeof set);
        demo.client.write(list_address, list, sizeof list);
        Kx7350_dr_render render{};
        render.status = kNone;
        render.lut_load_id = render.load_id = render.unload_id = kNone;
        render.all_buffers_data = set_address;
        render.render_buffer = list_address;
        render.render_count = std::size(list);
        render.written[0] = 1;
        // The NTSTATUS is ignored; render.status, preset to kNone, shows whether the driver
        // answered.
        demo.request(board.handle, KX7350_DR_IOCTL_RENDER, &render);
        // Set and list are freed before the sync, so the step depends on the driver having read
        // them while handling the request.
        demo.client.free(set_address);
        demo.client.free(list_address);
        // When the render is rejected, the zeroed sync record is never reported: the status shown
        // and the success test both use render.status then.
        const Kx7350_dr_sync s = render.status == KX7350_DR_OK ? demo.sync(board, render.render_id) : Kx7350_dr_sync{};
        demo.report("render: volume -> image board buffer, 2 table loads",
                    driver_status_name(render.status == 0 ? s.status : render.status),
                    board_name(board) + ", render event " + hex(render.render_id),
                    render.status == KX7350_DR_OK && s.status == KX7350_DR_OK &&
                        s.wait_status == KX7350_DR_SYNC_WAIT_STATUS_OCCURRED);

        // The image into the contiguous host buffer, compared with what was loaded.
        const uint32_t unloaded = transfer_and_sync(demo, board, KX7350_DR_IOCTL_BUFFER_UNLOAD,
                                                    rows(board.image, 0, kEdge, board.contiguous_buffer, 0));
        std::vector<uint8_t> seen(kImageBytes);
        demo.client.read(board.contiguous_view, seen.data(), kImageBytes);
        std::vector<uint8_t> expected = board.volume_bytes;
        // Flips byte 2048, the first byte of row 32, with 0x5A, so the compare reports exactly
        // that byte and the step fails.
        if (demo.options.inject_mismatch) expected[kImageBytes / 2] ^= 0x5A;
        demo.report("image board buffer -> contiguous host buffer, compare",
                    driver_status_name(unloaded),
                    board_name(board) + ": " + compare(seen, expected),
                    unloaded == KX7350_DR_OK && seen == expected);
    }
}

void read_through_portal(Demo& demo) {
    for (const Board& board : demo.boards) {
        Kx7350_dr_buffer_map map{};
        map.status = kNone;
        map.buffer_id = board.image;
        map.map_id = kNone;
        // Read-write: the board misreads byte elements of 2-D arrays through a read-only portal.
        map.access_share = KX7350_PERMISSION_READ | KX7350_PERMISSION_WRITE;
        map.range = {{0, 0, 0}, {kEdge - 1, kEdge - 1, 0}, {0, 0, 0}, KX7350_DR_RANGE_MODE_OFFSET};
        demo.request(board.handle, KX7350_DR_IOCTL_BUFFER_MAP, &map);
        std::vector<uint8_t> seen(kImageBytes);
        // The portal's user address is read as a 32-bit address in the client process.
        const bool read = map.status == KX7350_DR_OK && demo.client.read(static_cast<uint32_t>(map.uva), seen.data(), kImageBytes);
        char text[64];
        std::snprintf(text, sizeof text, "map %08X, %u bytes at %08X: ", map.map_id, map.size, static_cast<uint32_t>(map.uva));
        demo.report("read the image board buffer through a portal", driver_status_name(map.status),
                    text + compare(seen, board.volume_bytes), read && seen == board.volume_bytes);
        // Portals and transfers of a board exclude each other: the mapping goes before more work.
        Kx7350_dr_buffer_unmap unmap{kNone, map.map_id, {}};
        demo.request(board.handle, KX7350_DR_IOCTL_BUFFER_UNMAP, &unmap);
        demo.report("unmap the portal", driver_status_name(unmap.status), board_name(board), unmap.status == KX7350_DR_OK);
    }
}

}  // namespace demo
