// Allocation, mapping, unmapping and free of host buffers through clients' requests.
#include <cstring>

#include "core/dki_bus_addr.h"
#include "hostmem_fixture.h"
#include "platform/memory/memory_settings.h"

namespace hostmem_test {
namespace {

std::vector<uint8_t> pattern(uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
    return data;
}

TEST_F(HostmemTest, BuffersOfEveryKindAreRoundedMappedIntoTheOwnerAndReadableByAnotherProcess) {
    // Scattered placement puts neighbouring pages of a paged buffer on frames that are not
    // adjacent, which the physical-address check further down relies on.
    machine->set_frame_placement(platform::FramePlacement::scattered);
    struct Case {
        uint32_t size;
        bool contiguous;
        uint32_t rounded;
    };
    // Each case pairs a requested size with the whole-page size expected back: a byte or a page
    // less one rounds up to one page, a byte past a page to two pages, and an exact multiple stays
    // as it is, for paged and contiguous buffers alike.
    const Case cases[] = {{1, false, kPage},      {4095, false, kPage}, {4097, false, 2 * kPage},
                          {3 * kPage, false, 3 * kPage}, {1, true, kPage}, {4095, true, kPage},
                          {4097, true, 2 * kPage}};
    // The seed rises once per case, so each case writes a pattern that differs from the one
    // before.
    uint8_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << (c.contiguous ? " contiguous" : " paged"));
        Kx7350_dr_host_buffer_alloc made = alloc(*a, a0, c.size, 7, c.contiguous);
        ASSERT_EQ(made.status, 0u);
        EXPECT_EQ(made.host_buffer_id >> 24, 0x03u);  // board 0, open 3
        EXPECT_EQ(made.size, c.rounded);
        EXPECT_EQ(made.permission_share, 7u);
        // The upper half of the address is zero, so the 32-bit view taken from it next loses
        // nothing.
        EXPECT_EQ(made.uva >> 32, 0u);
        const uint32_t view = static_cast<uint32_t>(made.uva);
        const hostmem_buffer_record kept = record(made.host_buffer_id);
        EXPECT_EQ(kept.size, c.rounded);
        EXPECT_EQ(kept.uva, view);
        // The kind is kept in the record's state word: 1 for contiguous and 0 for paged. Only
        // paged buffers carry kva_extra.
        EXPECT_EQ(kx7350_hostmem_field(kept.state, KX7350_HOSTMEM_KMEMTYPE_SHIFT), c.contiguous ? 1u : 0u);
        EXPECT_EQ(kept.kva_extra == nullptr, c.contiguous);
        if (c.contiguous) {
            // One run that covers the whole buffer.
            ASSERT_NE(kept.ba, nullptr);
            EXPECT_EQ(kept.ba->sg_count, 1u);
            EXPECT_EQ(kept.ba->entry[0].length, c.rounded);
        } else {
            EXPECT_EQ(kept.ba, nullptr);
            if (c.rounded > kPage) {  // scattered frames: neighbouring pages are not adjacent
                // Compares the frame under the first page with the frame under the second, through
                // the owner's view.
                EXPECT_NE(a->query(view).physical + kPage, a->query(view + kPage).physical);
            }
        }

        const std::vector<uint8_t> bytes = pattern(c.rounded, seed++);
        ASSERT_TRUE(a->write(view, bytes.data(), c.rounded));

