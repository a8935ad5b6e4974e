// The allocate, attach and detach requests as clients see them, and the close's release.
#include <cstring>

#include "hwmem/hwmem_ids.h"
#include "hwmem_fixture.h"

namespace {

using namespace hwmem_test;

constexpr uint32_t kBoard = 256 * kMiB;
constexpr uint32_t k104Cubed = 1125376;  // 104 * 104 * 104 bytes raised to a multiple of 1024

TEST_F(HwmemTest, TwoOpensShareABufferUntilTheLastLockGoes) {
    // A 256 MiB board, so the totals below are measured against kBoard.
    boot_board(256);
    Open a = open_client();
    Open b = open_client();
    EXPECT_EQ(bytes(a), std::make_pair(kBoard, 0u));

    // The 0x1FF share is sent in, but the record keeps 0xFF, as checked below.
    Kx7350_dr_buffer_attach made = alloc(a, descriptor(2, 0, 100, 100, 100), 0x1FF);
    ASSERT_EQ(made.status, 0);
    const uint32_t id = made.buffer_id;
    // The identifier packs the board into bits 28 and up, the generation into bits 8 to 27 and the
    // slot into the low byte.
    EXPECT_EQ(id, 0u << 28 | 1u << 8 | 0u);  // board 0, generation 1, slot 0
    EXPECT_EQ(made.permission_share, 0x1FFu) << "sent in, not written back";
    EXPECT_EQ(made.buffer_descriptor.dimension, 2);
    EXPECT_EQ(made.buffer_descriptor.element_size, 0);
    // Each extent of 100 single-byte elements comes back padded to 104.
    EXPECT_EQ(made.buffer_descriptor.buffer_size.width, 104);
    EXPECT_EQ(made.buffer_descriptor.buffer_size.height, 104);
    EXPECT_EQ(made.buffer_descriptor.buffer_size.depth, 104);
    inspect([&](per_device* p) {
        const buffer_record* r = p->hwmem.buffer_info[0].buffer_record;
        ASSERT_NE(r, nullptr);
        // A small buffer sits at the top of the board: 268435456 − 1125376 = 267310080.
        EXPECT_EQ(r->address, 267310080u);
        EXPECT_EQ(r->size, k104Cubed);
        EXPECT_EQ(r->permission_share, 0xFFu);
        EXPECT_EQ(p->hwmem.buffer_list->size, 267310080u) << "the free region below keeps the head";
        EXPECT_EQ(p->hwmem.next_buffer, p->hwmem.buffer_list);
        expect_consistent(p);
    });
    const std::pair<uint32_t, uint32_t> held{kBoard - k104Cubed, k104Cubed};
    EXPECT_EQ(bytes(a), held);

    // Two attaches by the same open still make that open a single lock holder, as the counts after
    // the detach show.
    for (int i = 0; i < 2; ++i) {
        Kx7350_dr_buffer_attach seen = attach(b, id);
        EXPECT_EQ(seen.status, 0);
        EXPECT_EQ(seen.permission_share, 0xFFu);
        EXPECT_EQ(seen.buffer_descriptor.buffer_size.width, 104);
        EXPECT_EQ(seen.buffer_descriptor.buffer_size.depth, 104);
        EXPECT_EQ(bytes(b), held);
    }
    EXPECT_EQ(detach(b, id), 0);
    EXPECT_EQ(bytes(b), held) << "one of two attaches given back: still locked";
    inspect([&](per_device* p) {
        const buffer_record* r = p->hwmem.buffer_info[0].buffer_record;
        // LOCK_COUNT counts opens that hold the buffer, not attaches: after two attaches by b and
        // one detach, it is a and b.
        EXPECT_EQ(kx7350_hwmem_get(r, KX7350_HWMEM_LOCK_COUNT), 2u);
        EXPECT_EQ(r->lock_per_open[0], 1u);
        EXPECT_EQ(r->lock_per_open[1], 1u);
    });

    a.process->close(a.handle);
    EXPECT_EQ(bytes(b), held) << "the owner's close leaves it to the other holder";
    inspect([&](per_device* p) {
        EXPECT_EQ(p->hwmem.buffer_info[0].id, id);
        EXPECT_EQ(kx7350_hwmem_get(p->hwmem.buffer_info[0].buffer_record, KX7350_HWMEM_LOCK_COUNT), 1u);
    });

    EXPECT_EQ(detach(b, id), 0);
    // After b's last lock goes, the buffer is stale. Its bytes count as free, but its slot and
    // identifier stay.
    EXPECT_EQ(bytes(b), std::make_pair(kBoard, 0u)) << "stale: its bytes count as free";
    inspect([&](per_device* p) {
        EXPECT_EQ(p->hwmem.buffer_info[0].id, id) << "a stale buffer keeps its identifier";
        EXPECT_TRUE(kx7350_hwmem_is_stale(p->hwmem.buffer_info[0].buffer_record));
        expect_consistent(p);
    });
    // b no longer holds the buffer, so the answer is "not present" rather than a bad identifier.
    EXPECT_EQ(detach(b, id), KX7350_DR_ERR_NOT_PRESENT);

    EXPECT_EQ(attach(b, id).status, 0);
    EXPECT_EQ(bytes(b), held) << "attaching to a stale buffer counts it as used again";
}

TEST_F(HwmemTest, CloseDropsEveryLockOfTheOpenAndReleasesWhatNobodyHolds) {
    boot_board(256);
    Open a = open_client();
    Open b = open_client();
    // 1024 × 1024 single-byte elements is exactly 1 MiB, so no rounding enters the byte totals.
    const uint32_t shared = alloc(a, descriptor(1, 0, 1024, 1024)).buffer_id;  // 1 MiB
    const uint32_t own = alloc(b, descriptor(0, 0, 4096)).buffer_id;           // 4 KiB
    for (int i = 0; i < 3; ++i) ASSERT_EQ(attach(b, shared).status, 0);
    EXPECT_EQ(bytes(a), std::make_pair(kBoard - kMiB - 4096, kMiB + 4096));

    // Closing b drops its three attaches on shared in one step and releases own, which no other
    // open held.
    b.process->close(b.handle);
    EXPECT_EQ(bytes(a), std::make_pair(kBoard - kMiB, kMiB));
    EXPECT_EQ(attach(a, own).status, KX7350_DR_ERR_BAD_ID) << "released at once: nobody else held it";
    inspect([&](per_device* p) {
        const buffer_record* r = p->hwmem.buffer_info[shared & 0xFF].buffer_record;
        EXPECT_EQ(kx7350_hwmem_get(r, KX7350_HWMEM_LOCK_COUNT), 1u) << "three attaches count once";
        EXPECT_EQ(r->lock_per_open[1], 0u);
        expect_consistent(p);
    });
    // The log prints the identifier as eight upper-case hex digits after "0x", so the expected
    // line is built the same way.
    EXPECT_NE(log().find("Buffer ID 0x" + [&] {
                  char text[16];
                  std::snprintf(text, sizeof text, "%08X", own);
                  return std::string(text);
              }() + " not valid now"),
              std::string::npos);

    // With the last holder gone, shared is released and the board returns to a single free region.
    a.process->close(a.handle);
    inspect([&](per_device* p) {
        EXPECT_EQ(regions_of(p), (std::vector<Region>{{0, kBoard, false}}));
        for (const buffer_info& slot : p->hwmem.buffer_info) EXPECT_FALSE(slot.in_use);
    });
}

TEST_F(HwmemTest, SlotsRunOutAtTwoHundredFiftySixAndTheLowestStaleBufferGivesItsUp) {
    boot_board(256);
    Open a = open_client();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 256; ++i) {
        Kx7350_dr_buffer_attach made = alloc(a, descriptor(0, 0, 1024));
        ASSERT_EQ(made.status, 0) << i;
        ids.push_back(made.buffer_id);
    }
    // With all 256 slots taken by locked buffers, the request fails. The identifier comes back as
    // the value that was sent in.
    Kx7350_dr_buffer_attach refused = alloc(a, descriptor(0, 0, 1024));
    EXPECT_EQ(refused.status, KX7350_DR_ERR_TOO_MANY_BUFFERS);
    EXPECT_EQ(refused.buffer_id, 0xAAAAAAAAu);
    EXPECT_NE(log().find("Maximum of 256 HW buffers allocated"), std::string::npos);

