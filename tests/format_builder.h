// The tests' own disk formats: a description of a format as its table row
// gives it, and the track file of a sector image laid out by the rules of
// the format (sector order, skews, the gap3 and gap4a rules, head byte,
// first number), cell by cell with the IBM builder. Independent of the
// program's format table and track writer.
#pragma once

#include "ibm_builder.h"

#include <string>
#include <vector>

namespace fmtb {

using bytes = std::vector<unsigned char>;

// One tracks block: the cylinders it names (empty: the * block), the head
// (-1: both) and the keys, -1 where not given.
struct rule {
    std::vector<int> cylinders;  // empty: every track no other rule names
    int head = -1;
    int secs = 0;
    std::vector<int> bps;        // one size, or one per sector
    int id = 1;
    int h = -1;
    int interleave = 1, cskew = 0, hskew = 0;
    int gap1 = 50, gap2 = 22, gap3 = -1, gap4a = -1;
    int gapbyte = 0x4E;
    bool iam = true;
    int rate = 250, rpm = 300;
};

struct disk {
    const char *name;
    int cyls, heads;
    std::vector<rule> rules;
};

inline std::vector<int> span(int first, int last)
{
    std::vector<int> v;
    for (int c = first; c <= last; c++)
        v.push_back(c);
    return v;
}

// The rule of cylinder c, head h: the last rule naming it, else the last
// * rule, else none.
inline const rule *rule_of(const disk &d, int c, int h)
{
    const rule *named = nullptr, *star = nullptr;
    for (const rule &r : d.rules) {
        if (r.cylinders.empty()) {
            star = &r;
            continue;
        }
        for (int rc : r.cylinders)
            if (rc == c && (r.head < 0 || r.head == h))
                named = &r;
    }
    return named ? named : star;
}

inline int size_of(const rule &r, int i)
{
    return r.bps.size() == 1 ? r.bps[0] : r.bps[(size_t)i];
}

inline int code_of(int size)
{
    int n = 0;
    while ((128 << n) < size)
        n++;
    return n;
}

inline long image_size(const disk &d)
{
    long total = 0;
    for (int c = 0; c < d.cyls; c++)
        for (int h = 0; h < d.heads; h++)
            if (const rule *r = rule_of(d, c, h))
                for (int i = 0; i < r->secs; i++)
                    total += size_of(*r, i);
    return total;
}

// Sector index at each position round the track.
inline std::vector<int> order(const rule &r, int c, int h)
{
    int n = r.secs;
    std::vector<int> at((size_t)n, -1);
    int pos = (c * r.cskew + h * r.hskew) % n;
    for (int i = 0; i < n; i++) {
        while (at[(size_t)pos] >= 0)
            pos = (pos + 1) % n;
        at[(size_t)pos] = i;
        pos = (pos + r.interleave) % n;
    }
    return at;
}

struct gaps {
    int gap3, gap4a;
};

// gap3 and gap4a, counted in cells field by field.
inline gaps gaps_of(const rule &r)
{
    gaps g{r.gap3, r.gap4a < 0 ? 80 : r.gap4a};
    if (r.gap3 >= 0)
        return g;
    long revolution = (long)r.rate * 400 * 300 / r.rpm;
    long L = 16L * g.gap4a;
    if (r.iam)
        L += 16L * (12 + 3 + 1 + r.gap1);
    for (int i = 0; i < r.secs; i++)
        L += 16L * (12 + 3 + 1 + 4 + 2 + r.gap2 + 12 + 3 + 1 + size_of(r, i) + 2);
    static const int G[7] = {32, 54, 84, 116, 255, 255, 255};
    long gap3 = L < revolution ? (revolution - L) / (16L * r.secs) : 0;
    if (gap3 > G[code_of(size_of(r, 0))])
        gap3 = G[code_of(size_of(r, 0))];
    g.gap3 = (int)gap3;
    long pre = revolution / 100 - 16 * gap3;
    if (pre < 0)
        pre = 0;
    if (L + 16L * r.secs * gap3 + pre > revolution && r.gap4a < 0)
        g.gap4a = 40;
    return g;
}

// A sync field, the mark, the bytes and their checksum from the first sync
// byte on (inverted with bad_sum).
inline void put_field(ibm::track &tr, int mark, const bytes &field, bool bad_sum = false)
{
    bytes summed = {0xA1, 0xA1, 0xA1, (unsigned char)mark};
    summed.insert(summed.end(), field.begin(), field.end());
    uint16_t sum = ibm::crc_bits(0xFFFF, summed);
    if (bad_sum)
        sum = (uint16_t)~sum;
    tr.sync(0xA1);
    tr.byte(mark);
    tr.data(field);
    tr.byte(sum >> 8);
    tr.byte(sum & 0xFF);
}

// The track of cylinder c, head h from the image's sectors of that track
// (in number order); packed into a native track of 12,800 bytes.
inline bytes build_track(const disk &d, int c, int h, const unsigned char *image)
{
    const rule *r = c < d.cyls && h < d.heads ? rule_of(d, c, h) : nullptr;
    ibm::track tr;
    if (!r)
        return ibm::pack(tr);
    gaps g = gaps_of(*r);
    tr.run(g.gap4a, r->gapbyte);
    if (r->iam) {
        tr.sync(0xC2);
        tr.byte(0xFC);
        tr.run(r->gap1, r->gapbyte);
    }
    std::vector<long> offset((size_t)r->secs + 1, 0);
    for (int i = 0; i < r->secs; i++)
        offset[(size_t)i + 1] = offset[(size_t)i] + size_of(*r, i);
    for (int i : order(*r, c, h)) {
        int size = size_of(*r, i);
        put_field(tr, 0xFE, {(unsigned char)c, (unsigned char)(r->h < 0 ? h : r->h),
                             (unsigned char)(r->id + i), (unsigned char)code_of(size)});
        tr.run(r->gap2, r->gapbyte);
        put_field(tr, 0xFB, bytes(image + offset[(size_t)i], image + offset[(size_t)i] + size));
        tr.run(g.gap3, r->gapbyte);
    }
    return ibm::pack(tr, r->gapbyte);
}

// The track file of the whole disk: track c * 2 + h for every cylinder,
// both heads (a one-sided disk's head 1 unformatted). With doubled, each
// cylinder twice over: recorded cylinders 2k and 2k + 1 both hold k.
inline bytes build_disk(const disk &d, const bytes &image, bool doubled = false)
{
    bytes file;
    long at = 0;
    std::vector<bytes> tracks;
    for (int c = 0; c < d.cyls; c++)
        for (int h = 0; h < 2; h++) {
            tracks.push_back(build_track(d, c, h, image.data() + at));
            if (h < d.heads)
                if (const rule *r = rule_of(d, c, h))
                    for (int i = 0; i < r->secs; i++)
                        at += size_of(*r, i);
        }
    for (int c = 0; c < d.cyls * (doubled ? 2 : 1); c++)
        for (int h = 0; h < 2; h++) {
            const bytes &t = tracks[(size_t)((doubled ? c / 2 : c) * 2 + h)];
            file.insert(file.end(), t.begin(), t.end());
        }
    return file;
}

}  // namespace fmtb
