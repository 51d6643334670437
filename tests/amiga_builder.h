// A small Amiga track builder for the tests, independent of the program:
// longs are split into odd and even words by a loop of its own, checksums
// are XORs of words stored as longs with only even bits set, every sector
// gets 00 00 (cells AAAA AAAA) and two A1 with a missing clock (cells 4489
// 4489) in front, and data bytes become cells under the MFM clock rule.
// Also a whole track as written, a file packer, a FILE over bytes and a
// capture of the report stream.
#pragma once

#include "mfm.h"
#include "test_support.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace amiga {

using bytes = std::vector<unsigned char>;

constexpr int TRACK_CELLS = 102400;
constexpr int TRACK_FILE_BYTES = 12800;
constexpr int SECTOR_BYTES = 544;  // 00 00 A1 A1, then 540 bytes of sector

struct halves {
    uint16_t odd;   // bits 31, 29, .., 1 of the long
    uint16_t even;  // bits 30, 28, .., 0
};

inline halves split(uint32_t x)
{
    halves h{0, 0};
    for (int j = 0; j < 16; j++) {
        h.odd = (uint16_t)(h.odd | ((x >> (2 * j + 1)) & 1) << j);
        h.even = (uint16_t)(h.even | ((x >> (2 * j)) & 1) << j);
    }
    return h;
}

// The checksum long of a word XOR: bit j of the XOR at bit 2j, so that its
// odd word is 0000 and its even word the XOR.
inline uint32_t checksum_long(uint16_t x)
{
    uint32_t l = 0;
    for (int j = 0; j < 16; j++)
        l |= (uint32_t)((x >> j) & 1) << (2 * j);
    return l;
}

struct track {
    std::vector<unsigned char> cells;
    int last = 0;  // the last data bit written

    void cell(int c) { cells.push_back((unsigned char)(c & 1)); }

    // Clock cell 1 only between two zero data bits.
    void bit(int b)
    {
        b &= 1;
        cell(last == 0 && b == 0 ? 1 : 0);
        cell(b);
        last = b;
    }
    void byte(int v)
    {
        for (int k = 7; k >= 0; k--)
            bit(v >> k);
    }
    void word(uint16_t w)
    {
        byte(w >> 8);
        byte(w & 0xFF);
    }
    // 16 cells as given, earliest in bit 15.
    void raw(uint16_t w)
    {
        for (int k = 15; k >= 0; k--)
            cell(w >> k);
        last = w & 1;
    }
};

// The data of sector n on track t, varied by seed.
inline bytes sector_data(int t, int n, int seed = 0)
{
    bytes b(512);
    for (int i = 0; i < 512; i++)
        b[i] = (unsigned char)(i * 11 + t * 17 + n * 29 + seed * 83 + (i >> 5));
    return b;
}

struct sector {
    int number;
    int track = -1;              // the header's track number; -1: the track's own
    int format = 0xFF;
    int sectors_left = 0;
    uint32_t label[4] = {0, 0, 0, 0};
    int seed = 0;                // varies the data
    bytes data{};                // when not empty, the data instead of sector_data
    // When not empty (128 each), the data area's odd and even words as given.
    std::vector<uint16_t> odd_words{}, even_words{};
    uint32_t header_sum_flip = 0;  // XORed into the stored header checksum as read plain
    uint32_t data_sum_flip = 0;
    int lead_zeros = 2;          // 00 bytes in front of the two sync words
};

inline uint32_t info_long(int t, const sector &s)
{
    int trk = s.track < 0 ? t : s.track;
    return (uint32_t)s.format << 24 | (uint32_t)(trk & 0xFF) << 16 |
           (uint32_t)(s.number & 0xFF) << 8 | (uint32_t)(s.sectors_left & 0xFF);
}

// The XOR of the ten header words, as the decoder must compute it.
inline uint16_t header_sum(int t, const sector &s)
{
    halves info = split(info_long(t, s));
    uint16_t sum = (uint16_t)(info.odd ^ info.even);
    for (uint32_t l : s.label) {
        halves h = split(l);
        sum = (uint16_t)(sum ^ h.odd ^ h.even);
    }
    return sum;
}

inline bytes data_of(int t, const sector &s)
{
    return s.data.empty() ? sector_data(t, s.number, s.seed) : s.data;
}

