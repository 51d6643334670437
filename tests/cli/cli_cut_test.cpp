// Cut copies and recordings that come round again, through the binary: a
// copy cut by the end of the cells never replaces a sound one, a sector met
// again past a revolution is no damage, and a sound 100,000-cell HFE or SCP
// of every format whose first sector lies close to the index reads without
// a damage line. The HFE of each format is kadrix's own; the SCP and the
// cut tracks come from the tests' builders.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "cut_builder.h"
#include "format_builder.h"
#include "ibm_builder.h"

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli::bytes;

constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns

class CutCopies : public cli::scratch {};

// Lines of a report that tell of damage.
std::string damage_lines(const std::string &text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        for (const char *word : {"sum ", "cut by", "no sector", "No sector", "no sound",
                                 "incorrect", "invalid", "outside", "damaged"})
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
    return out;
}

TEST_F(CutCopies, CutCopyWithAHoldingChecksumDoesNotReplaceTheSoundOne)
{
    int visible = 0;
    ibm::track t0 = cut::cut_track(&visible);
    std::vector<ibm::track> tracks = {t0};
    for (int t = 1; t < 160; t++)
        tracks.push_back(ibm::make_track(t, ibm::standard_sectors(9)));
    cli::write_file(path("in.mfm"), ibm::pack_file(tracks));

    cli::result x = run({"-x", "in.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.out, "Track 0/0 sector 1: data field cut by the end of the track\n");
    bytes out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), 160u * 9 * 512);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 512), ibm::sector_data(0, 1));
    EXPECT_EQ(ibm::first_wrong_sector(out, 0), 0);

    cli::result j = run({"-x", "--json", "in.mfm", "out.img"});
    EXPECT_EQ(j.status, 0) << j.command;
    std::string first = j.out.substr(0, j.out.find('\n'));
    EXPECT_NE(first.find("\"faults\":[\"cut\"]"), std::string::npos) << first;
    EXPECT_NE(first.find("{\"slot\":0,\"status\":\"sound\",\"copies\":2}"), std::string::npos)
        << first;
}

// An Amiga long from its odd and even words.
uint32_t joined(uint16_t odd, uint16_t even)
{
    uint32_t l = 0;
    for (int j = 0; j < 16; j++)
        l |= (uint32_t)((odd >> j) & 1) << (2 * j + 1) | (uint32_t)((even >> j) & 1) << (2 * j);
    return l;
}

