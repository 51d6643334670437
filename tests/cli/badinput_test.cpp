// Bad input through the built binary, one row per case: missing and
// unreadable inputs, damaged and truncated track files, blank and random
// recordings, damaged Teledisk and DMK files, pipes, sector images of every awkward size, the same file on
// both sides, full outputs, refused sectors-per-track values, outputs cut
// by a file-size limit, behind links, in directories that refuse them.
// Every row checks the status, both streams and what became of the files:
// a failed run loses no file, leaves none half-written and no temporary
// file behind.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "ibm_builder.h"
#include "teledisk_builder.h"

#include <cstring>
#include <dirent.h>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using cli::bytes;

constexpr size_t TRACK_FILE = 160 * 12800;   // 2,048,000
constexpr size_t IMAGE_9 = 160 * 9 * 512;    // 737,280
constexpr size_t IMAGE_11 = 160 * 11 * 512;  // 901,120

std::string track_name(int t)
{
    return "Track " + std::to_string(t >> 1) + "/" + std::to_string(t & 1);
}

std::string ibm_no_sectors(int t, int from, int to)
{
    std::string line = track_name(t) + ": no sector";
    for (int k = from; k <= to; k++)
        line.append(" ").append(std::to_string(k));  // g++ 12 warns wrongly of " " + text
    return line + "\n";
}

// What extraction prints for the tracks of a disk of 9 sectors that no
// sector reached.
std::string ibm_blank_tracks(int from)
{
    std::string text;
    for (int t = from; t < 160; t++)
        text += ibm_no_sectors(t, 0, 8);
    return text;
}

// ---- Fixtures ----------------------------------------------------------------
// Track files come from the tests' own builders, never from the writer
// under test. Each fixture also knows the sector image that extraction
// must make of it.

ibm::bytes ibm_track(int t, const std::vector<ibm::sector> &sectors)
{
    return ibm::pack(ibm::make_track(t, sectors));
}

// The cells of a track cut after its last data byte, no fill.
bytes cut_cells(const ibm::track &tr)
{
    bytes out(tr.cells.size() / 8, 0);
    for (size_t i = 0; i < out.size() * 8; i++)
        out[i / 8] |= (unsigned char)(tr.cells[i] << (7 - i % 8));
    return out;
}

void put_ibm_sectors(bytes &image, int t, int first, int last)
{
    for (int n = first; n <= last; n++) {
        bytes d = ibm::sector_data(t, n);
        std::copy(d.begin(), d.end(), image.begin() + ((size_t)t * 9 + n - 1) * 512);
    }
}

struct fixture {
    bytes file;
    bytes extracted;  // the sector image that extract must write, when known
    bool directory = false;
};


bytes full_ibm_disk(std::vector<ibm::sector> track0 = ibm::standard_sectors(9), int blank = 0)
{
    bytes file(TRACK_FILE, 0xFF);
    for (int t = blank; t < 160; t++) {
        bytes tr = ibm_track(t, t == 0 ? track0 : ibm::standard_sectors(9));
        std::copy(tr.begin(), tr.end(), file.begin() + (size_t)t * 12800);
    }
    return file;
}

bytes full_ibm_image(int blank = 0)
{
    bytes image(IMAGE_9, 0);
    for (int t = blank; t < 160; t++)
        put_ibm_sectors(image, t, 1, 9);
    return image;
}

// Sector 5 of track 0 cut after 100 of its data bytes.
constexpr int CUT_DATA_BYTES = 100;

fixture cut_in_sector()
{
    std::vector<ibm::sector> before = ibm::standard_sectors(5);
    before[4].no_data = true;
    ibm::track tr = ibm::make_track(0, before);
    tr.run(22, 0x4E);
    tr.sync(0xA1);
    tr.byte(0xFB);
    bytes data = ibm::sector_data(0, 5);
    for (int i = 0; i < CUT_DATA_BYTES; i++)
        tr.byte(data[i]);
    fixture f{cut_cells(tr), bytes(IMAGE_9, 0)};
    put_ibm_sectors(f.extracted, 0, 1, 4);
    // Past the end every cell is 1: the rest of the data reads as FF.
    std::fill(data.begin() + CUT_DATA_BYTES, data.end(), 0xFF);
    std::copy(data.begin(), data.end(), f.extracted.begin() + 4 * 512);
    return f;
}

uint16_t cut_sector_sum()
{
    bytes covered = {0xA1, 0xA1, 0xA1, 0xFB};
    bytes data = ibm::sector_data(0, 5);
    std::fill(data.begin() + CUT_DATA_BYTES, data.end(), 0xFF);
    covered.insert(covered.end(), data.begin(), data.end());
    return ibm::crc_bits(0xFFFF, covered);
}