    // Small buffers fill the board from the top: slot 200's buffer lies below slot 10's.
    ASSERT_EQ(detach(a, ids[10]), 0);
    ASSERT_EQ(detach(a, ids[200]), 0);
    // Both detached buffers are now stale. The new allocation needs a slot, and the stale buffer
    // at the lower address, slot 200's, gives its slot up.
    Kx7350_dr_buffer_attach made = alloc(a, descriptor(0, 0, 2048));
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(made.buffer_id & 0xFF, 200u) << "the same slot";
    // The 256 earlier allocations used generations 1 to 256, so the reused slot gets generation
    // 257.
    EXPECT_EQ((made.buffer_id >> 8) & 0xFFFFF, 257u) << "a new generation";
    // The old identifier for slot 200 now has the wrong generation, so it is refused as a bad
    // identifier.
    EXPECT_EQ(attach(a, ids[200]).status, KX7350_DR_ERR_BAD_ID);
    EXPECT_EQ(attach(a, ids[10]).status, 0) << "the higher stale buffer is left";
    inspect([](per_device* p) { expect_consistent(p); });
}

// Bad descriptors are refused with 28 before anything is reserved: the client's record comes back
// with only its status changed, and no slot, record or byte moves.
TEST_F(HwmemTest, BadDescriptorsAreRefusedAndChangeNothing) {
    boot_board(256);
    Open a = open_client();
    const uint32_t kept = alloc(a, descriptor(0, 0, 1024)).buffer_id;
    struct Case {
        const char* what;
        buffer_descriptor d;
    } cases[] = {
        {"width 0", descriptor(2, 0, 0, 8, 8)},
        {"negative height", descriptor(1, 0, 8, -1)},
        {"negative depth", descriptor(2, 1, 8, 8, -8)},
        {"one-dimensional width 0", descriptor(0, 3, 0)},
        {"dimension 3", descriptor(3, 0, 8, 8, 8)},
        {"dimension -1", descriptor(-1, 0, 8, 8, 8)},
        {"element code 8", descriptor(2, 8, 8, 8, 8)},
        {"element code -1", descriptor(1, -1, 8, 8)},
        {"product above 32 bits", descriptor(2, 0, 65536, 65536, 2)},
        {"above board memory", descriptor(1, 0, 16384, 16400)},
        {"padded width above 65536", descriptor(1, 0, 65537, 16)},
        {"padded depth above 65536", descriptor(2, 0, 8, 8, 65537)},
        {"one-dimensional wider elements over 64 KiB", descriptor(0, 3, 16385)},
        {"one-dimensional bytes over 64 KiB", descriptor(0, 0, 65537)},
        {"largest extents", descriptor(2, 7, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF)},
    };
    // Slot 0 holds kept; the spare records, the layout and the byte totals are taken as a baseline
    // to prove each refusal leaves them untouched.
    unsigned spares = 0;
    std::vector<Region> layout;
    inspect([&](per_device* p) {
        spares = spares_of(p);
        layout = regions_of(p);
    });
    const std::pair<uint32_t, uint32_t> before = bytes(a);
    // Worked limits behind the cases: 65536 × 65536 × 2 needs more than 32 bits, and 16384 × 16400
    // = 268697600 bytes exceeds the 268435456 on the board. 65537 is one past the padded-extent
    // limit.
    for (const Case& c : cases) {
        // A distinctive share of 0x77 and a byte comparison of the whole descriptor show that
        // nothing but the status is written back.
        Kx7350_dr_buffer_attach back = alloc(a, c.d, 0x77);
        EXPECT_EQ(back.status, KX7350_DR_ERR_BAD_ARG) << c.what;
        EXPECT_EQ(back.buffer_id, 0xAAAAAAAAu) << c.what;
        EXPECT_EQ(back.permission_share, 0x77u) << c.what;
        EXPECT_EQ(std::memcmp(&back.buffer_descriptor, &c.d, sizeof c.d), 0) << c.what;
        EXPECT_EQ(bytes(a), before) << c.what;
        inspect([&](per_device* p) {
            EXPECT_EQ(spares_of(p), spares) << c.what;
            EXPECT_EQ(regions_of(p), layout) << c.what;
            // Slot 0 belongs to kept, so only the slots above it must stay free.
            for (uint32_t s = 1; s < KX7350_MAX_HW_BUFFERS; ++s) EXPECT_FALSE(p->hwmem.buffer_info[s].in_use) << c.what;
        });
    }
    EXPECT_NE(log().find("dimension 3 is not a valid"), std::string::npos);
    // The limits themselves are accepted: 64 KiB of 4-byte elements, and the whole board.
    Kx7350_dr_buffer_attach edge = alloc(a, descriptor(0, 3, 16384));
    EXPECT_EQ(edge.status, 0);
    EXPECT_EQ(edge.buffer_descriptor.buffer_size.width, 16384);
    // The earlier refusals left kept valid and attachable.
    EXPECT_EQ(attach(a, kept).status, 0);
}

