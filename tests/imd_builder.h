// A small ImageDisk writer for the tests, written from the byte table of
// the format and independent of the program's writer: track records from a
// description (mode, IDs, maps, sizes, data record types as stored), and a
// reader of whole records back from the bytes, to check what the program
// wrote field by field. Also the program's record of a description.
#pragma once

#include "container/imd.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imd {

using bytes = std::vector<unsigned char>;

constexpr int NO_DATA = 0, NORMAL = 1, NORMAL_SAME = 2, DELETED = 3, DELETED_SAME = 4,
              ERROR = 5, ERROR_SAME = 6, DELETED_ERROR = 7, DELETED_ERROR_SAME = 8;

struct sector {
    int number;
    int cyl = -1, head = -1;  // -1: the physical track's
    int size_code = 2;
    int type = NORMAL;        // the data record's first byte
    bytes data;               // the sector (odd types) or the one byte (even types)
};

struct track {
    int mode = 5;
    int cyl = 0, head = 0;
    std::vector<sector> sectors;
    // Maps and the size table are written when something needs them, or
    // when forced.
    bool force_cyl_map = false, force_head_map = false, force_size_table = false;
    int empty_size_code = 2;  // the size byte of a track without sectors
};

inline track at(int cyl, int head, int mode = 5)
{
    track t;
    t.mode = mode;
    t.cyl = cyl;
    t.head = head;
    return t;
}

inline const char *const HEADER = "IMD 1.00: 01/02/2003 04:05:06\r\nA test disk\r\n";

inline bytes record(const track &t)
{
    bool cyl_map = t.force_cyl_map, head_map = t.force_head_map, table = t.force_size_table;
    for (const sector &s : t.sectors) {
        cyl_map = cyl_map || (s.cyl >= 0 && s.cyl != t.cyl);
        head_map = head_map || (s.head >= 0 && s.head != t.head);
        table = table || s.size_code != t.sectors[0].size_code;
    }
    bytes b;
    b.push_back((unsigned char)t.mode);
    b.push_back((unsigned char)t.cyl);
    b.push_back((unsigned char)(t.head | (cyl_map ? 0x80 : 0) | (head_map ? 0x40 : 0)));
    b.push_back((unsigned char)t.sectors.size());
    b.push_back((unsigned char)(table            ? 0xFF
                                : t.sectors.empty() ? t.empty_size_code
                                                    : t.sectors[0].size_code));
    for (const sector &s : t.sectors)
        b.push_back((unsigned char)s.number);
    if (cyl_map)
        for (const sector &s : t.sectors)
            b.push_back((unsigned char)(s.cyl >= 0 ? s.cyl : t.cyl));
    if (head_map)
        for (const sector &s : t.sectors)
            b.push_back((unsigned char)(s.head >= 0 ? s.head : t.head));
    if (table)
        for (const sector &s : t.sectors) {
            int size = 128 << s.size_code;
            b.push_back((unsigned char)(size & 0xFF));
            b.push_back((unsigned char)(size >> 8));
        }
    for (const sector &s : t.sectors) {
        b.push_back((unsigned char)s.type);
        b.insert(b.end(), s.data.begin(), s.data.end());
    }
    return b;
}

