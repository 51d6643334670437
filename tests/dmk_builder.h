// A small DMK writer for the tests, written from the format's tables and
// independent of the program's reader: the IBM track of FM or MFM sectors
// (or both) from a description, stored as a DMK record (FM bytes doubled or
// once), its pointer table, the header and the file. It also gives, from
// the same description, the cells a reader must make of each track: MFM by
// the clock rule with the syncs' missing clocks, FM clock and data cell by
// cell, doubled to the MFM cell time on a mixed track.
#pragma once

#include "ibm_builder.h"

#include <cstdint>
#include <vector>

namespace dmk {

using bytes = std::vector<unsigned char>;

constexpr int TABLE = 128;
constexpr int FLAG_ONE_SIDE = 0x10, FLAG_SINGLE = 0x40, FLAG_IGNORE = 0x80;

struct sector {
    int cyl = 0, head = 0, number = 1, size_code = 1;
    int fm = -1;            // -1: the track's recording
    int mark = 0xFB;        // data mark: FB, F8 (deleted), FA, F9 (FM)
    bool bad_data_sum = false;
    bool no_data = false;
    int gap2 = -1, gap3 = -1;  // -1: FM 11 and 27, MFM 22 and 24
    int seed = 0;           // varies the data
};

struct track {
    bool fm = false;
    bool index_mark = true;
    int gap4a = -1, gap1 = -1;  // -1: FM 40 and 26, MFM 80 and 50
    std::vector<sector> sectors;
    // Stored gap bytes in front of everything, outside the recording: one
    // puts every doubled FM pair at an odd offset.
    int lead_bytes = 0;
    std::vector<int> extra_pointers;  // raw table entries behind the real ones
};

struct disk {
    int cylinders = 1;
    int sides = 2;
    int length = 0x1900;  // bytes of a record, its table included
    int flags = 0;
    int write_protect = 0;
    std::vector<track> tracks;  // record order: cylinder x sides + head; the rest blank
};

// One byte of the recording: its value, and its clock (FM: the clock
// byte; MFM: the data bit, counted from the most significant, whose clock
// cell is left out, or -1).
struct cell_byte {
    int value;
    int clock;
    bool fm;
    bool id_mark;  // the FE a pointer names
};

// The data of a sector, from its ID.
inline bytes sector_data(const sector &s)
{
    bytes b((size_t)(128 << s.size_code));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (unsigned char)(i * 11 + s.number * 37 + s.cyl * 5 + s.head * 71 + s.seed * 13 +
                               (i >> 4));
    return b;
}

// ntracks double-sided tracks of nine sectors of 512 bytes, numbered from
// 1, each with its own data; *image, when given, gets that data track
// after track.
inline disk nine_sector_disk(int ntracks, bytes *image = nullptr)
{
    disk d;
    d.cylinders = (ntracks + 1) / 2;
    for (int t = 0; t < ntracks; t++) {
        track tr;
        for (int r = 1; r <= 9; r++) {
            sector s;
            s.cyl = t >> 1;
            s.head = t & 1;
            s.number = r;
            s.size_code = 2;
            tr.sectors.push_back(s);
            if (image) {
                bytes data = sector_data(s);
                image->insert(image->end(), data.begin(), data.end());
            }
        }
        d.tracks.push_back(tr);
    }
    return d;
}

struct recording {
    std::vector<cell_byte> bytes_;

