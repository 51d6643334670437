// Disk reports made by hand for the tests of the JSON report and the map:
// copies placed as the track writer places sectors, and each slot's outcome
// stated by the fixture, as extraction would decide it.
#pragma once

#include "report/report.h"

#include <cstring>
#include <memory>
#include <vector>

namespace fixture {

// Cells from the start of a created IBM PC track to the first A1 of sector
// 1's ID field: 80 x 4E, 12 x 00, C2 C2 C2 FC, 42 x 4E, 12 x 00.
constexpr int IBMPC_FIRST_CELL = (80 + 12 + 4 + 42 + 12) * 16;
// From one sector's first A1 to the next, 9 per track: 3 + 1 + 4 + 2 ID,
// gap 22, 12 + 3 + 1 + 512 + 2 data, gap 80, 12 x 00 sync.
constexpr int IBMPC_SPACING = (10 + 22 + 530 + 80 + 12) * 16;  // 10,464
// BK-0010: no index mark, gap 46: first A1 at (42 + 12) bytes.
constexpr int BK_FIRST_CELL = (42 + 12) * 16;
constexpr int BK_SPACING = (10 + 22 + 530 + 46 + 12) * 16;  // 9,920
// Amiga: 544 bytes a sector, the first 4489 two bytes in.
constexpr int AMIGA_FIRST_CELL = 2 * 16;
constexpr int AMIGA_SPACING = 544 * 16;  // 8,704

inline std::unique_ptr<mfm_disk_report_t> begin(int layout, int nsectors,
                                               const std::vector<const char *> &names)
{
    auto r = std::make_unique<mfm_disk_report_t>();
    memset(r.get(), 0, sizeof *r);
    r->layout = layout;
    r->ntracks = MFM_NTRACKS;
    r->nsectors_per_track = nsectors;
    r->ninputs = (int)names.size();
    for (size_t k = 0; k < names.size(); k++)
        r->inputs[k] = names[k];
    for (auto &tr : r->track)
        tr.cells = MFM_TRACK_HALFBITS;
    return r;
}

// One copy met on track t; counted for its slot when it has one.
inline mfm_copy_t *add_copy(mfm_disk_report_t *r, int t, int slot, int cell, int input = 0,
                            int revolution = 0)
{
    mfm_track_report_t *tr = &r->track[t];
    static mfm_copy_t spare;
    mfm_copy_t *c = tr->nlisted < MFM_MAX_COPIES_LISTED ? &tr->copies[tr->nlisted++] : &spare;
    tr->ncopies++;
    *c = mfm_copy_t{};
    c->input = input;
    c->revolution = revolution;
    c->cell = cell;
    c->slot = slot;
    c->id_ok = 1;
    c->data_ok = 1;
    if (r->layout == MFM_LAYOUT_AMIGA) {
        c->id[0] = t;
        c->id[1] = slot;
    } else {
        c->id[0] = t >> 1;
        c->id[1] = t & 1;
        c->id[2] = slot + 1;
        c->id[3] = 2;
        c->sector_gap = 42 * 16 + 8;
        c->data_gap = 22 * 16 + 8;
    }
    if (slot >= 0) {
        tr->slot[slot].ncopies++;
        if (tr->slot[slot].status == MFM_SLOT_MISSING)
            tr->slot[slot].status = MFM_SLOT_SOUND;
    }
    return c;
}

// Marks a copy damaged with the faults given.
inline void damage(mfm_copy_t *c, int faults)
{
    c->faults |= faults;
    if (faults & MFM_FAULT_ID_SUM)
        c->id_ok = 0;
    if (faults & MFM_FAULT_DATA_SUM)
        c->data_ok = 0;
}

// Every slot of track t once, sound, in order, as the writer places them.
inline void fill_track(mfm_disk_report_t *r, int t, int first_cell, int spacing)
{
    for (int s = 0; s < r->nsectors_per_track; s++)
        add_copy(r, t, s, first_cell + s * spacing);
}

// The counts over the slots in use, from the outcomes.
inline void finish(mfm_disk_report_t *r)
{
    r->sound = r->recovered = r->damaged = r->missing = 0;
    for (int t = 0; t < r->ntracks; t++)
        for (int s = 0; s < r->nsectors_per_track; s++)
            switch (r->track[t].slot[s].status) {
            case MFM_SLOT_SOUND: r->sound++; break;
            case MFM_SLOT_RECOVERED: r->recovered++; break;
            case MFM_SLOT_DAMAGED: r->damaged++; break;
            default: r->missing++;
            }
}

// Input names that must be escaped: quotes, a backslash, markup, a tab, a
// byte that is no UTF-8 (E9 alone, Latin-1 e acute) and a real UTF-8 é.
inline const std::vector<const char *> &awkward_names()
{
    static const std::vector<const char *> names = {
        "disk \"one\".mfm", "back\\slash & <two>.scp", "caf\xE9.hfe", "tab\there 'caf\xC3\xA9'.mfm"};
    return names;
}

// An IBM PC disk of 9 sectors per track, sound but for:
//   track 24 (12/0) sector 5: data checksum failed, one copy: damaged
//   track 25 (12/1) sector 6: missing
//   track 26 (13/0) sector 3: ID says cylinder 14 head 1: sound
//   track 27 (13/1) sector 4: a damaged second copy from input 1: sound, 2 copies
//   track 28 (14/0) sector 8: three damaged copies, revolutions 0-2: recovered
//   track 29 (14/1) sector 9: three damaged copies: damaged
//   track 30 (15/0): a sector 12 beside the nine, for no slot
//   track 31 (15/1) sector 2: header checksum failed: damaged
//   track 32 (16/0): 600 copies met, nine listed
//   track 80 (40/0): no copy at all: 9 missing
//   track 81 (40/1): only sector 1, at cell 0: 8 missing
// Slots: 1,440 in use; missing 1 + 9 + 8 = 18; damaged 3; recovered 1;
// sound 1,440 - 22 = 1,418.
inline std::unique_ptr<mfm_disk_report_t> ibmpc_disk()
{
    auto r = begin(MFM_LAYOUT_IBMPC, 9, awkward_names());
    mfm_disk_report_t *d = r.get();
    for (int t = 0; t < MFM_NTRACKS; t++) {
        if (t == 25) {
            for (int s = 0; s < 9; s++)
                if (s != 5)
                    add_copy(d, t, s, IBMPC_FIRST_CELL + s * IBMPC_SPACING);
        } else if (t == 28 || t == 29) {
            int slot = t == 28 ? 7 : 8;
            for (int s = 0; s < 9; s++) {
                mfm_copy_t *c = add_copy(d, t, s, IBMPC_FIRST_CELL + s * IBMPC_SPACING);
                if (s == slot)
                    damage(c, MFM_FAULT_DATA_SUM);
            }
            for (int rev = 1; rev < 3; rev++)
                damage(add_copy(d, t, slot, IBMPC_FIRST_CELL + slot * IBMPC_SPACING + 40 * rev, 0,
                                rev),
                       MFM_FAULT_DATA_SUM);
            d->track[t].slot[slot].status = t == 28 ? MFM_SLOT_RECOVERED : MFM_SLOT_DAMAGED;
        } else if (t != 80 && t != 81) {
            fill_track(d, t, IBMPC_FIRST_CELL, IBMPC_SPACING);
        }
    }
    damage(&d->track[24].copies[4], MFM_FAULT_DATA_SUM);
    d->track[24].slot[4].status = MFM_SLOT_DAMAGED;

    mfm_copy_t *moved = &d->track[26].copies[2];
    moved->id[0] = 14;
    moved->id[1] = 1;
    moved->faults = MFM_FAULT_CYL_HEAD;

    damage(add_copy(d, 27, 3, IBMPC_FIRST_CELL + 3 * IBMPC_SPACING + 100, 1, 0), MFM_FAULT_DATA_SUM);

    mfm_copy_t *stray = add_copy(d, 30, -1, IBMPC_FIRST_CELL + 9 * IBMPC_SPACING);
    stray->id[2] = 12;
    stray->faults = MFM_FAULT_SECTOR_NUMBER;

    damage(&d->track[31].copies[1], MFM_FAULT_ID_SUM);
    d->track[31].slot[1].status = MFM_SLOT_DAMAGED;

    d->track[32].ncopies = 600;

    add_copy(d, 81, 0, 0);
    finish(d);
    return r;
}

// A BK-0010 disk: 10 sectors per track, every one sound, placed as the
// writer places them.
inline std::unique_ptr<mfm_disk_report_t> bk_disk()
{
    auto r = begin(MFM_LAYOUT_IBMPC, 10, {"bk.mfm"});
    for (int t = 0; t < MFM_NTRACKS; t++)
        fill_track(r.get(), t, BK_FIRST_CELL, BK_SPACING);
    finish(r.get());
    return r;
}

// An Amiga disk of 11 sectors per track, sound but for:
//   track 50 sector 3: header checksum failed, so for no slot: missing
//   track 51 sector 5: data checksum failed: damaged
//   track 52 sector 2: header names track 53: damaged
//   track 53: one revolution of 100,000 cells
//   tracks 140-159: no copy at all (a recording of 70 cylinders)
// Slots: 1,760; missing 1 + 20 x 11 = 221; damaged 2; sound 1,537.
inline std::unique_ptr<mfm_disk_report_t> amiga_disk()
{
    auto r = begin(MFM_LAYOUT_AMIGA, 11, {"work&play.adf.mfm"});
    mfm_disk_report_t *d = r.get();
    for (int t = 0; t < 140; t++) {
        for (int s = 0; s < 11; s++) {
            mfm_copy_t *c = add_copy(d, t, t == 50 && s == 3 ? -1 : s,
                                     AMIGA_FIRST_CELL + s * AMIGA_SPACING);
            if (t == 50 && s == 3) {
                c->id[1] = 3;
                damage(c, MFM_FAULT_ID_SUM);
                c->data_ok = 0;  // not read behind a bad header
            }
        }
    }
    damage(&d->track[51].copies[5], MFM_FAULT_DATA_SUM);
    d->track[51].slot[5].status = MFM_SLOT_DAMAGED;
    d->track[52].copies[2].id[0] = 53;
    d->track[52].copies[2].faults = MFM_FAULT_TRACK_NUMBER;
    d->track[52].slot[2].status = MFM_SLOT_DAMAGED;
    d->track[53].cells = 100000;
    finish(d);
    return r;
}

}  // namespace fixture
