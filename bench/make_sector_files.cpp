// Writes the Teledisk and DMK inputs of the benchmarks, made by the tests'
// own writers, not by kadrix, each with the sector image extract must give:
//   DIR/disk.img     160 tracks of 9 sectors of 512 bytes: a third random,
//                    a third filled with E5, a third of repeated text, as a
//                    used disk holds
//   DIR/disk.td0     that image as Teledisk, as stored (runs and literals
//                    for the filled and the text sectors)
//   DIR/new.td0      the same in the new compression, DIR/old.td0 the old
//   DIR/dmk.img      the sectors of DIR/disk.dmk, 80 cylinders of MFM
//   DIR/disk.dmk     tracks in records of 6,400 bytes (their data the DMK
//                    writer's own)
#include "dmk_builder.h"
#include "teledisk_builder.h"

#include <cstdio>
#include <random>
#include <string>

using bytes = std::vector<unsigned char>;

static bool save(const std::string &path, const bytes &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    bool ok = f && fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f && fclose(f) != 0)
        ok = false;
    if (!ok)
        perror(path.c_str());
    return ok;
}

static bytes sector_of(int t, int r, std::mt19937 &rng)
{
    bytes d(512);
    const std::string text = "PIP B:=A:*.* [V] track " + std::to_string(t) + " of the backup\r\n";
    for (size_t i = 0; i < d.size(); i++)
        switch ((t * 9 + r) % 3) {
        case 0: d[i] = (unsigned char)rng(); break;
        case 1: d[i] = 0xE5; break;
        default: d[i] = (unsigned char)text[i % text.size()]; break;
        }
    return d;
}

static bool teledisk_files(const std::string &dir)
{
    std::mt19937 rng(11);
    bytes image;
    teledisk::disk d;
    for (int t = 0; t < 160; t++) {
        teledisk::track tr;
        tr.cyl = t >> 1;
        tr.head = t & 1;
        for (int r = 1; r <= 9; r++) {
            teledisk::sector s = teledisk::make_sector(r, 2);
            s.data = sector_of(t, r, rng);
            s.encoding = (t * 9 + r) % 3 == 0 ? teledisk::RAW : teledisk::RUNS;
            image.insert(image.end(), s.data.begin(), s.data.end());
            tr.sectors.push_back(s);
        }
        d.tracks.push_back(tr);
    }
    bool ok = save(dir + "/disk.img", image) && save(dir + "/disk.td0", teledisk::file(d));
    d.compression = teledisk::NEW;
    ok = ok && save(dir + "/new.td0", teledisk::file(d));
    d.compression = teledisk::OLD;
    return ok && save(dir + "/old.td0", teledisk::file(d));
}

static bool dmk_files(const std::string &dir)
{
    bytes image;
    dmk::disk d = dmk::nine_sector_disk(160, &image);
    return save(dir + "/dmk.img", image) && save(dir + "/disk.dmk", dmk::file(d));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_sector_files DIR\n");
        return 2;
    }
    return teledisk_files(argv[1]) && dmk_files(argv[1]) ? 0 : 1;
}
