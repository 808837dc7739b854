// Splits a fuzz input into a seed (its first byte) and a message, and feeds
// the message in pieces of pseudo-random sizes below max_piece.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename Feed>
void feed_in_pieces(const std::uint8_t* message, std::size_t length, unsigned seed, std::size_t max_piece,
                    Feed feed) {
    std::size_t at = 0;
    while (at < length) {
        seed = seed * 1103515245u + 12345u;
        std::size_t piece = (seed >> 16) % max_piece;
        if (piece > length - at) piece = length - at;
        feed(message + at, piece);
        at += piece;
    }
}
