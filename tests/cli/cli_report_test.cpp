// --json and --map through the binary, on track files made by the tests'
// own builders: every line read back by Python's json module and checked
// against the faults the builder put in; the picture checked by xmllint;
// which stream takes what.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "ibm_builder.h"
#include "imd_builder.h"
#include "revolutions_builder.h"
#include "tool_support.h"

#include <map>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli::bytes;

// Reads JSON Lines with Python's json module and prints one fact a line:
//   track T cells C slots S:status:copies,... missing M,...
//   copy T slot id_ok data_ok input revolution faults
//   summary layout tracks sectors_per_track sound recovered damaged missing inputs
const char facts_script[] = R"PY(
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    if "summary" in o:
        s = o["summary"]
        print("summary", s["layout"], s["tracks"], s["sectors_per_track"], s["sound"],
              s["recovered"], s["damaged"], s["missing"], ",".join(s["inputs"]))
        continue
    t = o["track"]
    assert o["cylinder"] == t // 2 and o["head"] == t % 2
    slots = ",".join("%d:%s:%d" % (x["slot"], x["status"], x["copies"]) for x in o["sectors"])
    print("track", t, o["layout"], "cells", o["cells"], "slots", slots or "-",
          "missing", ",".join(str(m) for m in o["missing"]) or "-")
    for c in o["copies"]:
        print("copy", t, "null" if c["slot"] is None else c["slot"], int(c["id_ok"]),
              int(c["data_ok"]), c["input"], c["revolution"], ",".join(c["faults"]) or "-")
)PY";

