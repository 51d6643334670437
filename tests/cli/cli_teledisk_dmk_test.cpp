// Teledisk and DMK through the binary. One description of a disk (PC, CP/M
// and CoCo layouts, with a sector that failed its checksum, one with a
// deleted mark, one without its data field and one never found) is written
// by the tests' own ImageDisk, Teledisk (plain and in both compressions)
// and DMK writers, and extract must give the same sectors from every file,
// those the description says. Extract to ImageDisk keeps every Teledisk
// record with its status; DMK goes to HFE and back; pipes, info, create
// from a Teledisk file, and the note on FM tracks of a DMK file.
#include "cli.h"
#include "dmk_builder.h"
#include "imd_builder.h"
#include "teledisk_builder.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using cli::bytes;

enum { SOUND, DATA_ERROR, DELETED, NO_DATA };

struct layout {
    const char *name;
    std::vector<std::string> format;  // the options that name it
    int cylinders, heads, nsectors, size_code;
    int dmk_gap3;        // what fits the DMK record of 6,400 bytes
    size_t image_bytes;  // of the extract
    int slot_from;       // the number a missing sector 1 is reported by
};

struct sector_d {
    int number;
    int status;
    bytes data;
};

struct track_d {
    int cyl, head;
    std::vector<sector_d> sectors;
};

struct description {
    layout lay;
    int seed;  // of the data, as the DMK writer makes it
    std::vector<track_d> tracks;
    bytes image;  // what extract must give
};

// The layouts: a PC disk read without a format (its image 160 tracks of 9
// sectors), and a CP/M (Osborne 1, double density) and a CoCo disk by their
// formats, their images of the format's size.
const std::vector<layout> &layouts()
{
    static const std::vector<layout> all = {
        {"pc", {}, 40, 2, 9, 2, 24, (size_t)160 * 9 * 512, 0},
        {"cpm", {"--format", "occ1.dd"}, 40, 1, 5, 3, 24, (size_t)40 * 5 * 1024, 1},
        {"coco", {"--format", "coco.decb"}, 35, 1, 18, 1, 20, (size_t)35 * 18 * 256, 1},
    };
    return all;
}