    void put(int v, bool fm, int clock = -2, bool id_mark = false)
    {
        bytes_.push_back({v & 0xFF, clock == -2 ? (fm ? 0xFF : -1) : clock, fm, id_mark});
    }
    void run(int n, int v, bool fm)
    {
        for (int i = 0; i < n; i++)
            put(v, fm);
    }
    void field(const bytes &b, bool fm)
    {
        for (unsigned char v : b)
            put(v, fm);
    }
    void sum(uint16_t crc, bool fm)
    {
        put(crc >> 8, fm);
        put(crc & 0xFF, fm);
    }
};

// The sync in front of a mark: FM 6 x 00; MFM 12 x 00 and three of sync
// (A1 without the clock of bit 5 from the top, C2 without that of bit 4).
inline void put_sync(recording &r, bool fm, int sync_byte)
{
    if (fm) {
        r.run(6, 0x00, true);
        return;
    }
    r.run(12, 0x00, false);
    for (int i = 0; i < 3; i++)
        r.put(sync_byte, false, sync_byte == 0xA1 ? 5 : 4);
}

inline void put_sector(recording &r, const sector &s, bool fm)
{
    int gap_byte = fm ? 0xFF : 0x4E;
    bytes id = {(unsigned char)s.cyl, (unsigned char)s.head, (unsigned char)s.number,
                (unsigned char)s.size_code};
    bytes summed = fm ? bytes{0xFE} : bytes{0xA1, 0xA1, 0xA1, 0xFE};
    summed.insert(summed.end(), id.begin(), id.end());
    put_sync(r, fm, 0xA1);
    r.put(0xFE, fm, fm ? 0xC7 : -1, true);
    r.field(id, fm);
    r.sum(ibm::crc_bits(0xFFFF, summed), fm);
    r.run(s.gap2 >= 0 ? s.gap2 : fm ? 11 : 22, gap_byte, fm);
    if (!s.no_data) {
        bytes data = sector_data(s);
        bytes dsummed = fm ? bytes{(unsigned char)s.mark}
                           : bytes{0xA1, 0xA1, 0xA1, (unsigned char)s.mark};
        dsummed.insert(dsummed.end(), data.begin(), data.end());
        uint16_t dsum = ibm::crc_bits(0xFFFF, dsummed);
        put_sync(r, fm, 0xA1);
        r.put(s.mark, fm, fm ? 0xC7 : -1);
        r.field(data, fm);
        r.sum(s.bad_data_sum ? (uint16_t)(dsum ^ 0x0410) : dsum, fm);
    }
    r.run(s.gap3 >= 0 ? s.gap3 : fm ? 27 : 24, gap_byte, fm);
}

// The whole recording from the index, before the fill.
inline recording record_track(const track &t)
{
    recording r;
    int gap_byte = t.fm ? 0xFF : 0x4E;
    r.run(t.gap4a >= 0 ? t.gap4a : t.fm ? 40 : 80, gap_byte, t.fm);
    if (t.index_mark) {
        put_sync(r, t.fm, 0xC2);
        r.put(0xFC, t.fm, t.fm ? 0xD7 : -1);
        r.run(t.gap1 >= 0 ? t.gap1 : t.fm ? 26 : 50, gap_byte, t.fm);
    }
    for (const sector &s : t.sectors)
        put_sector(r, s, s.fm >= 0 ? s.fm != 0 : t.fm);
    return r;
}

// A track's record of length bytes, and the recording's bytes that found
// room on it (a doubled FM byte counts when its first copy did). The gap
// byte of the last byte written fills the rest.
struct stored {
    bytes record;
    std::vector<cell_byte> on_track;
};

inline stored store_track(const track &t, int length, bool fm_doubled)
{
    recording r = record_track(t);
    stored out;
    bytes &rec = out.record;
    rec.assign((size_t)TABLE, 0);
    int gap_byte = t.fm ? 0xFF : 0x4E;
    for (int i = 0; i < t.lead_bytes; i++)
        rec.push_back((unsigned char)gap_byte);
    std::vector<int> pointers;
    bool fm = t.fm;
    for (size_t i = 0; (int)rec.size() < length; i++) {
        cell_byte fill = {fm ? 0xFF : 0x4E, fm ? 0xFF : -1, fm, false};
        cell_byte b = i < r.bytes_.size() ? r.bytes_[i] : fill;
        fm = b.fm;
        if (b.id_mark)
            pointers.push_back((int)rec.size() | (b.fm ? 0 : 0x8000));
        out.on_track.push_back(b);
        rec.push_back((unsigned char)b.value);
        if (b.fm && fm_doubled && (int)rec.size() < length)
            rec.push_back((unsigned char)b.value);
    }
    for (int p : t.extra_pointers)
        pointers.push_back(p);
    for (size_t k = 0; k < pointers.size() && k < 64; k++) {
        rec[2 * k] = (unsigned char)(pointers[k] & 0xFF);
        rec[2 * k + 1] = (unsigned char)(pointers[k] >> 8);
    }
    return out;
}

inline bool fm_doubled(const disk &d)
{
    return (d.flags & (FLAG_SINGLE | FLAG_IGNORE)) == 0;
}

// A blank record: no pointers, the gap byte of DD MFM.
inline bytes blank_record(int length)
{
    bytes rec((size_t)length, 0x4E);
    for (int i = 0; i < TABLE; i++)
        rec[(size_t)i] = 0;
    return rec;
}

inline bytes header(const disk &d)
{
    bytes h(16, 0);
    h[0] = (unsigned char)d.write_protect;
    h[1] = (unsigned char)d.cylinders;
    h[2] = (unsigned char)(d.length & 0xFF);
    h[3] = (unsigned char)(d.length >> 8);
    h[4] = (unsigned char)d.flags;
    return h;
}

inline bytes file(const disk &d)
{
    bytes f = header(d);
    for (int k = 0; k < d.cylinders * d.sides; k++) {
        bytes rec = k < (int)d.tracks.size()
                        ? store_track(d.tracks[(size_t)k], d.length, fm_doubled(d)).record
                        : blank_record(d.length);
        f.insert(f.end(), rec.begin(), rec.end());
    }
    return f;
}

// The 16 FM cells of a byte with a clock byte, first cell first.
inline void fm_cells(std::vector<unsigned char> &cells, int value, int clock, bool doubled)
{
    for (int i = 7; i >= 0; i--) {
        int c[2] = {(clock >> i) & 1, (value >> i) & 1};
        for (int k : c) {
            if (doubled)
                cells.push_back(0);
            cells.push_back((unsigned char)k);
        }
    }
}

// The cells a reader must give for the bytes on a track, one cell an
// entry: an FM track at its own cell time, a mixed one at the MFM time.
inline std::vector<unsigned char> expected_cells(const std::vector<cell_byte> &on_track)
{
    bool any_fm = false, any_mfm = false;
    for (const cell_byte &b : on_track) {
        any_fm = any_fm || b.fm;
        any_mfm = any_mfm || !b.fm;
    }
    bool mixed = any_fm && any_mfm;
    ibm::track mfm;
    std::vector<unsigned char> cells;
    for (const cell_byte &b : on_track) {
        if (b.fm) {
            fm_cells(cells, b.value, b.clock, mixed);
            mfm.last = b.value & 1;
        } else {
            mfm.cells.clear();
            mfm.byte(b.value, b.clock);
            cells.insert(cells.end(), mfm.cells.begin(), mfm.cells.end());
        }
    }
    return cells;
}

// Native cells (first in bit 7) one cell an entry.
inline std::vector<unsigned char> unpack(const unsigned char *packed, int ncells)
{
    std::vector<unsigned char> cells((size_t)ncells);
    for (int i = 0; i < ncells; i++)
        cells[(size_t)i] = (unsigned char)(packed[i >> 3] >> (7 - (i & 7)) & 1);
    return cells;
}

}  // namespace dmk