class CliReport : public cli::scratch {
protected:
    // The facts of a JSON Lines file, one a line.
    std::vector<std::string> facts(const std::string &json_path)
    {
        tools::write_text(path("facts.py"), facts_script);
        tools::run_result r = tools::run("python3 " + cli::quote(path("facts.py")) + " " +
                                         cli::quote(json_path));
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool has(const std::vector<std::string> &lines, const std::string &line)
    {
        for (const std::string &l : lines)
            if (l == line)
                return true;
        return false;
    }
    void SetUp() override
    {
        cli::scratch::SetUp();
        if (!tools::have("python3"))
            GTEST_SKIP() << "python3 is not installed";
    }
};

// Nine sectors a track; on track 4 sector 3 has a bad data checksum, track
// 6 lacks sector 5, track 8 sector 2 names cylinder 9, and track 10 has a
// damaged sector 1 followed by a sound copy of it.
bytes faulty_ibm_disk()
{
    std::vector<ibm::track> tracks;
    for (int t = 0; t < 160; t++) {
        std::vector<ibm::sector> s = ibm::standard_sectors(9);
        if (t == 4)
            s[2].bad_data_sum = true;
        if (t == 6)
            s.erase(s.begin() + 4);
        if (t == 8)
            s[1].cyl = 9;
        if (t == 10) {
            s[0].bad_data_sum = true;
            ibm::sector again{1};
            again.gap = 40;
            s.push_back(again);
            for (ibm::sector &x : s)
                if (x.number > 1)
                    x.gap = 40;
        }
        tracks.push_back(ibm::make_track(t, s));
    }
    return ibm::pack_file(tracks);
}

TEST_F(CliReport, ExtractJsonCarriesEveryFault)
{
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    cli::result r = run({"--json", "-x", "in.mfm", "out.img"}, "", "", "> " + path("out.json"));
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> f = facts(path("out.json"));
    ASSERT_EQ(f.size(), 160u + (1440u - 1u + 1u) + 1u) << "160 tracks, every copy (one missing, one twice), one summary";
    EXPECT_TRUE(has(f, "track 0 ibmpc cells 102400 slots 0:sound:1,1:sound:1,2:sound:1,"
                       "3:sound:1,4:sound:1,5:sound:1,6:sound:1,7:sound:1,8:sound:1 missing -"));
    EXPECT_TRUE(has(f, "copy 4 2 1 0 0 0 data_checksum"));
    EXPECT_TRUE(has(f, "track 6 ibmpc cells 102400 slots 0:sound:1,1:sound:1,2:sound:1,"
                       "3:sound:1,5:sound:1,6:sound:1,7:sound:1,8:sound:1 missing 4"));
    EXPECT_TRUE(has(f, "copy 8 1 1 1 0 0 cylinder_head"));
    // Its only copy names cylinder 9: passing its checksums, yet not the
    // track's sector.
    EXPECT_TRUE(has(f, "track 8 ibmpc cells 102400 slots 0:sound:1,1:damaged:1,2:sound:1,"
                       "3:sound:1,4:sound:1,5:sound:1,6:sound:1,7:sound:1,8:sound:1 missing -"));
    EXPECT_TRUE(has(f, "copy 10 0 1 0 0 0 data_checksum"));
    EXPECT_TRUE(has(f, "copy 10 0 1 1 0 0 -"));
    EXPECT_TRUE(has(f, "summary ibmpc 160 9 1437 0 2 1 in.mfm"));
    // Extraction writes the same image as without --json.
    cli::result plain = run({"-x", "in.mfm", "plain.img"});
    EXPECT_TRUE(cli::read_file(path("out.img")) == cli::read_file(path("plain.img")));
}

// A copy whose ID names another cylinder or head than its track's is
// never the slot's sound copy: alone it leaves the slot damaged; with a
// copy of the track's own ID beside it, met before or after it, the
// track's own copy is in the image and the slot is sound.
TEST_F(CliReport, ACopyNamingAnotherTrackIsNeverSound)
{
    struct row {
        const char *what;
        int cyl, head;  // of the stray copy of sector 2 on track 8 (cylinder 4, head 0)
        int own;        // where the copy of the track's own ID goes: -1 none, 0 before, 1 after
        const char *slot;
        const char *summary;
    };
    const row rows[] = {
        {"cylinder alone", 9, -1, -1, "1:damaged:1", "summary ibmpc 160 9 1439 0 1 0 in.mfm"},
        {"head alone", -1, 1, -1, "1:damaged:1", "summary ibmpc 160 9 1439 0 1 0 in.mfm"},
        {"own copy before", 9, -1, 0, "1:sound:2", "summary ibmpc 160 9 1440 0 0 0 in.mfm"},
        {"own copy after", -1, 1, 1, "1:sound:2", "summary ibmpc 160 9 1440 0 0 0 in.mfm"},
    };
    constexpr int T = 8, STRAY_SEED = 5;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<ibm::track> tracks;
        for (int t = 0; t < 160; t++) {
            std::vector<ibm::sector> s = ibm::standard_sectors(9);
            if (t == T) {
                for (ibm::sector &x : s)
                    x.gap = 40;  // room for a tenth field
                s[1].cyl = r.cyl;
                s[1].head = r.head;
                s[1].seed = STRAY_SEED;
                ibm::sector own{2};
                own.gap = 40;
                if (r.own == 0)
                    s.insert(s.begin() + 1, own);
                else if (r.own == 1)
                    s.push_back(own);
            }
            tracks.push_back(ibm::make_track(t, s));
        }
        cli::write_file(path("in.mfm"), ibm::pack_file(tracks));
        cli::result x = run({"--json", "-x", "in.mfm", "out.img"}, "", "", "> " + path("x.json"));
        EXPECT_EQ(x.status, 0) << x.command;
        std::vector<std::string> f = facts(path("x.json"));
        std::string slots = std::string("0:sound:1,") + r.slot +
                            ",2:sound:1,3:sound:1,4:sound:1,5:sound:1,6:sound:1,7:sound:1,"
                            "8:sound:1";
        EXPECT_TRUE(has(f, "track 8 ibmpc cells 102400 slots " + slots + " missing -"));
        EXPECT_TRUE(has(f, r.summary));
        // The image holds the track's own copy wherever there is one.
        bytes image = cli::read_file(path("out.img"));
        ASSERT_EQ(image.size(), 160u * 9u * 512u);
        bytes got(image.begin() + (T * 9 + 1) * 512, image.begin() + (T * 9 + 2) * 512);
        EXPECT_TRUE(got == ibm::sector_data(T, 2, r.own >= 0 ? 0 : STRAY_SEED));
    }
}