std::string hex4(unsigned v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// Track 0 whole, track 1 cut right behind sector 5's data checksum.
fixture cut_in_track()
{
    bytes file = ibm_track(0, ibm::standard_sectors(9));
    ibm::track tr = ibm::make_track(1, ibm::standard_sectors(5));
    tr.run(2, 0x4E);
    bytes rest = cut_cells(tr);
    file.insert(file.end(), rest.begin(), rest.end());
    fixture f{file, bytes(IMAGE_9, 0)};
    put_ibm_sectors(f.extracted, 0, 1, 9);
    put_ibm_sectors(f.extracted, 1, 1, 5);
    return f;
}

constexpr uint32_t AMIGA_HEADER_FLIP = 0x0100;

fixture amiga_damaged_header()
{
    fixture f{bytes(), bytes(IMAGE_11, 0)};
    for (int t = 0; t < 160; t++) {
        std::vector<amiga::sector> sectors = amiga::standard_sectors();
        if (t == 0)
            sectors[4].header_sum_flip = AMIGA_HEADER_FLIP;
        amiga::bytes tr = amiga::pack(amiga::make_track(t, sectors));
        f.file.insert(f.file.end(), tr.begin(), tr.end());
        for (int s = 0; s < 11; s++) {
            if (t == 0 && s == 4)
                continue;
            amiga::bytes d = amiga::sector_data(t, s);
            std::copy(d.begin(), d.end(), f.extracted.begin() + ((size_t)t * 11 + s) * 512);
        }
    }
    return f;
}

std::string amiga_header_line()
{
    amiga::sector s{4};
    s.sectors_left = 7;
    uint16_t sum = amiga::header_sum(0, s);
    char buf[96];
    snprintf(buf, sizeof buf, "track 0 sector 4: header sum %08x, expected %08x\n", sum,
             (unsigned)(sum ^ AMIGA_HEADER_FLIP));
    return buf;
}

// An SCP capture: track 0 the IBM PC track of 9 sectors, track 1 a
// silence of overflow values longer than a reader holds, so that reading
// it prints a note on standard error once the outputs are open.
constexpr int SILENCE_VALUES = 2600;  // x 65,536 ticks of 25 ns: past 2^21 cells of 2 us

// With the silence first, every pass of extract over the tracks reads it.
fixture cut_capture(int silent_track)
{
    int sound_track = 1 - silent_track;
    bytes sound = ibm_track(sound_track, ibm::standard_sectors(9));
    sound.resize(12800, 0xFF);
    cont::scp_file f;
    f.tracks.resize(2);
    f.tracks[sound_track] = cont::capture(cont::native_unpack(sound.data(), 102400), {0}, 80);
    cont::scp_revolution silence;
    silence.flux.assign(SILENCE_VALUES, 0);
    silence.flux.push_back(80);
    silence.duration = 8000000;
    f.tracks[silent_track] = {silence};
    fixture out{f.build(), bytes(IMAGE_9, 0)};
    put_ibm_sectors(out.extracted, sound_track, 1, 9);
    return out;
}

// Containers whose tracks share their data: track 0's revolution points
// at track 1's flux; cylinder 1 of a version 3 HFE at cylinder 0's blocks.
fixture shared_capture()
{
    cont::scp_file f;
    f.tracks.resize(2);
    for (auto &track : f.tracks) {
        cont::scp_revolution rev;
        rev.flux.assign(1000, 160);
        rev.duration = 160000;
        track = {rev};
    }
    bytes file = f.build();
    auto field = [&](size_t at) {
        return (uint32_t)(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24);
    };
    uint32_t track0 = field(16), track1 = field(20);
    cont::put32(file, track0 + 8, field(track1 + 8));
    cont::put32(file, track0 + 12, track1 + field(track1 + 12) - track0);
    uint32_t sum = 0;
    for (size_t i = 16; i < file.size(); i++)
        sum += file[i];
    cont::put32(file, 12, sum);
    return {file, bytes()};
}

fixture shared_hfe3()
{
    cont::hfe_file f;
    f.signature = "HXCHFEV3";
    f.side_bytes.assign(2, std::vector<bytes>(2, bytes(256, 0x55)));
    bytes file = f.build();
    file[512 + 4] = file[512];
    file[512 + 5] = file[513];
    return {file, bytes()};
}

// An HFE cylinder whose sides hold the most the 16-bit length allows,
// 32,767 bytes each; an SCP track whose one revolution is longer than
// that: 300,000 cells of 2 us, intervals of 2, 3 and 4 cells.
constexpr size_t HFE_LONGEST_SIDE = 65535 / 2;
constexpr size_t HFE_OF_LONGEST = 1024 + (HFE_LONGEST_SIDE + 255) / 256 * 512;

fixture longest_hfe_side()
{
    cont::hfe_file f;
    f.side_bytes = {
        {cli::random_bytes(HFE_LONGEST_SIDE, 31), cli::random_bytes(HFE_LONGEST_SIDE, 32)}};
    return {f.build(), bytes()};
}

fixture long_revolution()
{
    cont::scp_revolution rev;
    for (int i = 0; i < 100000; i++)
        rev.flux.push_back((uint16_t)(80 * (2 + i % 3)));
    rev.duration = 300000 * 80;
    cont::scp_file f;
    f.tracks = {{rev}};
    return {f.build(), bytes()};
}

// ---- Damaged Teledisk and DMK files ---------------------------------------------
// A Teledisk disk of two cylinders of 9 sectors; each damage is put into
// one copy, and the line that refuses it is worked out from the same
// description.

teledisk::disk teledisk_disk()
{
    teledisk::disk d;
    for (int t = 0; t < 4; t++) {
        teledisk::track tr;
        tr.cyl = t >> 1;
        tr.head = t & 1;
        for (int r = 1; r <= 9; r++)
            tr.sectors.push_back(teledisk::make_sector(r, 2, r % 5, r % 3));
        d.tracks.push_back(tr);
    }
    return d;
}

constexpr int SUM_FLIP = 0x5A;

std::string hex2(unsigned v)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// Track 2's header checksum spoilt.
teledisk::disk bad_track_sum()
{
    teledisk::disk d = teledisk_disk();
    d.tracks[2].crc_xor = SUM_FLIP;
    return d;
}

std::string bad_track_sum_line(const std::string &name)
{
    const teledisk::track t = teledisk_disk().tracks[2];
    bytes h = {(unsigned char)t.sectors.size(), (unsigned char)t.cyl, (unsigned char)t.head};
    unsigned sum = teledisk::crc(h) & 0xFF;
    return "kadrix: " + name + ": track 2: header checksum " + hex2(sum) + ", expected " +
           hex2(sum ^ SUM_FLIP) + "\n";
}

// Track 3 sector 6's data checksum spoilt.
teledisk::disk bad_data_sum(int compression)
{
    teledisk::disk d = teledisk_disk();
    d.compression = compression;
    d.tracks[3].sectors[5].crc_xor = SUM_FLIP;
    return d;
}

std::string bad_data_sum_line(const std::string &name)
{
    unsigned sum = teledisk::crc(teledisk_disk().tracks[3].sectors[5].data) & 0xFF;
    return "kadrix: " + name + ": track 3: sector 6: data checksum " + hex2(sum) +
           ", expected " + hex2(sum ^ SUM_FLIP) + "\n";
}

// The header's checksum spoilt: told as Teledisk by the name alone.
constexpr unsigned HEADER_FLIP = 0x0101;

std::string bad_header_line()
{
    bytes h = teledisk::header(teledisk_disk());
    unsigned sum = teledisk::crc(h.data(), 10);
    char buf[96];
    snprintf(buf, sizeof buf, "kadrix: header.td0: header checksum %04X, expected %04X\n", sum,
             sum ^ HEADER_FLIP);
    return buf;
}

// A DMK file of two cylinders of 9 MFM sectors, its records of 6,400 bytes.
dmk::disk dmk_disk()
{
    return dmk::nine_sector_disk(4);
}

constexpr int DMK_RECORD = 0x1900;
constexpr int PAST_RECORD = 7000;

fixture teledisk_or_dmk(const std::string &name)
{
    if (name == "bad_track.td0")
        return {teledisk::file(bad_track_sum()), bytes()};
    if (name == "bad_data.td0")
        return {teledisk::file(bad_data_sum(teledisk::PLAIN)), bytes()};
    if (name == "bad_data_new.td0")
        return {teledisk::file(bad_data_sum(teledisk::NEW)), bytes()};
    if (name == "bad_data_old.td0")
        return {teledisk::file(bad_data_sum(teledisk::OLD)), bytes()};
    if (name == "no_end.td0" || name == "no_end_new.td0") {
        teledisk::disk d = teledisk_disk();
        d.end_record = false;
        d.compression = name == "no_end.td0" ? teledisk::PLAIN : teledisk::NEW;
        return {teledisk::file(d), bytes()};
    }
    if (name == "short_sector.td0") {
        teledisk::disk d = teledisk_disk();
        d.tracks[1].sectors[0].encoding = teledisk::RAW;
        d.tracks[1].sectors[0].drop_bytes = 10;
        return {teledisk::file(d), bytes()};
    }
    if (name == "header.td0") {
        teledisk::disk d = teledisk_disk();
        d.header_crc_xor = (int)HEADER_FLIP;
        return {teledisk::file(d), bytes()};
    }
    if (name == "pointer.dsk") {
        // Track 2's table points past its record: the first track, which
        // detection looks at, is sound.
        dmk::disk d = dmk_disk();
        d.tracks[2].extra_pointers = {0x8000 | PAST_RECORD};
        return {dmk::file(d), bytes()};
    }
    // A DMK file a record short: by its name alone.
    bytes f = dmk::file(dmk_disk());
    f.resize(f.size() - DMK_RECORD);
    return {f, bytes()};
}

fixture make_fixture(const std::string &name)
{
    if (name.find(".td0") != std::string::npos || name.find(".dmk") != std::string::npos ||
        name == "pointer.dsk")
        return teledisk_or_dmk(name);
    if (name == "empty.imd") {
        std::string header = "IMD 1.18: 01/01/2026 00:00:00\r\nno track\x1a";
        return {bytes(header.begin(), header.end()), bytes()};
    }
    if (name == "notrack.scp") {
        bytes file = cont::scp_file().build();
        file[5] = 1;  // one revolution a track, of no track
        return {file, bytes()};
    }
    if (name == "longest.hfe")
        return longest_hfe_side();
    if (name == "long.scp")
        return long_revolution();
    if (name == "shared.scp")
        return shared_capture();
    if (name == "shared.hfe")
        return shared_hfe3();
    if (name == "cut.scp")
        return cut_capture(1);
    if (name == "cut_first.scp")
        return cut_capture(0);
    if (name == "ibm.mfm")
        return {full_ibm_disk(), full_ibm_image()};
    if (name == "blank_first.mfm")
        return {full_ibm_disk(ibm::standard_sectors(9), 2), full_ibm_image(2)};
    if (name == "sector0.mfm") {
        std::vector<ibm::sector> track0 = ibm::standard_sectors(9);
        track0[2].number = 0;
        fixture f{full_ibm_disk(track0), full_ibm_image()};
        std::fill(f.extracted.begin() + 2 * 512, f.extracted.begin() + 3 * 512, 0);
        return f;
    }
    if (name == "cut_track.mfm")
        return cut_in_track();
    if (name == "cut_sector.mfm")
        return cut_in_sector();
    if (name == "amiga_bad.mfm")
        return amiga_damaged_header();
    if (name == "zeros.mfm")
        return {bytes(TRACK_FILE, 0x00), bytes(IMAGE_11, 0)};
    if (name == "ones.mfm")
        return {bytes(TRACK_FILE, 0xFF), bytes(IMAGE_11, 0)};
    if (name == "empty.mfm")
        return {bytes(), bytes(IMAGE_11, 0)};
    if (name == "random.mfm")
        return {cli::random_bytes(TRACK_FILE, 6), bytes()};
    if (name == "good.img" || name == "same.img")
        return {cli::random_bytes(IMAGE_9, 7), bytes()};
    if (name == "same.mfm")
        return {ibm_track(0, ibm::standard_sectors(9)), bytes()};
    if (name == "old.mfm" || name == "old.img" || name == "old.imd")
        return {cli::random_bytes(5000, 8), bytes()};
    if (name == "notes.txt") {
        std::string text;
        while (text.size() < 20000)
            text += "Disk 3 of 7: backup of the letters, made on a Tuesday.\n";
        return {bytes(text.begin(), text.end()), bytes()};
    }
    if (name == "adir")
        return {bytes(), bytes(), true};
    // Sector images named by their size.
    size_t size = std::stoul(name.substr(0, name.find('.')));
    return {cli::random_bytes(size, 9), bytes()};
}

const fixture &fixture_of(const std::string &name)
{
    static std::map<std::string, fixture> made;
    auto it = made.find(name);
    if (it == made.end())
        it = made.emplace(name, make_fixture(name)).first;
    return it->second;
}

bool is_fixture(const std::string &word)
{
    static const char *const names[] = {
        "ibm.mfm", "blank_first.mfm", "sector0.mfm", "cut_track.mfm", "cut_sector.mfm",
        "amiga_bad.mfm", "zeros.mfm", "ones.mfm", "empty.mfm", "random.mfm", "good.img",
        "same.img", "same.mfm", "old.mfm", "old.img", "old.imd", "adir", "0.img", "4607.img",
        "741375.img", "741888.img", "1474560.img", "cut.scp", "notes.txt",
        "shared.scp", "shared.hfe", "longest.hfe", "long.scp",
        "cut_first.scp", "empty.imd", "notrack.scp", "bad_track.td0", "bad_data.td0",
        "bad_data_new.td0", "bad_data_old.td0", "no_end.td0", "no_end_new.td0",
        "short_sector.td0", "header.td0", "pointer.dsk", "short.dmk"};
    for (const char *n : names)
        if (word == n || word == std::string("./") + n)
            return true;
    return false;
}

// ---- The table ---------------------------------------------------------------

enum file_state {
    UNCHANGED,      // as the fixture was made (the fixture `from`, when given)
    ABSENT,         // never created
    SIZE,           // exactly size bytes
    EXTRACTED_FROM, // the sector image that extraction of the fixture `from` must give
    LINK_TO,        // a symbolic link whose text is `from`
    MODE,           // permission bits exactly size
    CHAR_DEVICE,    // still a character device
    APPENDED,       // the fixture as made, then the sector image extracted from `from`
};

struct file_check {
    const char *name;
    file_state state;
    size_t size = 0;
    const char *from = nullptr;
};

struct row {
    const char *name;
    std::vector<std::string> args;
    int status = 0;
    std::string out = "";             // exact standard output, unless out_has is given
    std::string err = "";             // exact standard error, unless err_has is given
    std::vector<file_check> files = {};
    const char *pipe_from = nullptr;  // a fixture sent to standard input through cat |
    const char *stdout_to = nullptr;  // a file for standard output instead of a capture
    std::vector<std::string> out_has = {};
    std::vector<std::string> err_has = {};
    // For a pipe: the same run with the fixture named as a file must give
    // the same streams, status and output file.
    const char *output = nullptr;
    const char *setup = nullptr;   // shell commands run in the folder first
    const char *prefix = "";       // shell words before the command (ulimit, umask)
    // Run as a user the permission bits apply to: one without privileges,
    // when the tests run as root.
    bool unprivileged = false;
    // A standard descriptor closed before the binary starts: a tool that
    // wraps it (valgrind) opens its log there first, so such a row runs
    // only unwrapped.
    bool closes_standard = false;
};

const std::string ENOENT_MISSING = "missing.mfm: No such file or directory\n";
const std::string DIR_ERROR = "adir: Is a directory\n";
// A folder names a set of stream files wherever a track file is read.
const std::string NO_STREAM_SET =
    "kadrix: adir: a folder without stream files (PREFIXCC.H.raw): 0 other entries\n";
const std::string FULL = "No space left on device\n";
const std::string TOO_LARGE = "File too large\n";
const std::string DENIED = "Permission denied\n";
const std::string NO_SUCH = "No such file or directory\n";
// A file-size limit in the middle of every output: 1,000 blocks of 512
// bytes (or of 1,024, by the shell) against 737,280 or 2,048,000 bytes.
const char *const SIZE_LIMIT = "ulimit -f 1000;";

std::string refused_value(const std::string &text)
{
    return "kadrix: invalid sectors per track '" + text + "': must be 1 to 11\n";
}

const std::string ENDLESS = "Too many tracks: more than 160, aborted.\n";

std::string no_sector_in(const std::string &names)
{
    return "kadrix: no sector found in " + names + "\n";
}

std::string less_than_a_track(const std::string &name, int nsectors)
{
    return "kadrix: " + name + ": less than one track of " + std::to_string(nsectors) +
           " sectors (" + std::to_string(nsectors * 512) + " bytes)\n";
}

const std::string ELEVEN_DO_NOT_FIT =
    "kadrix: 11 sectors per track do not fit on a track, at most 10 do\n";

std::string empty_dump()
{
    std::string text;
    std::string line = std::string(64, '1') + "\n";
    for (int t = 0; t < 160; t++) {
        text += track_name(t) + ":\n";
        for (int l = 0; l < 800; l++)
            text += line;
        text += "\n";
    }
    return text;
}

const std::vector<row> &rows()
{
    static const std::vector<row> table = {
        // A name that does not exist: nothing written, an existing output kept.
        {"info_missing", {"missing.mfm"}, 255, "", ENOENT_MISSING},
        {"dump_missing", {"-d", "missing.mfm"}, 255, "", ENOENT_MISSING},
        {"extract_missing_keeps_output", {"-x", "missing.mfm", "old.img"}, 255, "",
         ENOENT_MISSING, {{"old.img", UNCHANGED}}},
        {"create_missing_keeps_output", {"-c", "old.mfm", "missing.mfm"}, 255, "",
         ENOENT_MISSING, {{"old.mfm", UNCHANGED}}},

        // A directory opens, but is refused rather than read as empty; as
        // a track file it is a stream set, and this one holds none.
        {"info_directory", {"adir"}, 255, "", NO_STREAM_SET},
        {"dump_directory", {"-d", "adir"}, 255, "", NO_STREAM_SET},
        {"extract_directory", {"-x", "adir", "new.img"}, 255, "", NO_STREAM_SET,
         {{"new.img", ABSENT}}},
        {"create_directory", {"-c", "old.mfm", "adir"}, 255, "", DIR_ERROR,
         {{"old.mfm", UNCHANGED}}},

        // An empty file: no pattern anywhere, so the Amiga routines.
        {"info_empty", {"empty.mfm"}, 0, "Format: Amiga\n", ""},
        {"extract_empty", {"-x", "empty.mfm", "old.img"}, 255, "", no_sector_in("empty.mfm"),
         {{"old.img", UNCHANGED}}},
        {"dump_empty", {"-d", "empty.mfm"}, 0, empty_dump(), ""},
        {"create_empty_image", {"-c", "old.mfm", "0.img"}, 255, "", less_than_a_track("0.img", 9),
         {{"old.mfm", UNCHANGED}}},
        {"create_empty_stdin", {"-c", "old.mfm"}, 255, "", less_than_a_track("-", 9),
         {{"old.mfm", UNCHANGED}}},
        {"create_hfe_empty_image", {"-c", "new.hfe", "0.img"}, 255, "",
         less_than_a_track("0.img", 9), {{"new.hfe", ABSENT}}},
        {"create_empty_image_to_stdout", {"-c", "-", "0.img"}, 255, "",
         less_than_a_track("0.img", 9)},

        // Cut short: the cells past the end read as 1.
        {"extract_cut_in_track", {"-x", "cut_track.mfm", "out.img"}, 0,
         ibm_no_sectors(1, 5, 8) + ibm_blank_tracks(2), "",
         {{"out.img", EXTRACTED_FROM, 0, "cut_track.mfm"}}},
        {"info_cut_in_track", {"-v", "cut_track.mfm"}, 0, "", "", {}, nullptr, nullptr,
         {"Format: IBM PC\n", "Track 0/0: 9 sectors per track\n",
          "Track 0/1: 5 sectors per track\nOrder of sectors: 0 1 2 3 4\n",
          "Track 1/0: 0 sectors per track\n", "Track 79/1: 0 sectors per track\n"}},
        {"extract_cut_in_sector", {"-x", "cut_sector.mfm", "out.img"}, 0,
         "Track 0/0 sector 5: data sum " + hex4(cut_sector_sum()) + ", expected ffff\n" +
             ibm_no_sectors(0, 5, 8) + ibm_blank_tracks(1),
         "", {{"out.img", EXTRACTED_FROM, 0, "cut_sector.mfm"}}},

        // Nothing but zero cells, nothing but one cells.
        {"info_all_zero", {"zeros.mfm"}, 0, "Format: Amiga\n", ""},
        {"extract_all_zero", {"-x", "zeros.mfm", "new.img"}, 255, "", no_sector_in("zeros.mfm"),
         {{"new.img", ABSENT}}},
        {"info_all_one", {"ones.mfm"}, 0, "Format: Amiga\n", ""},
        {"extract_all_one", {"-x", "ones.mfm", "old.img"}, 255, "", no_sector_in("ones.mfm"),
         {{"old.img", UNCHANGED}}},
        {"extract_all_one_forced_amiga", {"-x", "-a", "ones.mfm", "old.img"}, 255, "",
         no_sector_in("ones.mfm"), {{"old.img", UNCHANGED}}},

        // Not a track file at all: the operands mixed up, a text file.
        {"extract_operands_mixed_up", {"-x", "good.img", "ibm.mfm"}, 255, "",
         "kadrix: ibm.mfm: holds a track file; extract writes a sector image: name the output\n",
         {{"ibm.mfm", UNCHANGED}, {"good.img", UNCHANGED}}},
        {"extract_operands_mixed_up_no_name", {"-x", "good.img", "old.img"}, 255, "",
         no_sector_in("good.img"), {{"old.img", UNCHANGED}, {"good.img", UNCHANGED}}},
        {"extract_text_file", {"-x", "notes.txt", "old.img"}, 255, "", no_sector_in("notes.txt"),
         {{"old.img", UNCHANGED}}},
        {"extract_several_without_a_sector", {"-x", "empty.mfm", "zeros.mfm", "-", "old.img"},
         255, "", "kadrix: no sector found in empty.mfm, zeros.mfm, -\n", {{"old.img", UNCHANGED}}},
        {"extract_json_without_a_sector", {"-x", "--json", "ones.mfm", "-"}, 255, "",
         no_sector_in("ones.mfm")},
        // One input that holds a sector is enough.
        {"extract_one_of_several_holds_sectors", {"-x", "empty.mfm", "ibm.mfm", "out.img"}, 0,
         "1440 of 1440 sectors sound, 0 recovered, 0 damaged, 0 missing\n", "",
         {{"out.img", EXTRACTED_FROM, 0, "ibm.mfm"}}},
        // Info reports on such a file as before.
        {"info_text_file", {"notes.txt"}, 0, "Format: Amiga\n", ""},

        // Blank first tracks do not make an IBM PC disk Amiga.
        {"info_blank_first_tracks", {"blank_first.mfm"}, 0, "", "", {}, nullptr, nullptr,
         {"Format: IBM PC\nTrack 0/0: 0 sectors per track\nTrack 0/1: 0 sectors per track\n"
          "Track 1/0: 9 sectors per track\n"}},
        {"extract_blank_first_tracks", {"-x", "blank_first.mfm", "out.img"}, 0,
         ibm_no_sectors(0, 0, 8) + ibm_no_sectors(1, 0, 8), "",
         {{"out.img", EXTRACTED_FROM, 0, "blank_first.mfm"}}},

        // Random bytes: whatever they decode to, the run ends normally;
        // extract finds no sector in them and writes nothing.
        {"info_random", {"random.mfm"}, 0, "", "", {}, nullptr, nullptr, {"Format: "}},
        {"extract_random", {"-x", "random.mfm", "out.img"}, 255, "", no_sector_in("random.mfm"),
         {{"out.img", ABSENT}}},
        {"dump_random", {"-d", "random.mfm"}, 0, "", "", {}, nullptr, nullptr,
         {"Track 0/0:\n", "Track 79/1:\n"}},

        // A track file on a pipe gives what the same bytes give in a file.
        {"info_pipe", {"-v", "-"}, 0, "", "", {}, "cut_sector.mfm"},
        {"info_pipe_blank_first", {"-"}, 0, "", "", {}, "blank_first.mfm"},
        {"extract_pipe", {"-x", "-", "out.img"}, 0, "", "", {}, "cut_track.mfm", nullptr, {},
         {}, "out.img"},
        {"extract_pipe_amiga", {"-x", "-", "out.img"}, 0, "", "", {}, "amiga_bad.mfm",
         nullptr, {}, {}, "out.img"},
        {"dump_pipe", {"-d", "-"}, 0, "", "", {}, "cut_sector.mfm"},
        {"dump_cells_pipe", {"-d", "-v", "-"}, 0, "", "", {}, "cut_track.mfm"},

        // A sector image on a pipe is measured by reading it to its end.
        {"create_pipe", {"-c", "out.mfm", "-"}, 0, "", "", {}, "good.img", nullptr, {}, {},
         "out.mfm"},
        {"create_pipe_one_operand", {"-c", "out.mfm"}, 0, "", "", {}, "741375.img", nullptr,
         {}, {}, "out.mfm"},
        // A pipe is read no further than a track past 160: the count past
        // that is not known.
        {.name = "create_pipe_too_many_tracks", .args = {"-c", "old.mfm", "-"}, .status = 255,
         .out = ENDLESS, .files = {{"old.mfm", UNCHANGED}, {"741888.img", UNCHANGED}},
         .prefix = "sh -c 'cat 741888.img | exec \"$0\" \"$@\"'"},

        // A sector image that never ends: refused once more than 160 tracks
        // have come, nothing created or replaced.
        {.name = "create_from_dev_zero", .args = {"-c", "old.mfm", "/dev/zero"}, .status = 255,
         .out = ENDLESS, .files = {{"old.mfm", UNCHANGED}}, .prefix = "timeout 60"},
        {.name = "create_hfe_from_dev_urandom", .args = {"-c", "new.hfe", "/dev/urandom"},
         .status = 255, .out = ENDLESS, .files = {{"new.hfe", ABSENT}}, .prefix = "timeout 60"},
        {.name = "create_from_endless_pipe", .args = {"-c", "old.mfm"}, .status = 255,
         .out = ENDLESS, .files = {{"old.mfm", UNCHANGED}},
         .prefix = "sh -c 'yes | timeout 60 \"$0\" \"$@\"'"},
        {.name = "create_format_from_dev_zero",
         .args = {"-c", "-f", "ibm.720", "old.mfm", "/dev/zero"}, .status = 255,
         .err = "kadrix: /dev/zero: an image of more than 3317760 bytes, format ibm.720 takes 737280\n",
         .files = {{"old.mfm", UNCHANGED}}, .prefix = "timeout 60"},
        {.name = "create_to_stdout_from_dev_zero", .args = {"-c", "-", "/dev/zero"},
         .status = 255, .err = ENDLESS, .prefix = "timeout 60"},

        // Damaged Teledisk and DMK files: refused with the reader's line
        // before any output exists, whatever the action; through a pipe
        // the same.
        {"extract_teledisk_track_sum", {"-x", "bad_track.td0", "out.img"}, 255, "",
         bad_track_sum_line("bad_track.td0"), {{"out.img", ABSENT}}},
        {"info_teledisk_data_sum", {"bad_data.td0"}, 255, "", bad_data_sum_line("bad_data.td0")},
        {"convert_teledisk_data_sum_new", {"-t", "bad_data_new.td0", "old.mfm"}, 255, "",
         bad_data_sum_line("bad_data_new.td0"), {{"old.mfm", UNCHANGED}}},
        {"create_teledisk_data_sum_old", {"-c", "new.mfm", "bad_data_old.td0"}, 255, "",
         bad_data_sum_line("bad_data_old.td0"), {{"new.mfm", ABSENT}}},
        {.name = "extract_teledisk_pipe", .args = {"-x", "-", "out.img"}, .status = 255,
         .err = bad_data_sum_line("-"),
         .files = {{"out.img", ABSENT}, {"bad_data_new.td0", UNCHANGED}},
         .prefix = "sh -c 'cat bad_data_new.td0 | exec \"$0\" \"$@\"'"},
        {"extract_teledisk_without_end", {"-x", "no_end.td0", "out.imd"}, 255, "",
         "kadrix: no_end.td0: the file ends before the end record (FF)\n",
         {{"out.imd", ABSENT}}},
        {"dump_teledisk_stream_without_end", {"-d", "no_end_new.td0"}, 255, "",
         "kadrix: no_end_new.td0: the compressed stream ends before the end record (FF)\n"},
        {"extract_teledisk_short_sector", {"-x", "short_sector.td0", "out.img"}, 255, "",
         "kadrix: short_sector.td0: track 1: sector 1: data expands to 502 bytes, not 512\n",
         {{"out.img", ABSENT}}},
        {"extract_teledisk_header_by_name", {"-x", "header.td0", "out.img"}, 255, "",
         bad_header_line(), {{"out.img", ABSENT}}},
        {"extract_dmk_pointer", {"-x", "pointer.dsk", "out.img"}, 255, "",
         "kadrix: pointer.dsk: track 2: ID pointer 10 at " + std::to_string(PAST_RECORD) +
             " lies past the track record of " + std::to_string(DMK_RECORD) + " bytes\n",
         {{"out.img", ABSENT}}},
        {"convert_dmk_by_name", {"-t", "short.dmk", "new.hfe"}, 255, "",
         "kadrix: short.dmk: file of " + std::to_string(16 + 3 * DMK_RECORD) +
             " bytes; 2 cylinders of " + std::to_string(DMK_RECORD) + "-byte records make " +
             std::to_string(16 + 4 * DMK_RECORD) + " bytes two-sided, " +
             std::to_string(16 + 2 * DMK_RECORD) + " one-sided\n",
         {{"new.hfe", ABSENT}}},

        // Sector images of every awkward size.
        // A container of no track makes no output of no track.
        {"create_from_container_of_no_track", {"-c", "old.mfm", "empty.imd"}, 255, "",
         "kadrix: empty.imd: holds no track\n", {{"old.mfm", UNCHANGED}}},
        {"convert_empty_track_file", {"-t", "empty.mfm", "old.mfm"}, 255, "",
         "kadrix: empty.mfm: holds no track\n", {{"old.mfm", UNCHANGED}}},
        {"convert_capture_of_no_track", {"-t", "notrack.scp", "new.hfe"}, 255, "",
         "kadrix: notrack.scp: holds no track\n", {{"new.hfe", ABSENT}}},
        {"create_image_4607", {"-c", "new.mfm", "4607.img"}, 255, "",
         less_than_a_track("4607.img", 9), {{"new.mfm", ABSENT}}},
        {"create_image_4607_bk", {"-c", "-b", "old.mfm", "4607.img"}, 255, "",
         less_than_a_track("4607.img", 10), {{"old.mfm", UNCHANGED}}},
        {"create_image_741375", {"-c", "out.mfm", "741375.img"}, 0, "", "",
         {{"out.mfm", SIZE, TRACK_FILE}}},
        {"create_image_741888", {"-c", "old.mfm", "741888.img"}, 255,
         "Too many tracks = 161, aborted.\n", "", {{"old.mfm", UNCHANGED}}},
        {"create_image_1474560", {"-c", "old.mfm", "1474560.img"}, 255,
         "Too many tracks = 320, aborted.\n", "", {{"old.mfm", UNCHANGED}}},
        {"create_image_741888_to_stdout", {"-c", "-", "741888.img"}, 255, "",
         "Too many tracks = 161, aborted.\n"},

        // Input and output naming one file: refused before the output opens.
        // Under a name of another kind, refused for the name first.
        {"extract_same_file", {"-x", "same.mfm", "./same.mfm"}, 255, "",
         "kadrix: ./same.mfm: .mfm names a track file; extract writes a sector image, or an "
         "ImageDisk file to .imd\n", {{"same.mfm", UNCHANGED}}},
        {"create_same_file", {"-c", "same.img", "same.img"}, 255, "",
         "kadrix: same.img: .img names a sector image; create writes a track file, or an HFE "
         "cell image to .hfe\n", {{"same.img", UNCHANGED}}},

        // A full output fails the run with the system's text.
        {"extract_to_full", {"-x", "cut_track.mfm", "/dev/full"}, 255,
         ibm_no_sectors(1, 5, 8) + ibm_blank_tracks(2), "/dev/full: " + FULL},
        {"create_to_full", {"-c", "/dev/full", "good.img"}, 255, "", "/dev/full: " + FULL},
        {"extract_stdout_full", {"-x", "cut_track.mfm", "-"}, 255, "", "", {}, nullptr,
         "/dev/full", {}, {ibm_no_sectors(1, 5, 8), FULL}},
        {"create_stdout_full", {"-c", "-", "good.img"}, 255, "", "", {}, nullptr, "/dev/full",
         {}, {FULL}},
        {"info_stdout_full", {"ibm.mfm"}, 255, "", "", {}, nullptr, "/dev/full", {}, {FULL}},
        {"dump_stdout_full", {"-d", "cut_track.mfm"}, 255, "", "", {}, nullptr, "/dev/full",
         {}, {FULL}},

        // A run that fails replaces nothing: every output and the report
        // are written and checked before any output is renamed into place.
        {.name = "extract_map_to_full_keeps_image",
         .args = {"-x", "--map", "/dev/full", "ibm.mfm", "old.img"}, .status = 255,
         .err = "/dev/full: " + FULL, .files = {{"old.img", UNCHANGED}}},
        {.name = "extract_map_to_full_new_image",
         .args = {"-x", "--map", "/dev/full", "ibm.mfm", "new.img"}, .status = 255,
         .err = "/dev/full: " + FULL, .files = {{"new.img", ABSENT}}},
        {.name = "extract_report_to_full_keeps_image", .args = {"-x", "cut_track.mfm", "old.img"},
         .status = 255, .err = "standard output: " + FULL, .files = {{"old.img", UNCHANGED}},
         .stdout_to = "/dev/full"},
        {.name = "extract_map_on_full_stdout_keeps_image",
         .args = {"-x", "--map", "-", "ibm.mfm", "old.img"}, .status = 255,
         .err = "standard output: " + FULL, .files = {{"old.img", UNCHANGED}},
         .stdout_to = "/dev/full"},
        {.name = "info_report_to_full_keeps_map", .args = {"--map", "old.img", "ibm.mfm"},
         .status = 255, .err = "standard output: " + FULL, .files = {{"old.img", UNCHANGED}},
         .stdout_to = "/dev/full"},
        {.name = "create_report_to_full_keeps_track_file",
         .args = {"-c", "-v", "old.mfm", "good.img"}, .status = 255,
         .err = "standard output: " + FULL, .files = {{"old.mfm", UNCHANGED}},
         .stdout_to = "/dev/full"},

        // The report on standard error, the image on standard output: a
        // failed write of the report fails the run.
        {.name = "extract_json_to_full_stderr", .args = {"-x", "--json", "ibm.mfm", "-"},
         .status = 255, .stdout_to = "/dev/null",
         .prefix = "sh -c 'exec \"$0\" \"$@\" 2>/dev/full'"},
        {.name = "create_report_to_full_stderr", .args = {"-c", "-v", "-", "good.img"},
         .status = 255, .stdout_to = "/dev/null",
         .prefix = "sh -c 'exec \"$0\" \"$@\" 2>/dev/full'"},
        {.name = "extract_report_to_full_stderr_keeps_map",
         .args = {"-x", "--map", "old.img", "cut_track.mfm", "-"}, .status = 255,
         .files = {{"old.img", UNCHANGED}}, .stdout_to = "/dev/null",
         .prefix = "sh -c 'exec \"$0\" \"$@\" 2>/dev/full'"},

        // Sectors per track under create: refused before any file is touched.
        {"create_s_0", {"-c", "-s", "0", "new.mfm", "good.img"}, 255, "", refused_value("0"),
         {{"new.mfm", ABSENT}, {"good.img", UNCHANGED}}},
        {"create_s_minus_1", {"-c", "-s", "-1", "new.mfm", "good.img"}, 255, "",
         refused_value("-1"), {{"new.mfm", ABSENT}}},
        {"create_s_11_ibmpc", {"-c", "-s", "11", "new.mfm", "good.img"}, 255, "",
         ELEVEN_DO_NOT_FIT, {{"new.mfm", ABSENT}}},
        {"create_s_12", {"-c", "-s", "12", "new.mfm", "good.img"}, 255, "",
         refused_value("12"), {{"new.mfm", ABSENT}}},
        {"create_s_0x0B_ibmpc", {"-c", "-s", "0x0B", "old.mfm", "good.img"}, 255, "",
         ELEVEN_DO_NOT_FIT, {{"old.mfm", UNCHANGED}}},
        {"create_s_abc", {"-c", "-s", "abc", "new.mfm", "good.img"}, 255, "",
         refused_value("abc"), {{"new.mfm", ABSENT}}},
        {"create_s_4294967305", {"-c", "-s", "4294967305", "old.mfm", "good.img"}, 255, "",
         refused_value("4294967305"), {{"old.mfm", UNCHANGED}}},

        // Operands the wrong way round: the image is not emptied.
        {"create_swapped_operands", {"-c", "good.img", "new.mfm"}, 255, "",
         "kadrix: good.img: .img names a sector image; create writes a track file, or an HFE "
         "cell image to .hfe\n", {{"good.img", UNCHANGED}, {"new.mfm", ABSENT}}},

        // Damage in the middle of a track loses only the damaged sector.
        {"extract_sector_number_0", {"-x", "sector0.mfm", "out.img"}, 0,
         "Track 0/0 sector 0: invalid sector number\n" + ibm_no_sectors(0, 2, 2), "",
         {{"out.img", EXTRACTED_FROM, 0, "sector0.mfm"}}},
        {"extract_amiga_damaged_header", {"-x", "amiga_bad.mfm", "out.img"}, 0,
         amiga_header_line() + "track 0: no sector 4\n", "",
         {{"out.img", EXTRACTED_FROM, 0, "amiga_bad.mfm"}}},
        {"extract_amiga_damaged_header_forced", {"-x", "-a", "amiga_bad.mfm", "out.img"}, 0,
         amiga_header_line() + "track 0: no sector 4\n", "",
         {{"out.img", EXTRACTED_FROM, 0, "amiga_bad.mfm"}}},

        // A file-size limit in the middle of the write: the old file stays
        // byte for byte, a new name does not appear.
        {.name = "create_size_limit_keeps_old", .args = {"-c", "old.mfm", "good.img"},
         .status = 255, .err = "old.mfm: " + TOO_LARGE, .files = {{"old.mfm", UNCHANGED}},
         .prefix = SIZE_LIMIT},
        {.name = "create_size_limit_new_name", .args = {"-c", "new.mfm", "good.img"},
         .status = 255, .err = "new.mfm: " + TOO_LARGE, .files = {{"new.mfm", ABSENT}},
         .prefix = SIZE_LIMIT},
        {.name = "create_hfe_size_limit_new_name", .args = {"-c", "new.hfe", "good.img"},
         .status = 255, .err = "new.hfe: " + TOO_LARGE, .files = {{"new.hfe", ABSENT}},
         .prefix = SIZE_LIMIT},
        {.name = "extract_size_limit_keeps_old", .args = {"-x", "ibm.mfm", "old.img"},
         .status = 255, .err = "old.img: " + TOO_LARGE, .files = {{"old.img", UNCHANGED}},
         .prefix = SIZE_LIMIT},
        // The same from a capture, whose image goes into the temporary
        // file track by track as the pool decides the tracks.
        {.name = "extract_flux_size_limit_keeps_old", .args = {"-x", "cut.scp", "old.img"},
         .status = 255, .out = ibm_blank_tracks(1),
         .err = "kadrix: cut.scp: track 1: cut at 2097152 cells\nold.img: " + TOO_LARGE,
         .files = {{"old.img", UNCHANGED}}, .prefix = SIZE_LIMIT},
        {.name = "extract_flux_size_limit_new_name", .args = {"-x", "cut.scp", "new.img"},
         .status = 255, .out = ibm_blank_tracks(1),
         .err = "kadrix: cut.scp: track 1: cut at 2097152 cells\nnew.img: " + TOO_LARGE,
         .files = {{"new.img", ABSENT}}, .prefix = SIZE_LIMIT},

        // Where the output cannot go: refused before the input is read.
        {.name = "extract_read_only_file", .args = {"-x", "ibm.mfm", "old.img"}, .status = 255,
         .err = "old.img: " + DENIED, .files = {{"old.img", UNCHANGED}},
         .setup = "chmod 444 old.img", .unprivileged = true},
        {.name = "extract_read_only_directory", .args = {"-x", "ibm.mfm", "ro/old.img"},
         .status = 255, .err = "ro/old.img: " + DENIED,
         .files = {{"ro/old.img", UNCHANGED, 0, "old.img"}, {"ro/new.img", ABSENT}},
         .setup = "mkdir ro && cp old.img ro/ && chmod 666 ro/old.img && chmod 555 ro",
         .unprivileged = true},
        {.name = "create_read_only_directory", .args = {"-c", "ro/new.mfm", "good.img"},
         .status = 255, .err = "ro/new.mfm: " + DENIED, .files = {{"ro/new.mfm", ABSENT}},
         .setup = "mkdir ro && chmod 555 ro", .unprivileged = true},
        {.name = "extract_missing_directory", .args = {"-x", "ibm.mfm", "nodir/out.img"},
         .status = 255, .err = "nodir/out.img: " + NO_SUCH, .files = {{"nodir/out.img", ABSENT}}},
        {.name = "create_missing_directory", .args = {"-c", "nodir/new.hfe", "good.img"},
         .status = 255, .err = "nodir/new.hfe: " + NO_SUCH, .files = {{"nodir/new.hfe", ABSENT}}},
        {.name = "extract_to_directory", .args = {"-x", "ibm.mfm", "adir"}, .status = 255,
         .err = DIR_ERROR},

        // A link to the input is the input.
        {.name = "extract_link_to_input", .args = {"-x", "ibm.mfm", "link.mfm"}, .status = 255,
         .err = "kadrix: link.mfm: holds a track file; extract writes a sector image: name the "
                "output\n",
         .files = {{"ibm.mfm", UNCHANGED}, {"link.mfm", LINK_TO, 0, "ibm.mfm"}},
         .setup = "ln -s ibm.mfm link.mfm"},
        // --force replaces a recording, never the input itself.
        {.name = "extract_link_to_input_forced", .args = {"-x", "--force", "ibm.mfm", "link.img"},
         .status = 255, .err = "kadrix: link.img: input and output are the same file\n",
         .files = {{"ibm.mfm", UNCHANGED}, {"link.img", LINK_TO, 0, "ibm.mfm"}},
         .setup = "ln -s ibm.mfm link.img"},
        {.name = "create_link_to_input", .args = {"-c", "link.mfm", "good.img"}, .status = 255,
         .err = "kadrix: link.mfm: input and output are the same file\n",
         .files = {{"good.img", UNCHANGED}, {"link.mfm", LINK_TO, 0, "good.img"}},
         .setup = "ln -s good.img link.mfm"},

        // Links to other files: the file replaced, the links kept.
        {.name = "extract_link_to_other_file", .args = {"-x", "ibm.mfm", "link.img"},
         .files = {{"link.img", LINK_TO, 0, "old.img"}, {"old.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .setup = "ln -s old.img link.img"},
        {.name = "extract_chain_of_relative_links", .args = {"-x", "ibm.mfm", "l2.img"},
         .files = {{"l2.img", LINK_TO, 0, "sub/l1"}, {"sub/l1", LINK_TO, 0, "../old.img"},
                   {"old.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .setup = "mkdir sub && ln -s ../old.img sub/l1 && ln -s sub/l1 l2.img"},
        {.name = "extract_dangling_link", .args = {"-x", "ibm.mfm", "link.img"},
         .files = {{"link.img", LINK_TO, 0, "made.img"}, {"made.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .setup = "ln -s made.img link.img"},
        {.name = "extract_hard_link_keeps_old_content", .args = {"-x", "ibm.mfm", "old.img"},
         .files = {{"old.img", EXTRACTED_FROM, 0, "ibm.mfm"}, {"hard.img", UNCHANGED, 0, "old.img"}},
         .setup = "ln old.img hard.img"},

        // Permission bits: an existing file's kept, a new one's from the umask.
        {.name = "extract_keeps_permission_bits", .args = {"-x", "ibm.mfm", "old.img"},
         .files = {{"old.img", MODE, 0604}, {"old.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .setup = "chmod 604 old.img"},
        {.name = "create_keeps_permission_bits", .args = {"-c", "old.mfm", "good.img"},
         .files = {{"old.mfm", MODE, 0750}, {"old.mfm", SIZE, TRACK_FILE}},
         .setup = "chmod 750 old.mfm"},
        {.name = "extract_new_file_mode_from_umask", .args = {"-x", "ibm.mfm", "new.img"},
         .files = {{"new.img", MODE, 0640}, {"new.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .prefix = "umask 027;"},

        // A standard stream closed at start: the files the run opens never
        // take its descriptor, so no report line lands in an output.
        {.name = "closed_stderr_keeps_notes_out_of_the_image", .args = {"-x", "-", "out.img"},
         .out = ibm_blank_tracks(1), .files = {{"out.img", EXTRACTED_FROM, 0, "cut.scp"}},
         .prefix = "sh -c 'exec \"$0\" \"$@\" <cut.scp 2>&-'", .closes_standard = true},
        {.name = "cut_capture_note", .args = {"-x", "cut.scp", "out.img"},
         .out = ibm_blank_tracks(1), .err = "kadrix: cut.scp: track 1: cut at 2097152 cells\n",
         .files = {{"out.img", EXTRACTED_FROM, 0, "cut.scp"}}},
        {.name = "cut_capture_note_once", .args = {"-x", "cut_first.scp", "out.img"},
         .out = ibm_no_sectors(0, 0, 8) + ibm_blank_tracks(2),
         .err = "kadrix: cut_first.scp: track 0: cut at 2097152 cells\n",
         .files = {{"out.img", EXTRACTED_FROM, 0, "cut_first.scp"}}},
        {.name = "closed_stdout_keeps_json_out_of_the_image",
         .args = {"-x", "--json", "-", "out.img"},
         .files = {{"out.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .prefix = "sh -c 'exec \"$0\" \"$@\" <ibm.mfm >&-'", .closes_standard = true},
        {.name = "closed_stdin_is_empty", .args = {"-x", "ibm.mfm", "-", "out.img"},
         .out = "1440 of 1440 sectors sound, 0 recovered, 0 damaged, 0 missing\n",
         .files = {{"out.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .prefix = "sh -c 'exec \"$0\" \"$@\" <&-'", .closes_standard = true},

        // Tracks that share their data are a damaged structure: read once
        // for each, a small file would cost the work of a large one.
        {"extract_shared_flux", {"-x", "shared.scp", "old.img"}, 255, "",
         "kadrix: shared.scp: track 1: revolution 0: flux data shared with track 0 revolution 0\n",
         {{"old.img", UNCHANGED}}},
        {"info_shared_hfe3_data", {"shared.hfe"}, 255, "",
         "kadrix: shared.hfe: track 2: track data shared with track 0\n"},

        // HFE out takes every track HFE in takes, and cuts a longer one with
        // a note.
        {.name = "convert_longest_hfe_side", .args = {"-t", "longest.hfe", "new.hfe"},
         .files = {{"new.hfe", SIZE, HFE_OF_LONGEST}}},
        {.name = "convert_long_revolution_to_hfe", .args = {"-t", "long.scp", "new.hfe"},
         .err = "kadrix: long.scp: track 0: cut at 262136 cells\n",
         .files = {{"new.hfe", SIZE, HFE_OF_LONGEST}}},

        // Command-line mistakes end the run before any file is opened.
        {.name = "option_missing_argument_keeps_file", .args = {"-c", "old.mfm", "-s"},
         .status = 255, .files = {{"old.mfm", UNCHANGED}},
         .err_has = {"option requires an argument -- 's'\n"}},
        {.name = "option_unknown_long", .args = {"--jsn", "ibm.mfm"}, .status = 255,
         .err_has = {"unrecognized option '--jsn'\n"}},
        {.name = "option_unknown_short_keeps_file", .args = {"-x", "-q", "ibm.mfm", "old.img"},
         .status = 255, .files = {{"old.img", UNCHANGED}}, .err_has = {"-- 'q'\n"}},
        {.name = "option_argument_not_taken", .args = {"--dump=yes", "ibm.mfm"}, .status = 255,
         .err_has = {"'--dump' doesn't allow an argument\n"}},
        {"create_json", {"-c", "--json", "new.mfm", "good.img"}, 255, "",
         "kadrix: --json: not used by --create\n", {{"new.mfm", ABSENT}}},
        {"create_map", {"-c", "--map", "m.svg", "old.mfm", "good.img"}, 255, "",
         "kadrix: --map: not used by --create\n", {{"old.mfm", UNCHANGED}, {"m.svg", ABSENT}}},
        {"create_cell_time", {"-c", "--cell-time", "2000", "old.mfm", "good.img"}, 255, "",
         "kadrix: --cell-time: not used by --create\n", {{"old.mfm", UNCHANGED}}},
        {"dump_json", {"-d", "--json", "ibm.mfm"}, 255, "", "kadrix: --json: not used by --dump\n"},
        {"dump_map", {"-d", "--map=m.svg", "ibm.mfm"}, 255, "",
         "kadrix: --map: not used by --dump\n", {{"m.svg", ABSENT}}},
        {"convert_json", {"-t", "--json", "ibm.mfm", "new.hfe"}, 255, "",
         "kadrix: --json: not used by --convert\n", {{"new.hfe", ABSENT}}},
        {"convert_map", {"-t", "ibm.mfm", "new.mfm", "--map", "m.svg"}, 255, "",
         "kadrix: --map: not used by --convert\n", {{"new.mfm", ABSENT}, {"m.svg", ABSENT}}},
        // ImageDisk holds sectors: a track file under its name would pass
        // for one in any later run.
        {"create_imd_output", {"-c", "old.imd", "good.img"}, 255, "",
         "kadrix: old.imd: ImageDisk is written by extract (-x); create writes track files\n",
         {{"old.imd", UNCHANGED}}},
        {"convert_imd_output", {"-t", "ibm.mfm", "NEW.IMD"}, 255, "",
         "kadrix: NEW.IMD: ImageDisk is written by extract (-x); convert writes track files\n",
         {{"NEW.IMD", ABSENT}}},

        // One file under two names, new as well as existing: the map and
        // the image compared by the directory they resolve to and the name.
        {.name = "extract_map_and_image_one_new_file",
         .args = {"-x", "--map", "new.out", "ibm.mfm", "./new.out"}, .status = 255,
         .err = "kadrix: new.out: the map and the image are the same file\n",
         .files = {{"new.out", ABSENT}}},
        {.name = "extract_map_through_dangling_link",
         .args = {"-x", "--map", "link.img", "ibm.mfm", "made.img"}, .status = 255,
         .err = "kadrix: link.img: the map and the image are the same file\n",
         .files = {{"made.img", ABSENT}, {"link.img", LINK_TO, 0, "made.img"}},
         .setup = "ln -s made.img link.img"},
        {.name = "extract_map_through_dot_dot",
         .args = {"-x", "--map=sub/n.img", "ibm.mfm", "sub/../sub/n.img"}, .status = 255,
         .err = "kadrix: sub/n.img: the map and the image are the same file\n",
         .files = {{"sub/n.img", ABSENT}}, .setup = "mkdir sub"},
        {.name = "extract_map_beside_image_in_other_directory",
         .args = {"-x", "--map", "sub/n.img", "ibm.mfm", "n.img"},
         .files = {{"n.img", EXTRACTED_FROM, 0, "ibm.mfm"}}, .setup = "mkdir sub"},

        // Descriptor names: the descriptor itself is written, never the
        // path its link names.
        {.name = "extract_to_dev_stdout_pipe", .args = {"-x", "ibm.mfm", "/dev/stdout"},
         .files = {{"piped.img", EXTRACTED_FROM, 0, "ibm.mfm"}},
         .prefix = "bash -c 'set -o pipefail; \"$0\" \"$@\" | cat >piped.img'"},
        {.name = "extract_to_dev_stdout_appends", .args = {"-x", "ibm.mfm", "/dev/stdout"},
         .files = {{"old.img", APPENDED, 0, "ibm.mfm"}}, .stdout_to = ">old.img"},
        {.name = "extract_to_proc_self_fd_appends", .args = {"-x", "ibm.mfm", "/proc/self/fd/3"},
         .files = {{"old.img", APPENDED, 0, "ibm.mfm"}},
         .prefix = "sh -c 'exec 3>>old.img; exec \"$0\" \"$@\"'"},
        {.name = "extract_to_descriptor_of_deleted_file", .args = {"-x", "ibm.mfm", "/dev/fd/3"},
         .files = {{"gone.img (deleted)", ABSENT}, {"gone.img", ABSENT}},
         .prefix = "sh -c 'exec 3>gone.img; rm gone.img; exec \"$0\" \"$@\"'"},
        {.name = "extract_to_closed_descriptor", .args = {"-x", "ibm.mfm", "/dev/fd/7"},
         .status = 255, .err = "/dev/fd/7: Bad file descriptor\n",
         .prefix = "sh -c 'exec 7>&-; exec \"$0\" \"$@\"'"},
        {.name = "extract_to_read_only_descriptor", .args = {"-x", "ibm.mfm", "/dev/fd/3"},
         .status = 255, .err = "/dev/fd/3: Bad file descriptor\n", .files = {{"old.img", UNCHANGED}},
         .prefix = "sh -c 'exec 3<old.img; exec \"$0\" \"$@\"'"},
        {.name = "create_to_dev_stdout_report_on_stderr",
         .args = {"-c", "-v", "/dev/stdout", "good.img"},
         .err = "Creating 160 tracks, 9 sectors per track\n",
         .files = {{"made.mfm", SIZE, TRACK_FILE}}, .stdout_to = "made.mfm"},
        {.name = "extract_map_and_image_on_stdout",
         .args = {"-x", "--map", "/dev/stdout", "ibm.mfm", "-"}, .status = 255,
         .err = "kadrix: --map /dev/stdout: standard output already takes the image\n"},
        {.name = "extract_map_on_stderr_with_the_report",
         .args = {"-x", "--map", "/dev/stderr", "ibm.mfm", "/dev/fd/1"}, .status = 255,
         .err = "kadrix: --map /dev/stderr: standard error already takes the report\n"},

        // A device is written directly, never replaced.
        {.name = "extract_to_dev_null", .args = {"-x", "ibm.mfm", "/dev/null"},
         .files = {{"/dev/null", CHAR_DEVICE}}},
        {.name = "create_to_dev_null", .args = {"-c", "/dev/null", "good.img"},
         .files = {{"/dev/null", CHAR_DEVICE}}},
    };
    return table;
}

// Temporary files anywhere under dir.
void find_temporaries(const std::string &dir, std::vector<std::string> &found)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.find(".kadrix-") != std::string::npos)
            found.push_back(dir + "/" + name);
        if (e->d_type == DT_DIR)
            find_temporaries(dir + "/" + name, found);
    }
    closedir(d);
}

// The first line where two texts part, both versions: the texts run to
// millions of characters, too many to print whole.
std::string first_difference(const std::string &got, const std::string &want)
{
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    size_t line = got.rfind('\n', at == 0 ? 0 : at - 1);
    line = line == std::string::npos || at == 0 ? 0 : line + 1;
    return "at byte " + std::to_string(at) + ", got \"" + got.substr(line, at - line + 60) +
           "\", want \"" + want.substr(line, at - line + 60) + "\"";
}

void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

class BadInput : public cli::scratch, public ::testing::WithParamInterface<row> {
protected:
    void make(const std::string &name)
    {
        std::string plain = name.rfind("./", 0) == 0 ? name.substr(2) : name;
        const fixture &f = fixture_of(plain);
        if (f.directory)
            ASSERT_EQ(mkdir(path(plain).c_str(), 0755), 0);
        else
            cli::write_file(path(plain), f.file);
    }
};

TEST_P(BadInput, StatusStreamsAndFiles)
{
    const row &r = GetParam();
    if (r.closes_standard && getenv("KADRIX_TEST_WRAPPER"))
        GTEST_SKIP() << "the wrapping tool would take the closed descriptor for its log";
    for (const std::string &a : r.args)
        if (is_fixture(a))
            make(a);
    for (const file_check &c : r.files) {
        if (is_fixture(c.name))
            make(c.name);
        if (c.from && is_fixture(c.from))
            make(c.from);
    }
    if (r.pipe_from)
        make(r.pipe_from);
    if (r.setup) {
        std::string cmd = "cd " + cli::quote(dir) + " && " + r.setup;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }

    std::string prefix = r.pipe_from ? "cat " + cli::quote(r.pipe_from) + " |" : r.prefix;
    if (r.unprivileged && geteuid() == 0) {
        // Root writes through every permission bit: run as nobody.
        if (system("command -v setpriv >/dev/null") != 0)
            GTEST_SKIP() << "running as root and setpriv is not installed";
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        prefix += " setpriv --reuid=65534 --regid=65534 --clear-groups";
        // A checkout in a folder only root may enter (mktemp -d makes them
        // so) keeps nobody from the binary, or from the tool that wraps it.
        cli::result probe = run({"-V"}, "", prefix);
        if (probe.status != 0)
            GTEST_SKIP() << "nobody cannot run the binary here: " << probe.err;
    }
    std::string stdin_redirect = r.pipe_from ? "<&0" : "";
    std::string stdout_redirect = r.stdout_to ? std::string(">") + r.stdout_to : "";
    cli::result got = run(r.args, stdin_redirect, prefix, stdout_redirect);
    SCOPED_TRACE(got.command);

    EXPECT_EQ(got.status, r.status);
    // A piped row's streams are checked against the same run on the file.
    if (r.out_has.empty() && !r.pipe_from) {
        EXPECT_TRUE(got.out == r.out) << "stdout differs: " << first_difference(got.out, r.out);
    }
    for (const std::string &s : r.out_has)
        EXPECT_NE(got.out.find(s), std::string::npos) << "stdout lacks: " << s;
    if (r.err_has.empty() && !r.pipe_from) {
        EXPECT_TRUE(got.err == r.err) << "stderr differs: " << first_difference(got.err, r.err);
    }
    for (const std::string &s : r.err_has)
        EXPECT_NE(got.err.find(s), std::string::npos) << "stderr lacks: " << s;

    std::vector<std::string> temporaries;
    find_temporaries(dir, temporaries);
    for (const std::string &t : temporaries)
        ADD_FAILURE() << "temporary file left: " << t;

    for (const file_check &c : r.files) {
        std::string p = c.name[0] == '/' ? std::string(c.name) : path(c.name);
        struct stat st = {};
        bool have = lstat(p.c_str(), &st) == 0;
        switch (c.state) {
        case UNCHANGED:
            EXPECT_TRUE(cli::read_file(p) == fixture_of(c.from ? c.from : c.name).file)
                << c.name << " changed";
            break;
        case LINK_TO: {
            char text[4096];
            ssize_t n = readlink(p.c_str(), text, sizeof text - 1);
            EXPECT_TRUE(n >= 0 && std::string(text, (size_t)n) == c.from)
                << c.name << " is no longer a link to " << c.from;
            break;
        }
        case MODE:
            EXPECT_TRUE(have && S_ISREG(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_mode & 07777, c.size) << c.name;
            break;
        case CHAR_DEVICE:
            EXPECT_TRUE(have && S_ISCHR(st.st_mode)) << c.name << " is no longer a device";
            break;
        case APPENDED: {
            bytes want = fixture_of(c.name).file;
            const bytes &image = fixture_of(c.from).extracted;
            want.insert(want.end(), image.begin(), image.end());
            EXPECT_TRUE(cli::read_file(p) == want) << c.name << " is not its old bytes and the image";
            break;
        }
        case ABSENT:
            EXPECT_FALSE(cli::exists(p)) << c.name << " was created";
            break;
        case SIZE:
            EXPECT_TRUE(cli::exists(p)) << c.name;
            EXPECT_EQ(cli::read_file(p).size(), c.size) << c.name;
            break;
        case EXTRACTED_FROM: {
            bytes want = fixture_of(c.from).extracted;
            bytes have = cli::read_file(p);
            ASSERT_EQ(have.size(), want.size()) << c.name;
            for (size_t i = 0; i < want.size(); i += 512)
                ASSERT_TRUE(std::equal(want.begin() + i, want.begin() + i + 512, have.begin() + i))
                    << c.name << ": sector image differs in the sector at byte " << i;
            break;
        }
        }
    }

    // Read-only directories of the setup, so the folder can be removed.
    if (r.setup) {
        std::string cmd = "chmod -R u+rwX " + cli::quote(dir);
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    if (r.pipe_from) {
        // The same bytes named as a file.
        bytes piped_output = r.output ? cli::read_file(path(r.output)) : bytes();
        std::vector<std::string> args = r.args;
        bool named = false;
        for (std::string &a : args)
            if (a == "-") {
                a = r.pipe_from;
                named = true;
            }
        if (!named)
            args.push_back(r.pipe_from);
        cli::result file = run(args);
        EXPECT_EQ(got.status, file.status);
        EXPECT_TRUE(got.out == file.out)
            << "stdout differs from " << file.command << ": " << first_difference(got.out, file.out);
        EXPECT_TRUE(got.err == file.err)
            << "stderr differs from " << file.command << ": " << first_difference(got.err, file.err);
        if (r.output) {
            EXPECT_TRUE(piped_output == cli::read_file(path(r.output)))
                << r.output << " differs from " << file.command;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<row> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