// Sectors in an interleaved order (7 is prime to 5, 9 and 18); the data
// as the DMK writer makes it from the ID. Track 1: sector 2 failed its
// checksum; track 2: sector 3 with a deleted mark; track 3: sector 4
// without a data field; track 4: sector 1 never found.
description describe(const layout &lay, int seed)
{
    description d{lay, seed, {}, bytes(lay.image_bytes, 0)};
    size_t size = (size_t)128 << lay.size_code;
    for (int c = 0; c < lay.cylinders; c++)
        for (int h = 0; h < lay.heads; h++) {
            int k = c * lay.heads + h;
            track_d t{c, h, {}};
            for (int i = 0; i < lay.nsectors; i++) {
                int r = i * 7 % lay.nsectors + 1;
                if (k == 4 && r == 1)
                    continue;
                dmk::sector ds;
                ds.cyl = c;
                ds.head = h;
                ds.number = r;
                ds.size_code = lay.size_code;
                ds.seed = seed;
                sector_d s{r, SOUND, dmk::sector_data(ds)};
                s.status = k == 1 && r == 2 ? DATA_ERROR
                         : k == 2 && r == 3 ? DELETED
                         : k == 3 && r == 4 ? NO_DATA
                                            : SOUND;
                if (s.status != NO_DATA)
                    std::copy(s.data.begin(), s.data.end(),
                              d.image.begin() + (long)(((size_t)k * lay.nsectors + r - 1) * size));
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
        }
    return d;
}

std::vector<imd::track> imd_of(const description &d)
{
    std::vector<imd::track> out;
    for (const track_d &t : d.tracks) {
        imd::track it = imd::at(t.cyl, t.head);
        for (const sector_d &s : t.sectors) {
            imd::sector is;
            is.number = s.number;
            is.size_code = d.lay.size_code;
            is.type = s.status == DATA_ERROR ? imd::ERROR
                    : s.status == DELETED    ? imd::DELETED
                    : s.status == NO_DATA    ? imd::NO_DATA
                                             : imd::NORMAL;
            if (s.status != NO_DATA)
                is.data = s.data;
            it.sectors.push_back(is);
        }
        out.push_back(it);
    }
    return out;
}

// Every data encoding in turn.
bytes teledisk_of(const description &d, int compression)
{
    teledisk::disk td;
    td.compression = compression;
    td.sides = d.lay.heads;
    for (const track_d &t : d.tracks) {
        teledisk::track tt;
        tt.cyl = t.cyl;
        tt.head = t.head;
        for (size_t i = 0; i < t.sectors.size(); i++) {
            const sector_d &s = t.sectors[i];
            int flags = s.status == DATA_ERROR ? teledisk::DATA_ERROR
                      : s.status == DELETED    ? teledisk::DELETED
                      : s.status == NO_DATA    ? teledisk::NO_DATA
                                               : 0;
            teledisk::sector ts = teledisk::make_sector(s.number, d.lay.size_code, 0,
                                                        (int)(i % 3), flags);
            if (s.status != NO_DATA)
                ts.data = s.data;
            tt.sectors.push_back(ts);
        }
        td.tracks.push_back(tt);
    }
    return teledisk::file(td);
}

bytes dmk_of(const description &d)
{
    dmk::disk dd;
    dd.cylinders = d.lay.cylinders;
    dd.sides = d.lay.heads;
    for (const track_d &t : d.tracks) {
        dmk::track dt;
        for (const sector_d &s : t.sectors) {
            dmk::sector ds;
            ds.cyl = t.cyl;
            ds.head = t.head;
            ds.number = s.number;
            ds.size_code = d.lay.size_code;
            ds.seed = d.seed;
            ds.mark = s.status == DELETED ? 0xF8 : 0xFB;
            ds.bad_data_sum = s.status == DATA_ERROR;
            ds.no_data = s.status == NO_DATA;
            ds.gap3 = d.lay.dmk_gap3;
            dt.sectors.push_back(ds);
        }
        dd.tracks.push_back(dt);
    }
    return dmk::file(dd);
}

// The files of one disk, by name.
struct files {
    std::vector<std::pair<std::string, bytes>> of;
};

files all_files(const description &d)
{
    return {{{"disk.imd", imd::file(imd_of(d))},
             {"plain.td0", teledisk_of(d, teledisk::PLAIN)},
             {"new.td0", teledisk_of(d, teledisk::NEW)},
             {"old.td0", teledisk_of(d, teledisk::OLD)},
             {"disk.dmk", dmk_of(d)}}};
}

std::vector<std::string> extract(const layout &lay, const std::string &in, const std::string &out)
{
    std::vector<std::string> args = {"-x"};
    args.insert(args.end(), lay.format.begin(), lay.format.end());
    args.push_back(in);
    args.push_back(out);
    return args;
}

// Track k of a layout as the report names it.
std::string track_name(const layout &lay, int k)
{
    return "Track " + std::to_string(k / lay.heads) + "/" + std::to_string(k % lay.heads);
}

// The report without the checksums a damaged sector should have had: the
// DMK writer spoils a checksum its own way.
std::string without_expected_sums(std::string report)
{
    for (size_t at; (at = report.find(", expected ")) != std::string::npos;)
        report.erase(at, 15);
    return report;
}

// The first byte where two files differ, for a failure's message.
std::string first_difference(const bytes &a, const bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    if (i == a.size() && i == b.size())
        return "";
    return "byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
           std::to_string(b.size());
}

class TelediskDmk : public cli::scratch {};

TEST_F(TelediskDmk, FilesOfPcCpmAndCocoDisksReadToTheSameSectorsAsImageDisk)
{
    for (const layout &lay : layouts()) {
        SCOPED_TRACE(lay.name);
        description d = describe(lay, 3);
        std::string imd_report;
        for (const auto &[name, file] : all_files(d).of) {
            SCOPED_TRACE(name);
            cli::write_file(path(name), file);
            std::string out = name + ".img";
            cli::result x = run(extract(lay, name, out));
            ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
            EXPECT_EQ(x.err, "");
            EXPECT_EQ(first_difference(cli::read_file(path(out)), d.image), "") << x.command;
            // What the decoder says of each sector, the same from every file.
            if (name == "disk.imd")
                imd_report = x.out;
            EXPECT_EQ(without_expected_sums(x.out), without_expected_sums(imd_report));
        }
        const std::string damage[] = {
            track_name(lay, 1) + " sector 2: data sum ",
            track_name(lay, 2) + " sector 3: invalid tag F8\n",
            track_name(lay, 3) + ": no sector " + std::to_string(3 + lay.slot_from) + "\n",
            track_name(lay, 4) + ": no sector " + std::to_string(lay.slot_from) + "\n",
        };
        for (const std::string &line : damage)
            EXPECT_NE(imd_report.find(line), std::string::npos) << line << "\n" << imd_report;
    }
}

}  // namespace
