// Extraction of flux captures made here from known tracks of every layout
// (IBM PC, BK-0010, Amiga), each track three revolutions, clean and with
// the noise of worn disks and wobbling drives: every sector must come out
// sound and with its own bytes, never fewer than a fixed clock that rounds
// each interval reads from the same flux; a track sound at once is decoded
// once, one that is not goes through the retries.
#include <gtest/gtest.h>

#include "run_support.h"
#include "amiga_builder.h"
#include "container_builder.h"
#include "disk/report.h"

#include <string>

namespace {

using namespace cont;

constexpr int NTRACKS = 4;
constexpr int REVOLUTION = 100000;  // cells of a revolution at 300 rpm
constexpr int NREVOLUTIONS = 3;

enum { IBMPC, BK, AMIGA };

struct layout_case {
    const char *name;
    int kind;
    int nsectors;
};

const layout_case layouts[] = {{"IBM PC", IBMPC, 9}, {"BK-0010", BK, 10}, {"Amiga", AMIGA, 11}};

// Noise of a capture: the cell time (5/6 of 80 ticks for a 360 rpm drive),
// every interval scaled within 1 +- spread, or every transition displaced
// by a Gaussian of sigma cells with the speed swinging by wobble once a
// revolution.
struct noise {
    const char *name;
    double cell;
    double spread;
    double sigma;
    double wobble;
};

const noise clean = {"clean", 80, 0, 0, 0};
const noise rpm360 = {"360 rpm drive", 80.0 * 5 / 6, 0, 0, 0};
const noise drift = {"drift 3 % once a revolution", 80, 0, 0, 0.03};
const noise jitter8 = {"intervals +-8 %", 80, 0.08, 0, 0};
const noise jitter10 = {"intervals +-10 %", 80, 0.10, 0, 0};
const noise displaced = {"Gaussian 10 % and wobble 2 %", 80, 0, 0.10, 0.02};
const noise harsh = {"Gaussian 12 % and wobble 2 %", 80, 0, 0.12, 0.02};

bytes expected_data(const layout_case &l, int t, int slot)
{
    if (l.kind == AMIGA)
        return amiga::sector_data(t, slot, 1);
    bytes b(MFM_SECTOR_SIZE);
    for (int i = 0; i < MFM_SECTOR_SIZE; i++)
        b[(size_t)i] = (unsigned char)(i * 7 + slot * 31 + t);
    return b;
}

// One revolution of track t as its layout writes it.
cells_t revolution_cells(const layout_case &l, int t)
{
    cells_t c;
    if (l.kind == AMIGA) {
        std::vector<bytes> data;
        for (int s = 0; s < l.nsectors; s++)
            data.push_back(expected_data(l, t, s));
        bytes track = amiga::written_track(t, data);
        c = native_unpack(track.data(), MFM_TRACK_HALFBITS);
    } else {
        c = ibmpc_track_cells(t, l.nsectors, l.kind == BK);
    }
    c.resize(REVOLUTION);
    return c;
}

std::vector<uint64_t> noisy_intervals(const cells_t &stream, const noise &n, unsigned seed)
{
    if (n.spread > 0)
        return jittered_intervals(stream, n.cell, n.spread, seed);
    return displaced_intervals(stream, n.cell, n.sigma, n.wobble, REVOLUTION, seed);
}

struct capture_of_disk {
    bytes scp;
    std::vector<std::vector<uint64_t>> intervals;  // of every track
    std::vector<cells_t> streams;                  // its cells, every revolution
};

capture_of_disk make_capture(const layout_case &l, const noise &n)
{
    capture_of_disk c;
    scp_file f;
    for (int t = 0; t < NTRACKS; t++) {
        cells_t one = revolution_cells(l, t), stream;
        std::vector<size_t> starts;
        for (int r = 0; r < NREVOLUTIONS; r++) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), one.begin(), one.end());
        }
        std::vector<uint64_t> iv = noisy_intervals(stream, n, 7000u + 13u * (unsigned)t + (unsigned)l.kind);
        f.tracks.push_back(revolutions_of(stream, starts, iv));
        c.intervals.push_back(iv);
        c.streams.push_back(stream);
    }
    c.scp = f.build();
    return c;
}

struct outcome {
    int sound = 0;        // slots sound with their own bytes
    int retry_copies = 0;  // copies the retries found
};

