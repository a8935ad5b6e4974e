// libFuzzer target: sequences of device-control requests from several client processes against
// one machine with two started boards. Each input is decoded through the request table into
// requests whose records are valid but for a few mutated fields; identifiers come from earlier
// answers, so that deep paths are reached, and records and the blocks they point to are also
// placed at page ends and at unmapped, read-only and kernel addresses. After each input the
// driver is unloaded (boards stopped and removed) and the machine's leak report must be empty;
// the stand-in's own bug check stops the run when a request is completed twice, and a stop the
// driver asked of the kernel debugger (a broken lock rule) stops it at the end of the input.
//
// Input format, one step after the other until the input ends (missing bytes read as 0):
//   byte  who: bits 1-0 the process (0-2), bit 2 the board, bit 3 close and reopen the handle
//         first, bit 4 send from a thread of its own while the next steps of other processes run
//   byte  what: the table row (modulo rows + 5; rows sends an unknown code, rows + 1 to rows + 4
//         the attacks on transfers: two opens loading from one shared host buffer at once, a
//         free of that host buffer or a portal mapping from another process while a load sleeps
//         for room in a held queue, and a transfer whose host array is a portal view of the
//         process's own buffer on the other board, the view removed before the held queue runs)
//   byte  where: bits 2-0 the record's placement (0-3 as built, 4 unmapped, 5 kernel,
//         6 read-only, 7 cut by a page end); bits 5-3 a pointer field's placement, likewise
//   byte  mutations (0-3), then per mutation: byte field, byte how, 4 bytes value
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board/board_model.h"
#include "platform/kernel/breakpoint_hits.h"
#include "platform/machine.h"
#include "tests/reliability/client_records.h"
#include "tests/reliability/request_table.h"

namespace {

using namespace reliability;

constexpr unsigned kProcesses = 3;
constexpr unsigned kBoards = 2;
constexpr unsigned kMaxSteps = 48;
constexpr unsigned kAttacks = 4;
constexpr uint32_t kNone = 0xFFFFFFFF;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
        return v;
    }
};

Placement placement_of(uint32_t code) {
    switch (code & 7) {
        case 4: return Placement::unmapped;
        case 5: return Placement::kernel;
        case 6: return Placement::read_only;
        case 7: return Placement::page_end_cut;
        default: return Placement::as_built;
    }
}

// Identifiers from earlier answers, by kind.
struct Pools {
    std::vector<uint32_t> board_buffers, host_buffers, events, maps, host_maps;
    static uint32_t pick(const std::vector<uint32_t>& pool, uint32_t choice) {
        return pool.empty() ? kNone : pool[choice % pool.size()];
    }
    std::vector<uint32_t>* of(FieldKind kind) {
        switch (kind) {
            case FieldKind::board_buffer_id: return &board_buffers;
            case FieldKind::host_buffer_id: return &host_buffers;
            case FieldKind::event_id: return &events;
            case FieldKind::map_id: return &maps;
            case FieldKind::host_map_id: return &host_maps;
            default: return nullptr;
        }
    }
};

