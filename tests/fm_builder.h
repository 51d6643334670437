// A small FM track builder for the tests, independent of the program's
// writer: a track is a list of (byte, clock byte) pairs, each turned into
// 16 cells bit by bit (clock cell, then data cell); sectors are laid out
// from a description with chosen gaps, marks and faults. Also the packing
// of cells into the reader's bytes.
#pragma once

#include "ibm_builder.h"
#include "mfm.h"
#include "run_support.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace fm {

using bytes = std::vector<unsigned char>;

// The same bitwise checksum as the IBM PC builder's.
using ibm::crc_bits;

struct pair {
    unsigned char value;
    unsigned char clock;
};

struct track {
    std::vector<pair> pairs;

    void byte(int v, int clock = 0xFF) { pairs.push_back({(unsigned char)v, (unsigned char)clock}); }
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
    void sum(uint16_t s)
    {
        byte(s >> 8);
        byte(s & 0xFF);
    }
    // The sync field and a mark with its clock.
    void mark(int v, int clock, int zeros = 6)
    {
        run(zeros, 0x00);
        byte(v, clock);
    }
    int nbytes() const { return (int)pairs.size(); }
};

// The cells of the pairs, one a cell: for each pair, bit 7 down to 0, the
// clock byte's bit, then the data byte's.
inline std::vector<unsigned char> cells_of(const track &tr)
{
    std::vector<unsigned char> cells;
    for (const pair &p : tr.pairs)
        for (int k = 7; k >= 0; k--) {
            cells.push_back((unsigned char)(p.clock >> k & 1));
            cells.push_back((unsigned char)(p.value >> k & 1));
        }
    return cells;
}

// n cells packed as the reader holds them, the first in bit 7 of byte 0:
// the cells given, then gap cells (FF: all ones) up to n; the unused bits
// of the last byte 0.
inline bytes pack(const std::vector<unsigned char> &cells, int n)
{
    bytes out((size_t)(n + 7) / 8, 0);
    for (int i = 0; i < n; i++)
        if (i >= (int)cells.size() || cells[(size_t)i])
            out[(size_t)i / 8] |= (unsigned char)(0x80 >> (i % 8));
    return out;
}

struct sector {
    int c = 0, h = 0, r = 1, n = 0;
    int data_mark = 0xFB;
    bool bad_id_sum = false;
    bool bad_data_sum = false;
    bool no_data = false;
    bytes data;           // empty: a pattern of r and n
    int gap2 = 11, gap3 = 27;
    int zeros = 6;        // 00 bytes of both sync fields
};

struct layout {
    int gap4a = 40;
    bool iam = true;
    int gap1 = 26;
    int gap_byte = 0xFF;
};

inline bytes pattern(int r, int n, int seed = 0)
{
    bytes b((size_t)(128 << n));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (unsigned char)(i * 13 + (size_t)r * 29 + (size_t)n * 7 + (size_t)seed * 101 + (i >> 4));
    return b;
}

inline bytes data_of(const sector &s)
{
    return s.data.empty() ? pattern(s.r, s.n) : s.data;
}

// The ID field of one sector (mark, C H R N, checksum), then gap2.
inline void put_id(track &tr, const sector &s, int gap_byte)
{
    tr.mark(0xFE, 0xC7, s.zeros);
    bytes id = {(unsigned char)s.c, (unsigned char)s.h, (unsigned char)s.r, (unsigned char)s.n};
    bytes summed = {0xFE};
    summed.insert(summed.end(), id.begin(), id.end());
    uint16_t sum = crc_bits(0xFFFF, summed);
    tr.data(id);
    tr.sum(s.bad_id_sum ? (uint16_t)(sum ^ 0x8001) : sum);
    tr.run(s.gap2, gap_byte);
}

inline void put_sector(track &tr, const sector &s, int gap_byte)
{
    put_id(tr, s, gap_byte);
    if (!s.no_data) {
        bytes d = data_of(s);
        tr.mark(s.data_mark, 0xC7, s.zeros);
        bytes summed = {(unsigned char)s.data_mark};
        summed.insert(summed.end(), d.begin(), d.end());
        uint16_t sum = crc_bits(0xFFFF, summed);
        tr.data(d);
        tr.sum(s.bad_data_sum ? (uint16_t)~sum : sum);
    }
    tr.run(s.gap3, gap_byte);
}

// gap4a, the index mark and gap1, then the sectors; no fill.
inline track make_track(const layout &l, const std::vector<sector> &sectors)
{
    track tr;
    tr.run(l.gap4a, l.gap_byte);
    if (l.iam) {
        tr.mark(0xFC, 0xD7);
        tr.run(l.gap1, l.gap_byte);
    }
    for (const sector &s : sectors)
        put_sector(tr, s, l.gap_byte);
    return tr;
}

// A reader holding the cells as a track of ncells (track number t).
inline std::unique_ptr<mfm_reader_t> reader_of(const bytes &packed, int ncells, int t = 0)
{
    auto reader = std::make_unique<mfm_reader_t>();
    memset(reader.get(), 0, sizeof *reader);
    memcpy(reader->cells, packed.data(), packed.size());
    test_reader(reader.get());
    reader->ncells = ncells;
    reader->track = t;
    reader->held = 1;
    reader->nrevolutions = 1;
    return reader;
}

}  // namespace fm
