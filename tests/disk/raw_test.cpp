// The sector image: the track count from the image's size, the sectors in
// their slots, the image written back, and the three fatal messages.
#include <gtest/gtest.h>

#include "run_support.h"
#include "mfm.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

mfm_disk_t test_disk;

// Byte i of a test image: changes within a sector and from one sector to
// the next, so a sector in the wrong slot or order shows.
unsigned char image_byte(long long i)
{
    return (unsigned char)(i * 7 + i / 512 * 13 + 1);
}

bytes image_of(long long size)
{
    bytes image((size_t)size);
    for (long long i = 0; i < size; i++)
        image[(size_t)i] = image_byte(i);
    return image;
}

// A named file under /tmp, removed at the end of the test.
struct temp_file {
    std::string path;
    explicit temp_file(const bytes &content)
    {
        char tmpl[] = "/tmp/kadrix-raw-XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (fd >= 0) {
            if (!content.empty() && write(fd, content.data(), content.size()) != (ssize_t)content.size())
                path.clear();
            close(fd);
        }
    }
    ~temp_file()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

bytes contents(FILE *f)
{
    fflush(f);
    rewind(f);
    bytes b;
    for (int c; (c = getc(f)) != EOF;)
        b.push_back((unsigned char)c);
    return b;
}

// Runs mfm_read_raw with its reports caught; returns what it printed.
std::string read_raw_caught(FILE *fin, int nsectors_per_track)
{
    FILE *report = tmpfile();
    mfm_err = report;
    mfm_read_raw(&test_disk, fin, nsectors_per_track);
    mfm_err = stdout;
    bytes printed = contents(report);
    fclose(report);
    return std::string(printed.begin(), printed.end());
}

struct size_case {
    const char *name;
    long long size;
    int nsectors_per_track;
    int ntracks;
};

const size_case size_cases[] = {
    {"full 9-sector disk", 737280, 9, 160},
    {"80 tracks of 9", 368640, 9, 80},
    {"full 10-sector disk", 819200, 10, 160},
    {"full 11-sector disk", 901120, 11, 160},
    {"trailing 7 sectors and 511 bytes ignored", 741375, 9, 160},
    {"9-sector disk read with 11", 737280, 11, 130},
    {"empty", 0, 9, 0},
    {"less than one track", 4607, 9, 0},
    {"exactly one track", 4608, 9, 1},
};

void check_read(const size_case &c, FILE *fin, const bytes &image)
{
    std::string printed = read_raw_caught(fin, c.nsectors_per_track);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(test_disk.ntracks, c.ntracks);
    EXPECT_EQ(test_disk.nsectors_per_track, c.nsectors_per_track);
    int wrong = 0;
    for (int t = 0; t < c.ntracks; t++)
        for (int s = 0; s < c.nsectors_per_track; s++)
            for (int k = 0; k < MFM_SECTOR_SIZE; k++)
                wrong += test_disk.block[t][s][k] !=
                         image[(size_t)(t * c.nsectors_per_track + s) * 512 + k];
    EXPECT_EQ(wrong, 0) << "bytes in the wrong slot";

    // Written back: the complete tracks, in the same order, nothing else.
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    mfm_write_raw(&test_disk, out);
    bytes written = contents(out);
    fclose(out);
    size_t whole = (size_t)c.ntracks * c.nsectors_per_track * 512;
    EXPECT_EQ(written.size(), whole);
    EXPECT_TRUE(written == bytes(image.begin(), image.begin() + (long)whole));
}

TEST(SectorImage, TrackCountFromAFile)
{
    for (const size_case &c : size_cases) {
        SCOPED_TRACE(c.name);
        bytes image = image_of(c.size);
        temp_file file(image);
        ASSERT_FALSE(file.path.empty());
        FILE *fin = fopen(file.path.c_str(), "rb");
        ASSERT_NE(fin, nullptr);
        fseek(fin, 1000, SEEK_SET);  // the position on entry does not matter
        check_read(c, fin, image);
        fclose(fin);
    }
}

// A pipe cannot tell its size: it is measured by reading it, with the
// same track count as the file.
TEST(SectorImage, TrackCountFromAPipe)
{
    for (const size_case &c : size_cases) {
        SCOPED_TRACE(c.name);
        bytes image = image_of(c.size);
        temp_file file(image);
        ASSERT_FALSE(file.path.empty());
        FILE *fin = popen(("cat " + file.path).c_str(), "r");
        ASSERT_NE(fin, nullptr);
        check_read(c, fin, image);
        pclose(fin);
    }
}

TEST(SectorImage, WriteOfUnfilledSlotsGivesZeros)
{
    static mfm_disk_t empty;  // all zero
    empty.ntracks = 160;
    empty.nsectors_per_track = 9;
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    mfm_write_raw(&empty, out);
    EXPECT_TRUE(contents(out) == bytes(737280, 0));
    fclose(out);
}