// The capture through the extraction, as the extract action runs it.
outcome extract(const layout_case &l, const bytes &scp)
{
    static mfm_disk_t disk;
    static mfm_disk_report_t report;
    static mfm_input_t in;
    FILE *f = support::open_bytes(scp);
    EXPECT_EQ(mfm_open_container(&in, f, "noisy.scp"), 0);
    in.whole = 1;
    const char *name = "noisy.scp";
    const mfm_input_t *ins[1] = {&in};
    mfm_extract_request_t rq = {&disk, ins, &name, 1,
                                l.kind == AMIGA ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC,
                                NTRACKS, &report, 0, nullptr, nullptr, nullptr, nullptr};
    mfm_extract(test_crew(), &rq);
    mfm_forget_containers();
    fclose(f);
    outcome o;
    EXPECT_EQ(disk.nsectors_per_track, l.nsectors) << l.name;
    for (int t = 0; t < NTRACKS; t++) {
        for (int s = 0; s < l.nsectors; s++)
            o.sound += report.track[t].slot[s].status == MFM_SLOT_SOUND &&
                       bytes(disk.block[t][s], disk.block[t][s] + MFM_SECTOR_SIZE) ==
                           expected_data(l, t, s);
        for (int k = 0; k < report.track[t].nlisted; k++)
            o.retry_copies += report.track[t].copies[k].pass > 0;
    }
    return o;
}

// The slots of track t that some sound copy with the right bytes holds in
// cells, read by the program's sector readers.
int sound_slots(const layout_case &l, int t, const cells_t &cells)
{
    static mfm_reader_t reader;
    test_reader(&reader);
    size_t n = cells.size() < (size_t)MFM_MAX_TRACK_CELLS ? cells.size() : MFM_MAX_TRACK_CELLS;
    memset(reader.cells, 0xFF, sizeof reader.cells);
    bytes packed = native_pack(cells_t(cells.begin(), cells.begin() + (long)n));
    memcpy(reader.cells, packed.data(), n / 8);
    reader.input = nullptr;
    reader.track = t;
    reader.halfbit = 0;
    reader.ncells = (int)(n / 8 * 8);
    reader.held = 1;
    reader.nrevolutions = 1;
    reader.revolution_start[0] = 0;
    FILE *saved = mfm_err;
    mfm_err = fopen("/dev/null", "w");
    unsigned char data[MFM_SECTOR_SIZE];
    int mask = 0;
    for (;;) {
        int sound = 0;
        int s = l.kind == AMIGA ? mfm_read_sector_amiga(&reader, data, &sound)
                                : mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound);
        if (s == -1)
            break;
        if (s >= 0 && s < l.nsectors && sound &&
            bytes(data, data + MFM_SECTOR_SIZE) == expected_data(l, t, s))
            mask |= 1 << s;
    }
    fclose(mfm_err);
    mfm_err = saved;
    return __builtin_popcount((unsigned)mask);
}

// What a fixed clock of the true cell time reads: every revolution's
// intervals rounded, the slots sound in any of them.
int fixed_clock_sound(const layout_case &l, const capture_of_disk &c, const noise &n)
{
    int total = 0;
    for (int t = 0; t < NTRACKS; t++)
        total += sound_slots(l, t, rounded_cells(c.intervals[(size_t)t], n.cell));
    return total;
}

TEST(NoisyCapture, EverySectorSoundAndNoFewerThanAFixedClock)
{
    for (const layout_case &l : layouts)
        for (const noise *n : {&clean, &rpm360, &drift, &jitter8, &jitter10, &displaced}) {
            capture_of_disk c = make_capture(l, *n);
            outcome o = extract(l, c.scp);
            std::string what = std::string(l.name) + ", " + n->name;
            EXPECT_EQ(o.sound, NTRACKS * l.nsectors) << what;
            EXPECT_GE(o.sound, fixed_clock_sound(l, c, *n)) << what;
        }
}

TEST(NoisyCapture, HarsherNoiseStillNoFewerThanAFixedClock)
{
    // Past the targets: not every sector is sound, but never fewer than
    // rounding finds.
    for (const layout_case &l : layouts) {
        capture_of_disk c = make_capture(l, harsh);
        outcome o = extract(l, c.scp);
        int fixed = fixed_clock_sound(l, c, harsh);
        EXPECT_GE(o.sound, fixed) << l.name;
        EXPECT_GT(o.sound, NTRACKS * l.nsectors / 2) << l.name;
    }
}

TEST(NoisyCapture, OnlyATrackNotSoundAtOnceIsDecodedAgain)
{
    // Clean, 360 rpm and drifting captures are sound in the first pass:
    // no retry, no copy from one. Intervals stretched by up to 10 % are
    // misread by the first pass and read by the retry that follows each
    // interval from the transition before it.
    for (const layout_case &l : layouts) {
        for (const noise *n : {&clean, &rpm360, &drift})
            EXPECT_EQ(extract(l, make_capture(l, *n).scp).retry_copies, 0)
                << l.name << ", " << n->name;
        outcome o = extract(l, make_capture(l, jitter10).scp);
        EXPECT_GT(o.retry_copies, 0) << l.name;
        EXPECT_EQ(o.sound, NTRACKS * l.nsectors) << l.name;
    }
}

}  // namespace
