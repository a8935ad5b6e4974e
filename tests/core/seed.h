// The seed of a random test: KX7350_TEST_SEED when set (to replay a run), otherwise a fresh one.
// Printed either way, so that any failing run can be replayed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace kx7350_test {

inline uint32_t test_seed() {
    const char* given = std::getenv("KX7350_TEST_SEED");
    const uint32_t seed =
        given && *given ? static_cast<uint32_t>(std::strtoul(given, nullptr, 0)) : std::random_device{}();
    std::printf("random seed %u (replay with KX7350_TEST_SEED=%u)\n", seed, seed);
    return seed;
}

}  // namespace kx7350_test