// The same copy to ImageDisk keeps its ID (the record's cylinder map) and
// the data status of its checksums, and so does the record's way back
// through ImageDisk, while the counts of either read have the slot damaged.
TEST_F(CliReport, ACopyNamingAnotherCylinderKeepsItsImageDiskRecord)
{
    std::vector<ibm::track> tracks;
    for (int t = 0; t < 160; t++) {
        std::vector<ibm::sector> s = ibm::standard_sectors(9);
        if (t == 8)
            s[1].cyl = 9;
        tracks.push_back(ibm::make_track(t, s));
    }
    cli::write_file(path("in.mfm"), ibm::pack_file(tracks));
    ASSERT_EQ(run({"-x", "in.mfm", "out.imd"}).status, 0);
    cli::result again =
        run({"--json", "-x", "out.imd", "again.imd"}, "", "", "> " + path("x.json"));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(facts(path("x.json")), "summary ibmpc 160 9 1439 0 1 0 out.imd"));
    imd::parsed_file f = imd::parse(cli::read_file(path("out.imd")));
    imd::parsed_file g = imd::parse(cli::read_file(path("again.imd")));
    ASSERT_TRUE(f.sound);
    ASSERT_TRUE(g.sound);
    ASSERT_EQ(g.tracks.size(), f.tracks.size());
    for (size_t t = 0; t < f.tracks.size(); t++) {
        SCOPED_TRACE(t);
        const imd::parsed_track &a = f.tracks[t], &b = g.tracks[t];
        EXPECT_EQ(b.mode, a.mode);
        EXPECT_EQ(b.cyl, a.cyl);
        EXPECT_EQ(b.head_byte, a.head_byte);
        ASSERT_EQ(b.sectors.size(), a.sectors.size());
        for (size_t i = 0; i < a.sectors.size(); i++) {
            EXPECT_EQ(b.sectors[i].number, a.sectors[i].number);
            EXPECT_EQ(b.sectors[i].cyl, a.sectors[i].cyl);
            EXPECT_EQ(b.sectors[i].type, a.sectors[i].type);
            EXPECT_TRUE(b.sectors[i].stored == a.sectors[i].stored);
        }
    }
    ASSERT_EQ(f.tracks.size(), 160u);
    const imd::parsed_track &r = f.tracks[8];
    ASSERT_EQ(r.cyl, 4);
    ASSERT_EQ(r.sectors.size(), 9u);
    for (const imd::parsed_sector &x : r.sectors) {
        SCOPED_TRACE(x.number);
        EXPECT_EQ(x.cyl, x.number == 2 ? 9 : 4);
        EXPECT_EQ(x.type, imd::NORMAL);
    }
}

TEST_F(CliReport, ATrackNoInputHoldsHasNoCells)
{
    bytes file = faulty_ibm_disk();
    file.resize(2 * 12800 + 100);  // tracks 0 and 1, the start of track 2
    cli::write_file(path("in.mfm"), file);
    run({"--json", "in.mfm"}, "", "", "> " + path("i.json"));
    std::vector<std::string> f = facts(path("i.json"));
    EXPECT_TRUE(has(f, "track 3 ibmpc cells 0 slots - missing 0,1,2,3,4,5,6,7,8"));
    EXPECT_TRUE(has(f, "track 2 ibmpc cells 102400 slots - missing 0,1,2,3,4,5,6,7,8"));
}