// A dimension the board does not know is a sizing failure as well: its own line, then the
// allocation's line for the failed sizing, one after the other, for each such request.
TEST_F(HwmemTest, ADimensionRefusalWritesTheSizingLineAndTheAllocationsLine) {
    boot_board(256);
    Open a = open_client();
    for (int32_t dimension : {3, -1, 0x7FFFFFFF}) {
        // Only the text written during this request is examined, so each dimension's lines are
        // checked on their own.
        const std::size_t mark = log().size();
        EXPECT_EQ(alloc(a, descriptor(dimension, 0, 8, 8, 8)).status, KX7350_DR_ERR_BAD_ARG);
        const std::string written = log().substr(mark);
        const std::string first = "dimension " + std::to_string(dimension) + " is not a valid\r\n";
        const std::size_t at = written.find(first);
        ASSERT_NE(at, std::string::npos) << written;
        // The very next line: an error line whose message is the allocation's.
        const std::size_t next = at + first.size();
        // Takes the line that follows the dimension line, up to its CRLF.
        const std::string line = written.substr(next, written.find("\r\n", next) - next);
        EXPECT_NE(line.find("ERROR: "), std::string::npos) << written;
        EXPECT_TRUE(line.ends_with(" kx7350_hwmem_compute_allocation_amount() failed")) << written;
        // The failed-sizing line appears exactly once per request.
        EXPECT_EQ(shell_test::count_of(written, "kx7350_hwmem_compute_allocation_amount() failed"), 1u);
    }
}