TEST_F(CutCopies, AmigaCutCopyWithAHoldingChecksumDoesNotReplaceTheSoundOne)
{
    // Sectors 0 to 10, then sector 0 again, its data area cut by the end
    // of the track in its even words. The even words past the cut XOR to
    // 0, so that read as zeros they leave the data checksum holding.
    // The data area from the sector's start: 00 00, the two sync words
    // (16 cells each), info long, label, header and data checksums.
    constexpr int AREA_AT = 2 + 2 + 4 + 16 + 4 + 4;
    // The lead gap makes the bytes held of the area even: whole words.
    int lead = 40;
    amiga::track tr = amiga::make_track(0, amiga::standard_sectors(), lead);
    int area_from = (int)tr.cells.size() + 16 * AREA_AT;
    if ((amiga::TRACK_CELLS - area_from) / 16 % 2) {
        lead++;
        area_from += 16;
    }
    const int visible_even = (amiga::TRACK_CELLS - area_from) / 16 / 2 - 128;
    ASSERT_GT(visible_even, 0);
    ASSERT_LT(visible_even, 120);
    std::mt19937 rng(3);
    std::vector<uint16_t> odd(128), even(128);
    for (int i = 0; i < 128; i++) {
        odd[(size_t)i] = (uint16_t)rng();
        even[(size_t)i] = (uint16_t)rng();
    }
    uint16_t rest = 0;
    for (int i = visible_even; i < 127; i++)
        rest = (uint16_t)(rest ^ even[(size_t)i]);
    even[127] = rest;
    std::vector<amiga::sector> sectors = amiga::standard_sectors();
    sectors[0].odd_words = odd;
    sectors[0].even_words = even;
    tr = amiga::make_track(0, sectors, lead);
    ASSERT_EQ((int)tr.cells.size() + 16 * AREA_AT, area_from);
    amiga::put_sector(tr, 0, sectors[0]);
    bytes all = amiga::pack(tr);
    for (int t = 1; t < 160; t++) {
        bytes b = amiga::pack(amiga::make_track(t, amiga::standard_sectors()));
        all.insert(all.end(), b.begin(), b.end());
    }
    cli::write_file(path("in.mfm"), all);
    cli::result x = run({"-a", "-x", "in.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.out, "track 0 sector 0: data field cut by the end of the track\n");
    bytes out = cli::read_file(path("out.img"));
    ASSERT_GE(out.size(), 512u);
    bytes want;
    for (int i = 0; i < 128; i++) {
        uint32_t l = joined(odd[(size_t)i], even[(size_t)i]);
        for (int k = 3; k >= 0; k--)
            want.push_back((unsigned char)(l >> (8 * k)));
    }
    EXPECT_TRUE(bytes(out.begin(), out.begin() + 512) == want);
}

// Track 0 of 100,000 cells: no index mark, sector 1 first, its data made
// so that after visible bytes the checksum register is 0; sectors 2 to 9
// behind it.
cont::cells_t forced_first_track(int visible, size_t *data_cell)
{
    ibm::track tr;
    tr.run(60, 0x4E);
    fmtb::put_field(tr, 0xFE, {0, 0, 1, 2});
    tr.run(22, 0x4E);
    *data_cell = tr.cells.size() + 16 * (15 + 1);
    fmtb::put_field(tr, 0xFB, cut::forced_data(visible));
    for (int n = 2; n <= 9; n++)
        ibm::put_sector(tr, 0, ibm::sector{n});
    while (tr.cells.size() < 100000)
        tr.byte(0x4E);
    tr.cells.resize(100000);
    return tr.cells;
}

TEST_F(CutCopies, FluxRevolutionCutInsideASectorAddsNoCopy)
{
    // Two revolutions, the second ending inside sector 1's data field where
    // zeros would pass its checksum: the sector comes from the first, and
    // the cut one is the same sector met again.
    const int visible = 300;
    size_t data_cell = 0;
    cont::cells_t rev = forced_first_track(visible, &data_cell);
    cont::cells_t stream = rev;
    stream.insert(stream.end(), rev.begin(), rev.begin() + (long)(data_cell + 16 * visible));
    cont::scp_file f;
    f.tracks.push_back(cont::capture(stream, {0, rev.size()}, CELL_TICKS));
    cli::write_file(path("in.scp"), f.build());

    cli::result x = run({"-x", "in.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    // Only track 0 is held: the others are missing.
    EXPECT_EQ(x.out.find("Track 0/0"), std::string::npos) << x.out;
    bytes out = cli::read_file(path("out.img"));
    ASSERT_GE(out.size(), 9u * 512);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 512), cut::forced_data(visible));
    for (int n = 2; n <= 9; n++)
        EXPECT_EQ(bytes(out.begin() + (n - 1) * 512, out.begin() + n * 512),
                  ibm::sector_data(0, n)) << n;

    cli::result j = run({"-x", "--json", "in.scp", "out.img"});
    std::string first = j.out.substr(0, j.out.find('\n'));
    EXPECT_EQ(first.find("_checksum"), std::string::npos) << first;
    EXPECT_EQ(first.find("\"cut\""), std::string::npos) << first;
    EXPECT_NE(first.find("{\"slot\":0,\"status\":\"sound\",\"copies\":1}"), std::string::npos)
        << first;

    cli::result i = run({"in.scp"});
    EXPECT_EQ(i.status, 0) << i.command;
    EXPECT_EQ(damage_lines(i.out), "") << i.out;
    EXPECT_NE(i.out.find("Order of sectors: 0 1 2 3 4 5 6 7 8\n"), std::string::npos) << i.out;
}

TEST_F(CutCopies, InfoOfAFluxTrackListsEachSectorOnce)
{
    // Revolutions of 60,000 cells holding sectors 1 to 5: info reads
    // 102,400 cells from the index, the second revolution's sectors whole
    // among them. They are the same sectors again; extraction, which reads
    // every revolution, still takes them as copies.
    ibm::track tr;
    tr.run(40, 0x4E);
    for (int n = 1; n <= 5; n++) {
        ibm::sector s{n};
        s.gap = n == 1 ? 0 : 40;
        ibm::put_sector(tr, 0, s);
    }
    ASSERT_LT(tr.cells.size(), 60000u);
    while (tr.cells.size() < 60000)
        tr.byte(0x4E);
    tr.cells.resize(60000);
    cont::cells_t stream = tr.cells;
    stream.insert(stream.end(), tr.cells.begin(), tr.cells.end());
    cont::scp_file f;
    f.tracks.push_back(cont::capture(stream, {0, tr.cells.size()}, CELL_TICKS));
    cli::write_file(path("in.scp"), f.build());
    cli::result i = run({"in.scp"});
    EXPECT_EQ(i.status, 0) << i.command;
    EXPECT_EQ(damage_lines(i.out), "") << i.out;
    EXPECT_NE(i.out.find("Order of sectors: 0 1 2 3 4\n"), std::string::npos) << i.out;
    cli::result j = run({"-x", "--json", "in.scp", "out.img"});
    std::string first = j.out.substr(0, j.out.find('\n'));
    EXPECT_NE(first.find("{\"slot\":0,\"status\":\"sound\",\"copies\":2}"), std::string::npos)
        << first;
}

// ---- Sound disks whose tracks come round again -------------------------------

// The built-in formats whose first ID lies within the 2,400 cells that
// lengthen a 100,000-cell track to 102,400: no index mark in front of it.
const char *const WRAPPING_FORMATS[] = {
    "atarist.360",   "atarist.400",   "atarist.720",   "atarist.800",    "coco.decb",
    "coco.decb.40t", "coco.os9.40ss", "coco.os9.40ds", "coco.os9.80ss",  "coco.os9.80ds",
    "commodore.1581", "dragon.40ss",  "dragon.40ds",   "dragon.80ss",    "dragon.80ds",
    "ensoniq.mirage", "pc98.2dd",     "atarist.440",   "atarist.880",    "ibm.720",
};

// The numbers of an "Order of sectors" line, each must appear once.
bool each_once(const std::string &report)
{
    size_t at = report.find("Order of sectors:");
    if (at == std::string::npos)
        return false;
    std::istringstream in(report.substr(at + 17, report.find('\n', at) - at - 17));
    std::set<int> seen;
    int n;
    while (in >> n)
        if (!seen.insert(n).second)
            return false;
    return !seen.empty();
}

TEST_F(CutCopies, SoundHfeOfEveryWrappingFormatReportsNoDamage)
{
    for (const char *name : WRAPPING_FORMATS) {
        SCOPED_TRACE(name);
        size_t nbytes = listed_image_size(name);
        ASSERT_NE(nbytes, 0u);
        bytes image = cli::random_bytes(nbytes, 29);
        cli::write_file(path("in.img"), image);
        cli::result c = run({"-c", "--format", name, "x.hfe", "in.img"});
        ASSERT_EQ(c.status, 0) << c.command << c.err;

        cli::result i = run({"--format", name, "x.hfe"});
        EXPECT_EQ(i.status, 0) << i.command;
        EXPECT_EQ(i.err, "");
        EXPECT_EQ(damage_lines(i.out), "") << i.out;
        EXPECT_TRUE(each_once(i.out)) << i.out;

        cli::result x = run({"-x", "--format", name, "x.hfe", "out.img"});
        EXPECT_EQ(x.status, 0) << x.command;
        EXPECT_EQ(x.out, "");
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(cli::read_file(path("out.img")) == image);

        cli::result j = run({"-x", "--json", "--format", name, "x.hfe", "out.img"});
        EXPECT_EQ(j.status, 0) << j.command;
        EXPECT_EQ(j.out.find("_checksum"), std::string::npos);
        EXPECT_EQ(j.out.find("\"cut\""), std::string::npos);
        EXPECT_EQ(j.out.find("\"status\":\"damaged\""), std::string::npos);
    }
}

TEST_F(CutCopies, SoundScpOfOneRevolutionAndOfTwoReportsNoDamage)
{
    // coco.decb as its table row gives it, laid out by the tests' own
    // format builder, each track's first 100,000 cells (the content ends at
    // cell 99,008) captured once and twice over.
    fmtb::rule r;
    r.secs = 18;
    r.bps = {256};
    r.interleave = 5;
    r.gap3 = 24;
    r.gap4a = 32;
    r.iam = false;
    fmtb::disk d{"coco.decb", 35, 1, {r}};
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), 30);
    bytes native = fmtb::build_disk(d, image);
    for (int revolutions : {1, 2}) {
        SCOPED_TRACE(revolutions);
        cont::scp_file f;
        for (int t = 0; t < 70; t++) {
            if (t & 1) {
                f.tracks.emplace_back();
                continue;
            }
            cont::cells_t rev =
                cont::native_unpack(native.data() + (size_t)t * ibm::TRACK_FILE_BYTES, 100000);
            cont::cells_t stream;
            std::vector<size_t> starts;
            for (int k = 0; k < revolutions; k++) {
                starts.push_back(stream.size());
                stream.insert(stream.end(), rev.begin(), rev.end());
            }
            f.tracks.push_back(cont::capture(stream, starts, CELL_TICKS));
        }
        cli::write_file(path("in.scp"), f.build());
        cli::result i = run({"--format", "coco.decb", "in.scp"});
        EXPECT_EQ(i.status, 0) << i.command;
        EXPECT_EQ(damage_lines(i.out), "") << i.out;
        EXPECT_TRUE(each_once(i.out)) << i.out;
        cli::result x = run({"-x", "--json", "--format", "coco.decb", "in.scp", "out.img"});
        EXPECT_EQ(x.status, 0) << x.command;
        EXPECT_EQ(x.out.find("_checksum"), std::string::npos);
        EXPECT_EQ(x.out.find("\"cut\""), std::string::npos);
        EXPECT_TRUE(cli::read_file(path("out.img")) == image);
        // A format without an index mark found from flux, every second
        // cylinder looked at.
        cli::result a = run({"-x", "-f", "auto", "in.scp", "auto.img"});
        EXPECT_EQ(a.status, 0) << a.command;
        EXPECT_EQ(a.err, "kadrix: in.scp: format auto: coco.decb\n");
        EXPECT_TRUE(cli::read_file(path("auto.img")) == image);
    }
}

}  // namespace
