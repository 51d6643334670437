// A small Teledisk writer for the tests, written from the byte tables of the
// format and independent of the program's reader: the header, a comment
// block, track and sector records from a description (flags, the three data
// encodings, faults planted in any checksum or length), the checksum
// computed bit by bit, and encoders for both generations of the compression
// (LZSS with the adaptive Huffman code; LZW in blocks). Also the program's
// record of a description and the ImageDisk tracks of the same sectors.
#pragma once

#include "container/imd.h"
#include "imd_builder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace teledisk {

using bytes = std::vector<unsigned char>;

// Polynomial A097, from 0, most significant bit first, no final inversion.
inline uint16_t crc(const unsigned char *p, size_t n)
{
    uint16_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c = (uint16_t)(c ^ p[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0xA097 : c << 1);
    }
    return c;
}

inline uint16_t crc(const bytes &b)
{
    return crc(b.data(), b.size());
}

constexpr int TWICE = 0x01, DATA_ERROR = 0x02, DELETED = 0x04, SKIPPED = 0x10, NO_DATA = 0x20,
              NO_ID = 0x40;
constexpr int RAW = 0, PAIRS = 1, RUNS = 2;
constexpr int PLAIN = 0, NEW = 1, OLD = 2;  // the compression

struct sector {
    int cyl = -1, head = -1;  // of the ID; -1: the physical track's
    int number = 1;
    int size_code = 2;
    int flags = 0;
    int encoding = RAW;
    int run_unit = 1;         // RUNS: t of the repeated entries (2t bytes)
    bytes data;               // 128 << size_code bytes, with a data block
    // Faults
    int crc_xor = 0;          // into the stored checksum byte
    int length_add = 0;       // to the data block's L
    int encoding_byte = -1;   // stored in place of the encoding
    int drop_bytes = 0;       // encoded bytes left out at the block's end
};

struct track {
    int cyl = 0, head = 0;
    int head_bits = 0;        // or'ed into the head byte: 80 marks FM
    std::vector<sector> sectors;
    int crc_xor = 0;
};

struct disk {
    int compression = PLAIN;
    int version = -1;          // -1: 21, or 11 with the old compression
    int volume = 0, check = 0x8E, rate = 0, drive = 3, stepping = 1, dos = 0, sides = 2;
    bool comment = false;
    std::string text;          // lines each ended by 00, as stored
    int date[6] = {95, 5, 17, 10, 11, 12};  // year - 1900, month from 0, day, h, m, s
    std::vector<track> tracks;
    bool end_record = true;
    bytes tail;                // after the end record, inside the stream
    // Faults
    int header_crc_xor = 0, comment_crc_xor = 0;
    int comment_length_add = 0;
};

inline bool has_block(const sector &s)
{
    return !(s.flags & (SKIPPED | NO_DATA)) && s.size_code < 8;
}

inline void put16(bytes &b, unsigned v)
{
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}

// ---- Sector data -------------------------------------------------------------

// Entries of a count and a pair of bytes, every run of equal pairs one entry.
inline bytes encode_pairs(const bytes &d)
{
    bytes out;
    for (size_t i = 0; i + 1 < d.size();) {
        size_t k = 1;
        while (i + 2 * k + 1 < d.size() && k < 65535 && d[i + 2 * k] == d[i] &&
               d[i + 2 * k + 1] == d[i + 1])
            k++;
        put16(out, (unsigned)k);
        out.push_back(d[i]);
        out.push_back(d[i + 1]);
        i += 2 * k;
    }
    return out;
}

