// Extraction from several reads of one disk: the sound copy wins, a vote
// over damaged copies mends what it can and nothing else, the outcome lines
// and the summary; and the sectors per track decided by the first track
// that has a sector. Every read is made by the tests' own builders, with
// damage put into chosen cells.
#include "amiga_builder.h"
#include "cli.h"
#include "ibm_builder.h"
#include "ibm_damage.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using cli::bytes;
using ibm::damaged_track;
using ibm::flip;

// ---- IBM PC reads with damage where a test wants it --------------------------

bytes ibm_read(const std::vector<flip> &flips, bool bk = false,
               const std::function<std::vector<int>(int)> &left_out = nullptr)
{
    // A flip names track, sector, byte and bit. Tracks count cylinder * 2 + head, sectors from 1,
    // and bit 0 is the most significant. Bytes 512 and 513 are the stored checksum. left_out gives
    // the sector numbers to omit on a track; without it every sector is there.
    std::vector<ibm::track> tracks;
    for (int t = 0; t < 160; t++)
        tracks.push_back(damaged_track(t, flips, bk, bk ? 10 : 9,
                                       left_out ? left_out(t) : std::vector<int>{}));
    return ibm::pack_file(tracks);
}

// The image expected from an undamaged disk: tracks in order, and in each the sectors by number
// from 1. Nine sectors make 737280 bytes, ten 819200.
bytes ibm_image(int nsectors)
{
    bytes img;
    for (int t = 0; t < 160; t++)
        for (int n = 1; n <= nsectors; n++) {
            bytes b = ibm::sector_data(t, n);
            img.insert(img.end(), b.begin(), b.end());
        }
    return img;
}

// slot counts from 0, so IBM sector n is slot n - 1. Sector 7 of track 5 at nine a track is block
// 5 * 9 + 6 = 51, byte 26112. Nothing checks the range, so the image must be long enough.
bytes sector_of(const bytes &img, int nsectors, int t, int slot)
{
    auto at = img.begin() + ((long)t * nsectors + slot) * 512;
    return bytes(at, at + 512);
}

class Recover : public cli::scratch {};

// No copy passes its checksum, but each wrong byte is right in the other two reads, so a majority
// of 2 to 1 restores all three places.
TEST_F(Recover, ThreeReadsDamagedInDifferentPlacesVoteTheSectorBack)
{
    // Track 3 (cylinder 1, head 1) sector 5, each read with another byte hit.
    cli::write_file(path("a.mfm"), ibm_read({{3, 5, 10, 2}}));
    cli::write_file(path("b.mfm"), ibm_read({{3, 5, 200, 7}}));
    cli::write_file(path("c.mfm"), ibm_read({{3, 5, 511, 0}}));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Track 1/1 sector 5: recovered from 3 damaged copies\n"
                     "1439 of 1440 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(9)) << r.command;
}

// Each of bytes 0, 300, 512 and 513 is wrong in one read only. The vote must cover the checksum
// along with the data: beside a checksum taken from b or c alone, the mended data would still
// fail.
TEST_F(Recover, AVoteMendsTheStoredChecksumToo)
{
    cli::write_file(path("a.mfm"), ibm_read({{8, 2, 0, 0}}));
    cli::write_file(path("b.mfm"), ibm_read({{8, 2, 512, 3}}));  // the checksum's high byte
    cli::write_file(path("c.mfm"), ibm_read({{8, 2, 513, 6}, {8, 2, 300, 1}}));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Track 4/0 sector 2: recovered from 3 damaged copies\n"
                     "1439 of 1440 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(9));
}

// One sound copy settles the sector, so it counts as sound, not recovered, and gets no line of its
// own.
TEST_F(Recover, TheSoundCopyWinsInEitherOrder)
{
    cli::write_file(path("bad.mfm"), ibm_read({{0, 1, 5, 5}}));
    cli::write_file(path("good.mfm"), ibm_read({}));
    for (auto order : {std::vector<std::string>{"bad.mfm", "good.mfm"},
                       std::vector<std::string>{"good.mfm", "bad.mfm"}}) {
        SCOPED_TRACE(order[0]);
        std::vector<std::string> args = {"-x", order[0], order[1], "out.img"};
        cli::result r = run(args);
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "1440 of 1440 sectors sound, 0 recovered, 0 damaged, 0 missing\n");
        EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(9));
    }
}

