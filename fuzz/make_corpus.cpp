// Writes the seed corpus of the fuzz targets into DIR/track_fuzz,
// DIR/image_fuzz, DIR/cli_fuzz, DIR/hfe_fuzz, DIR/scp_fuzz,
// DIR/imd_fuzz, DIR/kryoflux_fuzz, DIR/dmk_fuzz and DIR/teledisk_fuzz:
// short track files made by the tests' independent builders and by the track writer (clean and faulty IBM PC,
// BK-0010, Amiga, cut, empty, all-zero, all-one), sector images with their
// header, command lines, small HFE files, SCP captures and KryoFlux stream
// files from the tests' container builders, ImageDisk and DMK files
// from the tests' own writers, and Teledisk files, plain and in both
// compressions, from theirs.
#include "amiga_builder.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "ibm_builder.h"
#include "imd_builder.h"
#include "kryoflux_builder.h"
#include "teledisk_builder.h"
#include "mfm.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// Scratch image for written_tracks, too large for the stack to be a good place for it. Each call
// overwrites just the slots it is about to write.
mfm_disk_t disk;

// Set by main before the first save. The folder of each target must already exist below it, since
// save creates files only.
static std::string dir;

// Replaces any file of that name. The first failure ends the program, so a run that returns 0 has
// written the whole corpus.
static void save(const std::string &target, const std::string &name, const bytes &b)
{
    std::string path = dir + "/" + target + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // An empty seed skips fwrite and still leaves a file of no bytes. The result of fclose counts
    // too, because buffered bytes may fail to reach the disk only then.
    if (!f || (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size()) || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

static bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

static bytes ibm_tracks()
{
    // Sector 0 of the second track stays sound and each of the others gets one fault of its own,
    // so a reader meets every fault between intact marks.
    std::vector<ibm::sector> faulty = ibm::standard_sectors(9);
    faulty[1].bad_header_sum = true;
    faulty[2].bad_data_sum = true;
    // Track 1 belongs to cylinder 0, so a header naming cylinder 5 contradicts the place it is
    // read from.
    faulty[3].cyl = 5;
    faulty[4].size = 3;
    // IBM PC sectors count from 1: 0 here lies just below the range, and the 12 further down lies
    // above the 11 slots a track can have.
    faulty[5].number = 0;
    // 0xF8 is the deleted-data mark, in place of the usual 0xFB.
    faulty[6].data_tag = 0xF8;
    faulty[7].no_data = true;
    faulty[8].number = 12;
    ibm::layout shifted;
    // One extra cell puts what follows it off the byte boundaries of the file, so the sync marks
    // must be found cell by cell.
    shifted.stray_cells = 1;
    return ibm::pack_file({ibm::make_track(0, ibm::standard_sectors(10, 46)),
                           ibm::make_track(1, faulty, shifted)});
}

static bytes amiga_tracks()
{
    // Single flipped bits break the two checksums. Amiga sectors are numbered 0 to 10, so number
    // 11 is the first one out of range, and a format byte of 0x00 stands where 0xFF belongs.
    std::vector<amiga::sector> faulty = amiga::standard_sectors(1);
    faulty[2].header_sum_flip = 0x10;
    faulty[3].data_sum_flip = 0x4;
    faulty[4].track = 7;
    faulty[5].number = 11;
    faulty[6].format = 0x00;
    return cat(amiga::pack(amiga::make_track(0, amiga::standard_sectors())),
               amiga::pack(amiga::make_track(1, faulty, 60, 1)));
}

// Two tracks by the track writer, from a sector image of numbered bytes.
static bytes written_tracks(int nsectors, int bk)
{
    disk.ntracks = 2;
    disk.nsectors_per_track = nsectors;
    // The offsets s * 3 + t * 7 differ for every sector of the two tracks, so a sector read into
    // the wrong slot shows. Byte 0 of track 1, sector 2 is 0 + 6 + 7 = 13.
    for (int t = 0; t < 2; t++)
        for (int s = 0; s < nsectors; s++)
            for (int i = 0; i < MFM_SECTOR_SIZE; i++)
                disk.block[t][s][i] = (unsigned char)(i + s * 3 + t * 7);
    mfm_index_gap = 42;
    mfm_data_gap = 22;
    // The gaps are globals the track writer works from, so they are set before the call. A track
    // has room for 12,800 / 2 = 6,400 bytes before encoding; ten sectors fit by giving up 34 bytes
    // of gap each, 340 in all.
    mfm_sector_gap = nsectors == 10 ? 46 : 80;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    mfm_write_ibmpc(&disk, f, bk);
    // open_memstream guarantees buf and len only after a flush or close, so the copy must wait for
    // this. The buffer then belongs to the caller, hence the free.
    fclose(f);
    bytes b(buf, buf + len);
    free(buf);
    return b;
}

static bytes image(int flags, int32_t nsectors, size_t image_bytes)
{
    // The five header bytes image_fuzz takes apart: flags, then the count with its low byte first.
    // 9 becomes 09 00 00 00, and -1 becomes four bytes of FF.
    bytes b = {(unsigned char)flags, (unsigned char)nsectors, (unsigned char)(nsectors >> 8),
               (unsigned char)(nsectors >> 16), (unsigned char)((uint32_t)nsectors >> 24)};
    // 512 * 5 is a multiple of 256, so i * 5 alone would make all sectors equal. Adding i >> 9
    // raises each sector by one: sector 0 starts with 0, sector 1 with 1.
    for (size_t i = 0; i < image_bytes; i++)
        b.push_back((unsigned char)(i * 5 + (i >> 9)));
    return b;
}

// The program name is left out, as cli_fuzz puts its own in front. An empty word becomes a lone
// zero byte.
static bytes words(const std::vector<std::string> &argv)
{
    bytes b;
    for (const std::string &w : argv) {
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(0);
    }
    return b;
}

// A part of an IBM PC track: cells from..to of track t, 9 sectors.
static cont::cells_t ibm_cells(int t, size_t from, size_t to)
{
    // The range is half open and unchecked: from must not exceed to, nor to the track's length.
    cont::cells_t c = cont::ibmpc_track_cells(t, 9);
    return cont::cells_t(c.begin() + (long)from, c.begin() + (long)to);
}

static void hfe_seeds()
{
    cont::hfe_file two;
    for (int c = 0; c < 2; c++)
        two.side_bytes.push_back({cont::hfe_pack(ibm_cells(2 * c, 0, 4800)),
                                  cont::hfe_pack(ibm_cells(2 * c + 1, 0, 4800))});
    two.place = {1, 0};
    save("hfe_fuzz", "v1-two-sided", two.build());
    bytes cut = two.build();
    // 300 bytes is half of one side's 4,800 cells, so the header and the track table stay in place
    // and only data at the end is lost.
    cut.resize(cut.size() - 300);
    save("hfe_fuzz", "v1-cut", cut);

    cont::hfe_file one = two;
    one.sides = 1;
    one.bit_rate = 299;
    one.rpm = 0;
    one.encoding = one.interface_mode = 0xFF;
    save("hfe_fuzz", "v1-one-sided", one.build());

    // Every opcode of version 3 among cells, as read (first cell in bit 7).
    bytes read = {0x4E, 0xF0, 0x92, 0xF1, 0x24, 0xF2, 0x48, 0x49, 0xF3, 0x03, 0xB6,
                  0xF3, 0x02, 0xF4, 0xF4, 0x55, 0xF3, 0x04, 0xF9, 0xAA};
    // HFE keeps the first cell in bit 0, so each byte is mirrored before it is stored. Twenty
    // repeats of 20 bytes make 400 bytes a side.
    bytes stored;
    for (int k = 0; k < 20; k++)
        for (unsigned char b : read)
            stored.push_back(cont::bit_reversed(b));
    cont::hfe_file v3;
    v3.signature = "HXCHFEV3";
    v3.side_bytes = {{stored, stored}};
    save("hfe_fuzz", "v3-opcodes", v3.build());
    // Only the first repeat changes, where 0x49 becomes 0xF9. side_bytes holds copies of stored,
    // so it has to be assigned again.
    stored[7] = cont::bit_reversed(0xF9);
    v3.side_bytes = {{stored, stored}};
    save("hfe_fuzz", "v3-undefined-opcode", v3.build());
}

static void scp_seeds()
{
    cont::scp_file cued;
    cued.tracks.resize(2);
    cued.tracks[0] = cont::capture(ibm_cells(0, 0, 1600), {0, 800}, 80);
    cued.tracks[1] = cont::capture(ibm_cells(1, 0, 1600), {0, 800}, 80);
    save("scp_fuzz", "cued-two-revolutions", cued.build());

    cont::scp_file uncued;
    uncued.flags = 0;
    // Resolution 1 makes an SCP tick 50 ns instead of 25, so 40 ticks a cell below last the same 2
    // microseconds as 80 above.
    uncued.resolution = 1;
    uncued.good_checksum = false;
    uncued.tracks.resize(4);
    // Tracks 0 to 2 stay empty. The revolutions are uneven on purpose: 500, 950 and 950 cells.
    uncued.tracks[3] = cont::capture(ibm_cells(3, 0, 2400), {0, 500, 1450}, 40);
    save("scp_fuzz", "uncued-three-revolutions", uncued.build());

    // A short table and a silence long enough for an overflow value.
    cont::cells_t silence(1200, 0);
    // The 1,000 cells between the first two ones take 1,000 * 80 = 80,000 ticks, more than the
    // 65,535 a 16-bit flux value can hold.
    silence[1] = silence[1001] = silence[1004] = 1;
    cont::scp_file table;
    table.table_entries = 2;
    table.tracks.resize(2);
    table.tracks[1] = cont::capture(silence, {0}, 80);
    save("scp_fuzz", "short-table-overflow", table.build());
}

static void imd_seeds()
{
    // Every data record type, maps, a size table, and an FM track.
    imd::track every = imd::at(0, 0);
    for (int type = 0; type <= 8; type++)
        every.sectors.push_back(imd::make_sector(type + 1, type, 1));
    imd::track mapped = imd::at(0, 1);
    mapped.sectors = {imd::make_sector(1, imd::NORMAL), imd::make_sector(2, imd::ERROR_SAME, 3)};
    // The track is cylinder 0, head 1. Headers that say otherwise are what call for a cylinder map
    // and a head map.
    mapped.sectors[0].cyl = 9;
    mapped.sectors[1].head = 0;
    imd::track fm = imd::at(1, 0, 2);
    fm.sectors = {imd::make_sector(1, imd::NORMAL_SAME, 0)};
    save("imd_fuzz", "three-tracks", imd::file({every, mapped, fm}));
    imd::track disk_track = imd::at(0, 0);
    for (int r = 1; r <= 9; r++)
        disk_track.sectors.push_back(imd::make_sector(r, imd::NORMAL_SAME, 2, r));
    save("imd_fuzz", "compressed-track", imd::file({disk_track}));
    save("imd_fuzz", "header-only", imd::file({}));
}

static void teledisk_seeds()
{
    // Every flag and encoding on two tracks with a comment, as stored and
    // in both compressions; one FM track.
    teledisk::disk d;
    d.comment = true;
    // The explicit length keeps the zero byte, at which a plain C string would end.
    d.text = std::string("seed\0", 5);
    teledisk::track every;
    const int flags[] = {0, teledisk::TWICE, teledisk::DATA_ERROR, teledisk::DELETED,
                         teledisk::SKIPPED, teledisk::NO_DATA, teledisk::NO_ID};
    // i % 3 runs through the encodings as 0, 1, 2, 0, 1, 2, 0 while each sector takes the next
    // flag.
    for (int i = 0; i < 7; i++)
        every.sectors.push_back(teledisk::make_sector(i + 1, 0, i % 5, i % 3, flags[i]));
    every.sectors.push_back(teledisk::make_sector(8, 9));
    teledisk::track fm;
    fm.cyl = 1;
    fm.head_bits = 0x80;
    fm.sectors = {teledisk::make_sector(1, 1, 3, teledisk::RUNS)};
    d.tracks = {every, fm};
    save("teledisk_fuzz", "plain", teledisk::file(d));
    // Only the compression changes between the three saves, so all three files carry the same
    // tracks.
    d.compression = teledisk::NEW;
    save("teledisk_fuzz", "new-compression", teledisk::file(d));
    d.compression = teledisk::OLD;
    save("teledisk_fuzz", "old-compression", teledisk::file(d));
}

static void kryoflux_seeds()
{
    // Three indexes over two short turns, every block kind once or more.
    cont::cells_t turns = ibm_cells(0, 0, 1600);
    kf::stream_file every = kf::capture(turns, {100, 800, 1500});
    every.nop_every = 5;
    every.stream_info_every = 40;
    every.unknown_every = 90;
    save("kryoflux_fuzz", "every-block-kind", every.build());
    kf::stream_file flux3 = kf::capture(turns, {0, 800});
    flux3.form = kf::FLUX3;
    flux3.clock_first = true;
    flux3.info_hz = 2 * kf::SAMPLE_HZ;
    save("kryoflux_fuzz", "flux3-other-clock", flux3.build());
    // An index inside a silence of Ovl16 blocks; a capture cut short.
    cont::cells_t silence(3000, 0);
    // Index 1500 falls in the 2,899 cells without flux, and index 2902 between the last two ones.
    silence[1] = silence[2900] = silence[2903] = 1;
    kf::stream_file quiet = kf::capture(silence, {1500, 2902});
    save("kryoflux_fuzz", "index-in-a-silence", quiet.build());
    bytes cut = kf::capture(turns, {100, 800}).build();
    cut.resize(cut.size() - 7);
    save("kryoflux_fuzz", "cut-short", cut);
}

static void dmk_seeds()
{
    // One short MFM track; doubled FM; FM once beside a mixed track; stale
    // pointers behind the last; a pointer past the track.
    auto track_of = [](bool fm, int n, int size_code, int mfm_from) {
        dmk::track t;
        t.fm = fm;
        for (int k = 0; k < n; k++) {
            dmk::sector s;
            s.number = k + 1;
            s.size_code = size_code;
            s.mark = k == 1 ? 0xF8 : 0xFB;
            // With mfm_from at -1 every sector follows its track. Otherwise those from that index
            // on are MFM: track_of(true, 4, 1, 1) gives one FM sector and three MFM ones.
            s.fm = mfm_from >= 0 && k >= mfm_from ? 0 : -1;
            t.sectors.push_back(s);
        }
        return t;
    };
    dmk::disk mfm;
    mfm.sides = 1;
    mfm.flags = dmk::FLAG_ONE_SIDE;
    mfm.length = 0x0CC0;
    mfm.tracks = {track_of(false, 4, 2, -1)};
    save("dmk_fuzz", "mfm-one-track", dmk::file(mfm));
    dmk::disk doubled = mfm;
    doubled.tracks = {track_of(true, 7, 0, -1)};
    doubled.tracks[0].lead_bytes = 1;
    save("dmk_fuzz", "fm-doubled-odd-pairs", dmk::file(doubled));
    dmk::disk once;
    once.flags = dmk::FLAG_SINGLE;
    once.length = 0x0CC0;
    once.tracks = {track_of(true, 14, 0, -1), track_of(true, 4, 1, 1)};
    save("dmk_fuzz", "fm-once-and-mixed", dmk::file(once));
    dmk::disk stale = mfm;
    // Bit 15 of a DMK pointer marks MFM, so both of these name offset 0x80, the first byte after
    // the 128-byte pointer table.
    stale.tracks[0].extra_pointers = {0x0080, 0x8080};
    save("dmk_fuzz", "stale-pointers", dmk::file(stale));
    bytes past = dmk::file(mfm);
    // The file header takes 16 bytes and a pointer two, low byte first, so these bytes read
    // 0x8CC0: the MFM bit plus 0x0CC0.
    past[16 + 2] = 0xC0, past[16 + 3] = 0x8C;  // pointer 2 at 0CC0, the record's end
    save("dmk_fuzz", "pointer-past-the-track", past);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 1;
    }
    dir = argv[1];
    // The track writer reports to this stream, so it is opened before any seed is built.
    mfm_err = fopen("/dev/null", "w");

    hfe_seeds();
    scp_seeds();
    imd_seeds();
    kryoflux_seeds();
    dmk_seeds();
    teledisk_seeds();

    bytes ibm = ibm_tracks();
    save("track_fuzz", "ibmpc", ibm);
    // 6,000 bytes is less than one track of 12,800, so the file ends inside track 0.
    save("track_fuzz", "ibmpc-cut-in-sector", bytes(ibm.begin(), ibm.begin() + 6000));
    save("track_fuzz", "written-9", written_tracks(9, 0));
    bytes bk = written_tracks(10, 1);
    save("track_fuzz", "bk0010", bytes(bk.begin(), bk.begin() + MFM_TRACK_BYTES));
    save("track_fuzz", "amiga", amiga_tracks());
    save("track_fuzz", "blank-then-ibmpc", cat(bytes(MFM_TRACK_BYTES, 0xFF), written_tracks(9, 0)));
    save("track_fuzz", "empty", {});
    save("track_fuzz", "all-zero", bytes(MFM_TRACK_BYTES, 0x00));
    save("track_fuzz", "all-one", bytes(MFM_TRACK_BYTES, 0xFF));

    save("image_fuzz", "file-9", image(0, 9, 2 * 9 * 512));
    // 5,220 bytes hold one complete track of ten sectors; the last 100 bytes do not count as
    // another.
    save("image_fuzz", "pipe-bk", image(1 | 4, 10, 10 * 512 + 100));
    save("image_fuzz", "no-descriptor", image(2, 9, 512));
    save("image_fuzz", "amiga-11", image(8, 11, 11 * 512));
    // One track more than the 160 the reader takes, which must end in a refusal.
    save("image_fuzz", "too-many-tracks", image(0, 1, 161 * 512));
    // One byte short of 9 * 512 = 4,608, so no track is complete.
    save("image_fuzz", "short-4607", image(0, 9, 4607));
    save("image_fuzz", "empty", image(0, 9, 0));
    // This count and the next two fail the range check of 1 to 11 before the image is read.
    save("image_fuzz", "sectors-0", image(0, 0, 512));
    save("image_fuzz", "sectors-12", image(0, 12, 512));
    save("image_fuzz", "sectors-minus-1", image(0, -1, 512));

    save("cli_fuzz", "extract", words({"-x", "in.mfm", "out.img"}));
    save("cli_fuzz", "create-hex", words({"-c", "-s", "0x0B", "out.mfm", "in.img"}));
    // 4294967305 is 2^32 + 9, which would pass for 9 if it were cut to 32 bits.
    save("cli_fuzz", "create-wide", words({"-s4294967305", "-c", "out.mfm", "in.img"}));
    save("cli_fuzz", "create-long", words({"--sectors-per-track=9", "--create", "out.mfm"}));
    save("cli_fuzz", "create-grouped", words({"-cab", "out.mfm", "-"}));
    save("cli_fuzz", "create-10-gap", words({"-c", "-s", "10", "-v", "o"}));
    save("cli_fuzz", "version-help", words({"-V", "-h"}));
    save("cli_fuzz", "help-version", words({"-h", "-V"}));
    save("cli_fuzz", "dump-stdin", words({"-d", "-"}));
    save("cli_fuzz", "end-of-options", words({"--", "-x"}));
    save("cli_fuzz", "verbose", words({"--verbose", "-vv", "--info", "f.mfm"}));
    save("cli_fuzz", "missing-arg", words({"-c", "o", "-s"}));
    save("cli_fuzz", "unknown", words({"--bogus", "-q", "f"}));
    save("cli_fuzz", "three", words({"-c", "a", "b", "c"}));
    // From here on the inputs are t.mfm and i.img, which cli_fuzz puts in its folder, so these
    // runs get past opening their input.
    save("cli_fuzz", "extract-two-reads", words({"-x", "t.mfm", "t.mfm", "o.img"}));
    save("cli_fuzz", "extract-json-map", words({"--json", "--map", "m.svg", "-x", "t.mfm", "-"}));
    save("cli_fuzz", "info-json", words({"--json", "t.mfm"}));
    save("cli_fuzz", "convert-hfe", words({"-t", "t.mfm", "o.hfe"}));
    save("cli_fuzz", "create-hfe", words({"-c", "-b", "o.HFE", "i.img"}));
    save("cli_fuzz", "create-amiga", words({"-ca", "o.mfm", "i.img"}));
    save("cli_fuzz", "map-stdout", words({"--map=-", "t.mfm"}));
    return 0;
}