// Runs of a unit of 2t bytes repeated (4 times and more for t = 1, twice
// and more for longer units) as repeated entries, the rest as literals of
// up to 255 bytes.
inline bytes encode_runs(const bytes &d, int t)
{
    const size_t unit = 2 * (size_t)t;
    const size_t least = t == 1 ? 4 : 2;
    bytes out, literal;
    auto flush = [&] {
        if (literal.empty())
            return;
        out.push_back(0);
        out.push_back((unsigned char)literal.size());
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    size_t i = 0;
    while (i < d.size()) {
        size_t r = 0;
        while (i + (r + 1) * unit <= d.size() && r < 255 &&
               std::equal(d.begin() + (long)i, d.begin() + (long)(i + unit),
                          d.begin() + (long)(i + r * unit)))
            r++;
        if (r >= least) {
            flush();
            out.push_back((unsigned char)t);
            out.push_back((unsigned char)r);
            out.insert(out.end(), d.begin() + (long)i, d.begin() + (long)(i + unit));
            i += r * unit;
            continue;
        }
        literal.push_back(d[i++]);
        if (literal.size() == 255)
            flush();
    }
    flush();
    return out;
}

inline bytes sector_record(const sector &s, const track &t)
{
    bytes b = {(unsigned char)(s.cyl >= 0 ? s.cyl : t.cyl),
               (unsigned char)(s.head >= 0 ? s.head : t.head), (unsigned char)s.number,
               (unsigned char)s.size_code, (unsigned char)s.flags};
    if (!has_block(s)) {
        b.push_back((unsigned char)((crc(b.data(), 5) & 0xFF) ^ s.crc_xor));
        return b;
    }
    b.push_back((unsigned char)((crc(s.data) & 0xFF) ^ s.crc_xor));
    bytes coded = s.encoding == PAIRS ? encode_pairs(s.data)
                  : s.encoding == RUNS ? encode_runs(s.data, s.run_unit)
                                       : s.data;
    coded.resize(coded.size() - std::min(coded.size(), (size_t)s.drop_bytes));
    put16(b, (unsigned)(1 + coded.size() + s.length_add));
    b.push_back((unsigned char)(s.encoding_byte >= 0 ? s.encoding_byte : s.encoding));
    b.insert(b.end(), coded.begin(), coded.end());
    return b;
}

// ---- The stream -------------------------------------------------------------

inline bytes header(const disk &d)
{
    int version = d.version >= 0 ? d.version : d.compression == OLD ? 11 : 21;
    bool packed = d.compression != PLAIN;
    bytes h = {(unsigned char)(packed ? 't' : 'T'), (unsigned char)(packed ? 'd' : 'D'),
               (unsigned char)d.volume, (unsigned char)d.check, (unsigned char)version,
               (unsigned char)d.rate, (unsigned char)d.drive,
               (unsigned char)(d.stepping | (d.comment ? 0x80 : 0)), (unsigned char)d.dos,
               (unsigned char)d.sides};
    put16(h, crc(h) ^ (unsigned)d.header_crc_xor);
    return h;
}

// Everything after the header, before any compression.
inline bytes body(const disk &d)
{
    bytes b;
    if (d.comment) {
        bytes block;
        put16(block, (unsigned)((int)d.text.size() + d.comment_length_add));
        for (int v : d.date)
            block.push_back((unsigned char)v);
        block.insert(block.end(), d.text.begin(), d.text.end());
        put16(b, crc(block) ^ (unsigned)d.comment_crc_xor);
        b.insert(b.end(), block.begin(), block.end());
    }
    for (const track &t : d.tracks) {
        bytes h = {(unsigned char)t.sectors.size(), (unsigned char)t.cyl,
                   (unsigned char)(t.head | t.head_bits)};
        h.push_back((unsigned char)((crc(h) & 0xFF) ^ t.crc_xor));
        b.insert(b.end(), h.begin(), h.end());
        for (const sector &s : t.sectors) {
            bytes r = sector_record(s, t);
            b.insert(b.end(), r.begin(), r.end());
        }
    }
    if (d.end_record)
        b.push_back(0xFF);
    b.insert(b.end(), d.tail.begin(), d.tail.end());
    return b;
}

// ---- New compression: LZSS and the adaptive Huffman code ----------------------

// The code tree as the decoder keeps it: slots in order of count, the pair
// below an inner slot at child and child + 1, a leaf's child 627 + symbol.
struct huff_tree {
    static constexpr int N = 314, T = 2 * N - 1, R = T - 1;
    std::vector<unsigned> freq = std::vector<unsigned>(T + 1);
    std::vector<int> son = std::vector<int>(T);
    std::vector<int> up = std::vector<int>(T + N);

    huff_tree()
    {
        for (int i = 0; i < N; i++) {
            freq[i] = 1;
            son[i] = i + T;
            up[i + T] = i;
        }
        for (int i = 0, j = N; j <= R; i += 2, j++) {
            freq[j] = freq[i] + freq[i + 1];
            son[j] = i;
            up[i] = up[i + 1] = j;
        }
        freq[T] = 0xFFFF;
        up[R] = 0;
    }

    void set_up(int slot)
    {
        up[son[slot]] = slot;
        if (son[slot] < T)
            up[son[slot] + 1] = slot;
    }

    void rebuild()
    {
        std::vector<std::pair<unsigned, int>> leaves;
        for (int i = 0; i < T; i++)
            if (son[i] >= T)
                leaves.push_back({(freq[i] + 1) / 2, son[i]});
        for (int j = 0; j < N; j++) {
            freq[j] = leaves[(size_t)j].first;
            son[j] = leaves[(size_t)j].second;
        }
        for (int i = 0, j = N; j < T; i += 2, j++) {
            unsigned f = freq[i] + freq[i + 1];
            int k = j;
            while (k > 0 && f < freq[k - 1])
                k--;
            // Slots k .. j - 1 move one up; the new inner slot goes at k.
            std::rotate(freq.begin() + k, freq.begin() + j, freq.begin() + j + 1);
            std::rotate(son.begin() + k, son.begin() + j, son.begin() + j + 1);
            freq[k] = f;
            son[k] = i;
        }
        for (int i = 0; i < T; i++)
            set_up(i);
    }

    void count(int symbol)
    {
        if (freq[R] == 0x8000)
            rebuild();
        // Slot 0 may hold the symbol's leaf: the first slot is counted
        // before the test, and the root's parent 0 ends the climb.
        int c = up[symbol + T];
        do {
            unsigned k = ++freq[c];
            if (k > freq[c + 1]) {
                int l = c + 1;
                while (k > freq[l + 1])
                    l++;
                std::swap(freq[c], freq[l]);
                std::swap(son[c], son[l]);
                set_up(c);
                set_up(l);
                c = l;
            }
            c = up[c];
        } while (c != 0);
    }

    // The bits from the root down to symbol's leaf.
    std::vector<int> code(int symbol) const
    {
        std::vector<int> bits;
        for (int slot = up[symbol + T]; slot != R; slot = up[slot])
            bits.push_back(slot - son[up[slot]]);
        std::reverse(bits.begin(), bits.end());
        return bits;
    }
};

struct bit_writer {
    bytes out;
    unsigned acc = 0;
    int n = 0;
    void put(unsigned v, int count)
    {
        for (int i = count - 1; i >= 0; i--) {
            acc = acc << 1 | (v >> i & 1);
            if (++n == 8) {
                out.push_back((unsigned char)acc);
                acc = 0;
                n = 0;
            }
        }
    }
    bytes finish()
    {
        if (n > 0)
            put(0, 8 - n);
        return out;
    }
};

// The fixed code of a position's high 6 bits: its length and its bits,
// from the table of first bytes (00-1F: 0 in 3 bits, 20-4F: 1-3 in 4 ...).
inline std::pair<int, unsigned> high_code(int high)
{
    if (high == 0)
        return {3, 0};
    if (high < 4)
        return {4, 0x20 / 16 + (unsigned)(high - 1)};
    if (high < 12)
        return {5, 0x50 / 8 + (unsigned)(high - 4)};
    if (high < 24)
        return {6, 0x90 / 4 + (unsigned)(high - 12)};
    if (high < 48)
        return {7, 0xC0 / 2 + (unsigned)(high - 24)};
    return {8, 0xF0 + (unsigned)(high - 48)};
}

struct lzss_options {
    bool literals_only = false;
    int max_chain = 32;  // candidates looked at per byte; 0: every one in reach
};

// Greedy LZSS over the input placed behind 4,036 spaces (the decoder's
// window as it starts), so that matches may reach into those spaces.
inline bytes compress_new(const bytes &in, lzss_options opt = {})
{
    const size_t start = 4096 - 60, reach = 4096 - 60, longest = 60;
    bytes v(start, ' ');
    v.insert(v.end(), in.begin(), in.end());
    std::vector<long> head(1 << 16, -1), prev(v.size(), -1);
    auto key = [&](size_t i) { return (v[i] << 8 ^ v[i + 1] << 4 ^ v[i + 2]) & 0xFFFF; };
    auto insert = [&](size_t i) {
        if (i + 2 < v.size()) {
            prev[i] = head[key(i)];
            head[key(i)] = (long)i;
        }
    };
    for (size_t i = 0; i < start; i++)
        insert(i);
    huff_tree tree;
    bit_writer w;
    auto symbol = [&](int s) {
        for (int bit : tree.code(s))
            w.put((unsigned)bit, 1);
        tree.count(s);
    };
    size_t i = start;
    while (i < v.size()) {
        size_t best = 0, best_j = 0;
        int steps = 0;
        for (long j = i + 2 < v.size() ? head[key(i)] : -1;
             !opt.literals_only && j >= 0 && i - (size_t)j <= reach &&
             (opt.max_chain == 0 || steps < opt.max_chain);
             j = prev[(size_t)j], steps++) {
            size_t len = 0;
            while (len < longest && i + len < v.size() && v[(size_t)j + len] == v[i + len])
                len++;
            if (len >= 3 && len >= best) {
                best = len;
                best_j = (size_t)j;
            }
        }
        if (best >= 3) {
            symbol(256 + (int)best - 3);
            unsigned p = (unsigned)(i - best_j - 1);
            auto [length, bits] = high_code((int)(p >> 6));
            w.put(bits, length);
            w.put(p & 0x3F, 6);
        } else {
            symbol(v[i]);
            best = 1;
        }
        for (size_t k = 0; k < best; k++)
            insert(i + k);
        i += best;
    }
    return w.finish();
}

// ---- Old compression: LZW of 12-bit codes in blocks ----------------------------

// Blocks of the codes given, each with its count: pairs of codes in 3 bytes
// (the first in the low 12 bits), an odd last code in 2.
inline bytes old_blocks(const std::vector<std::vector<int>> &blocks)
{
    bytes out;
    for (const std::vector<int> &codes : blocks) {
        put16(out, (unsigned)(3 * codes.size()));
        for (size_t k = 0; k < codes.size(); k += 2) {
            unsigned v = (unsigned)codes[k] | (k + 1 < codes.size() ? (unsigned)codes[k + 1] << 12 : 0);
            out.push_back((unsigned char)v);
            out.push_back((unsigned char)(v >> 8));
            if (k + 1 < codes.size())
                out.push_back((unsigned char)(v >> 16));
        }
    }
    return out;
}

// Greedy LZW: blocks of 4,096 codes, a new dictionary each.
inline std::vector<std::vector<int>> lzw_codes(const bytes &in)
{
    std::vector<std::vector<int>> blocks;
    size_t pos = 0;
    while (pos < in.size()) {
        std::unordered_map<unsigned, int> dict;
        int next = 256;
        std::vector<int> codes;
        while (pos < in.size() && codes.size() < 4096) {
            int w = in[pos++];
            while (pos < in.size()) {
                auto found = dict.find((unsigned)w << 8 | in[pos]);
                if (found == dict.end())
                    break;
                w = found->second;
                pos++;
            }
            codes.push_back(w);
            if (pos < in.size() && next < 4096)
                dict[(unsigned)w << 8 | in[pos]] = next++;
        }
        blocks.push_back(codes);
    }
    return blocks;
}

inline bytes compress_old(const bytes &in)
{
    return old_blocks(lzw_codes(in));
}

inline bytes file(const disk &d, lzss_options opt = {})
{
    bytes f = header(d);
    bytes b = body(d);
    if (d.compression == NEW)
        b = compress_new(b, opt);
    else if (d.compression == OLD)
        b = compress_old(b);
    f.insert(f.end(), b.begin(), b.end());
    return f;
}

// ---- What the program should make of it -----------------------------------------

// The program's record of a description's track, in the mode given.
inline void to_record(mfm_imd_track_t *tr, const track &t, int mode)
{
    tr->mode = mode;
    tr->cylinder = t.cyl;
    tr->head = t.head;
    tr->nsectors = (int)t.sectors.size();
    tr->ndata = 0;
    for (size_t i = 0; i < t.sectors.size(); i++) {
        const sector &b = t.sectors[i];
        mfm_imd_sector_t &s = tr->sector[i];
        bool data = has_block(b);
        s.cylinder = b.cyl >= 0 ? b.cyl : t.cyl;
        s.head = b.head >= 0 ? b.head : t.head;
        s.number = b.number;
        s.size_code = b.size_code;
        s.size = b.size_code < 8 ? 128 << b.size_code : 0;
        s.has_data = data;
        s.deleted = data && (b.flags & DELETED);
        s.data_error = data && (b.flags & DATA_ERROR);
        s.offset = tr->ndata;
        if (data) {
            std::copy(b.data.begin(), b.data.end(), tr->data + tr->ndata);
            tr->ndata += (int)b.data.size();
        }
    }
}

// The ImageDisk track of the same sectors: data records by flags, the one
// byte form where every byte is equal.
inline imd::track imd_track(const track &t, int mode)
{
    imd::track out = imd::at(t.cyl, t.head, mode);
    for (const sector &s : t.sectors) {
        imd::sector is;
        is.number = s.number;
        is.cyl = s.cyl;
        is.head = s.head;
        is.size_code = s.size_code;
        if (!has_block(s)) {
            is.type = imd::NO_DATA;
        } else {
            bool same = std::all_of(s.data.begin(), s.data.end(),
                                    [&](unsigned char c) { return c == s.data[0]; });
            is.type = 1 + (s.flags & DELETED ? 2 : 0) + (s.flags & DATA_ERROR ? 4 : 0) + (same ? 1 : 0);
            is.data = same ? bytes{s.data[0]} : s.data;
        }
        out.sectors.push_back(is);
    }
    return out;
}

// Sector data of size code n in one of a few kinds: 0 varied, 1 one byte,
// 2 a repeated pair, 3 runs and literals mixed, 4 a repeated 6-byte unit.
inline bytes sector_data(int size_code, int kind, int seed)
{
    size_t n = (size_t)128 << size_code;
    bytes d(n);
    for (size_t i = 0; i < n; i++) {
        switch (kind) {
        case 0: d[i] = (unsigned char)((i * 7919 + (size_t)seed * 104729) >> 3 ^ i * 31); break;
        case 1: d[i] = (unsigned char)(0xE5 + seed); break;
        case 2: d[i] = (unsigned char)(i % 2 ? 0x6D + seed : 0xB6); break;
        case 3: d[i] = (unsigned char)((i / 40) % 2 ? 0x4E : i * 3 + (size_t)seed); break;
        default: d[i] = (unsigned char)(0x10 + i % 6 + (size_t)seed); break;
        }
    }
    return d;
}

inline sector make_sector(int number, int size_code = 2, int kind = 0, int encoding = RAW,
                          int flags = 0)
{
    sector s;
    s.number = number;
    s.size_code = size_code;
    s.flags = flags;
    s.encoding = encoding;
    if (has_block(s))
        s.data = sector_data(size_code, kind, number);
    return s;
}

}  // namespace teledisk