// Two reads agree on the wrong byte 40, so the majority keeps the error and the checksum still
// fails. The voted bytes are then dropped and the last copy goes into the image as it was read.
// The status stays 0 although a sector is damaged.
TEST_F(Recover, DamageAlikeInTwoOfThreeIsNotMendedAndTheLastCopyIsKept)
{
    cli::write_file(path("a.mfm"), ibm_read({{5, 7, 40, 4}}));
    cli::write_file(path("b.mfm"), ibm_read({{5, 7, 40, 4}}));
    cli::write_file(path("c.mfm"), ibm_read({{5, 7, 99, 1}}));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Track 2/1 sector 7: no sound copy in 3 copies\n"
                     "1439 of 1440 sectors sound, 0 recovered, 1 damaged, 0 missing\n");
    bytes img = cli::read_file(path("out.img"));
    bytes last = ibm::sector_data(5, 7);
    last[99] ^= 0x40;  // bit 1, the second most significant
    // Sector 7 is slot 6. Byte 40 is right here and only byte 99 is wrong, which tells this copy
    // from a, b and the voted bytes.
    EXPECT_TRUE(sector_of(img, 9, 5, 6) == last) << "the copy of c.mfm";
}

TEST_F(Recover, AnEvenNumberOfCopiesLeavesTheLastOneOut)
{
    // With all four, byte 10 would be a tie; without the last it is 2 to 1.
    cli::write_file(path("a.mfm"), ibm_read({{1, 3, 10, 0}}));
    cli::write_file(path("b.mfm"), ibm_read({{1, 3, 20, 0}}));
    cli::write_file(path("c.mfm"), ibm_read({{1, 3, 30, 0}}));
    // Byte 20 would be a tie as well, wrong in b and d. Among a, b and c, each of bytes 10, 20 and
    // 30 is wrong just once.
    cli::write_file(path("d.mfm"), ibm_read({{1, 3, 10, 0}, {1, 3, 20, 0}}));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "d.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    // The line counts all the damaged copies found, including the one left out of the vote.
    EXPECT_EQ(r.out, "Track 0/1 sector 3: recovered from 4 damaged copies\n"
                     "1439 of 1440 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(9));
}

TEST_F(Recover, ASectorMissingInOneReadIsTakenFromAnother)
{
    // Sector 4 of track 9, which the program reports as cylinder 4, head 1.
    auto track_9 = [](int t) { return t == 9 ? std::vector<int>{4} : std::vector<int>{}; };
    cli::write_file(path("a.mfm"), ibm_read({}, false, track_9));
    cli::write_file(path("b.mfm"), ibm_read({}));
    cli::result single = run({"-x", "a.mfm", "one.img"});
    // Lines about missing sectors count from 0, so sector 4 is listed as 3, while lines about
    // damaged or recovered ones count from 1. A single input prints no summary.
    EXPECT_EQ(single.out, "Track 4/1: no sector 3\n") << "one read misses it";
    cli::result r = run({"-x", "a.mfm", "b.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "1440 of 1440 sectors sound, 0 recovered, 0 damaged, 0 missing\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(9));
}

TEST_F(Recover, ASectorMissingInEveryReadIsCountedAndListed)
{
    auto track_9 = [](int t) { return t == 9 ? std::vector<int>{4} : std::vector<int>{}; };
    cli::write_file(path("a.mfm"), ibm_read({}, false, track_9));
    cli::write_file(path("b.mfm"), ibm_read({}, false, track_9));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "out.img"});
    // A missing sector has no copies to vote on, so it is counted apart from the damaged ones:
    // 1439 + 1 = 1440.
    EXPECT_EQ(r.out, "Track 4/1: no sector 3\n"
                     "1439 of 1440 sectors sound, 0 recovered, 0 damaged, 1 missing\n");
}

