// The null request (the trace mask read back at mask 0) against a system call that does as
// little, alone and beside an idle machine; several clients on boards of their own, and several
// client processes on one board, against one client.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>

#include "bench/bench_clients.h"
#include "bench/figures.h"

namespace bench {

namespace {

std::unique_ptr<ClientMachine> g_clients;
std::unique_ptr<ClientMachine> g_idle;
int g_pipe[2] = {-1, -1};

void drop_machines() {
    g_clients.reset();
    g_idle.reset();
}

bool pipe_fionread() {
    int pending = 0;
    return ::ioctl(g_pipe[0], FIONREAD, &pending) == 0;
}

Sample anchor_fionread() {
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) fail("no pipe");
    return run_for(pipe_fionread);
}

Sample null_requests() {
    return run_for([] { return g_clients->null_request(0); });
}

// `threads` clients at once, client t sending on its own handle.
Sample clients_at_once(unsigned threads) {
    return run_threads(threads, [](unsigned t) { return g_clients->null_request(t); }, sample_seconds());
}

// Clients 0 to n-1 at once against client 0 alone, on machine `make`.
Pair clients_pair(const std::string& name, unsigned clients, std::function<void()> make) {
    return Pair{name, std::move(make), [clients] { return clients_at_once(clients); },
                [] { return clients_at_once(1); }, drop_machines};
}

}  // namespace

void register_request_pairs() {
    add_pair({"null_request", [] { g_clients = std::make_unique<ClientMachine>(1, 0); }, null_requests,
              anchor_fionread, drop_machines});
    add_pair({"null_request_beside_idle_machine",
              [] {
                  g_idle = std::make_unique<ClientMachine>(3, 0);
                  g_clients = std::make_unique<ClientMachine>(1, 0);
              },
              null_requests, anchor_fionread, drop_machines});
    add_pair(clients_pair("8_clients_on_own_boards", 8, [] { g_clients = std::make_unique<ClientMachine>(8, 0); }));
    add_pair(clients_pair("8_processes_on_one_board", 8,
                          [] { g_clients = std::make_unique<ClientMachine>(1, 0, Shape{.processes = 8}); }));
    add_pair(clients_pair("2_processes_on_one_board", 2,
                          [] { g_clients = std::make_unique<ClientMachine>(1, 0, Shape{.processes = 2}); }));

    add_row({"null request, 1 board, vs `ioctl(FIONREAD)` on a pipe", "null_request", Quantity::time, "<= 1.0x"});
    add_row({"the same beside an idle 3-board machine", "null_request_beside_idle_machine", Quantity::time,
             "<= 1.0x"});
    add_row({"8 clients on their own boards of an 8-board machine vs 1 (throughput)", "8_clients_on_own_boards",
             Quantity::throughput, ">= 4x"});
    add_row({"the same: CPU time per request, 8 clients vs 1", "8_clients_on_own_boards", Quantity::cpu, "~1.0x"});
    add_row({"8 client processes on ONE board vs 1 (throughput)", "8_processes_on_one_board", Quantity::throughput,
             ">= 0.8x"});
    add_row({"the same: CPU time per request, 8 processes vs 1", "8_processes_on_one_board", Quantity::cpu, ""});
    add_row({"2 client processes on one board vs 1 (throughput)", "2_processes_on_one_board", Quantity::throughput,
             ""});
}

}  // namespace bench