TEST(SectorImage, WriteWithNoTracksWritesNothing)
{
    struct row {
        const char *name;
        int ntracks, nsectors_per_track;
    } rows[] = {{"no tracks", 0, 9}, {"no sectors", 160, 0}, {"negative", -1, 9}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        static mfm_disk_t d;
        d.ntracks = r.ntracks;
        d.nsectors_per_track = r.nsectors_per_track;
        FILE *out = tmpfile();
        ASSERT_NE(out, nullptr);
        mfm_write_raw(&d, out);
        EXPECT_EQ(contents(out).size(), 0u);
        fclose(out);
    }
}

// ---- Fatal ends ----------------------------------------------------------

// Reads the image in a child process; its reports go to standard error,
// where the death test looks. A refused image ends the child with 255, as
// it ends the run.
void read_raw_to_stderr(FILE *fin, int nsectors_per_track)
{
    mfm_err = stderr;
    if (mfm_read_raw(&test_disk, fin, nsectors_per_track) != 0)
        exit(255);
    fprintf(stderr, "returned\n");
    exit(0);
}

struct too_many_case {
    const char *name;
    long long size;
    int nsectors_per_track;
    const char *message;
};

// Sizes set by truncation: the file is sparse, so 2^40 bytes cost nothing.
const too_many_case too_many_cases[] = {
    {"161 complete tracks", 741888, 9, "^Too many tracks = 161, aborted\\.\n$"},
    {"double density twice over", 1474560, 9, "^Too many tracks = 320, aborted\\.\n$"},
    {"one byte short of 161 tracks", 741887, 9, "^returned\n$"},
    {"2^40 bytes", 1LL << 40, 9, "^Too many tracks = 238609294, aborted\\.\n$"},
    {"2^42 bytes, count above 32 bits", 1LL << 42, 1, "^Too many tracks = 8589934592, aborted\\.\n$"},
};

TEST(SectorImageDeathTest, TooManyTracksFromAFile)
{
    for (const too_many_case &c : too_many_cases) {
        SCOPED_TRACE(c.name);
        FILE *fin = tmpfile();
        ASSERT_NE(fin, nullptr);
        if (ftruncate(fileno(fin), (off_t)c.size) != 0) {
            fclose(fin);
            GTEST_SKIP() << "file system refuses a sparse file of " << c.size << " bytes";
        }
        int status = std::string(c.message) == "^returned\n$" ? 0 : 255;
        EXPECT_EXIT(read_raw_to_stderr(fin, c.nsectors_per_track),
                    ::testing::ExitedWithCode(status), c.message);
        fclose(fin);
    }
}

// A pipe is read no further than one track past 160, as it may never end:
// the count past that is not known.
TEST(SectorImageDeathTest, TooManyTracksFromAPipe)
{
    const char *const more_than_160 = "^Too many tracks: more than 160, aborted\\.\n$";
    const char *const messages[] = {more_than_160, more_than_160, "^returned\n$"};
    for (int i = 0; i < 3; i++) {
        const too_many_case &c = too_many_cases[i];
        SCOPED_TRACE(c.name);
        temp_file file(image_of(c.size));
        ASSERT_FALSE(file.path.empty());
        int status = i == 2 ? 0 : 255;
        EXPECT_EXIT(read_raw_to_stderr(popen(("cat " + file.path).c_str(), "r"),
                                       c.nsectors_per_track),
                    ::testing::ExitedWithCode(status), messages[i]);
    }
    EXPECT_EXIT(read_raw_to_stderr(popen("cat /dev/zero", "r"), 9),
                ::testing::ExitedWithCode(255), more_than_160);
}

// A memory stream has no descriptor to ask.
TEST(SectorImageDeathTest, SizeCannotBeObtained)
{
    static char buffer[4608];
    FILE *fin = fmemopen(buffer, sizeof buffer, "rb");
    ASSERT_NE(fin, nullptr);
    EXPECT_EXIT(read_raw_to_stderr(fin, 9), ::testing::ExitedWithCode(255),
                "^Cannot fstat\\(\\) input file, aborted\\.\n$");
    fclose(fin);
}

// A read that fails rather than ends is no short image to take silently.
TEST(SectorImageDeathTest, ReadErrorIsFatal)
{
    temp_file file(image_of(737280));
    ASSERT_FALSE(file.path.empty());
    FILE *fin = fopen(file.path.c_str(), "ab");  // write only: every read fails
    ASSERT_NE(fin, nullptr);
    EXPECT_EXIT(read_raw_to_stderr(fin, 9), ::testing::ExitedWithCode(255),
                "^Error reading input file, aborted\\.\n$");
    fclose(fin);
}

}  // namespace