TEST_F(Recover, VerboseShowsEachReadsLinesBehindItsName)
{
    cli::write_file(path("a.mfm"), ibm_read({{2, 4, 0, 0}}));
    cli::write_file(path("b.mfm"), ibm_read({}));
    cli::result quiet = run({"-x", "a.mfm", "b.mfm", "out.img"});
    EXPECT_EQ(quiet.out, "1440 of 1440 sectors sound, 0 recovered, 0 damaged, 0 missing\n")
        << "the damaged copy is no news without -v";
    cli::result r = run({"-v", "-x", "a.mfm", "b.mfm", "out.img"});
    EXPECT_EQ(r.status, 0);
    // The index mark's tag line comes first on every track of either read.
    size_t line = r.out.find("Reading a.mfm\nTrack 1/0: tag FC\nTrack 1/0 sector 4: data sum ");
    EXPECT_NE(line, std::string::npos) << r.out;
    // The first and the last match are the same, so the text occurs once: the sound copy in b.mfm
    // adds no such line.
    EXPECT_EQ(r.out.find("data sum"), r.out.rfind("data sum")) << "one damaged copy";
    // Searching from the place found above also checks the order, a.mfm before b.mfm.
    EXPECT_NE(r.out.find("Reading b.mfm\nTrack 1/0: tag FC\n", line), std::string::npos);
}

// Sector 10 is the last slot of a ten-sector track, the one a vote limited to nine sectors would
// miss. Track 20 is reported as 10/0, and the total is 160 * 10.
TEST_F(Recover, BkDisksVoteWithTenSectors)
{
    cli::write_file(path("a.mfm"), ibm_read({{20, 10, 1, 1}}, true));
    cli::write_file(path("b.mfm"), ibm_read({{20, 10, 2, 2}}, true));
    cli::write_file(path("c.mfm"), ibm_read({{20, 10, 3, 3}}, true));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Track 10/0 sector 10: recovered from 3 damaged copies\n"
                     "1599 of 1600 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == ibm_image(10));
}

// ---- Amiga ----------------------------------------------------------------------

// A full Amiga disk; on track t_hit sector s_hit the data word w of the odd
// half has bit b flipped, with the checksum of the sound data kept.
bytes amiga_read(int t_hit, int s_hit, int word, int bit)
{
    std::vector<amiga::track> tracks;
    for (int t = 0; t < 160; t++) {
        std::vector<amiga::sector> sectors = amiga::standard_sectors();
        if (t == t_hit) {
            amiga::sector &s = sectors[s_hit];
            std::vector<uint16_t> odd, even;
            amiga::data_words(t, s, odd, even);
            // Taken before the words are changed, because data_sum works on the words the sector
            // carries at the time of the call.
            uint16_t sound_sum = amiga::data_sum(t, s);
            // Bits count from the least significant here, the reverse of the IBM flips: bit 15
            // flips 0x8000.
            odd[word] ^= (uint16_t)(1 << bit);
            s.odd_words = odd;
            s.even_words = even;
            // The difference between the sound sum and the sum of the damaged words turns the
            // written checksum back into the sound one. Without it the checksum would fit the
            // damaged words and the sector would pass as sound.
            s.data_sum_flip = (uint16_t)(sound_sum ^ amiga::data_sum(t, s));
        }
        tracks.push_back(amiga::make_track(t, sectors));
    }
    bytes file;
    for (const amiga::track &tr : tracks) {
        bytes b = amiga::pack(tr);
        file.insert(file.end(), b.begin(), b.end());
    }
    return file;
}

