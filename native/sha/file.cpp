/*
 * Checks that bytes are well-formed UTF-8 and computes the file hash, reading each CR LF pair and
 * each lone CR as one LF. The validator skips ASCII eight bytes at a time and checks each
 * multi-byte sequence's second byte against a range chosen by its lead byte. calculate_hash
 * validates first, then feeds the hasher the runs between carriage returns.
 */
#include "sha/file.hpp"

#include <cstdint>

namespace zelk::sha {

std::string ShaError::display() const {
    return "text-file bytes are not valid UTF-8; encode the source as UTF-8 before hashing";
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Skip ASCII eight bytes at a time: templates are mostly ASCII.
        while (end - p >= 8) {
            std::uint64_t word;
            __builtin_memcpy(&word, p, 8);
            // The mask selects the high bit of all eight bytes. Any set bit means a non-ASCII byte
            // somewhere in the word, and the byte-by-byte path takes over from the start of that
            // word.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += 8;
        }
        if (p == end) {
            break;
        }
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xbf;
        // C0 and C1 are excluded because they could only encode code points below U+0080.
        // Continuation bytes 80 to BF used as a lead, and F5 upwards, fall to the else branch and
        // fail.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) {
                low = 0xa0;  // overlong
            } else if (lead == 0xed) {
                high = 0x9f;  // surrogates
            }
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) {
                low = 0x90;  // overlong
            } else if (lead == 0xf4) {
                high = 0x8f;  // above U+10FFFF
            }
        } else {
            return false;
        }
        // A sequence cut off by the end of input fails here, before any of its trailing bytes are
        // read.
        if (static_cast<std::size_t>(end - p) < length) {
            return false;
        }
        // Only the second byte has a narrowed range; bytes three and four only need the 10xxxxxx
        // pattern. For example, E0 80 80 fails because 80 is below A0.
        if (p[1] < low || p[1] > high) {
            return false;
        }
        for (std::size_t i = 2; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) {
                return false;
            }
        }
        p += length;
    }
    return true;
}

std::expected<CompositionSha256, ShaError> calculate_hash(std::string_view bytes) {
    Sha256Hasher hasher;
    return calculate_hash(bytes, hasher);
}

std::expected<CompositionSha256, ShaError> calculate_hash(std::string_view bytes, Sha256Hasher& hasher) {
    if (!is_valid_utf8(bytes)) {
        return std::unexpected(ShaError{});
    }
    // Stream the normalised text in runs between carriage returns instead of copying the file.
    hasher.reset();
    std::size_t start = 0;
    while (true) {
        const std::size_t cr = bytes.find('\r', start);
        if (cr == std::string_view::npos) {
            hasher.update(bytes.substr(start));
            break;
        }
        hasher.update(bytes.substr(start, cr - start));
        // A CR before an LF is dropped (the LF stands for the pair); a lone CR becomes an LF.
        if (cr + 1 == bytes.size() || bytes[cr + 1] != '\n') {
            hasher.update("\n");
        }
        start = cr + 1;
    }
    return hasher.finish();
}

}  // namespace zelk::sha
