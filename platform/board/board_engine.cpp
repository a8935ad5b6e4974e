// The three command-queue engines and the render engine of the board model, on one thread.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board_core.h"
#include "hwctl/registers.h"
#include "platform/memory/physical_space.h"

namespace platform {

namespace {

constexpr size_t kMaxCallDepth = 8;
constexpr uint64_t kMaxBlockWords = 1u << 20;
constexpr uint64_t kMaxTransferPairs = 1u << 20;
constexpr uint64_t kMoveChunk = 64 * 1024;
constexpr uint32_t kCopyVolumeToImage = 0x1F550000;

constexpr uint32_t queue_register(uint32_t queue0_offset, unsigned q) {
    return queue0_offset + KX7350_QUEUE_REGISTER_STRIDE * q;
}

// Registers a SyncReg word may wait on.
bool waitable(uint32_t offset) {
    for (unsigned q = 0; q < KX7350_QUEUE_COUNT; ++q)
        if (offset == queue_register(DmaInScratch, q) || offset == queue_register(DmaInConsumer, q)) return true;
    return offset == Scratch0 || offset == Scratch1 || offset == Scratch2 || offset == Scratch3 ||
           offset == Scratch7;
}

bool holds(uint32_t cmp, uint32_t current, uint32_t value) {
    switch (cmp) {
    case KX7350_SYNC_LT: return current < value;
    case KX7350_SYNC_LE: return current <= value;
    case KX7350_SYNC_EQ: return current == value;
    case KX7350_SYNC_GE: return current >= value;
    case KX7350_SYNC_GT: return current > value;
    case KX7350_SYNC_NE: return current != value;
    default: return true;  // Fl and Ps
    }
}

}  // namespace

namespace {

// Set in a thread while it runs a board's engine (its engine thread, or a writer in place): a
// register write that the engine makes reaches another board's engine thread, never runs it.
thread_local bool t_in_engine = false;

// Words a writer runs in place before it leaves the rest to the engine thread.
constexpr unsigned kInPlacePasses = 64;

}  // namespace

void BoardCore::run() {
    t_in_engine = true;
    Lock lock(mutex_);
    while (!stopping_) {
        work_.wait(lock, [&] { return stopping_ || (wake_ && !running_); });
        if (stopping_) break;
        running_ = true;
        run_passes(lock, false);
        running_ = false;
        idle_changed_.notify_all();
    }
    idle_ = true;
    idle_changed_.notify_all();
}

bool BoardCore::in_engine_thread() { return t_in_engine; }

bool BoardCore::can_run_in_place() const {
    return !t_in_engine && !stopping_ && engine_.joinable() && word_delay_.count() == 0;
}

void BoardCore::run_passes(Lock& lock, bool in_place) {
    bool outer = t_in_engine;
    t_in_engine = true;
    in_place_ = in_place;
    handed_off_ = false;
    for (unsigned passes = 0; !stopping_; ++passes) {
        if (in_place && passes == kInPlacePasses) {
            handed_off_ = true;
            break;
        }
        wake_ = false;
        bool progress = pass(lock);
        std::chrono::microseconds delay = word_delay_;
        lock.unlock();
        deliver_line();
        if (progress && delay.count() > 0) std::this_thread::sleep_for(delay);
        lock.lock();
        if (handed_off_) break;
        if (progress || wake_) continue;
        idle_ = true;
        idle_changed_.notify_all();
        break;
    }
    // What is left in place goes on in the engine thread.
    if (handed_off_) wake();
    in_place_ = false;
    t_in_engine = outer;
}

// One step of every queue that can go on, then the next render operation; true when anything
// happened. In place, a queue whose next word moves bulk data (DMA) and a render operation that
// copies memory are left for the engine thread (handed_off_).
bool BoardCore::pass(Lock& lock) {
    bool progress = false;
    for (unsigned i = 0; i < KX7350_QUEUE_COUNT && !stopping_ && !handed_off_; ++i) {
        unsigned q = (first_queue_ + i) % KX7350_QUEUE_COUNT;
        if (runnable(q) && step(q, lock)) progress = true;
    }
    first_queue_ = (first_queue_ + 1) % KX7350_QUEUE_COUNT;
    if (!render_operations_.empty() && !render_hang_ && !dead_ && reg(Reset) == 0 && !stopping_ && !handed_off_) {
        if (in_place_ && render_operations_.front().operation == kCopyVolumeToImage) {
            handed_off_ = true;
            return progress;
        }
        PendingRender operation = render_operations_.front();
        render_operations_.pop_front();
        lock.unlock();
        run_render(operation);
        lock.lock();
        // An operation that a reset overtook does not count.
        if (operation.board_epoch == board_epoch_) {
            ++reg(Scratch7);
            wake();
        }
        // The queue that started it goes on only now, unless a reset has freed it already.
        if (operation.queue >= 0) {
            Queue& holder = queues_[static_cast<unsigned>(operation.queue)];
            if (holder.epoch == operation.queue_epoch && holder.render_holds) --holder.render_holds;
        }
        progress = true;
    }
    return progress;
}

bool BoardCore::runnable(unsigned q) const {
    if (dead_ || reg(Reset) != 0 || !bus_master_ || queue_held(q)) return false;
    const Queue& queue = queues_[q];
    if (queue.error_stopped || queue.hung || queue.render_holds) return false;
    if (queue.in_pair && queue.hold_in_pair) return false;
    if ((reg(QueueControl) & (KX7350_QUEUE_CONTROL_PAUSE << q)) != 0 && !ignore_pause_) return false;
    return queue_active(q);
}

bool BoardCore::step(unsigned q, Lock& lock) {
    return queues_[q].stack.empty() ? step_ring(q, lock) : step_block(q, lock);
}

// Reads `count` words at `address` with the lock released. False when the queue was reset
// meanwhile (the words are then void); words that reached nothing read as all ones.
bool BoardCore::fetch(unsigned q, bool board, uint64_t address, uint64_t* words, uint64_t count, Lock& lock) {
    Queue& queue = queues_[q];
    uint64_t epoch = queue.epoch;
    queue.busy = true;
    lock.unlock();
    bool ok = board ? board_read(address, words, 8 * count) : bus_read(address, words, 8 * count);
    if (!ok && board) std::fill(words, words + count, ~uint64_t{0});
    lock.lock();
    queue.busy = false;
        bus_quiet_.notify_all();
    if (queue.epoch != epoch) return false;
    if (!ok && !board) raise_locked(KX7350_INT_PCI_ERROR);
    return true;
}

bool BoardCore::step_ring(unsigned q, Lock& lock) {
    Queue& queue = queues_[q];
    if (queue.in_pair)
        return finish_call_pair(q, queue.call_word, reg(queue_register(DmaInConsumer, q)), lock);
    uint32_t mask = reg(queue_register(DmaInSize, q));
    uint32_t consumer = reg(queue_register(DmaInConsumer, q));
    uint64_t base = reg64(queue_register(DmaInBase, q));
    uint64_t word = 0;
    if (!fetch(q, false, base + 8ull * consumer, &word, 1, lock)) return true;
    switch (kx7350_command_opcode(word)) {
    case KX7350_CMD_NOOP:
        reg(queue_register(DmaInConsumer, q)) = (consumer + 1) & mask;
        finish_word(q, word);
        return true;
    case KX7350_CMD_SUBROUTINE: {
        uint32_t next = (consumer + 1) & mask;
        // The address word is not there yet: wait for the producer to move on.
        if (next == (reg(queue_register(DmaInProducer, q)) & mask)) return false;
        if (queue.hold_in_pair) {
            reg(queue_register(DmaInConsumer, q)) = next;
            queue.in_pair = true;
            queue.call_word = word;
            return true;
        }
        return finish_call_pair(q, word, next, lock);
    }
    default:
        command_error(q);
        return true;
    }
}

// The address word of a call pair at ring index `at`: Consumer moves past it as the block starts,
// so that it never shows between the two words unless a test hold stopped the queue there.
bool BoardCore::finish_call_pair(unsigned q, uint64_t call_word, uint32_t at, Lock& lock) {
    Queue& queue = queues_[q];
    uint32_t mask = reg(queue_register(DmaInSize, q));
    uint64_t base = reg64(queue_register(DmaInBase, q));
    uint64_t target = 0;
    if (!fetch(q, false, base + 8ull * at, &target, 1, lock)) return true;
    queue.in_pair = false;
    reg(queue_register(DmaInConsumer, q)) = (at + 1) & mask;
    if (call(q, target)) finish_word(q, call_word);
    return true;
}

bool BoardCore::call(unsigned q, uint64_t target) {
    Queue& queue = queues_[q];
    if (queue.stack.size() >= kMaxCallDepth) {
        command_error(q);
        return false;
    }
    bool board = (target & KX7350_CMD_TARGET_BOARD) != 0;
    uint64_t start = target & ~KX7350_CMD_TARGET_BOARD;
    queue.stack.push_back(Frame{start, start, board});
    reg(queue_register(DmaInSubBase, q)) = static_cast<uint32_t>(target);
    reg(queue_register(DmaInSubBase, q) + 4) = static_cast<uint32_t>(target >> 32);
    reg(queue_register(DmaInSubConsumer, q)) = 0;
    return true;
}

bool BoardCore::step_block(unsigned q, Lock& lock) {
    Queue& queue = queues_[q];
    const Frame frame = queue.stack.back();
    const uint64_t epoch = queue.epoch;
    uint64_t word = 0;
    if (!fetch(q, frame.board, frame.next, &word, 1, lock)) return true;
    uint32_t r = kx7350_command_reg(word) & ~3u;
    uint64_t words = 1;
    switch (kx7350_command_opcode(word)) {
    case KX7350_CMD_NOOP:
        break;
    case KX7350_CMD_SYNC_REG: {
        uint32_t cmp = kx7350_command_cmp(word);
        if (!waitable(kx7350_command_reg(word))) {
            raise_locked(KX7350_INT_SYNC_ERROR << q);
            queue.error_stopped = true;
            return true;
        }
        if (cmp > KX7350_SYNC_PS) {
            command_error(q);
            return true;
        }
        if (!holds(cmp, reg(r), kx7350_command_value(word))) return false;
        break;
    }
    case KX7350_CMD_LOAD_REG: {
        uint64_t mask = kx7350_command_mask(word);
        std::vector<uint64_t> data(static_cast<size_t>(std::popcount(mask)));
        if (!data.empty() && !fetch(q, frame.board, frame.next + 8, data.data(), data.size(), lock)) return true;
        size_t next = 0;
        loading_queue_ = static_cast<int>(q);
        for (unsigned k = 0; k < 44; ++k) {
            if ((mask & (uint64_t{1} << k)) == 0) continue;
            uint64_t value = data[next++];
            uint32_t target = r + 8 * k;
            if (target + 8 > BoardModel::kRegisterWindowSize) {
                guest_error("LoadReg past the register window at 0x" + std::to_string(target));
                continue;
            }
            write_locked(target, static_cast<uint32_t>(value));
            write_locked(target + 4, static_cast<uint32_t>(value >> 32));
        }
        loading_queue_ = -1;
        words += data.size();
        break;
    }
    case KX7350_CMD_STORE_REG: {
        uint64_t address = 0;
        if (!fetch(q, frame.board, frame.next + 8, &address, 1, lock)) return true;
        words = 2;
        if (r + 8 > BoardModel::kRegisterWindowSize) {
            guest_error("StoreReg past the register window");
            break;
        }
        uint64_t value = uint64_t{read_locked(r + 4)} << 32 | read_locked(r);
        queue.busy = true;
        lock.unlock();
        bool ok = bus_write(address, &value, 8);
        lock.lock();
        queue.busy = false;
        bus_quiet_.notify_all();
        if (queue.epoch != epoch) return true;
        if (!ok) raise_locked(KX7350_INT_PCI_ERROR);
        break;
    }
    case KX7350_CMD_INCR_REG:
        write_locked(r, reg(r) + kx7350_command_amount(word));
        break;
    case KX7350_CMD_SUBROUTINE: {
        uint64_t target = 0;
        if (!fetch(q, frame.board, frame.next + 8, &target, 1, lock)) return true;
        queue.stack.back().next = frame.next + 16;
        if (call(q, target)) finish_word(q, word);
        return true;
    }
    case KX7350_CMD_RETURN:
        queue.stack.pop_back();
        if (!queue.stack.empty()) {
            const Frame& caller = queue.stack.back();
            reg(queue_register(DmaInSubConsumer, q)) = static_cast<uint32_t>((caller.next - caller.start) / 8);
        }
        finish_word(q, word);
        return true;
    case KX7350_CMD_DMA_OUT:
    case KX7350_CMD_DMA_IN: {
        if (in_place_) {
            // Bulk data moves in the engine thread; the word runs there from its start.
            handed_off_ = true;
            return false;
        }
        bool in = kx7350_command_opcode(word) == KX7350_CMD_DMA_IN;
        ArrayRegisters array = array_registers(in ? InboundArrayBase : OutboundArrayBase);
        bool bus_fault = false;
        queue.busy = true;
        lock.unlock();
        DmaResult result = run_dma(q, epoch, word, frame, array, &words, &bus_fault);
        lock.lock();
        queue.busy = false;
        bus_quiet_.notify_all();
        if (queue.epoch != epoch || result == DmaResult::aborted) return true;
        if (bus_fault) raise_locked(KX7350_INT_PCI_ERROR);
        if (result == DmaResult::bad) {
            command_error(q);
            return true;
        }
        break;
    }
    default:
        command_error(q);
        return true;
    }
    // A word that reset its own queue (LoadReg of QueueControl or Reset) leaves nothing to go on.
    if (queue.epoch != epoch) return true;
    Frame& current = queue.stack.back();
    current.next = frame.next + 8 * words;
    uint64_t position = (current.next - current.start) / 8;
    reg(queue_register(DmaInSubConsumer, q)) = static_cast<uint32_t>(position);
    finish_word(q, word);
    if (position > kMaxBlockWords) command_error(q);
    return true;
}

void BoardCore::command_error(unsigned q) {
    raise_locked(KX7350_INT_COMMAND_ERROR << q);
    queues_[q].error_stopped = true;
}

void BoardCore::finish_word(unsigned q, uint64_t word) {
    if (kx7350_command_flag_i(word)) raise_locked(KX7350_INT_QUEUE_EVENT << q);
}

bool BoardCore::aborted(unsigned q, uint64_t epoch) const {
    return stopping_ || queues_[q].epoch != epoch;
}

void BoardCore::record_dma(bool on) {
    std::lock_guard lock(log_mutex_);
    recording_dma_ = on;
}

std::vector<BoardModel::DmaPair> BoardCore::dma_log() const {
    std::lock_guard lock(log_mutex_);
    return dma_log_;
}

void BoardCore::clear_dma_log() {
    std::lock_guard lock(log_mutex_);
    dma_log_.clear();
}

void BoardCore::log_dma(const BoardModel::DmaPair& pair) {
    if (!recording_dma_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(log_mutex_);
    if (recording_dma_) dma_log_.push_back(pair);
}

// Runs a DMA word and its transfer pairs, lock released. `words` receives the words the command
// occupies (the DMA word, the pairs and the ending zero pair).
BoardCore::DmaResult BoardCore::run_dma(unsigned q, uint64_t epoch, uint64_t word, const Frame& frame,
                                        const ArrayRegisters& array, uint64_t* words, bool* bus_fault) {
    bool to_board = kx7350_command_opcode(word) == KX7350_CMD_DMA_IN;
    uint64_t blocks = uint64_t{kx7350_command_count(word)} + 1;
    ArrayLayout layout(array);
    StreamRun run;
    // The pairs' pieces reach board memory in bursts of up to a step each, not one access a piece.
    BoardMemory::Hold hold(*memory_, kMoveChunk);
    CopyBatch batch;
    batch.to_board = to_board;
    uint64_t stream = 0;
    bool past_end = false;
    uint64_t address = frame.next + 8;
    for (uint64_t pairs = 1;; ++pairs) {
        if (aborted(q, epoch)) return DmaResult::aborted;
        // Whatever the word moved before a pair it cannot take is moved, as the pairs come in order.
        if (pairs > kMaxTransferPairs)
            return make_copies(q, epoch, batch, hold) ? DmaResult::bad : DmaResult::aborted;
        uint64_t pair[2];
        const uint8_t* pair_ram = frame.board ? nullptr : bus_.ram_span(address, 16);
        // A pair is read after the copies before it that may write it, and one fetched from
        // anywhere but RAM may reach this board's memory itself.
        if (!pair_ram || batch.writes_ram(pair_ram, 16)) {
            if (!make_copies(q, epoch, batch, hold)) return DmaResult::aborted;
            if (!pair_ram) hold.release();
        }
        bool ok = frame.board ? board_read(address, pair, 16) : bus_read(address, pair, 16);
        if (!ok) {
            *bus_fault = !frame.board;
            return DmaResult::bad;
        }
        address += 16;
        uint64_t host = pair[0];
        uint64_t length = pair[1] & 0xFFFFFFFFu;
        uint64_t increment = pair[1] >> 32;
        if (host == 0 && length == 0) {
            *words = 1 + 2 * pairs;
            break;
        }
        log_dma({q, to_board, host, static_cast<uint32_t>(length), static_cast<uint32_t>(blocks - 1),
                 static_cast<uint32_t>(increment)});
        // Blocks that follow each other in host memory (the increment is the length) are one
        // stretch of host bytes taken in the same order: they move as one.
        const bool adjacent_blocks = increment == length;
        const uint64_t moves = adjacent_blocks ? 1 : blocks;
        const uint64_t move_bytes = adjacent_blocks ? blocks * length : length;
        for (uint64_t b = 0; b < moves; ++b) {
            if (aborted(q, epoch)) return DmaResult::aborted;
            if (!move_stream(q, epoch, layout, run, batch, hold, &stream, host + b * increment, move_bytes, bus_fault,
                             &past_end))
                return DmaResult::aborted;
        }
    }
    if (!make_copies(q, epoch, batch, hold)) return DmaResult::aborted;
    hold.release();
    if (past_end) {
        char text[96];
        std::snprintf(text, sizeof text, "DMA %s of queue %u moved bytes past its array range", to_board ? "In" : "Out",
                      q);
        guest_error(text);
    }
    return DmaResult::done;
}

bool BoardCore::CopyBatch::writes_ram(const uint8_t* ram, uint64_t bytes) const {
    if (to_board) return false;
    for (size_t i = 0; i < count; ++i)
        if (ram < copies[i].ram + copies[i].bytes && copies[i].ram < ram + bytes) return true;
    return false;
}

// Client pages lie anywhere in RAM, and the start of a page the processor has not seen yet costs
// a memory round trip that the copy cannot hide: so while one copy runs, the next one's first
// lines are on their way.
bool BoardCore::make_copies(unsigned q, uint64_t epoch, CopyBatch& batch, BoardMemory::Hold& hold) {
    constexpr uint64_t kLine = 64;
    constexpr uint64_t kHintLines = 4;
    const size_t count = batch.count;
    batch.count = 0;
    for (size_t i = 0; i < count; ++i) {
        if (aborted(q, epoch)) return false;
        const CopyBatch::Copy& copy = batch.copies[i];
        if (i + 1 < count) {
            const uint8_t* next = batch.copies[i + 1].ram;
            const uint64_t lines = std::min(kHintLines, (batch.copies[i + 1].bytes + kLine - 1) / kLine);
            for (uint64_t line = 0; line < lines; ++line) {
                if (batch.to_board)
                    __builtin_prefetch(next + line * kLine, 0, 3);
                else
                    __builtin_prefetch(next + line * kLine, 1, 3);
            }
        }
        if (batch.to_board)
            hold.write(copy.board, copy.ram, copy.bytes);
        else
            hold.read(copy.board, copy.ram, copy.bytes);
    }
    return true;
}

// Moves `bytes` between host bus address `host` and the array's stream from position `*stream`,
// one run of the layout at a time: RAM and board memory are copied into each other in place (in
// `batch`), and only a host range that is not RAM (a peer's window) goes through a buffer; any
// other access waits for the batch's copies to be made first. False when the queue was reset
// (or the board stopped) on the way.
bool BoardCore::move_stream(unsigned q, uint64_t epoch, const ArrayLayout& layout, StreamRun& run, CopyBatch& batch,
                            BoardMemory::Hold& hold, uint64_t* stream, uint64_t host, uint64_t bytes, bool* bus_fault,
                            bool* past_end) {
    const bool to_board = batch.to_board;
    uint8_t* ram = bus_.ram_span(host, bytes);
    while (bytes > 0) {
        if (aborted(q, epoch)) return false;
        if (*stream < run.from || *stream >= run.to) {
            uint64_t length = 0;
            run.inside = layout.stream(*stream, &run.address, &length);
            run.from = *stream;
            run.to = length == UINT64_MAX ? UINT64_MAX : *stream + length;
        }
        const bool inside = run.inside;
        const uint64_t address = run.address + (*stream - run.from);
        // Long runs in steps, so that a reset is noticed soon.
        uint64_t piece = std::min({run.to - *stream, bytes, kMoveChunk});
        if (inside && ram && memory_->contains(address, piece)) {
            batch.copies[batch.count++] = {address, ram, piece};
            if (batch.count == CopyBatch::kCapacity && !make_copies(q, epoch, batch, hold)) return false;
        } else if (!inside) {
            if (run.to == UINT64_MAX) *past_end = true;
            // Outside the array: dropped on the way in, zeros on the way out.
            if (!to_board) {
                if (!make_copies(q, epoch, batch, hold)) return false;
                if (ram)
                    std::memset(ram, 0, piece);
                else
                    *bus_fault |= !bus_fill_zero(host, piece);
            }
        } else if (!memory_->contains(address, piece)) {
            // Past the end of board memory: a guest error; dropped, or zeros.
            if (!make_copies(q, epoch, batch, hold)) return false;
            hold.release();
            board_miss(to_board, address, piece);
            if (!to_board) {
                if (ram)
                    std::memset(ram, 0, piece);
                else
                    *bus_fault |= !bus_fill_zero(host, piece);
            }
        } else {
            // Not RAM (a window of a board, maybe this one's): through a buffer of the engine's.
            if (!make_copies(q, epoch, batch, hold)) return false;
            hold.release();
            bounce_.resize(kMoveChunk);
            if (to_board) {
                *bus_fault |= !bus_read(host, bounce_.data(), piece);
                memory_->write(address, bounce_.data(), piece);
            } else {
                memory_->read(address, bounce_.data(), piece);
                *bus_fault |= !bus_write(host, bounce_.data(), piece);
            }
        }
        *stream += piece;
        host += piece;
        if (ram) ram += piece;
        bytes -= piece;
    }
    return true;
}

bool BoardCore::bus_fill_zero(uint64_t host, uint64_t bytes) {
    static const std::vector<uint8_t> zeros(kMoveChunk, 0);
    bool ok = true;
    for (uint64_t done = 0; done < bytes;) {
        uint64_t piece = std::min(bytes - done, kMoveChunk);
        ok &= bus_write(host + done, zeros.data(), piece);
        done += piece;
    }
    return ok;
}

// The copy of the Volume array into Image0 over the view-frustum range; lock released.
void BoardCore::run_render(const PendingRender& operation) {
    if (operation.operation != kCopyVolumeToImage) return;
    ArrayLayout source(operation.volume);
    ArrayLayout destination(operation.image0);
    Triple low = unpack_triple(operation.frustum_min);
    Triple high = unpack_triple(operation.frustum_max);
    bool same_size = source.element_bytes() == destination.element_bytes();
    uint32_t n = std::min(source.element_bytes(), destination.element_bytes());
    for (int64_t z = low.z; z <= high.z; ++z) {
        for (int64_t y = low.y; y <= high.y; ++y) {
            // A board reset abandons the operation.
            if (stopping_ || board_epoch_ != operation.board_epoch) return;
            for (int64_t x = low.x; x <= high.x;) {
                uint64_t from = 0;
                uint64_t to = 0;
                int64_t from_run = 0;
                int64_t to_run = 0;
                bool source_inside = source.ranged_element({x, y, z}, &from, &from_run);
                bool destination_inside = destination.ranged_element({x, y, z}, &to, &to_run);
                int64_t run = 1;
                if (source_inside && destination_inside && same_size)
                    run = std::min({high.x - x + 1, from_run, to_run});
                if (destination_inside) {
                    uint64_t bytes = static_cast<uint64_t>(run) * n;
                    if (!source_inside) {
                        std::vector<uint8_t> zero(n, 0);
                        board_write(to, zero.data(), n);
                    } else if (!memory_->move(to, from, bytes)) {
                        guest_error("render copy outside board memory");
                    }
                }
                x += run;
            }
        }
    }
}

}  // namespace platform