// Words 0, 64 and 127 are the first, a middle and the last of the 128 in the odd half, so the vote
// has to reach both of its ends.
TEST_F(Recover, AmigaReadsVoteTheirOddAndEvenWords)
{
    cli::write_file(path("a.mfm"), amiga_read(33, 6, 0, 15));
    cli::write_file(path("b.mfm"), amiga_read(33, 6, 64, 3));
    cli::write_file(path("c.mfm"), amiga_read(33, 6, 127, 0));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    // Amiga lines give the plain track number and count sectors from 0. The total is 160 * 11 =
    // 1760 sectors, or 901120 bytes.
    EXPECT_EQ(r.out, "track 33 sector 6: recovered from 3 damaged copies\n"
                     "1759 of 1760 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    bytes img = cli::read_file(path("out.img"));
    ASSERT_EQ(img.size(), 901120u);
    // The step of 33 samples tracks 0, 33, 66, 99 and 132, which takes in the mended track. Change
    // it together with the track damaged above.
    for (int t = 0; t < 160; t += 33)
        for (int s = 0; s < 11; s++)
            ASSERT_TRUE(sector_of(img, 11, t, s) == amiga::sector_data(t, s)) << t << " " << s;
}

// Two reads share the same wrong bit in word 5, so it wins the vote and the checksum still refuses
// the result.
TEST_F(Recover, AmigaDamageAlikeStaysDamaged)
{
    cli::write_file(path("a.mfm"), amiga_read(2, 0, 5, 5));
    cli::write_file(path("b.mfm"), amiga_read(2, 0, 5, 5));
    cli::write_file(path("c.mfm"), amiga_read(2, 0, 9, 9));
    cli::result r = run({"-x", "a.mfm", "b.mfm", "c.mfm", "out.img"});
    EXPECT_EQ(r.out, "track 2 sector 0: no sound copy in 3 copies\n"
                     "1759 of 1760 sectors sound, 0 recovered, 1 damaged, 0 missing\n");
}

// ---- Sectors per track: the first track with a sector decides -----------------

class SectorsPerTrack : public cli::scratch {};

// 6400 bytes of gap, each 16 cells, fill the usual 102400 cells of a track. It has no sync marks,
// so no sector can be found on it.
ibm::track blank_track()
{
    ibm::track tr;
    tr.run(6400, 0x4E);
    return tr;
}

// The decision also applies to the blank tracks before it: their lines list ten missing slots on
// the BK-0010 disk and nine on the other.
TEST_F(SectorsPerTrack, BlankFirstTracksPassTheDecisionOn)
{
    struct row {
        const char *name;
        bool bk;
        int blank;  // tracks 0 to blank - 1 unformatted
        size_t size;
        std::string lines;
    };
    const row rows[] = {
        {"BK-0010, tracks 0 and 1 blank", true, 2, 819200,
         "Track 0/0: no sector 0 1 2 3 4 5 6 7 8 9\n"
         "Track 0/1: no sector 0 1 2 3 4 5 6 7 8 9\n"},
        {"9 sectors, track 0 blank", false, 1, 737280,
         "Track 0/0: no sector 0 1 2 3 4 5 6 7 8\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<ibm::track> tracks;
        for (int t = 0; t < 160; t++)
            tracks.push_back(t < c.blank ? blank_track() : damaged_track(t, {}, c.bk, c.bk ? 10 : 9));
        cli::write_file(path("in.mfm"), ibm::pack_file(tracks));
        cli::result r = run({"-x", "in.mfm", "out.img"});
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_EQ(r.out, c.lines);
        bytes img = cli::read_file(path("out.img"));
        // Blank tracks still take their room in the image, so the size shows the chosen count: 160
        // * 10 * 512 or 160 * 9 * 512.
        ASSERT_EQ(img.size(), c.size);
        int n = c.bk ? 10 : 9;
        // Only the formatted tracks are compared. They would be out of place if the blank ones had
        // been left out of the image.
        for (int t = c.blank; t < 160; t++)
            for (int s = 0; s < n; s++)
                ASSERT_TRUE(sector_of(img, n, t, s) == ibm::sector_data(t, s + 1)) << t << " " << s;
    }
}

// Track 0 holds just sectors 1 and 2, the second damaged, and the other 159 tracks hold ten. No
// number on track 0 calls for ten, so the whole disk is taken as nine sectors a track.
TEST_F(SectorsPerTrack, ATrackZeroWithOnlyDamagedLowSectorsStillDecidesNine)
{
    std::vector<ibm::track> tracks;
    ibm::layout l;
    l.index_mark = false;
    ibm::sector one{1}, two{2};
    two.bad_data_sum = true;
    tracks.push_back(ibm::make_track(0, {one, two}, l));
    for (int t = 1; t < 160; t++)
        tracks.push_back(damaged_track(t, {}, true, 10));
    cli::write_file(path("in.mfm"), ibm::pack_file(tracks));
    cli::result r = run({"-x", "in.mfm", "out.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(cli::read_file(path("out.img")).size(), 737280u);
    // Slot 1 is not in the list: a sector with a bad data checksum is damaged, not missing.
    EXPECT_NE(r.out.find("Track 0/0: no sector 2 3 4 5 6 7 8\n"), std::string::npos) << r.out;
    // The cost of that decision: the tenth sector of a later track, number 9 counted from 0, has
    // no place in the image.
    EXPECT_NE(r.out.find("Track 0/1: too large sector number 9\n"), std::string::npos);
}

}  // namespace
