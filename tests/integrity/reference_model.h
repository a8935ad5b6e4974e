// The reference model of the integrity run: what each board buffer must hold, byte by byte.
//
// Every client writes bytes whose two low bits carry its tag, so that a byte of another client is
// told apart from the owner's own bytes even where the model cannot say which of them a byte is.
// A byte is known exactly (written by a request that answered success), known only to be the
// owner's (a transfer or copy that a reset ended leaves some mix of the old and the new bytes
// over its range, and answers 4), or not known at all (never written: whatever board memory held
// before). A buffer that the driver reported damaged answers 4 to every read until it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/faults/board_client.h"

namespace reliability {

inline uint8_t client_tag(unsigned client) { return static_cast<uint8_t>(client + 1); }
inline bool carries_tag(uint8_t byte, unsigned client) { return (byte & 3u) == client_tag(client); }
// A byte of client `client` from any random value.
inline uint8_t tagged(uint32_t random, unsigned client) {
    return static_cast<uint8_t>((random & 0xFCu) | client_tag(client));
}

enum class Known : uint8_t {
    nothing,  // never written: not compared
    owner,    // some byte of the owner's: carries its tag
    exactly,  // the model's byte
};

// Origins and extents of boxes, in bytes (every buffer of the run has byte elements).
struct Xyz {
    int x = 0, y = 0, z = 0;
    std::size_t volume() const { return std::size_t(x) * std::size_t(y) * std::size_t(z); }
};

struct ModelBuffer {
    unsigned owner = 0;  // index of the client that allocated it
    Shape shape;         // as the driver padded it
    std::vector<uint8_t> bytes;
    std::vector<Known> known;
    bool damaged = false;  // reported damaged: every read answers 4 until it is freed
    bool others_write = false;  // other boards' copies may write it

    ModelBuffer() = default;
    ModelBuffer(unsigned owner_index, const Shape& padded)
        : owner(owner_index), shape(padded), bytes(padded.bytes(), 0), known(padded.bytes(), Known::nothing) {}

    std::size_t at(int x, int y, int z) const { return (std::size_t(z) * shape.y + y) * shape.x + x; }

    // Calls f(index into this buffer, index into a packed box) for every byte of the box.
    template <typename F>
    void each(const Xyz& origin, const Xyz& extents, F f) const {
        std::size_t k = 0;
        for (int z = 0; z < extents.z; ++z)
            for (int y = 0; y < extents.y; ++y)
                for (int x = 0; x < extents.x; ++x) f(at(origin.x + x, origin.y + y, origin.z + z), k++);
    }
    Xyz whole() const { return {shape.x, shape.y, shape.z}; }

    // The box now holds `data` (packed).
    void write(const Xyz& origin, const Xyz& extents, const std::vector<uint8_t>& data) {
        each(origin, extents, [&](std::size_t i, std::size_t k) {
            bytes[i] = data[k];
            known[i] = Known::exactly;
        });
    }
    // A write of the box that a reset ended: each byte is the old one or the new one, both the
    // owner's, or still unknown where the old one was.
    void lose(const Xyz& origin, const Xyz& extents) {
        each(origin, extents, [&](std::size_t i, std::size_t) {
            if (known[i] == Known::exactly) known[i] = Known::owner;
        });
    }

    // The box of `extents` at `to` now holds the box at `from` of `source`, a buffer of the same
    // owner's, as the model knows it.
    void copy(const ModelBuffer& source, const Xyz& from, const Xyz& to, const Xyz& extents) {
        std::vector<std::size_t> at_source;
        source.each(from, extents, [&](std::size_t i, std::size_t) { at_source.push_back(i); });
        each(to, extents, [&](std::size_t i, std::size_t k) {
            bytes[i] = source.bytes[at_source[k]];
            known[i] = source.known[at_source[k]];
        });
    }
    // A copy of that kind that a reset ended: each byte is its old one or the source's. It still
    // carries the owner's tag where both did; where either was never written it is not known.
    void lose_copy(const ModelBuffer& source, const Xyz& from, const Xyz& to, const Xyz& extents) {
        std::vector<std::size_t> at_source;
        source.each(from, extents, [&](std::size_t i, std::size_t) { at_source.push_back(i); });
        each(to, extents, [&](std::size_t i, std::size_t k) {
            const bool both = known[i] != Known::nothing && source.known[at_source[k]] != Known::nothing;
            known[i] = both ? Known::owner : Known::nothing;
        });
    }

    // The first byte of `seen` (the whole buffer) the model does not allow, described; empty when
    // there is none.
    std::string mismatch(const std::vector<uint8_t>& seen) const {
        for (std::size_t i = 0; i < seen.size() && i < bytes.size(); ++i) {
            const bool foreign = !carries_tag(seen[i], owner);
            if (known[i] == Known::exactly && seen[i] != bytes[i])
                return "byte " + std::to_string(i) + " is " + std::to_string(seen[i]) + ", the model says " +
                       std::to_string(bytes[i]) + (foreign ? " (not a byte of its owner's)" : "");
            if (known[i] == Known::owner && foreign)
                return "byte " + std::to_string(i) + " is " + std::to_string(seen[i]) +
                       ", a byte of another client's where only its owner's old or new bytes may be";
        }
        return {};
    }
};

}  // namespace reliability
