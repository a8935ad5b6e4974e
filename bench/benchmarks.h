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
inline constexpr const char* kMemcpyPages = "anchor/memcpy_64MiB_both_ways_in_4KiB_chunks";
inline constexpr const char* kTransferScattered = "transfer/64MiB_load_and_unload_scattered_client_pages";
inline constexpr const char* kMemcpyBlock = "anchor/memcpy_64MiB_both_ways_in_one_block";
inline constexpr const char* kTransferContiguous = "transfer/64MiB_load_and_unload_contiguous_host_buffer";
inline constexpr const char* kConditionVariableWake = "anchor/condition_variable_round_trip";
inline constexpr const char* kRenderWake = "render/empty_render_then_sync";
inline constexpr const char* kAllocSmallBoard = "alloc/256_buffers_and_compaction_256MB_board";
inline constexpr const char* kAllocLargeBoard = "alloc/256_buffers_and_compaction_1024MB_board";

void register_request_benchmarks();
void register_log_benchmarks();
void register_transfer_benchmarks();
void register_wake_benchmarks();
void register_alloc_benchmarks();

}  // namespace bench
