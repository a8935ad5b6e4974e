// A bench for board-model tests: host RAM, the physical bus and the PCI buses with boards, built
// by the machine's firmware, without a kernel. Command blocks are written into host RAM by
// physical address and the queues are driven through the register windows, as the driver does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "hwctl/registers.h"
#include "platform/board/board_memory.h"
#include "platform/board/board_model.h"
#include "platform/machine.h"
#include "platform/memory/host_memory.h"
#include "platform/memory/physical_space.h"
#include "platform/pci/pci_bus.h"
#include "platform/pci/pci_firmware.h"

namespace kx7350_test {

using namespace std::chrono_literals;

class BoardBench {
public:
    explicit BoardBench(std::vector<platform::BoardConfig> boards = {platform::BoardConfig{}})
        : ram_(32ull << 20), space_(ram_) {
        platform::MachineConfig config;
        config.boards = std::move(boards);
        platform::build_pci_machine(config, space_, &pci_, &boards_);
    }

    platform::PhysicalSpace& space() { return space_; }
    platform::PciBus& pci() { return *pci_; }
    platform::BoardModel& board(unsigned i = 0) { return *boards_.at(i); }
    uint64_t registers(unsigned i = 0) { return board(i).register_window_address(); }

    uint32_t read(uint32_t offset, unsigned i = 0) {
        uint32_t value = 0;
        space_.read(registers(i) + offset, &value, 4);
        return value;
    }
    void write(uint32_t offset, uint32_t value, unsigned i = 0) { space_.write(registers(i) + offset, &value, 4); }
    void write64(uint32_t offset, uint64_t value, unsigned i = 0) {
        write(offset, static_cast<uint32_t>(value), i);
        write(offset + 4, static_cast<uint32_t>(value >> 32), i);
    }

    // Zeroed, physically contiguous host memory; answers its bus address.
    uint64_t alloc(uint64_t bytes) {
        uint32_t frames = static_cast<uint32_t>((bytes + platform::kPageSize - 1) / platform::kPageSize);
        uint32_t first = ram_.allocate_run(frames, ram_.size());
        EXPECT_NE(first, 0u);
        uint64_t address = uint64_t{first} << platform::kPageShift;
        std::memset(ram_.direct(address), 0, uint64_t{frames} * platform::kPageSize);
        return address;
    }
    uint8_t* host(uint64_t address) { return ram_.direct(address); }
    uint64_t* words(uint64_t address) { return reinterpret_cast<uint64_t*>(ram_.direct(address)); }

    // A command block in host memory; answers its bus address.
    uint64_t block(const std::vector<uint64_t>& words_of_block) {
        uint64_t address = alloc(8 * words_of_block.size());
        std::memcpy(host(address), words_of_block.data(), 8 * words_of_block.size());
        return address;
    }

    // The start of a queue as the driver makes it: out of reset, ring base and size, Scratch 0,
    // then out of pause.
    uint64_t start_queue(unsigned q, unsigned i = 0) {
        uint64_t ring = alloc(0x800);
        rings_[i][q] = ring;
        producers_[i][q] = 0;
        uint32_t control = read(QueueControl, i) & ~(KX7350_QUEUE_CONTROL_RESET << q);
        write(QueueControl, control, i);
        write64(DmaInBase + KX7350_QUEUE_REGISTER_STRIDE * q, ring, i);
        write(DmaInSize + KX7350_QUEUE_REGISTER_STRIDE * q, 255, i);
        write(DmaInScratch + KX7350_QUEUE_REGISTER_STRIDE * q, 0, i);
        write(QueueControl, control & ~(KX7350_QUEUE_CONTROL_PAUSE << q), i);
        return ring;
    }

    // Appends a call pair for `block_address` and moves the queue's Producer past it.
    void submit(unsigned q, uint64_t block_address, unsigned i = 0) {
        uint32_t& producer = producers_[i][q];
        uint64_t* ring = words(rings_[i][q]);
        ring[producer] = KX7350_CMD_CALL_WORD;
        ring[(producer + 1) & 255] = block_address;
        producer = (producer + 2) & 255;
        write(DmaInProducer + KX7350_QUEUE_REGISTER_STRIDE * q, producer, i);
    }

    void run(unsigned q, const std::vector<uint64_t>& words_of_block, unsigned i = 0) {
        submit(q, block(words_of_block), i);
    }

    bool idle(unsigned i = 0) { return board(i).wait_idle(10s); }

private:
    platform::HostMemory ram_;
    platform::PhysicalSpace space_;
    std::unique_ptr<platform::PciBus> pci_;
    std::vector<std::unique_ptr<platform::BoardModel>> boards_;
    uint64_t rings_[8][3] = {};
    uint32_t producers_[8][3] = {};
};

// Command words.
constexpr uint64_t word(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }
constexpr uint64_t load_reg(uint32_t reg, uint64_t mask) { return uint64_t{KX7350_CMD_LOAD_REG} << 60 | mask << 12 | reg; }
constexpr uint64_t incr_reg(uint32_t reg, uint32_t amount, bool flag_i = false) {
    return uint64_t{KX7350_CMD_INCR_REG} << 60 | (flag_i ? uint64_t{KX7350_CMD_FLAG_I} << 32 : 0) |
           uint64_t{amount} << 12 | reg;
}
constexpr uint64_t sync_reg(uint32_t reg, uint32_t cmp, uint32_t value) {
    return uint64_t{KX7350_CMD_SYNC_REG} << 60 | uint64_t{value} << 16 | uint64_t{cmp} << 12 | reg;
}
constexpr uint64_t store_reg(uint32_t reg) { return uint64_t{KX7350_CMD_STORE_REG} << 60 | reg; }
constexpr uint64_t dma_word(uint32_t opcode, uint32_t count) { return uint64_t{opcode} << 60 | count; }
constexpr uint64_t transfer_length(uint32_t length, uint32_t increment = 0) {
    return uint64_t{increment} << 32 | length;
}
constexpr uint64_t pack(uint64_t x, uint64_t y, uint64_t z) { return (z & 0xFFFF) << 32 | (y & 0xFFFF) << 16 | (x & 0xFFFF); }

}  // namespace kx7350_test