TEST_F(HwmemTest, PaddedExtentsComeBackInElements) {
    boot_board(256);
    Open a = open_client();
    struct Case {
        buffer_descriptor asked;
        int32_t width, height, depth;
        uint32_t size;
    } cases[] = {
        {descriptor(2, 1, 100, 100, 100), 104, 104, 100, 2163712},
        {descriptor(1, 1, 10, 10, 77), 32, 16, 1, 1024},
        {descriptor(0, 3, 10, 5, 5), 10, 1, 1, 1024},
        {descriptor(2, 7, 9, 5, 3), 16, 8, 4, 4096},
        {descriptor(1, 7, 17, 9), 32, 16, 1, 4096},
    };
    for (const Case& c : cases) {
        Kx7350_dr_buffer_attach made = alloc(a, c.asked);
        ASSERT_EQ(made.status, 0);
        EXPECT_EQ(made.buffer_descriptor.dimension, c.asked.dimension);
        EXPECT_EQ(made.buffer_descriptor.element_size, c.asked.element_size);
        EXPECT_EQ(made.buffer_descriptor.buffer_size.width, c.width);
        EXPECT_EQ(made.buffer_descriptor.buffer_size.height, c.height);
        EXPECT_EQ(made.buffer_descriptor.buffer_size.depth, c.depth);
        inspect([&](per_device* p) { EXPECT_EQ(p->hwmem.buffer_info[made.buffer_id & 0xFF].buffer_record->size, c.size); });
    }
    inspect([](per_device* p) {
        // The one-dimensional buffer of 4-byte elements is 40 bytes wide to the board, code 0.
        const buffer_record* r = p->hwmem.buffer_info[2].buffer_record;
        // The register holds the byte width minus one: 40 − 1 = 39. The code-0 dimension comes
        // from treating the row as bytes.
        EXPECT_EQ(r->array_size_reg[0], 39u);
        EXPECT_EQ(r->array_dim_reg, 0u);
        EXPECT_EQ(r->actual_element_size, 3u);
    });
}

