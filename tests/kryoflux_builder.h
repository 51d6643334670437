// A writer of KryoFlux stream files for the tests, from the block table of
// the format and independent of the reader: intervals in ticks of the
// sample clock and index times in, the blocks out, in any of the forms the
// format allows (every flux block kind, Nop blocks, StreamInfo, unknown OOB
// types, KFInfo, StreamEnd, EOF). It counts the blocks of each kind it
// wrote, so a test can show it met them all; and a set of such files in a
// folder.
#pragma once

#include "container_builder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kf {

using bytes = std::vector<unsigned char>;

// 18,432,000 x 73 / 14 / 2 is the master clock; the sample clock is half.
constexpr double SAMPLE_HZ = 18432000.0 * 73 / 14 / 2 / 2;
constexpr double CELL_TICKS = SAMPLE_HZ * 2e-6;  // 2 us: 48.05 ticks

// The form of a flux value where several fit: the shortest, Flux2 even
// where Flux1 would do, or Flux3 throughout.
enum flux_form { SHORTEST, FLUX2, FLUX3 };

struct stream_file {
    std::vector<uint64_t> intervals;    // ticks between transitions, the first from time 0
    std::vector<uint64_t> index_times;  // ticks from time 0, in order
    bool kfinfo = true;                 // KFInfo blocks at the start
    double info_hz = SAMPLE_HZ;         // the sck= it names
    std::string info_clock;             // the sck= text instead, when not empty
    bool clock_first = false;           // sck= the first pair of its KFInfo
    flux_form form = SHORTEST;
    int nop_every = 0;         // a Nop1, Nop2, Nop3 by turns in front of every n-th interval
    int stream_info_every = 0; // a StreamInfo after every n-th interval
    int unknown_every = 0;     // an OOB of a type of no concern after every n-th interval
    bool index_at_flux = false;    // an index names its flux block, not its first Ovl16
    uint32_t index_sample_extra = 0;  // added to every sample counter
    bool stream_end = true;
    uint32_t end_result = 0;
    bool eof = true;

    mutable std::map<std::string, int> written;  // blocks of each kind, by name
    mutable std::vector<size_t> interval_at;     // byte of each interval's first block

