// The benchmarks' names (the summary pairs them with their anchors) and their registration, in
// the order they run: machines of earlier benchmarks are gone before later ones start.
#pragma once

namespace bench {

inline constexpr const char* kPipeFionread = "anchor/ioctl_FIONREAD_on_a_pipe";
inline constexpr const char* kNullRequest = "null_request/1_board";
inline constexpr const char* kNullRequestBesideIdle = "null_request/1_board_beside_idle_3_board_machine";
inline constexpr const char* kNullRequestOwnBoards = "null_request/8_board_machine_thread_per_board";
inline constexpr const char* kOpenAppendClose = "anchor/open_append_close_of_the_log_file";
inline constexpr const char* kLogLine = "log_line/default_mask";
// Counters of the thread-per-board benchmark: each thread's CPU nanoseconds and blocking waits
// (voluntary context switches) per request, averaged over the threads.
inline constexpr const char* kCpuPerRequest = "cpu_ns_per_request";
inline constexpr const char* kBlockedPerRequest = "blocked_per_request";

void register_request_benchmarks();
void register_log_benchmarks();

}  // namespace bench