        // The owner's own map hands back the buffer ID and its existing view rather than a new
        // mapping, so the map count stays at zero.
        Kx7350_dr_kernel_buffer_map mine = map(*a, a0, made.host_buffer_id);
        EXPECT_EQ(mine.status, 0u);
        EXPECT_EQ(mine.map_id, made.host_buffer_id);
        EXPECT_EQ(mine.uva, made.uva);
        EXPECT_EQ(mine.size, c.rounded);
        EXPECT_EQ(field(made.host_buffer_id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 0u);

        // A second process, through board 1, gets a mapping ID of its own and a view of its own,
        // and the buffer's map count rises to 1.
        Kx7350_dr_kernel_buffer_map theirs = map(*b, b1, made.host_buffer_id);
        ASSERT_EQ(theirs.status, 0u);
        EXPECT_EQ(theirs.map_id >> 24, 0x10u);  // board 1, open 0
        EXPECT_EQ(theirs.uva >> 32, 0u);
        EXPECT_EQ(theirs.size, c.rounded);
        std::vector<uint8_t> seen(c.rounded);
        // Reading through B's view what A wrote through its view shows both views reach the same
        // memory.
        ASSERT_TRUE(b->read(static_cast<uint32_t>(theirs.uva), seen.data(), c.rounded));
        EXPECT_EQ(seen, bytes);
        EXPECT_EQ(field(made.host_buffer_id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 1u);
    }
}

// Shares 7 and 15 are accepted. In the log, the buffer's share 3 shows as READ WRITE and share 0
// as NONE, and both are refused with status 24 against the requested READ WRITE SHARE.
TEST_F(HostmemTest, SharingNeedsReadWriteAndShareExceptForTheOwnersOwnOpen) {
    trace(kMappingAndHostmemTrace);
    struct Case {
        uint32_t share;
        uint32_t status;
        const char* buffer_words;
    };
    const Case cases[] = {{7, 0, nullptr}, {15, 0, nullptr}, {3, 24, "\t\tREAD   WRITE               "},
                          {0, 24, "\t\tNONE"}};
    // A's open on board 1 is not the open that allocated the buffer, so A's own maps through it
    // are held to the same share rule as B's.
    Handle a_on_1 = open_on(*a, 1);  // the same process through another board
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "share " << c.share);
        const uint32_t id = alloc(*a, a0, kPage, c.share).host_buffer_id;
        for (Process* p : {b, a}) {
            // The passed map_id of 0x5A5A5A5A shows that a refusal leaves the record's map_id, uva
            // and size as the request filled them.
            Kx7350_dr_kernel_buffer_map got = map(*p, p == b ? b1 : a_on_1, id, 0x5A5A5A5A);
            EXPECT_EQ(got.status, c.status);
            if (c.status == 0) {
                EXPECT_NE(got.map_id, id);
                // The top nibble of a mapping ID is the board, so both successful maps made
                // through board 1 carry a 1 there.
                EXPECT_EQ(got.map_id >> 28, 1u);
            } else {
                EXPECT_EQ(got.map_id, 0x5A5A5A5Au);
                EXPECT_EQ(got.uva, 0x2222222233333333ull);
                EXPECT_EQ(got.size, 0x44444444u);
            }
        }
        // The count is 2 only when both maps, B's and A's through board 1, succeed. Refusals add
        // nothing.
        EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), c.status == 0 ? 2u : 0u);
        if (c.buffer_words) {
            // The two dumps of this case's refusals are the last ones in the log.
            const std::vector<std::string> lines = log_lines(log());
            bool found = false;
            // Scans only the log's tail. Each refusal dumps four lines: a header, the buffer's
            // permission words, a header and the requested words.
            for (std::size_t i = lines.size() - 12; i + 3 < lines.size(); ++i) {
                if (lines[i].find("ERROR:   Buffer permission") == std::string::npos) continue;
                found = true;
                EXPECT_NE(lines[i + 1].find(std::string("ERROR:   ") + c.buffer_words), std::string::npos);
                EXPECT_NE(lines[i + 2].find("ERROR:   Requested permission"), std::string::npos);
                EXPECT_NE(lines[i + 3].find("ERROR:   \t\tREAD   WRITE  SHARE        "), std::string::npos);
            }
            EXPECT_TRUE(found);
        }
    }
}