TEST_F(HwmemTest, TheTwoHundredFiftySixthLockOfAnOpenIsRefused) {
    boot_board(256);
    Open a = open_client();
    const uint32_t id = alloc(a, descriptor(0, 0, 1024)).buffer_id;
    // The allocation itself is lock 1, so 254 attaches bring open 0 to 255, the most one open may
    // hold.
    for (int i = 0; i < 254; ++i) ASSERT_EQ(attach(a, id).status, 0) << i;
    Kx7350_dr_buffer_attach refused = attach(a, id);
    EXPECT_EQ(refused.status, KX7350_DR_ERR_LIMIT);
    EXPECT_EQ(refused.permission_share, 0xBBBBu) << "nothing written on failure";
    EXPECT_NE(log().find("ERROR: kx7350_hwmem_buffer_lock lock overflow !"), std::string::npos);
    inspect([](per_device* p) {
        const buffer_record* r = p->hwmem.buffer_info[0].buffer_record;
        EXPECT_EQ(r->lock_per_open[0], 255u);
        // A single open holds the buffer, so LOCK_COUNT stays 1 however many attaches it made.
        EXPECT_EQ(kx7350_hwmem_get(r, KX7350_HWMEM_LOCK_COUNT), 1u);
    });
    a.process->close(a.handle);
    inspect([](per_device* p) { EXPECT_FALSE(p->hwmem.buffer_info[0].in_use) << "the close drops all 255 at once"; });
}

TEST_F(HwmemTest, IdentifiersThatNameNoBufferAnswerSeven) {
    boot_board(256);
    Open a = open_client();
    const uint32_t id = alloc(a, descriptor(0, 0, 1024)).buffer_id;
    // The four cases: an identifier with no valid slot at all, the right buffer with board 3 in
    // the top bits, the next generation of the same slot, and slot 1, which was never allocated.
    // Detach gives the same answer for each.
    struct Case {
        uint32_t id;
        const char* line;
    } cases[] = {
        {0xFFFFFFFF, "ERROR: kx7350_hwmem_buffer_lock Buffer ID 0xFFFFFFFF invalid ID"},
        {id | 3u << 28, "kx7350_hwmem_buffer_lock Buffer ID 0x30000100 is not for this board"},
        {id + (1u << 8), "kx7350_hwmem_buffer_lock Buffer ID 0x00000200 not valid now"},
        {id + 1, "kx7350_hwmem_buffer_lock Buffer ID 0x00000101 not valid now"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attach(a, c.id).status, KX7350_DR_ERR_BAD_ID) << c.line;
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(detach(a, c.id), KX7350_DR_ERR_BAD_ID) << c.line;
    }
    Open b = open_client();
    // b is open index 1 and holds nothing, so the identifier is valid but the detach is refused as
    // "not present".
    EXPECT_EQ(detach(b, id), KX7350_DR_ERR_NOT_PRESENT);
    EXPECT_NE(log().find("ERROR: kx7350_hwmem_buffer_unlock Process 1 has not attached to Buffer ID 00000100h."),
              std::string::npos);
}