    bytes build() const
    {
        interval_at.clear();
        bytes out;
        uint64_t count = 0;  // stream position
        // Counted by kind here, named at the end: a name looked up per
        // block would cost more than the writing.
        static const char *const kinds[] = {"Flux1", "Flux2", "Flux3", "Ovl16", "Nop1",
                                            "Nop2", "Nop3", "KFInfo", "StreamInfo", "Index",
                                            "StreamEnd", "EOF", "unknown"};
        int counts[sizeof kinds / sizeof kinds[0]] = {};
        auto kind_of = [&](const char *kind) {
            size_t k = 0;
            while (strcmp(kinds[k], kind) != 0)
                k++;
            return k;
        };
        auto plain = [&](std::initializer_list<unsigned char> b, size_t kind) {
            out.insert(out.end(), b);
            count += b.size();
            counts[kind]++;
        };
        auto oob = [&](int type, const bytes &payload, const char *kind) {
            out.push_back(0x0D);
            out.push_back((unsigned char)type);
            out.push_back((unsigned char)payload.size());
            out.push_back((unsigned char)(payload.size() >> 8));
            out.insert(out.end(), payload.begin(), payload.end());
            counts[kind_of(kind)]++;
        };
        const size_t FLUX1 = kind_of("Flux1"), FLUX2_ = kind_of("Flux2"), FLUX3_ = kind_of("Flux3"),
                     OVL16 = kind_of("Ovl16"), NOP1 = kind_of("Nop1"), NOP2 = kind_of("Nop2"),
                     NOP3 = kind_of("Nop3");
        auto le32 = [](bytes &b, uint64_t v) {
            for (int k = 0; k < 4; k++)
                b.push_back((unsigned char)(v >> (8 * k)));
        };
        auto text = [](const std::string &s) {
            bytes b(s.begin(), s.end());
            b.push_back(0);
            return b;
        };
        if (kfinfo) {
            char clock[128];
            if (info_clock.empty())
                snprintf(clock, sizeof clock, "sck=%.7f, ick=%.10f", info_hz, info_hz / 8);
            else
                snprintf(clock, sizeof clock, "sck=%s, ick=3003428.5714285625", info_clock.c_str());
            std::string name = "name=KryoFlux DiskSystem, version=3.00s";
            oob(0x04, text(clock_first ? std::string(clock) + ", " + name
                                       : "host_date=2024.01.02, host_time=10:20:30"),
                "KFInfo");
            if (!clock_first)
                oob(0x04, text(name + ", " + clock), "KFInfo");
        }
        bytes info0;
        le32(info0, 0);
        le32(info0, 0);
        oob(0x01, info0, "StreamInfo");

        size_t next_index = 0;
        uint64_t start = 0;
        for (size_t i = 0; i < intervals.size(); i++) {
            uint64_t v = intervals[i];
            interval_at.push_back(out.size());
            if (nop_every && i % (size_t)nop_every == 0) {
                switch (i / (size_t)nop_every % 3) {
                case 0: plain({0x08}, NOP1); break;
                case 1: plain({0x09, 0x55}, NOP2); break;
                default: plain({0x0A, 0x12, 0x34}, NOP3); break;
                }
            }
            uint64_t first_block = count;
            for (uint64_t k = 0; k < v / 65536; k++)
                plain({0x0B}, OVL16);
            uint64_t flux_block = count;
            unsigned r = (unsigned)(v % 65536);
            if (form == SHORTEST && r >= 0x0E && r <= 0xFF)
                plain({(unsigned char)r}, FLUX1);
            else if (form != FLUX3 && r < 0x800)
                plain({(unsigned char)(r >> 8), (unsigned char)r}, FLUX2_);
            else
                plain({0x0C, (unsigned char)(r >> 8), (unsigned char)r}, FLUX3_);
            // The indexes that came during this interval, after its blocks.
            for (; next_index < index_times.size() && index_times[next_index] < start + v;
                 next_index++) {
                bytes p;
                le32(p, index_at_flux ? flux_block : first_block);
                le32(p, index_times[next_index] - start + index_sample_extra);
                le32(p, (uint64_t)std::llround((double)index_times[next_index] / 8));
                oob(0x02, p, "Index");
            }
            start += v;
            if (stream_info_every && (i + 1) % (size_t)stream_info_every == 0) {
                bytes p;
                le32(p, count);
                le32(p, i);
                oob(0x01, p, "StreamInfo");
            }
            if (unknown_every && (i + 1) % (size_t)unknown_every == 0)
                oob(0x7E, {1, 2, 3}, "unknown");
        }
        // Indexes after the last transition: at the end of the data.
        for (; next_index < index_times.size(); next_index++) {
            bytes p;
            le32(p, count);
            le32(p, index_times[next_index] - start);
            le32(p, index_times[next_index] / 8);
            oob(0x02, p, "Index");
        }
        if (stream_end) {
            bytes p;
            le32(p, count);
            le32(p, end_result);
            oob(0x03, p, "StreamEnd");
        }
        if (eof) {
            out.insert(out.end(), {0x0D, 0x0D, 0x0D, 0x0D});
            counts[kind_of("EOF")]++;
        }
        written.clear();
        for (size_t k = 0; k < sizeof kinds / sizeof kinds[0]; k++)
            written[kinds[k]] = counts[k];
        return out;
    }
};

// The transition of the 1 cell i at (i + 1) cells, rounded to the tick;
// an index at the start of each cell in index_cells.
inline stream_file capture(const cont::cells_t &stream, const std::vector<size_t> &index_cells,
                           double ticks_per_cell = CELL_TICKS)
{
    stream_file f;
    uint64_t last = 0;
    for (size_t i = 0; i < stream.size(); i++)
        if (stream[i]) {
            uint64_t at = (uint64_t)std::llround((double)(i + 1) * ticks_per_cell);
            f.intervals.push_back(at - last);
            last = at;
        }
    for (size_t c : index_cells)
        f.index_times.push_back((uint64_t)std::llround((double)c * ticks_per_cell));
    return f;
}

// The name of track t's file in a set.
inline std::string file_name(const std::string &prefix, int t)
{
    char name[64];
    snprintf(name, sizeof name, "%02d.%d.raw", t / 2, t % 2);
    return prefix + name;
}

inline void write_file(const std::string &path, const bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size())
        abort();
    if (fclose(f) != 0)
        abort();
}

// A set in folder (made when missing): files[t] the file of track t,
// empty for a track without a file.
inline void write_set(const std::string &folder, const std::vector<bytes> &files,
                      const std::string &prefix = "track")
{
    mkdir(folder.c_str(), 0755);
    for (size_t t = 0; t < files.size(); t++)
        if (!files[t].empty())
            write_file(folder + "/" + file_name(prefix, (int)t), files[t]);
}

}  // namespace kf