inline bytes file(const std::vector<track> &tracks, const std::string &header = HEADER)
{
    bytes b(header.begin(), header.end());
    b.push_back(0x1A);
    for (const track &t : tracks) {
        bytes r = record(t);
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// The data of a sector of size code n, varied by seed; never all equal.
inline bytes sector_data(int size_code, int seed)
{
    bytes d((size_t)(128 << size_code));
    for (size_t i = 0; i < d.size(); i++)
        d[i] = (unsigned char)(i * 13 + (size_t)seed * 71 + (i >> 5));
    d[1] = (unsigned char)(d[0] + 1);
    return d;
}

// A sector whose record is of the type given: odd types carry varied data,
// even ones the byte fill.
inline sector make_sector(int number, int type, int size_code = 2, int fill = 0xE5)
{
    sector s;
    s.number = number;
    s.size_code = size_code;
    s.type = type;
    if (type != NO_DATA) {
        if (type % 2)
            s.data = sector_data(size_code, number);
        else
            s.data = {(unsigned char)fill};
    }
    return s;
}

// The data a sector stands for, expanded; none without a data field.
inline bytes expanded(const sector &s)
{
    if (s.type == NO_DATA)
        return {};
    if (s.type % 2)
        return s.data;
    return bytes((size_t)(128 << s.size_code), s.data[0]);
}

inline bool deleted_type(int type)
{
    return type == DELETED || type == DELETED_SAME || type >= DELETED_ERROR;
}

// The program's record of what a description holds.
inline void to_record(mfm_imd_track_t *tr, const track &t)
{
    tr->mode = t.mode;
    tr->cylinder = t.cyl;
    tr->head = t.head;
    tr->nsectors = (int)t.sectors.size();
    tr->ndata = 0;
    for (size_t i = 0; i < t.sectors.size(); i++) {
        const sector &b = t.sectors[i];
        mfm_imd_sector_t &s = tr->sector[i];
        s.cylinder = b.cyl >= 0 ? b.cyl : t.cyl;
        s.head = b.head >= 0 ? b.head : t.head;
        s.number = b.number;
        s.size_code = b.size_code;
        s.size = 128 << b.size_code;
        s.has_data = b.type != NO_DATA;
        s.deleted = deleted_type(b.type);
        s.data_error = b.type >= ERROR;
        s.offset = tr->ndata;
        bytes d = expanded(b);
        std::copy(d.begin(), d.end(), tr->data + tr->ndata);
        tr->ndata += (int)d.size();
    }
}

// ---- Reading back what a writer wrote -----------------------------------------

struct parsed_sector {
    int number, cyl, head, size;
    int type;
    bytes stored;  // the bytes after the type byte
};

struct parsed_track {
    int mode, cyl, head_byte, size_byte;
    std::vector<parsed_sector> sectors;
};

struct parsed_file {
    std::string header;  // up to the 1A
    std::vector<parsed_track> tracks;
    bool sound = false;
};

inline parsed_file parse(const bytes &f)
{
    parsed_file out;
    size_t at = 0;
    while (at < f.size() && f[at] != 0x1A)
        at++;
    if (at == f.size())
        return out;
    out.header.assign(f.begin(), f.begin() + (long)at);
    at++;
    auto need = [&](size_t n) { return at + n <= f.size(); };
    while (at < f.size()) {
        if (!need(5))
            return out;
        parsed_track t{f[at], f[at + 1], f[at + 2], f[at + 4], {}};
        int n = f[at + 3];
        at += 5;
        size_t maps = (size_t)n * (1 + (t.head_byte & 0x80 ? 1 : 0) + (t.head_byte & 0x40 ? 1 : 0) +
                                   (t.size_byte == 0xFF ? 2 : 0));
        if (!need(maps))
            return out;
        size_t numbers = at, cyls = numbers + (size_t)n;
        size_t heads = cyls + (t.head_byte & 0x80 ? (size_t)n : 0);
        size_t sizes = heads + (t.head_byte & 0x40 ? (size_t)n : 0);
        for (int i = 0; i < n; i++) {
            parsed_sector s{};
            s.number = f[numbers + (size_t)i];
            s.cyl = t.head_byte & 0x80 ? f[cyls + (size_t)i] : t.cyl;
            s.head = t.head_byte & 0x40 ? f[heads + (size_t)i] : (t.head_byte & 1);
            s.size = t.size_byte == 0xFF ? f[sizes + 2 * (size_t)i] | f[sizes + 2 * (size_t)i + 1] << 8
                                         : 128 << t.size_byte;
            t.sectors.push_back(s);
        }
        at += maps;
        for (parsed_sector &s : t.sectors) {
            if (!need(1))
                return out;
            s.type = f[at++];
            size_t len = s.type == 0 ? 0 : s.type % 2 ? (size_t)s.size : 1;
            if (!need(len))
                return out;
            s.stored.assign(f.begin() + (long)at, f.begin() + (long)(at + len));
            at += len;
        }
        out.tracks.push_back(t);
    }
    out.sound = true;
    return out;
}

}  // namespace imd