const uint32_t kBoundaries[] = {0, 1, 2, 3, 7, 8, 15, 16, 255, 256, 4096, 4097, 65535, 65536, 65537,
                                0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

class Session {
public:
    Session() : machine_(config()) {
        if (machine_.load_driver() != STATUS_SUCCESS) fail("the driver did not load");
        for (unsigned p = 0; p < kProcesses; ++p) {
            process_[p] = &machine_.create_process();
            for (unsigned b = 0; b < kBoards; ++b) handle_[p][b] = open(p, b);
            array_[p] = process_[p]->alloc(kArrayBytes);
        }
        // Something to name from the start: a board buffer and a host buffer of process 0.
        step(0, 0, *find_row(KX7350_DR_IOCTL_BUFFER_ALLOC), Placement::as_built, Placement::as_built, {});
        step(0, 0, *find_row(KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC), Placement::as_built, Placement::as_built, {});
    }

    struct Mutation {
        uint8_t field, how;
        uint32_t value;
    };

    void play(Reader& in) {
        const std::vector<RequestRow>& table = request_table();
        for (unsigned n = 0; n < kMaxSteps && in.more(); ++n) {
            const uint8_t who = in.byte();
            const uint8_t what = in.byte();
            const uint8_t where = in.byte();
            std::vector<Mutation> mutations(in.byte() % 4);
            for (Mutation& m : mutations) m = Mutation{in.byte(), in.byte(), in.u32()};
            const unsigned p = (who & 3) % kProcesses;
            const unsigned b = (who >> 2) & 1;
            // One process's requests are sent one after the other; another's may run meanwhile.
            if (parallel_.joinable() && pending_.process == p) join();
            if (who & 8) {
                process_[p]->close(handle_[p][b]);
                handle_[p][b] = open(p, b);
            }
            const unsigned row = what % (table.size() + 1 + kAttacks);
            if (row == table.size()) {
                unknown_code(p, b, mutations.empty() ? 0x90000004u : mutations[0].value, placement_of(where));
                continue;
            }
            if (row > table.size()) {
                attack(row - table.size() - 1, p, b, mutations.empty() ? 0 : mutations[0].value);
                continue;
            }
            Sent sent = prepare(p, b, table[row], placement_of(where), placement_of(where >> 3), mutations);
            if ((who & 16) && !parallel_.joinable()) {
                // Sent from a thread of its own while the next steps go on.
                pending_ = sent;
                parallel_ = std::thread([this] { send(pending_); });
                continue;
            }
            send(sent);
            complete(sent);
        }
        if (parallel_.joinable()) join();
    }

    // Unloads the driver: every handle is closed, every board stopped and removed. Nothing of the
    // kernel may stay held.
    void finish() {
        machine_.unload_driver();
        const std::vector<std::string> leaks = machine_.leak_report();
        if (!leaks.empty()) {
            for (const std::string& line : leaks) std::fprintf(stderr, "leak: %s\n", line.c_str());
            fail("the leak report after unload is not empty");
        }
        const std::vector<platform::BreakpointHit> stops = platform::take_breakpoint_hits();
        if (!stops.empty()) {
            for (const platform::BreakpointHit& hit : stops) std::fprintf(stderr, "stop: %s\n", hit.describe().c_str());
            fail("the driver asked the kernel debugger to stop");
        }
    }

private:
    static constexpr uint32_t kArrayBytes = 16 * 16 * 4 * 4;

    static platform::MachineConfig config() {
        platform::MachineConfig c;
        // One dual board: its halves are peers, for board-to-board copies.
        c.boards.push_back(platform::BoardConfig{.dual = true});
        c.boards.resize(kBoards);
        c.parameters["ForcePCIRev"] = platform::RegistryValue::dword(0);
        // A kernel mapping of the memory window, for the simulated memory access.
        c.parameters["PCI_BAR0_MAX_SIZE_MB"] = platform::RegistryValue::dword(64);
        // Short class caps, so that work a mutated list holds up is found hung quickly.
        for (const char* name : {"DMAInTimeout", "RenderTimeout", "DMAOutTimeout"})
            c.parameters[name] = platform::RegistryValue::dword(200);
        c.stall_scale = 0.01;
        return c;
    }

    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "request fuzzer: %s\n", why);
        std::abort();
    }

    platform::Handle open(unsigned p, unsigned b) {
        return process_[p]->open("\\\\.\\kx735" + std::to_string(b));
    }

    Context context(unsigned p, unsigned b, const std::vector<Mutation>& mutations) {
        const uint32_t choice = mutations.empty() ? 0 : mutations[0].value;
        Context c;
        c.board = b;
        c.board_buffer = Pools::pick(pools_.board_buffers, choice);
        c.other_board_buffer = Pools::pick(pools_.board_buffers, choice + 1);
        c.peer_buffer = c.other_board_buffer;
        c.foreign_buffer = c.other_board_buffer;
        c.host_buffer = Pools::pick(pools_.host_buffers, choice);
        c.foreign_host_buffer = Pools::pick(pools_.host_buffers, choice + 1);
        c.load_event = Pools::pick(pools_.events, choice);
        c.render_event = Pools::pick(pools_.events, choice + 1);
        c.unload_event = Pools::pick(pools_.events, choice + 2);
        c.map_id = Pools::pick(pools_.maps, choice);
        c.host_map_id = Pools::pick(pools_.host_maps, choice);
        c.host_array = array_[p];
        c.host_array_bytes = kArrayBytes;
        return c;
    }

    void mutate(Built& built, const RequestRow& row, const Mutation& m) {
        if (row.fields.empty()) return;
        const Field& f = row.fields[m.field % row.fields.size()];
        if (f.kind == FieldKind::user_address) return;  // addresses are varied by placement
        uint64_t value = m.value;
        switch (m.how % 4) {
            case 0: break;  // the value as it came
            case 1: value = kBoundaries[m.value % (sizeof kBoundaries / sizeof kBoundaries[0])]; break;
            case 2: {  // an identifier of any kind from the pools
                static const FieldKind kinds[] = {FieldKind::board_buffer_id, FieldKind::host_buffer_id,
                                                  FieldKind::event_id, FieldKind::map_id, FieldKind::host_map_id};
                const FieldKind kind = f.kind != FieldKind::plain ? f.kind : kinds[m.value % 5];
                value = Pools::pick(*pools_.of(kind), m.value >> 3);
                break;
            }
            case 3: {  // one bit of the field as built
                const uint64_t old = f.block < 0 ? get(built.record, f.offset, f.width) : get(built.blocks[f.block], f.offset, f.width);
                value = old ^ (uint64_t{1} << (m.value % (8 * f.width)));
                break;
            }
        }
        put_field(built, f, value);
    }

    // Requests that would sleep for long are kept short: a sync or an interrupt wait waits 50 ms
    // at most (an interrupt wait without limit would sleep until an interrupt came).
    static void bound_waits(const RequestRow& row, Built& built) {
        if (row.code != KX7350_DR_IOCTL_SYNC && row.code != KX7350_DR_IOCTL_DIAG_INTERRUPT_WAIT) return;
        const Field* timeout = find_field(row, "timeout");
        put(built.record, timeout->offset, 4, get(built.record, timeout->offset, 4) % 51);
    }

    // A request placed in its process, sent, and read back.
    struct Sent {
        const RequestRow* row = nullptr;
        unsigned process = kProcesses;
        platform::Handle handle;
        uint32_t at = 0;
        bool read_back = false;
        NTSTATUS result = STATUS_UNSUCCESSFUL;
    };

    Sent prepare(unsigned p, unsigned b, const RequestRow& row, Placement record_placement, Placement pointer_placement,
                 const std::vector<Mutation>& mutations) {
        platform::Process& process = *process_[p];
        Built built = row.valid(context(p, b, mutations));
        for (const Mutation& m : mutations) mutate(built, row, m);
        bound_waits(row, built);
        const Field* pointer = nullptr;
        for (const Field& f : row.fields)
            if (f.kind == FieldKind::user_address && !pointer) pointer = &f;
        place_blocks(process, row, built, pointer, pointer ? pointer_placement : Placement::as_built, kArrayBytes);
        const uint32_t at = place(process, built.record, record_placement);
        return Sent{&row, p, handle_[p][b], at, record_placement == Placement::as_built};
    }
    void send(Sent& sent) { sent.result = process_[sent.process]->device_control(sent.handle, sent.row->code, sent.at); }
    void complete(const Sent& sent) {
        if (sent.result != STATUS_SUCCESS || !sent.read_back) return;
        std::vector<uint8_t> back(sent.row->record_size);
        process_[sent.process]->read(sent.at, back.data(), uint32_t(back.size()));
        harvest(*sent.row, back);
    }
    void join() {
        parallel_.join();
        complete(pending_);
        pending_ = Sent{};
    }

    void step(unsigned p, unsigned b, const RequestRow& row, Placement record_placement, Placement pointer_placement,
              const std::vector<Mutation>& mutations) {
        Sent sent = prepare(p, b, row, record_placement, pointer_placement, mutations);
        send(sent);
        complete(sent);
    }

    // Identifiers the answer hands out.
    void harvest(const RequestRow& row, const std::vector<uint8_t>& back) {
        if (get(back, 0, 4) != KX7350_DR_OK) return;
        const uint32_t word1 = uint32_t(get(back, 4, 4));
        const uint32_t word2 = uint32_t(get(back, 8, 4));
        switch (row.code) {
            case KX7350_DR_IOCTL_BUFFER_ALLOC: pools_.board_buffers.push_back(word1); break;
            case KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC:
            case KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC_CONTIG: pools_.host_buffers.push_back(word1); break;
            case KX7350_DR_IOCTL_RENDER:
            case KX7350_DR_IOCTL_BUFFER_LOAD:
            case KX7350_DR_IOCTL_BUFFER_UNLOAD: pools_.events.push_back(word1); break;
            case KX7350_DR_IOCTL_BUFFER_MAP: pools_.maps.push_back(word2); break;
            case KX7350_DR_IOCTL_KERNEL_BUFFER_MAP: pools_.host_maps.push_back(word2); break;
            default: break;
        }
    }

    // ---- Attacks on transfers ----
    static constexpr unsigned kLoadQueue = 0;   // loads always go through the DMA-in queue
    static constexpr unsigned kRingBlocks = 127;  // what a queue's ring holds: the next one sleeps
    static constexpr uint32_t kShareAll = 7;    // READ, WRITE and SHARE for other opens
    static constexpr uint32_t kUnanswered = 0xDEADBEEF;

    // `r` sent from process p to board b from fresh memory, read back.
    template <typename Record>
    Record call(unsigned p, unsigned b, uint32_t code, Record r) {
        platform::Process& process = *process_[p];
        const uint32_t at = process.alloc(sizeof r);
        process.write(at, &r, sizeof r);
        process.device_control(handle_[p][b], code, at);
        process.read(at, &r, sizeof r);
        process.free(at);
        return r;
    }
    // A board buffer of the size of a process's array (16 x 16 x 4 elements of 4 bytes).
    uint32_t board_buffer(unsigned p, unsigned b) {
        Kx7350_dr_buffer_attach r{};
        r.status = int32_t(kUnanswered);
        r.buffer_descriptor = {2, 3, {16, 16, 4}};
        r = call(p, b, KX7350_DR_IOCTL_BUFFER_ALLOC, r);
        if (r.status != 0) return kNone;
        pools_.board_buffers.push_back(r.buffer_id);
        return r.buffer_id;
    }
    // A host buffer of the array's size that every open may read and write, filled with `fill`.
    uint32_t shared_host_buffer(unsigned p, unsigned b, uint8_t fill) {
        Kx7350_dr_host_buffer_alloc r{uint32_t(kUnanswered), kNone, 0, kArrayBytes, kShareAll};
        r = call(p, b, KX7350_DR_IOCTL_KERNEL_BUFFER_ALLOC, r);
        if (r.status != 0) return kNone;
        const std::vector<uint8_t> bytes(kArrayBytes, fill);
        process_[p]->write(uint32_t(r.uva), bytes.data(), kArrayBytes);
        pools_.host_buffers.push_back(r.host_buffer_id);
        return r.host_buffer_id;
    }
    // A transfer of the whole board buffer `id` (16 x 16 x 4 elements of 4 bytes) with host buffer
    // `host`, or else the client's array at `host_ptr`.
    static Kx7350_dr_buffer_load whole_buffer(uint32_t id, uint32_t host, uint32_t host_ptr) {
        Kx7350_dr_buffer_load r{};
        r.status = kUnanswered;
        r.event_id = r.render_id = r.wait_id = kNone;
        r.buffer_id = id;
        r.range.range_max = {15, 15, 3};
        r.host_buffer_id = host;
        r.host_ptr = host == kNone ? host_ptr : 0;
        r.host_dimension = 2;
        r.host_element_size = 3;
        r.host_size = {16, 16, 4};
        return r;
    }
    // A portal mapping of the whole of board buffer `id`.
    static Kx7350_dr_buffer_map whole_map(uint32_t id, uint32_t access_share) {
        Kx7350_dr_buffer_map map{};
        map.status = kUnanswered;
        map.buffer_id = id;
        map.map_id = kNone;
        map.access_share = access_share;
        map.range.range_max = {15, 15, 3};
        map.host_element_size = 3;
        return map;
    }
    // A load of the whole board buffer `into` from host buffer `host`, or from the process's array.
    void load(unsigned p, unsigned b, uint32_t into, uint32_t host) {
        const Kx7350_dr_buffer_load r = call(p, b, KX7350_DR_IOCTL_BUFFER_LOAD, whole_buffer(into, host, array_[p]));
        // Two attack threads load at once.
        std::lock_guard<std::mutex> guard(events_mutex_);
        if (r.status == 0) pools_.events.push_back(r.event_id);
    }
    // Holds board b's load queue and fills its ring with loads of process p's array.
    void fill_load_queue(unsigned p, unsigned b) {
        machine_.board(b).hang_queue(kLoadQueue);
        uint32_t into = kNone;
        for (unsigned n = 0; n < kRingBlocks; ++n) {
            if (n % 15 == 0) into = board_buffer(p, b);  // a buffer counts 15 pending loads
            if (into == kNone) return;
            load(p, b, into, kNone);
        }
    }

    // A load or unload on board b between a buffer of process p and a portal view of p's own
    // buffer on the other board, behind b's held transfer queues; the view is removed before
    // they run again.
    void view_of_other_board(unsigned p, unsigned b, uint32_t value) {
        const unsigned other = 1 - b;
        const uint32_t mine = board_buffer(p, b);
        const uint32_t viewed = board_buffer(p, other);
        if (mine == kNone || viewed == kNone) return;
        const Kx7350_dr_buffer_map map = call(p, other, KX7350_DR_IOCTL_BUFFER_MAP, whole_map(viewed, 3));
        if (map.status != 0) return;
        platform::BoardModel& board = machine_.board(b);
        for (unsigned q : {0u, 2u}) board.hang_queue(q);
        const uint32_t at = uint32_t(map.uva) + (value & 0xFFC) % (map.size > kArrayBytes ? map.size - kArrayBytes + 4 : 4);
        const Kx7350_dr_buffer_load r = call(p, b, value & 1 ? KX7350_DR_IOCTL_BUFFER_LOAD : KX7350_DR_IOCTL_BUFFER_UNLOAD,
                                             whole_buffer(mine, kNone, at));
        if (r.status == 0) pools_.events.push_back(r.event_id);
        Kx7350_dr_buffer_unmap unmap{};
        unmap.status = kUnanswered;
        unmap.map_id = map.map_id;
        call(p, other, KX7350_DR_IOCTL_BUFFER_UNMAP, unmap);
        for (unsigned q : {0u, 2u}) board.release_queue(q);
    }

    // Process p and another process q on board b, around a host buffer that q shares.
    void attack(unsigned kind, unsigned p, unsigned b, uint32_t value) {
        if (parallel_.joinable()) join();
        if (kind == 3) {
            view_of_other_board(p, b, value);
            return;
        }
        const unsigned q = (p + 1) % kProcesses;
        const uint32_t shared = shared_host_buffer(q, b, uint8_t(value));
        const uint32_t mine = board_buffer(p, b);
        const uint32_t theirs = board_buffer(q, b);
        if (shared == kNone || mine == kNone || theirs == kNone) return;
        if (kind == 0) {
            // Two opens load from the one host buffer at the same time.
            const unsigned rounds = 1 + value % 24;
            std::thread other([&] {
                for (unsigned n = 0; n < rounds; ++n) load(q, b, theirs, shared);
            });
            for (unsigned n = 0; n < rounds; ++n) load(p, b, mine, shared);
            other.join();
            return;
        }
        // A load from the shared buffer sleeps for room; meanwhile its owner frees it and takes
        // another (filled with 0x22), or maps a buffer of its own through a portal.
        platform::BoardModel& board = machine_.board(b);
        fill_load_queue(p, b);
        std::thread sleeper([&] { load(p, b, mine, shared); });
        std::this_thread::sleep_for(std::chrono::milliseconds(value % 8));
        uint32_t map_id = kNone;
        if (kind == 1) {
            Kx7350_dr_host_buffer_free freed{uint32_t(kUnanswered), shared, {}};
            call(q, b, KX7350_DR_IOCTL_KERNEL_BUFFER_FREE, freed);
            shared_host_buffer(q, b, 0x22);
        } else {
            const Kx7350_dr_buffer_map map = call(q, b, KX7350_DR_IOCTL_BUFFER_MAP, whole_map(theirs, kShareAll));
            if (map.status == 0) map_id = map.map_id;
        }
        board.release_queue(kLoadQueue);
        sleeper.join();
        if (map_id != kNone) {
            Kx7350_dr_buffer_unmap unmap{};
            unmap.status = kUnanswered;
            unmap.map_id = map_id;
            call(q, b, KX7350_DR_IOCTL_BUFFER_UNMAP, unmap);
        }
    }

    void unknown_code(unsigned p, unsigned b, uint32_t code, Placement placement) {
        if (find_row(code)) return;
        for (uint32_t listed : codes_without_row())
            if (listed == code) return;  // its record is not in the table yet
        platform::Process& process = *process_[p];
        const uint32_t at = place(process, std::vector<uint8_t>(16, 0xA5), placement);
        process.device_control(handle_[p][b], code, at);
    }

    platform::Machine machine_;
    platform::Process* process_[kProcesses] = {};
    platform::Handle handle_[kProcesses][kBoards];
    uint32_t array_[kProcesses] = {};
    Pools pools_;
    std::mutex events_mutex_;
    std::thread parallel_;  // a request sent meanwhile, by process pending_.process
    Sent pending_;
};

