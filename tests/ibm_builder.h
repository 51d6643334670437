// A small IBM PC track builder for the tests, independent of the program's
// writer: data bytes become cells under the MFM clock rule, sync bytes lose
// one clock, and sectors are laid out from a description with chosen gaps,
// numbers and faults. Also a bitwise checksum, a file packer, and a capture
// of the report stream.
#pragma once

#include "mfm.h"
#include "test_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ibm {

using bytes = std::vector<unsigned char>;

constexpr int TRACK_CELLS = 102400;
constexpr int TRACK_FILE_BYTES = 12800;
constexpr int SYNC_FIELD_BYTES = 15;  // twelve 00, three sync bytes

// CRC-16 with polynomial 0x1021, one bit at a time, most significant first.
inline uint16_t crc_bits(uint16_t sum, const bytes &data)
{
    for (unsigned char b : data) {
        sum ^= (uint16_t)(b << 8);
        for (int k = 0; k < 8; k++)
            sum = (uint16_t)(sum & 0x8000 ? (sum << 1) ^ 0x1021 : sum << 1);
    }
    return sum;
}

struct track {
    std::vector<unsigned char> cells;
    int last = 0;  // the last data bit written

    void cell(int c) { cells.push_back((unsigned char)(c & 1)); }

    // Clock cell 1 only between two zero data bits; missing drops it.
    void bit(int b, bool missing = false)
    {
        b &= 1;
        cell(!missing && last == 0 && b == 0 ? 1 : 0);
        cell(b);
        last = b;
    }

    // missing_at: index (0 = most significant) of the data bit whose clock
    // is left out, or -1.
    void byte(int v, int missing_at = -1)
    {
        for (int k = 0; k < 8; k++)
            bit(v >> (7 - k), k == missing_at);
    }

    void run(int n, int v)
    {
        for (int i = 0; i < n; i++)
            byte(v);
    }

    void data(const bytes &b)
    {
        for (unsigned char v : b)
            byte(v);
    }

    // 00 x zeros, then three sync bytes: A1 without the clock in front of
    // its bit 5 (cells 4489), C2 without the one in front of bit 4 (5224).
    void sync(int v, int zeros = 12)
    {
        run(zeros, 0x00);
        for (int i = 0; i < 3; i++)
            byte(v, v == 0xA1 ? 5 : 4);
    }

    int data_bits() const { return (int)cells.size() / 2; }
};

// The data of sector number n on track t, varied by seed.
inline bytes sector_data(int t, int n, int seed = 0)
{
    bytes b(512);
    for (int i = 0; i < 512; i++)
        b[i] = (unsigned char)(i * 7 + t * 13 + n * 31 + seed * 101 + (i >> 3));
    return b;
}

// The first sector number (from 1) of track t in a sector image of
// nsectors a track that does not hold sector_data(t, n); 0 when all do.
inline int first_wrong_sector(const bytes &image, int t, int nsectors = 9)
{
    for (int n = 1; n <= nsectors; n++) {
        size_t at = ((size_t)t * (size_t)nsectors + (size_t)n - 1) * 512;
        if (image.size() < at + 512 || bytes(image.begin() + (long)at, image.begin() + (long)at + 512) !=
                                           sector_data(t, n))
            return n;
    }
    return 0;
}

struct sector {
    int number;              // the ID field's sector number, from 1
    int gap = 80;            // gap bytes in front of the ID sync field
    int data_gap = 22;       // gap bytes between the ID and the data field
    int cyl = -1, head = -1; // -1: those of the track
    int size = 2;
    int data_tag = 0xFB;
    bool bad_header_sum = false;
    bool bad_data_sum = false;
    bool no_data = false;
    int seed = 0;            // varies the data
    int fill = -1;           // 0 to 255: every data byte this one instead
    int sync_zeros = 12;     // 00 bytes of both sync fields
    int id_sync = 0xA1;      // sync byte in front of the ID mark
};

struct layout {
    bool index_mark = true;
    int lead_gap = 80;       // gap bytes in front of the index sync field
    int gap_byte = 0x4E;
    int stray_cells = 0;     // cells in front of everything: a shifted track
    int index_sync = 0xC2;
};

// Writes one sector, its gap in front, to tr.
inline void put_sector(track &tr, int t, const sector &s, int gap_byte = 0x4E)
{
    tr.run(s.gap, gap_byte);
    tr.sync(s.id_sync, s.sync_zeros);
    tr.byte(0xFE);
    bytes id = {(unsigned char)(s.cyl < 0 ? t >> 1 : s.cyl),
                (unsigned char)(s.head < 0 ? t & 1 : s.head), (unsigned char)s.number,
                (unsigned char)s.size};
    bytes id_crc = {0xA1, 0xA1, 0xA1, 0xFE};
    id_crc.insert(id_crc.end(), id.begin(), id.end());
    uint16_t sum = crc_bits(0xFFFF, id_crc);
    if (s.bad_header_sum)
        sum ^= 0x0101;
    tr.data(id);
    tr.byte(sum >> 8);
    tr.byte(sum & 0xFF);
    if (s.no_data)
        return;
    tr.run(s.data_gap, gap_byte);
    tr.sync(0xA1, s.sync_zeros);
    tr.byte(s.data_tag);
    bytes data = s.fill >= 0 ? bytes(512, (unsigned char)s.fill) : sector_data(t, s.number, s.seed);
    bytes data_crc = {0xA1, 0xA1, 0xA1, (unsigned char)s.data_tag};
    data_crc.insert(data_crc.end(), data.begin(), data.end());
    uint16_t dsum = crc_bits(0xFFFF, data_crc);
    if (s.bad_data_sum)
        dsum ^= 0x8001;
    tr.data(data);
    tr.byte(dsum >> 8);
    tr.byte(dsum & 0xFF);
}

// Index mark (unless left out), the sectors, nothing else: no fill yet.
inline track make_track(int t, const std::vector<sector> &sectors, const layout &l = {})
{
    track tr;
    for (int i = 0; i < l.stray_cells; i++)
        tr.cell(1);
    if (l.index_mark) {
        tr.run(l.lead_gap, l.gap_byte);
        tr.sync(l.index_sync);
        tr.byte(0xFC);
    }
    for (const sector &s : sectors)
        put_sector(tr, t, s, l.gap_byte);
    return tr;
}

// The standard sectors 1 to n: first gap (index gap) 42, sector gap
// sector_gap, data gap 22.
inline std::vector<sector> standard_sectors(int n, int sector_gap = 80, int index_gap = 42)
{
    std::vector<sector> v;
    for (int i = 1; i <= n; i++) {
        sector s{i};
        s.gap = i == 1 ? index_gap : sector_gap;
        v.push_back(s);
    }
    return v;
}

// Packs a track into exactly 12,800 bytes: filled with the gap byte to the
// end, cut at 102,400 cells.
inline bytes pack(track tr, int gap_byte = 0x4E)
{
    while ((int)tr.cells.size() < TRACK_CELLS)
        tr.byte(gap_byte);
    bytes out(TRACK_FILE_BYTES, 0);
    for (int i = 0; i < TRACK_CELLS; i++)
        out[i / 8] |= (unsigned char)(tr.cells[i] << (7 - i % 8));
    return out;
}

inline bytes pack_file(const std::vector<track> &tracks)
{
    bytes file;
    for (const track &tr : tracks) {
        bytes b = pack(tr);
        file.insert(file.end(), b.begin(), b.end());
    }
    return file;
}

using support::open_bytes;
using support::capture;

}  // namespace ibm
