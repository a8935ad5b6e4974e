// A bus-address list's tail is one DMA command: the board runs it as it stands, moving a
// scattered kernel buffer into an array in board memory and back out unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "core/dki_bus_addr.h"
#include "core/dki_lock.h"
#include "started_queues.h"

namespace {

using namespace kx7350_test;

constexpr uint64_t load_reg_word(uint32_t reg, uint64_t mask) {
    return uint64_t{KX7350_CMD_LOAD_REG} << 60 | mask << 12 | reg;
}
constexpr uint64_t pack(uint64_t x, uint64_t y, uint64_t z) { return (z & 0xFFFF) << 32 | (y & 0xFFFF) << 16 | (x & 0xFFFF); }

// A locked kernel buffer of 64 x 64 four-byte elements that starts inside a page, so its list
// has uneven first and last runs, with the list built for it.
struct ListedBuffer {
    ListedBuffer(per_device* pdev, uint32_t fill_seed) {
        block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, kBytes + kStart, kTag));
        for (uint32_t i = 0; i < kBytes; ++i) block[kStart + i] = static_cast<uint8_t>(i * fill_seed + 1);
        mdl = kx7350_dki_lock_user_pages(reinterpret_cast<uintptr_t>(block + kStart), kBytes, KernelMode);
        record.kva = block + kStart;
        record.size = kBytes;
        record.kva_extra = mdl;
        count = kx7350_dki_build_bus_addr(pdev, KX7350_PRIVATE_OPEN, &record);
    }
    ~ListedBuffer() {
        if (record.ba) ExFreePool(record.ba);
        if (mdl) {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        ExFreePool(block);
    }
    // The list's bytes from its command slot through its terminator, the command filled in
    // as a transfer fills it: the words a block carries, copied as they stand.
    std::vector<uint64_t> tail(uint32_t opcode) const {
        sg_list* list = record.ba;
        list->dma_command = uint64_t{opcode} << 60;  // one block per pair
        std::vector<uint64_t> words(1 + 2 * (list->sg_count + 1));
        std::memcpy(words.data(), &list->dma_command, words.size() * sizeof(uint64_t));
        return words;
    }

    static constexpr uint32_t kTag = 0x74736554;  // "Test"
    static constexpr uint32_t kBytes = 64 * 64 * 4;
    static constexpr uint32_t kStart = 0x300;
    uint8_t* block = nullptr;
    MDL* mdl = nullptr;
    hostmem_buffer_record record{};
    uint32_t count = 0;
};

TEST(BusAddressList, ItsTailRunsAsOneDmaCommandInAndOut) {
    StartedQueues m;
    m.machine.set_frame_placement(platform::FramePlacement::scattered);
    per_device* pdev = m.device();
    ListedBuffer source(pdev, 7);
    ListedBuffer target(pdev, 0);
    ASSERT_GT(source.count, 2u) << "scattered pages give one run per page";
    ASSERT_NE(target.record.ba, nullptr);

    // The array the transfer fills: 64 x 64 elements of 4 bytes, walked whole.
    constexpr uint64_t kArrayBase = 0x200000;
    const std::vector<uint64_t> array = {kArrayBase, pack(63, 63, 0), 0, 0x3 | 0x3 << 13, 0, pack(63, 63, 0)};
    auto transfer = [&](uint32_t array_register, const ListedBuffer& host, uint32_t opcode) {
        std::vector<uint64_t> words = {load_reg_word(array_register, 0x3F)};
        words.insert(words.end(), array.begin(), array.end());
        std::vector<uint64_t> tail = host.tail(opcode);
        words.insert(words.end(), tail.begin(), tail.end());
        return words;
    };

    auto in = m.issue(0, transfer(InboundArrayBase, source, KX7350_CMD_DMA_IN));
    ASSERT_EQ(in.status, 0u);
    ASSERT_TRUE(m.idle());
    std::vector<uint8_t> on_board(ListedBuffer::kBytes);
    ASSERT_TRUE(m.board().peek(kArrayBase, on_board.data(), on_board.size()));
    EXPECT_TRUE(std::equal(on_board.begin(), on_board.end(), source.block + ListedBuffer::kStart));

    auto out = m.issue(2, transfer(OutboundArrayBase, target, KX7350_CMD_DMA_OUT));
    ASSERT_EQ(out.status, 0u);
    ASSERT_TRUE(m.idle());
    EXPECT_TRUE(std::equal(on_board.begin(), on_board.end(), target.block + ListedBuffer::kStart));
    EXPECT_EQ(m.board().guest_errors(), 0u) << ::testing::PrintToString(m.board().guest_error_log());
}

}  // namespace