TEST_F(HostmemTest, AFreeWhileAnotherProcessMapsIsDeferredUntilItsLastUnmap) {
    const Kx7350_dr_host_buffer_alloc made = alloc(*a, a0, 2 * kPage);
    const uint32_t id = made.host_buffer_id;
    const std::vector<uint8_t> bytes = pattern(2 * kPage, 9);
    ASSERT_TRUE(a->write(static_cast<uint32_t>(made.uva), bytes.data(), 2 * kPage));
    const Kx7350_dr_kernel_buffer_map first = map(*b, b1, id);
    const Kx7350_dr_kernel_buffer_map second = map(*b, b1, id);
    ASSERT_EQ(first.status, 0u);
    ASSERT_EQ(second.status, 0u);
    // Two maps by the same open of the same buffer are separate mappings with distinct IDs.
    EXPECT_NE(first.map_id, second.map_id);
    // The kernel pool's size before the free, to show that memory is released only once the last
    // mapping goes.
    const size_t pool_before = machine->kernel_allocations().size();

    // Only the owner's open may free, so B's attempt is refused and the owner's view stays
    // readable.
    EXPECT_EQ(free(*b, b1, id), static_cast<uint32_t>(KX7350_DR_ERR_PERMISSION));
    EXPECT_TRUE(readable(*a, static_cast<uint32_t>(made.uva)));
    // The owner's free succeeds at once but only marks the buffer: NEED_TO_FREE and IN_USE both
    // stay set while B still maps it.
    EXPECT_EQ(free(*a, a0, id), 0u);
    EXPECT_FALSE(readable(*a, static_cast<uint32_t>(made.uva)));  // the owner's view is gone at once
    EXPECT_EQ(field(id, KX7350_HOSTMEM_NEED_TO_FREE_SHIFT), 1u);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    std::vector<uint8_t> seen(2 * kPage);
    ASSERT_TRUE(b->read(static_cast<uint32_t>(second.uva), seen.data(), 2 * kPage));  // the memory stays
    EXPECT_EQ(seen, bytes);
    // A second free, and any new map from either process, is answered ALREADY_FREED. A map refusal
    // also sets map_id to kNone.
    EXPECT_EQ(free(*a, a0, id), static_cast<uint32_t>(KX7350_DR_ERR_ALREADY_FREED));
    for (auto [process, handle] : {std::pair{a, a0}, std::pair{b, b1}}) {
        Kx7350_dr_kernel_buffer_map refused = map(*process, handle, id);
        EXPECT_EQ(refused.status, static_cast<uint32_t>(KX7350_DR_ERR_ALREADY_FREED));
        EXPECT_EQ(refused.map_id, kNone);
    }

    // One of B's two mappings remains, so the buffer stays in use.
    EXPECT_EQ(unmap(*b, b1, first.map_id), 0u);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_IN_USE_SHIFT), 1u);
    EXPECT_EQ(unmap(*b, b1, second.map_id), 0u);  // the last one completes the free
    const hostmem_buffer_record gone = record(id);
    EXPECT_EQ(kx7350_hostmem_field(gone.state, KX7350_HOSTMEM_IN_USE_SHIFT), 0u);
    // The completed free leaves the slot with the freed kva marker and no kva_extra, but keeps the
    // ID.
    EXPECT_EQ(gone.kva, KX7350_HOSTMEM_KVA_FREED);
    EXPECT_EQ(gone.kva_extra, nullptr);
    EXPECT_EQ(gone.id, id);
    EXPECT_FALSE(readable(*b, static_cast<uint32_t>(second.uva)));
    EXPECT_LT(machine->kernel_allocations().size(), pool_before);
    // Once the slot is no longer in use, a free of its ID reports BAD_ID. With tracing on, it also
    // logs that the ID is not in use.
    EXPECT_EQ(free(*a, a0, id), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
    trace(kMappingAndHostmemTrace);
    EXPECT_EQ(free(*a, a0, id), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
    EXPECT_NE(log().find("Hostmem buffer ID 0x" + hex8(id) + " is not in use."), std::string::npos);

    // The same open taking the same slot again gets the very same identifier.
    EXPECT_EQ(alloc(*a, a0, kPage).host_buffer_id, id);
}

TEST_F(HostmemTest, BadInputIsRefusedWithAClearStatusAndChangesNothing) {
    trace(kMappingAndHostmemTrace);
    const uint32_t id = alloc(*a, a0, kPage).host_buffer_id;
    // B now holds opens on both boards, plus a second open on board 1, so mappings can be tried
    // through the wrong board or the wrong open.
    Handle b0 = open_on(*b, 0);       // B's open 0 of board 0
    Handle b1_other = open_on(*b, 1);  // B's open 1 of board 1
    const uint32_t on_1 = map(*b, b1, id).map_id;
    const uint32_t on_0 = map(*b, b0, id).map_id;
    ASSERT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 2u);

    struct Case {
        const char* what;
        Handle handle;
        uint32_t map_id;
        uint32_t status;
    };
    // A board-0 mapping ID sent to board 1 is BAD_ID, another open's mapping is PERMISSION, and
    // the owner's buffer ID is NOT_PRESENT because the owner's map made no mapping entry.
    const Case cases[] = {
        {"another board's mapping", b1, on_0, KX7350_DR_ERR_BAD_ID},
        {"another open's mapping", b1_other, on_1, KX7350_DR_ERR_PERMISSION},
        {"the owner's own ID", a0, id, KX7350_DR_ERR_NOT_PRESENT},
        {"no mapping at all", b1, 0x10000077, KX7350_DR_ERR_NOT_PRESENT},
        {"-1 while slots are free", b1, kNone, KX7350_DR_ERR_BAD_ID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handles are matched by value: only a0 belongs to A, and every other handle is B's.
        Process& p = c.handle.value() == a0.value() ? *a : *b;
        EXPECT_EQ(unmap(p, c.handle, c.map_id), c.status);
        EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 2u);
        // A refusal must leave both the buffer's count and the kernel's live mappings untouched.
        EXPECT_EQ(live_kernel_mappings(), 2u);
    }
    EXPECT_NE(log().find("Map ID 0x" + hex8(on_1) + " is not owned by this process."), std::string::npos);

    // An entry that is not a host-buffer mapping (a portal's) is refused before anything changes.
    // The entry is changed with the board's mutex and per_host_mutex held, as a mapping request
    // holds them.
    {
        Machine::KernelThread thread(*machine);
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, KX7350_PRIVATE_OPEN);
        const kx7350_test::MutexHeld host_held(board, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        // The low byte of a mapping ID indexes the board's mapping table. Marking that entry HW
        // makes the unmap refuse it as the wrong space, and the block further down sets it back to
        // a kernel mapping.
        board->mapping_data_structure[on_1 & 0xFF].kind = KX7350_MAPPING_KIND_HW;
    }
    EXPECT_EQ(unmap(*b, b1, on_1), static_cast<uint32_t>(KX7350_DR_ERR_WRONG_SPACE));
    EXPECT_NE(log().find("is for host HW address space"), std::string::npos);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 2u);
    {
        Machine::KernelThread thread(*machine);
        per_device* const board = board_record(1);
        const kx7350_test::BoardHeld board_held(board, KX7350_PRIVATE_OPEN);
        const kx7350_test::MutexHeld host_held(board, KX7350_PRIVATE_OPEN, kx7350_host()->per_host_mutex);
        board->mapping_data_structure[on_1 & 0xFF].kind = KX7350_MAPPING_KIND_KERNEL;
    }

    // The holders can still remove their mappings; a second unmap finds nothing.
    EXPECT_EQ(unmap(*b, b1, on_1), 0u);
    // The first unmap removed the entry, so repeating it finds nothing.
    EXPECT_EQ(unmap(*b, b1, on_1), static_cast<uint32_t>(KX7350_DR_ERR_NOT_PRESENT));
    EXPECT_EQ(unmap(*b, b0, on_0), 0u);
    EXPECT_EQ(field(id, KX7350_HOSTMEM_MAP_COUNT_SHIFT), 0u);

    // Map refusals of bad IDs keep map_id as passed.
    for (uint32_t bad : {kNone, id + 1, id | 0x100}) {
        // The IDs tried are kNone, the next slot's ID and the ID with an extra bit set. Each is
        // refused as BAD_ID while the passed 0x77 is left in map_id.
        Kx7350_dr_kernel_buffer_map got = map(*b, b1, bad, 0x77);
        EXPECT_EQ(got.status, static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));
        EXPECT_EQ(got.map_id, 0x77u);
    }
    EXPECT_NE(log().find("Hostmem buffer ID 0xFFFFFFFF invalid"), std::string::npos);
    EXPECT_EQ(free(*a, a0, kNone), static_cast<uint32_t>(KX7350_DR_ERR_BAD_ID));

    // A record the client cannot reach fails the request as a whole.
    EXPECT_EQ(a->device_control(a0, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, 0x10), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b->device_control(b1, KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP, 0x10), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace hostmem_test