TEST_F(HwmemTest, EveryRequestAnswersSixOnAFailedBoard) {
    boot_board(256);
    Open a = open_client();
    const uint32_t id = alloc(a, descriptor(0, 0, 1024)).buffer_id;
    // The full reset on a killed board marks the hardware dead. Every buffer request then returns
    // HW_DEAD without writing anything back.
    machine->board(0).kill();
    Kx7350_dr_hw_reset reset{};
    reset.full = 1;
    ASSERT_EQ(request(a.handle, KX7350_DR_IOCTL_HW_RESET, &reset, a.process), STATUS_SUCCESS);
    ASSERT_NE(__atomic_load_n(&pdev->hardware_dead, __ATOMIC_RELAXED), 0u);  // as the dispatcher reads it

    Kx7350_dr_buffer_attach made = alloc(a, descriptor(0, 0, 1024), 5);
    EXPECT_EQ(made.status, KX7350_DR_ERR_HW_DEAD);
    EXPECT_EQ(made.buffer_id, 0xAAAAAAAAu);
    Kx7350_dr_buffer_attach seen = attach(a, id);
    EXPECT_EQ(seen.status, KX7350_DR_ERR_HW_DEAD);
    EXPECT_EQ(seen.permission_share, 0xBBBBu);
    EXPECT_EQ(detach(a, id), KX7350_DR_ERR_HW_DEAD);
    // The refused requests left open 0's lock in place and took no new slot.
    inspect([&](per_device* p) {
        EXPECT_EQ(p->hwmem.buffer_info[0].buffer_record->lock_per_open[0], 1u);
        EXPECT_FALSE(p->hwmem.buffer_info[1].in_use);
    });
}

TEST_F(HwmemTest, ARecordThatCannotBeCopiedIsAnsweredWithoutTouchingTheBoard) {
    boot_board(256);
    Open a = open_client();
    // 0x80000000 cannot be copied in, so each request fails at the transport level. Alloc and
    // attach read a Kx7350_dr_buffer_attach record; detach reads a Kx7350_dr_buffer_detach record.
    for (uint32_t code : {KX7350_DR_IOCTL_BUFFER_ALLOC, KX7350_DR_IOCTL_BUFFER_ATTACH, KX7350_DR_IOCTL_BUFFER_DETACH})
        EXPECT_EQ(a.process->device_control(a.handle, code, 0x80000000u), STATUS_UNSUCCESSFUL);
    EXPECT_NE(log().find("copyin of Kx7350_dr_buffer_attach failed, arg = 80000000h"), std::string::npos);
    EXPECT_NE(log().find("copyin of Kx7350_dr_buffer_detach failed, arg = 80000000h"), std::string::npos);
    inspect([](per_device* p) { EXPECT_FALSE(p->hwmem.buffer_info[0].in_use); });
}

// A later open with the index of a closed owner inherits neither the ownership nor the mapping.
TEST_F(HwmemTest, ANewOpenWithAClosedOwnersIndexIsNoOwner) {
    boot_board(256);
    std::vector<Open> opens;
    for (int i = 0; i < 5; ++i) opens.push_back(open_client());
    // A share of 0 grants others nothing, yet open 4 can attach below, because attaching needs no
    // rights.
    const uint32_t id = alloc(opens[3], descriptor(0, 0, 1024), 0).buffer_id;
    ASSERT_EQ(attach(opens[4], id).status, 0);
    inspect([&](per_device* p) {
        const buffer_info* slot = &p->hwmem.buffer_info[id & 0xFF];
        // Open 3, the owner, passes every check whatever the share holds.
        EXPECT_EQ(KX7350_HWMEM_PERMISSION_CHECK(slot, 3, KX7350_RIGHTS_RESIZE), 0);
        slot->buffer_record->map_process = 3;  // stands for a mapping open 3 made first
    });
    opens[3].process->close(opens[3].handle);
    Open again = open_client();
    inspect([&](per_device* p) {
        const buffer_info* slot = &p->hwmem.buffer_info[id & 0xFF];
        ASSERT_EQ(slot->id, id);
        // The close cleared the ownership and the mapping. The new open with index 3 is checked
        // like any other open against a share of 0.
        EXPECT_EQ(KX7350_HWMEM_PERMISSION_CHECK(slot, 3, KX7350_RIGHTS_RESIZE), KX7350_DR_ERR_PERMISSION);
        EXPECT_EQ(slot->buffer_record->map_process, KX7350_PRIVATE_OPEN);
        EXPECT_EQ(slot->per_open_index, KX7350_HWMEM_NO_OWNER);
    });
    EXPECT_EQ(attach(again, id).status, 0) << "attach needs no rights";
}

}  // namespace