// The odd and even words of the data area, 128 of each.
inline void data_words(int t, const sector &s, std::vector<uint16_t> &odd,
                       std::vector<uint16_t> &even)
{
    if (!s.odd_words.empty()) {
        odd = s.odd_words;
        even = s.even_words;
        return;
    }
    bytes d = data_of(t, s);
    odd.clear();
    even.clear();
    for (int i = 0; i < 128; i++) {
        uint32_t l = (uint32_t)d[4 * i] << 24 | (uint32_t)d[4 * i + 1] << 16 |
                     (uint32_t)d[4 * i + 2] << 8 | d[4 * i + 3];
        halves h = split(l);
        odd.push_back(h.odd);
        even.push_back(h.even);
    }
}

inline uint16_t data_sum(int t, const sector &s)
{
    std::vector<uint16_t> odd, even;
    data_words(t, s, odd, even);
    uint16_t sum = 0;
    for (int i = 0; i < 128; i++)
        sum = (uint16_t)(sum ^ odd[i] ^ even[i]);
    return sum;
}

inline void put_long(track &tr, uint32_t l)
{
    halves h = split(l);
    tr.word(h.odd);
    tr.word(h.even);
}

// A checksum long, with flip applied to it as the decoder reads it plain.
inline void put_checksum(track &tr, uint16_t sum, uint32_t flip)
{
    halves h = split(checksum_long(sum));
    uint32_t plain = ((uint32_t)h.odd << 16 | h.even) ^ flip;
    tr.word((uint16_t)(plain >> 16));
    tr.word((uint16_t)plain);
}

inline void put_sector(track &tr, int t, const sector &s)
{
    // The zeros go through the clock rule (AAAA after a 0 bit), the sync
    // words do not: their missing clock is what makes them a sync.
    for (int i = 0; i < s.lead_zeros; i++)
        tr.byte(0x00);
    tr.raw(0x4489);
    tr.raw(0x4489);
    put_long(tr, info_long(t, s));
    for (uint32_t l : s.label)
        put_long(tr, l);
    put_checksum(tr, header_sum(t, s), s.header_sum_flip);
    put_checksum(tr, data_sum(t, s), s.data_sum_flip);
    std::vector<uint16_t> odd, even;
    data_words(t, s, odd, even);
    for (uint16_t w : odd)
        tr.word(w);
    for (uint16_t w : even)
        tr.word(w);
}

// lead_gap 00 bytes, then the sectors; stray cells (0) shift the whole track.
inline track make_track(int t, const std::vector<sector> &sectors, int lead_gap = 100,
                        int stray_cells = 0)
{
    track tr;
    for (int i = 0; i < stray_cells; i++)
        tr.cell(0);
    for (int i = 0; i < lead_gap; i++)
        tr.byte(0x00);
    for (const sector &s : sectors)
        put_sector(tr, t, s);
    return tr;
}

// Sectors 0 to 10 in order, counting down the sectors left to the gap.
inline std::vector<sector> standard_sectors(int seed = 0)
{
    std::vector<sector> v;
    for (int n = 0; n < 11; n++) {
        sector s{n};
        s.sectors_left = 11 - n;
        s.seed = seed;
        v.push_back(s);
    }
    return v;
}

// Exactly 12,800 bytes: 00 bytes to the end, cut at 102,400 cells.
inline bytes pack(track tr)
{
    while ((int)tr.cells.size() < TRACK_CELLS)
        tr.byte(0x00);
    bytes out(TRACK_FILE_BYTES, 0);
    for (int i = 0; i < TRACK_CELLS; i++)
        out[i / 8] |= (unsigned char)(tr.cells[i] << (7 - i % 8));
    return out;
}

// A whole track as the layout is written: 128 00 bytes from the index,
// sectors 0 to 10 with data[n] each followed by 00 00, 00 bytes to the end.
// Each tail is the next sector's leading 00 00; the first sector's come
// from the 128.
inline bytes written_track(int t, const std::vector<bytes> &data)
{
    std::vector<sector> sectors = standard_sectors();
    for (int n = 0; n < 11; n++) {
        sectors[n].data = data[n];
        sectors[n].lead_zeros = n == 0 ? 0 : 2;
    }
    track tr = make_track(t, sectors, 128);
    tr.byte(0x00);
    tr.byte(0x00);
    return pack(tr);
}

using support::open_bytes;
using support::capture;

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return line;
}

}  // namespace amiga