TEST_F(CliReport, InfoJsonDecidesSlotsAsExtractionDoes)
{
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    run({"--json", "-x", "in.mfm", "out.img"}, "", "", "> " + path("x.json"));
    cli::result r = run({"--json", "in.mfm"}, "", "", "> " + path("i.json"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cli::read_text(path("x.json")), cli::read_text(path("i.json")));
}

TEST_F(CliReport, WithTheImageOnStandardOutputTheJsonGoesToStandardError)
{
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    run({"-x", "in.mfm", "plain.img"});
    cli::result r = run({"--json", "-x", "in.mfm", "-"}, "", "", "> " + path("image"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(cli::read_file(path("image")) == cli::read_file(path("plain.img")));
    tools::write_text(path("err.json"), r.err);
    std::vector<std::string> f = facts(path("err.json"));
    EXPECT_TRUE(has(f, "summary ibmpc 160 9 1437 0 2 1 in.mfm"));
}

// A capture of more revolutions than a reader once kept the starts of: the
// copy met in a revolution is reported in that revolution, at its own cell
// of it, inside it. 70 revolutions all holding a sector; 255 of which the
// last 15 hold one and the others are short gaps, to fit a track.
TEST_F(CliReport, CopiesPastThe64thRevolutionKeepTheirRevolution)
{
    revs::short_revolutions shapes = revs::make_short_revolutions();
    for (int revolutions : {70, 255}) {
        SCOPED_TRACE(revolutions);
        int first_with_sector = revolutions == 70 ? 0 : 240;
        cont::cells_t stream;
        std::vector<size_t> starts;
        std::vector<const ibm::track *> laid;
        for (int r = 0; r < revolutions; r++) {
            laid.push_back(r >= first_with_sector ? &shapes.with_sector : &shapes.gap);
            starts.push_back(stream.size());
            stream.insert(stream.end(), laid.back()->cells.begin(), laid.back()->cells.end());
        }
        ASSERT_LT(stream.size(), (size_t)MFM_MAX_TRACK_CELLS);
        cont::scp_file f;
        f.tracks = {cont::capture(stream, starts, 80)};
        cli::write_file(path("many.scp"), f.build());
        cli::result r = run({"--json", "-x", "many.scp", "out.img"}, "", "", "> " + path("o.json"));
        EXPECT_EQ(r.status, 0) << r.command << r.err;
        size_t k = revs::expect_copies_in_place(
            revs::copies_of_track0(path("o.json"), path("copies.py")), laid, shapes, (size_t)first_with_sector);
        EXPECT_EQ(k, (size_t)revolutions);
    }
}

TEST_F(CliReport, TenSectorDisksAndSeveralReads)
{
    std::vector<ibm::track> tracks;
    ibm::layout l;
    l.index_mark = false;
    for (int t = 0; t < 160; t++)
        tracks.push_back(ibm::make_track(t, ibm::standard_sectors(10, 46), l));
    cli::write_file(path("bk.mfm"), ibm::pack_file(tracks));
    cli::write_file(path("other read.mfm"), ibm::pack_file(tracks));
    run({"--json", "-x", "bk.mfm", "other read.mfm", "out.img"}, "", "", "> " + path("o.json"));
    std::vector<std::string> f = facts(path("o.json"));
    EXPECT_TRUE(has(f, "summary ibmpc 160 10 1600 0 0 0 bk.mfm,other read.mfm"));
    EXPECT_TRUE(has(f, "copy 7 9 1 1 1 0 -")) << "sector 10 of the second read";
}

TEST_F(CliReport, AmigaTracksListABadHeaderForNoSlot)
{
    std::vector<amiga::track> tracks;
    for (int t = 0; t < 160; t++) {
        std::vector<amiga::sector> s = amiga::standard_sectors();
        if (t == 3)
            s[4].header_sum_flip = 1;
        tracks.push_back(amiga::make_track(t, s));
    }
    bytes file;
    for (const amiga::track &tr : tracks) {
        bytes b = amiga::pack(tr);
        file.insert(file.end(), b.begin(), b.end());
    }
    cli::write_file(path("a.mfm"), file);
    run({"--json", "a.mfm"}, "", "", "> " + path("a.json"));
    std::vector<std::string> f = facts(path("a.json"));
    EXPECT_TRUE(has(f, "copy 3 null 0 0 0 0 id_checksum"));
    EXPECT_TRUE(has(f, "summary amiga 160 11 1759 0 0 1 a.mfm"));
}

TEST_F(CliReport, MapIsWellFormedAndTitlesEverySector)
{
    if (!tools::have("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    cli::result r = run({"--map", "disk.svg", "-x", "in.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    tools::run_result lint = tools::run("xmllint --noout " + cli::quote(path("disk.svg")));
    EXPECT_EQ(lint.status, 0) << lint.output;
    std::string svg = cli::read_text(path("disk.svg"));
    EXPECT_NE(svg.find("<title>Track 2/0 sector 3: data checksum failed"), std::string::npos);
    EXPECT_NE(svg.find("<title>Track 3/0 sector 5: missing</title>"), std::string::npos);
    // With info the picture may go to standard output; the report moves aside.
    cli::result info = run({"--map", "-", "in.mfm"});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out.rfind("<?xml", 0), 0u);
    EXPECT_EQ(info.err.rfind("Format: IBM PC\n", 0), 0u);
}

TEST_F(CliReport, MapToStandardOutputIsRefusedWhenTheImageGoesThere)
{
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    cli::result r = run({"--map", "-", "-x", "in.mfm", "-"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kadrix: --map -: standard output already takes the image\n");
}

TEST_F(CliReport, MapAndImageUnderOneNameAreRefused)
{
    cli::write_file(path("in.mfm"), faulty_ibm_disk());
    cli::write_file(path("old.img"), bytes{1, 2, 3});
    symlink("old.img", path("link.img").c_str());
    for (const char *map : {"old.img", "link.img"}) {
        SCOPED_TRACE(map);
        cli::result r = run({"--map", map, "-x", "in.mfm", "old.img"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err,
                  std::string("kadrix: ") + map + ": the map and the image are the same file\n");
        EXPECT_TRUE(cli::read_file(path("old.img")) == (bytes{1, 2, 3}));
    }
}

}  // namespace