[[noreturn]] void fail_to_write(const std::string& path) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
}

void write_seed(const std::string& path, const std::vector<uint8_t>& seed) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(seed.data(), 1, seed.size(), f) != seed.size()) fail_to_write(path);
    std::fclose(f);
}

// The seed corpus: one input per table row that sends the row's valid record from process 0 to
// board 0, after the requests that make what the record names (an event, a mapping). Written by
// `KX7350_FUZZ_WRITE_SEEDS=dir kx7350_request_fuzzer`, one file per row named by its code's label,
// and one per attack on transfers.
void write_seeds(const char* dir) {
    const std::vector<RequestRow>& table = request_table();
    auto index_of = [&](uint32_t code) { return uint8_t(find_row(code) - table.data()); };
    for (const RequestRow& row : table) {
        std::vector<uint8_t> seed;
        auto add = [&](uint32_t code) { seed.insert(seed.end(), {0, index_of(code), 0, 0}); };
        if (row.code == KX7350_DR_IOCTL_SYNC || row.code == KX7350_DR_IOCTL_ABORT) add(KX7350_DR_IOCTL_BUFFER_LOAD);
        if (row.code == KX7350_DR_IOCTL_BUFFER_UNMAP) add(KX7350_DR_IOCTL_BUFFER_MAP);
        if (row.code == KX7350_DR_IOCTL_KERNEL_BUFFER_UNMAP) add(KX7350_DR_IOCTL_KERNEL_BUFFER_MAP);
        if (row.code == KX7350_DR_IOCTL_BUFFER_BOARD2BOARD) {
            // A destination on board 1 that gives others write: two mutations of the
            // permission_share field (field 0) to 2, as the value stands.
            seed.insert(seed.end(), {4, index_of(KX7350_DR_IOCTL_BUFFER_ALLOC), 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 2, 0, 0, 0});
        }
        add(row.code);
        write_seed(std::string(dir) + "/" + row.label, seed);
    }
    // One input per attack, its value (the first mutation's) 5.
    const char* attacks[kAttacks] = {"ATTACK_TWO_OPENS_ONE_SOURCE", "ATTACK_FREE_UNDER_SLEEPING_LOAD",
                                     "ATTACK_MAP_UNDER_SLEEPING_LOAD"};
    for (unsigned k = 0; k < kAttacks; ++k)
        write_seed(std::string(dir) + "/" + attacks[k], {0, uint8_t(table.size() + 1 + k), 0, 1, 0, 0, 5, 0, 0, 0});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("KX7350_FUZZ_WRITE_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Session session;
    session.play(in);
    session.finish();
    return 0;
}
