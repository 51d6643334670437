// The fast paths against plain cell-at-a-time references written here: the
// reader's data bytes, the scanners that take four data bits at a time, the
// block writes of the cell writer, the dump, and the sliced checksum. Each
// is run on random tracks, damaged tracks, tracks shifted by a cell or more,
// runs of 00 and FF, and short files, and must give the same results, the
// same reader or writer state, the same stream position and the same text.
#include <gtest/gtest.h>

#include "amiga_builder.h"
#include "mfm.h"
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Runs slow reference code and the program's routines side by side on the same bytes and stops at
// the first difference. The ref_ functions read or write one cell per call, and the larger ones
// are built from the smaller: cell, data bit, byte, mark search, Amiga sector. test_files and
// written_files make the inputs from fixed seeds, so a failure repeats. A test opens two streams
// on one input, because both readers move their own file position, and compares result, text and
// state after every call. The program's text goes to the global mfm_err, which capture redirects,
// while a reference appends its text to a string.
uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte);
// The block form must equal folding crc16_ccitt_byte over the buffer from the same starting sum;
// the last test holds it to that.
uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len);

namespace {

using bytes = std::vector<unsigned char>;

FILE *file_of(const bytes &content)
{
    return support::open_bytes(content);
}

// ---- References: one cell at a time ----------------------------------------

struct ref_reader {
    // The reference works straight on the stream: halfbit counts the cells taken from the track,
    // and byte holds the current stream byte shifted left, so that the next cell is in bit 7.
    FILE *fd;
    int halfbit;
    int byte;
    long track_end;  // where the stream stands once the whole track is read
};

void ref_seek(ref_reader *r, FILE *f, int t)
{
    r->fd = f;
    r->halfbit = 0;
    r->byte = 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    long start = (long)t * MFM_TRACK_BYTES, end = start + MFM_TRACK_BYTES;
    // A file that stops inside the track leaves the stream at its own end. One that stops before
    // the track leaves it at the track's start, since the seek goes there anyway and getc then
    // moves nothing.
    r->track_end = size < start ? start : size < end ? size : end;  // a seek may pass the end
    fseek(f, (long)t * MFM_TRACK_BYTES, SEEK_SET);
}

int ref_halfbit(ref_reader *r)
{
    // The end of the track is a fixed cell count, not the end of the file. Reading past it changes
    // no state, so callers may keep asking.
    if (r->halfbit >= MFM_TRACK_HALFBITS)
        return -1;
    // At the end of the file getc gives -1, whose low eight bits are all ones, so a short file
    // reads as cells of 1 up to the end of the track. The shift below goes through unsigned
    // because of this negative value.
    if (r->halfbit % 8 == 0)
        r->byte = getc(r->fd);
    int cell = (r->byte >> 7) & 1;
    r->byte = (int)((unsigned)r->byte << 1);
    r->halfbit++;
    return cell;
}

int ref_bit(ref_reader *r)
{
    // Both cells are always asked for, clock first. When the reader is one cell out of step, the
    // last cell of the track is taken as a clock, no data cell follows, and the result is -1 with
    // the track used up.
    int clock = ref_halfbit(r);
    int data = ref_halfbit(r);
    return clock < 0 || data < 0 ? -1 : data;
}

int ref_byte(ref_reader *r)
{
    int value = 0;
    for (int i = 0; i < 8; i++) {
        int bit = ref_bit(r);
        // A byte cut off by the end of the track is 0, not the bits read so far, and the cells
        // before the end stay consumed. Callers can't tell this from a real 00; they learn of the
        // end from the next search.
        if (bit < 0)
            return 0;
        value = value << 1 | bit;
    }
    return value;
}

// Reports a gap once its byte fills the whole 32-bit history. With 4E the history is 4E4E4E4E and
// the line reads "Fill: 01001110". A history of zeros is passed over.
void ref_fill(uint32_t history, int *gap_printed, std::string &out)
{
    uint32_t f = history >> 24;
    if (f == 0 || history != f * 0x01010101u)
        return;
    // One bit later the same gap reads as 9C, then 39, and so on. As the history repeats one byte,
    // shifting it by k gives these rotations, and if one of them was the last value printed, this
    // is still the same gap.
    for (int k = 0; k < 8; k++)
        if ((int)((history >> k) & 0xFF) == *gap_printed)
            return;
    out += "Fill: ";
    for (int k = 7; k >= 0; k--)
        out += (char)('0' + ((f >> k) & 1));
    out += "\n";
    *gap_printed = (int)f;
}

// The IBM PC mark search, one data bit at a time; out gets its report lines.
int ref_scan_ibmpc(ref_reader *r, int *nbits_read, std::string &out)
{
    // The count starts again at 0 in each call. It takes in the data bits up to the end of the
    // sync, but neither the cell skipped by a phase correction nor the mark byte returned after
    // it.
    if (nbits_read)
        *nbits_read = 0;
    // This start value can't become part of a match: both patterns begin with eight 0 bits and it
    // offers no such run, so all 32 bits of a match come from the track or from the zeros set
    // after a phase correction.
    uint32_t history = 0x13713713;
    int gap_printed = 0;
    for (;;) {
        int bit = ref_bit(r);
        if (bit < 0) {
            if (mfm_verbose >= 1 && nbits_read)
                out += "Track final gap: " + std::to_string(*nbits_read) + " bits\n";
            return -1;
        }
        history = history << 1 | (uint32_t)bit;
        if (nbits_read)
            ++*nbits_read;
        // A run of 00 bytes has the cells 1010..., so a reader one cell out of step takes the
        // clocks for data and sees ones. After 32 of them one cell is skipped to get into step.
        // The history becomes 0, which is what those bytes would have given in step, so a sync
        // right behind them still matches.
        if (history == 0xFFFFFFFF) {
            ref_halfbit(r);
            history = 0;
            continue;
        }
        if (mfm_verbose >= 2)
            ref_fill(history, &gap_printed, out);
        // Three sync bytes count only behind eight 0 bits. The next byte is the mark, which is the
        // result; if the track ends inside it the result is 0, and the following call returns -1.
        if (history == 0x00A1A1A1 || history == 0x00C2C2C2)
            return ref_byte(r);
    }
}

int ref_scan_amiga(ref_reader *r)
{
    // Starting from 0 supplies the eight 0 bits of the pattern, so A1 A1 Fx matches even as the
    // very first 24 data bits of a search.
    uint32_t history = 0;
    for (;;) {
        int bit = ref_bit(r);
        if (bit < 0)
            return -1;
        history = history << 1 | (uint32_t)bit;
        if (history == 0xFFFFFFFF) {
            ref_halfbit(r);
            history = 0;
            continue;
        }
        // The low four bits are left open, so the byte behind the two A1 is matched as F0 to FF.
        // It is already consumed here and is returned whole, because it is also the first byte of
        // the sector header.
        if ((history & 0xFFFFFFF0) == 0x00A1A1F0)
            return (int)(history & 0xFF);
    }
}

// Detection on one track: 0 IBM PC, 1 Amiga, -1 neither.
int ref_detect_track(ref_reader *r)
{
    // The search of the two scanners in one loop, without reports: whichever pattern comes first
    // on the track decides. The patterns differ in their low byte, A1 or C2 against Fx, so one
    // history can't match both.
    uint32_t history = 0x13713713;
    for (;;) {
        int bit = ref_bit(r);
        if (bit < 0)
            return -1;
        history = history << 1 | (uint32_t)bit;
        if (history == 0xFFFFFFFF) {
            ref_halfbit(r);
            history = 0;
            continue;
        }
        if (history == 0x00A1A1A1 || history == 0x00C2C2C2)
            return 0;
        if ((history & 0xFFFFFFF0) == 0x00A1A1F0)
            return 1;
    }
}

// The Amiga sector decoder over the reference reader; a header whose sum
// fails is reported and passed over, as the program does.
uint32_t ref_shuffle(int odd, int even)
{
    // Interleaves two 16-bit halves from the top down, the odd one giving the higher bit of each
    // pair. FFFF and 0000 give AAAAAAAA; 0000 and 0001 give 00000001.
    uint32_t word = 0;
    for (int i = 0; i < 16; i++) {
        word = word << 2 | (uint32_t)((odd >> 15) & 1) << 1 | (uint32_t)((even >> 15) & 1);
        odd <<= 1;
        even <<= 1;
    }
    return word;
}

int ref_word(ref_reader *r)
{
    // The high byte is read in a statement of its own, since C++ doesn't fix which operand of | is
    // evaluated first and both would move the reader. ref_plain_long does the same with its high
    // word.
    int high = ref_byte(r);
    return high << 8 | ref_byte(r);
}

uint32_t ref_plain_long(ref_reader *r)
{
    uint32_t hi = (uint32_t)ref_word(r);
    return hi << 16 | (uint32_t)ref_word(r);
}

// Returns the number of the next sector whose header sum holds, or -1 at the end of the track.
// Only a bad header sum makes it search on; a wrong track number or a bad data sum is reported and
// the sector still delivered. The report texts must agree with the program's character for
// character.
int ref_read_sector_amiga(ref_reader *r, int track, unsigned char *data, std::string &out)
{
    char line[200];
    for (;;) {
        int tag = ref_scan_amiga(r);
        if (tag < 0)
            return -1;
        // The scanner has already taken the Fx byte, so it is put back here as the top half of the
        // first odd word.
        int odd = tag << 8 | ref_byte(r);
        int even = ref_word(r);
        // The mask drops the top byte, the one that came from Fx. An info of 03050B then means
        // track 3, sector 5; the lowest byte isn't used.
        uint32_t info = ref_shuffle(odd, even) & 0xFFFFFF;
        int trk = (int)(info >> 16), sec = (int)(info >> 8 & 0xFF);
        // The sum is the exclusive or of the ten header words read up to here and in the loop
        // below. It fits in 16 bits, while the stored sum is read as 32, so a match also needs the
        // stored upper word to be 0.
        uint32_t my_header_sum = (uint32_t)(odd ^ even);
        for (int k = 0; k < 4; k++) {
            int o = ref_word(r), e = ref_word(r);
            my_header_sum ^= (uint32_t)(o ^ e);
        }
        uint32_t header_sum = ref_plain_long(r);
        if (my_header_sum != header_sum) {
            snprintf(line, sizeof line, "track %d sector %d: header sum %08x, expected %08x\n", trk,
                     sec, (unsigned)my_header_sum, (unsigned)header_sum);
            out += line;
            continue;
        }
        if (trk != track) {
            snprintf(line, sizeof line, "track %d, sector %d: incorrect track number, expected %d\n",
                     trk, sec, track);
            out += line;
        }
        uint32_t data_sum = ref_plain_long(r);
        // All 128 odd words come before the 128 even ones, so both halves are held until they can
        // be paired. Pair i becomes four data bytes, highest first, from 4 * i on, 512 in all.
        int odds[128], evens[128];
        for (int &w : odds)
            w = ref_word(r);
        for (int &w : evens)
            w = ref_word(r);
        uint32_t my_data_sum = 0;
        for (int i = 0; i < 128; i++) {
            uint32_t l = ref_shuffle(odds[i], evens[i]);
            my_data_sum ^= (uint32_t)(odds[i] ^ evens[i]);
            for (int j = 0; j < 4; j++)
                data[4 * i + j] = (unsigned char)(l >> (24 - 8 * j));
        }
        if (my_data_sum != data_sum) {
            snprintf(line, sizeof line, "track %d sector %d: data sum %08x, expected %08x\n", trk,
                     sec, (unsigned)my_data_sum, (unsigned)data_sum);
            out += line;
        }
        return sec;
    }
}

struct ref_writer {
    std::vector<unsigned char> out;
    // last is the cell written before, which the clock rule needs, even across a byte limit or
    // after single cells. byte keeps the latest eight cells and isn't cleared when it goes out.
    int last = 0, halfbit = 0, byte = 0;
};

void ref_write_halfbit(ref_writer *w, int val)
{
    // Once the track is full a cell is dropped without touching last or byte, so the state stays
    // that of the final cell. A data bit that crosses the end can thus lose its data cell and keep
    // its clock.
    if (w->halfbit >= MFM_TRACK_HALFBITS)
        return;
    w->last = val & 1;
    w->halfbit++;
    w->byte = ((w->byte << 1) | (val & 1)) & 0xFF;
    if (w->halfbit % 8 == 0)
        w->out.push_back((unsigned char)w->byte);
}

void ref_write_bit(ref_writer *w, int val)
{
    // A 1 is written as the cells 01. A 0 gets a clock only when the cell before it is 0, so a 00
    // byte after a 0 cell becomes 10101010, or AA.
    if (val & 1) {
        ref_write_halfbit(w, 0);
        ref_write_halfbit(w, 1);
    } else {
        ref_write_halfbit(w, w->last ? 0 : 1);
        ref_write_halfbit(w, 0);
    }
}

void ref_write_byte(ref_writer *w, int val)
{
    for (int i = 7; i >= 0; i--)
        ref_write_bit(w, val >> i);
}

// ---- Test tracks -------------------------------------------------------------

// The data bytes as cells under the clock rule, appended to a cell list.
void put_bytes(std::vector<int> &cells, const bytes &data)
{
    // The clock rule continues from the last cell already in the list, also from a stray one.
    // Syncs made here keep their normal clocks, which is enough because the searches look at data
    // bits only.
    int last = cells.empty() ? 0 : cells.back();
    for (unsigned char v : data)
        for (int i = 7; i >= 0; i--) {
            int d = (v >> i) & 1;
            cells.push_back(d ? 0 : !last);
            cells.push_back(d);
            last = d;
        }
}

bytes pack_cells(const std::vector<int> &cells, size_t nbytes)
{
    bytes out(nbytes, 0);
    // Cell 0 goes to bit 7 of byte 0. Cells beyond nbytes are dropped, and bytes without cells
    // stay 00, so the result has the asked length whatever the list holds.
    for (size_t i = 0; i < cells.size() && i / 8 < nbytes; i++)
        out[i / 8] = (unsigned char)(out[i / 8] | cells[i] << (7 - i % 8));
    return out;
}

// Marks, gaps of 4E and 00, sync runs, runs of FF, random stretches, single
// stray cells (phase shifts), cut to a file of the given length.
bytes mixed_track_file(std::mt19937 &rng, int ntracks, size_t length)
{
    std::vector<int> cells;
    auto run = [&](int value, int n) { put_bytes(cells, bytes((size_t)n, (unsigned char)value)); };
    // The last piece may run past the track; pack_cells cuts it. Stretches aren't aligned to track
    // limits, so a sync or a gap can lie across two tracks.
    while (cells.size() < (size_t)ntracks * MFM_TRACK_HALFBITS) {
        switch (rng() % 9) {
        case 0: run(0x4E, 1 + (int)(rng() % 60)); break;
        case 1: run(0x00, 1 + (int)(rng() % 14)); break;
        // No 00 is put in front, so this sync matches only if zeros happen to precede it. Both the
        // match and the near miss are wanted in the mix; the same holds for the C2 case.
        case 2: put_bytes(cells, {0xA1, 0xA1, 0xA1, (unsigned char)(0xF8 + rng() % 8)}); break;
        case 3: put_bytes(cells, {0xC2, 0xC2, 0xC2, 0xFC}); break;
        // Four FF bytes already make 32 one bits, so these runs set off the phase correction in
        // the middle of data that was in step.
        case 4: run(0xFF, 1 + (int)(rng() % 8)); break;
        case 5: put_bytes(cells, {0x00, 0xA1, 0xA1, (unsigned char)(0xF0 | (rng() & 15))}); break;
        // One or three cells reverse clock and data for all that follows, while two keep the phase
        // and only move the position within the byte.
        case 6:
            for (int i = (int)(rng() % 3) + 1; i > 0; i--)
                cells.push_back((int)(rng() & 1));  // out of step from here
            break;
        case 7: {
            bytes noise(1 + rng() % 40);
            for (auto &b : noise)
                b = (unsigned char)rng();
            put_bytes(cells, noise);
            break;
        }
        // Up to 69 cells of 1 read as ones in either phase. The correction needs 64 of them, or
        // fewer when the neighbouring data bits are ones too.
        default:
            for (int i = (int)(rng() % 70); i > 0; i--)
                cells.push_back(1);  // ones in any step
            break;
        }
    }
    return pack_cells(cells, length);
}

struct case_file {
    std::string name;
    bytes content;
};

std::vector<case_file> test_files()
{
    std::mt19937 rng(20261222);
    std::vector<case_file> files;
    files.push_back({"empty", {}});
    bytes random_bytes(3 * MFM_TRACK_BYTES);
    for (auto &b : random_bytes)
        b = (unsigned char)rng();
    files.push_back({"random", random_bytes});
    files.push_back({"zeros", bytes(2 * MFM_TRACK_BYTES, 0x00)});
    // In step, AA reads as zeros and 55 as ones. On 55 the first 32 ones cause a skip, after which
    // the rest of the track reads as zeros.
    files.push_back({"AA", bytes(MFM_TRACK_BYTES, 0xAA)});
    files.push_back({"55", bytes(MFM_TRACK_BYTES, 0x55)});
    for (int i = 0; i < 6; i++)
        files.push_back({"mixed " + std::to_string(i), mixed_track_file(rng, 2, 2 * MFM_TRACK_BYTES)});
    files.push_back({"mixed, cut inside track 0", mixed_track_file(rng, 1, 5001)});
    files.push_back({"mixed, cut inside track 1", mixed_track_file(rng, 2, MFM_TRACK_BYTES + 777)});
    files.push_back({"one byte", {0x44}});
    // 00 bytes in step, then 32 one bits that end the track: the phase
    // correction falls on its last data bit, with no cell left to skip.
    bytes ones_at_end(2 * MFM_TRACK_BYTES, 0xAA);
    for (size_t i = 0; i < ones_at_end.size(); i++)
        if (i % MFM_TRACK_BYTES >= MFM_TRACK_BYTES - 8)
            ones_at_end[i] = 0xFF;
    files.push_back({"ones at the end of the track", ones_at_end});
    return files;
}

// Damaged copies of a track file made by the writer: flipped cells and
// tracks shifted by 1 to 7 cells either way.
std::vector<case_file> written_files()
{
    // Static, so the structure doesn't take up stack space; the parts filled below get the same
    // values in every call because the seed is fixed.
    static mfm_disk_t d;
    std::mt19937 rng(99);
    d.ntracks = 2;
    d.nsectors_per_track = 9;
    for (int t = 0; t < 2; t++)
        for (int s = 0; s < 9; s++)
            for (int i = 0; i < MFM_SECTOR_SIZE; i++)
                d.block[t][s][i] = (unsigned char)(rng() % 3 ? rng() : 0);
    // The gap lengths are globals of the program. They are set to known values for this one write
    // and put back, so that other tests keep theirs.
    int saved[3] = {mfm_index_gap, mfm_sector_gap, mfm_data_gap};
    mfm_index_gap = 42;
    mfm_sector_gap = 80;
    mfm_data_gap = 22;
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    mfm_write_ibmpc(&d, f, 0);
    // The buffer and its length are valid only after a flush or close, so the stream is closed
    // before the copy; the buffer then belongs to the caller and is freed.
    fclose(f);
    bytes good(buf, buf + len);
    free(buf);
    mfm_index_gap = saved[0];
    mfm_sector_gap = saved[1];
    mfm_data_gap = saved[2];

    std::vector<case_file> files;
    files.push_back({"written", good});
    bytes flipped = good;
    for (int i = 0; i < 400; i++)
        flipped[rng() % flipped.size()] ^= (unsigned char)(1 << (rng() % 8));
    files.push_back({"written, flipped cells", flipped});
    // The whole file moves, so track 1 also starts off its usual place. Odd shifts swap clock and
    // data cells, and the shift by 2 keeps the phase but not the byte position. A positive shift
    // loses cells at the end, a negative one leaves zeros there.
    for (int shift : {1, 2, 3, 5, 7, -1, -3}) {
        std::vector<int> cells;
        for (size_t i = 0; i < good.size() * 8; i++)
            cells.push_back((good[i / 8] >> (7 - i % 8)) & 1);
        if (shift > 0)
            cells.insert(cells.begin(), (size_t)shift, 0);
        else
            cells.erase(cells.begin(), cells.begin() - shift);
        files.push_back({"written, shifted " + std::to_string(shift), pack_cells(cells, good.size())});
    }
    files.push_back({"written, cut", bytes(good.begin(), good.begin() + 9000)});
    return files;
}

std::vector<case_file> all_files()
{
    std::vector<case_file> files = test_files();
    for (auto &f : written_files())
        files.push_back(f);
    return files;
}

// Sends the report stream to memory.
struct capture {
    // The order of the members matters: open_memstream stores into buf and len, so they must be
    // initialised before stream, and saved must take the old mfm_err before the constructor's body
    // replaces it.
    char *buf = nullptr;
    size_t len = 0;
    FILE *saved;
    FILE *stream;
    capture() : saved(mfm_err), stream(open_memstream(&buf, &len)) { mfm_err = stream; }
    std::string take()
    {
        // Returns the text since the last call. The flush brings buf and len up to date; the
        // rewind and the cleared length make the next text start at the front instead of adding to
        // this one.
        fflush(stream);
        std::string s(buf, len);
        rewind(stream);
        len = 0;
        return s;
    }
    ~capture()
    {
        fclose(stream);
        free(buf);
        mfm_err = saved;
    }
};

// Holds a verbosity for one scope. The destructor puts the old one back even when a failed ASSERT
// leaves the test early.
struct verbose_setting {
    int saved = mfm_verbose;
    explicit verbose_setting(int v) { mfm_verbose = v; }
    ~verbose_setting() { mfm_verbose = saved; }
};

// The reader holds its track in memory: the same cell position, the same
// cells left in the current stream byte, and the stream already where the
// cell by cell reader stands once it has read the whole track.
void expect_same_state(const mfm_reader_t &fast, const ref_reader &ref, const std::string &where)
{
    // A failed ASSERT returns from this function only, so callers check HasFatalFailure
    // afterwards.
    ASSERT_EQ(fast.halfbit, ref.halfbit) << where;
    int h = ref.halfbit;
    if (h % 8 != 0 && h < MFM_TRACK_HALFBITS) {
        // After 19 cells the reference has shifted stream byte 2 left three times, so the same
        // shift is applied to the byte in memory. On a byte limit the reference's byte is used up
        // and there is nothing to compare.
        ASSERT_EQ((unsigned char)(fast.cells[h / 8] << (h % 8)), (unsigned char)ref.byte) << where;
    }
    ASSERT_EQ(ftell(fast.input->fd), ref.track_end) << where;
    // Checks the expectation itself: the end computed in ref_seek must be where the cell-by-cell
    // reader really stopped.
    if (h == MFM_TRACK_HALFBITS) {
        ASSERT_EQ(ftell(ref.fd), ref.track_end) << where;
    }
}

// ---- Tests -------------------------------------------------------------------

// Random mixes of cells, data bits, data bytes and runs of data bytes, from
// every starting cell of a stream byte.
TEST(FastPath, ReaderMatchesCellByCell)
{
    std::mt19937 rng(3);
    for (const case_file &c : all_files()) {
        // Sixteen cells carry one data byte, so these starts cover both phases and every offset of
        // a data byte against the stream bytes.
        for (int start = 0; start < 16; start++) {
            FILE *ff = file_of(c.content), *rf = file_of(c.content);
            for (int t : {0, 1}) {
                mfm_reader_t fast;
                test_reader(&fast);
                ref_reader ref;
                mfm_read_seek(&fast, ff, t);
                ref_seek(&ref, rf, t);
                for (int i = 0; i < start; i++)
                    ASSERT_EQ(mfm_read_halfbit(&fast), ref_halfbit(&ref));
                for (int op = 0; ref.halfbit < MFM_TRACK_HALFBITS || op < 5; op++) {
                    std::string where = c.name + ", track " + std::to_string(t) + ", start " +
                                        std::to_string(start) + ", op " + std::to_string(op);
                    switch (rng() % 5) {
                    case 0: ASSERT_EQ(mfm_read_halfbit(&fast), ref_halfbit(&ref)) << where; break;
                    case 1: ASSERT_EQ(mfm_read_bit(&fast), ref_bit(&ref)) << where; break;
                    case 2:
                    case 3: ASSERT_EQ(mfm_read_byte(&fast), ref_byte(&ref)) << where; break;
                    default: {
                        int n = (int)(rng() % 1100);
                        // The spare last byte must still be 5A afterwards, which shows a write
                        // past n. It also gives the call a real buffer when n is 0.
                        bytes got((size_t)n + 1, 0x5A), want((size_t)n + 1, 0x5A);
                        mfm_read_bytes(&fast, got.data(), n);
                        for (int i = 0; i < n; i++)
                            want[(size_t)i] = (unsigned char)ref_byte(&ref);
                        ASSERT_EQ(got, want) << where << ", " << n << " bytes";
                    }
                    }
                    expect_same_state(fast, ref, where);
                    if (HasFatalFailure())
                        return;
                }
            }
            fclose(ff);
            fclose(rf);
        }
    }
}

// The search, called until the track ends, at each verbosity, with and
// without a counter, and after a stray cell at the start.
TEST(FastPath, IbmpcScannerMatchesBitByBit)
{
    for (const case_file &c : all_files()) {
        for (int verbose = 0; verbose <= 2; verbose++) {
            verbose_setting v(verbose);
            for (int variant = 0; variant < 4; variant++) {
                // Bit 0 of the variant passes a counter and bit 1 skips a cell first, so the four
                // variants are all combinations.
                int counted = variant & 1, stray = variant >> 1;
                FILE *ff = file_of(c.content), *rf = file_of(c.content);
                capture cap;
                for (int t : {0, 1}) {
                    mfm_reader_t fast;
                    test_reader(&fast);
                    ref_reader ref;
                    mfm_read_seek(&fast, ff, t);
                    ref_seek(&ref, rf, t);
                    if (stray) {
                        mfm_read_halfbit(&fast);
                        ref_halfbit(&ref);
                    }
                    for (int call = 0;; call++) {
                        std::string where = c.name + ", -v x" + std::to_string(verbose) +
                                            ", variant " + std::to_string(variant) + ", track " +
                                            std::to_string(t) + ", call " + std::to_string(call);
                        std::string want_text;
                        // A value no count can have: without a counter both must still be -7, and
                        // with one both must have been set.
                        int fast_bits = -7, ref_bits = -7;
                        int want = ref_scan_ibmpc(&ref, counted ? &ref_bits : nullptr, want_text);
                        int got = mfm_scan_ibmpc(&fast, counted ? &fast_bits : nullptr);
                        ASSERT_EQ(got, want) << where;
                        ASSERT_EQ(fast_bits, ref_bits) << where;
                        // Taken after each call, so a report that comes one call too early or too
                        // late fails too.
                        ASSERT_EQ(cap.take(), want_text) << where;
                        expect_same_state(fast, ref, where);
                        if (HasFatalFailure() || got < 0)
                            break;
                    }
                    if (HasFatalFailure())
                        return;
                }
                fclose(ff);
                fclose(rf);
            }
        }
    }
}

TEST(FastPath, AmigaScannerAndDetectionMatchBitByBit)
{
    for (const case_file &c : all_files()) {
        for (int stray = 0; stray < 3; stray++) {
            FILE *ff = file_of(c.content), *rf = file_of(c.content);
            for (int t : {0, 1}) {
                mfm_reader_t fast;
                test_reader(&fast);
                ref_reader ref;
                mfm_read_seek(&fast, ff, t);
                ref_seek(&ref, rf, t);
                for (int i = 0; i < stray; i++) {
                    mfm_read_halfbit(&fast);
                    ref_halfbit(&ref);
                }
                for (int call = 0;; call++) {
                    std::string where = c.name + ", stray " + std::to_string(stray) + ", track " +
                                        std::to_string(t) + ", call " + std::to_string(call);
                    int want = ref_scan_amiga(&ref);
                    int got = mfm_scan_amiga(&fast);
                    ASSERT_EQ(got, want) << where;
                    expect_same_state(fast, ref, where);
                    if (HasFatalFailure())
                        return;
                    if (got < 0)
                        break;
                }
            }
            fclose(ff);
            fclose(rf);
        }
        // Detection takes the first track that shows a pattern.
        FILE *ff = file_of(c.content), *rf = file_of(c.content);
        int want = -1;
        // Tracks past the end of the file read as ones and show no pattern, so a short file ends
        // with -1 after all tracks were tried.
        for (int t = 0; t < MFM_NTRACKS && want < 0; t++) {
            ref_reader ref;
            ref_seek(&ref, rf, t);
            want = ref_detect_track(&ref);
        }
        EXPECT_EQ(mfm_detect_amiga(ff), want) << c.name;
        fclose(ff);
        fclose(rf);
    }
}

// Random mixes of every write, from every cell position of a byte and up to
// and past the end of the track.
// Whole Amiga tracks, sound, damaged, shifted and cut off inside a sector by
// the end of the track or of the file, through the sector decoder.
TEST(FastPath, AmigaSectorsMatchReference)
{
    std::mt19937 rng(17);
    std::vector<case_file> files;
    for (int lead : {100, 450, 700}) {
        for (int stray : {0, 1, 3}) {
            bytes track0 = amiga::pack(amiga::make_track(0, amiga::standard_sectors(lead), lead, stray));
            bytes track1 = amiga::pack(amiga::make_track(1, amiga::standard_sectors(lead + 1), lead, stray));
            bytes both = track0;
            both.insert(both.end(), track1.begin(), track1.end());
            std::string name = "lead " + std::to_string(lead) + ", stray " + std::to_string(stray);
            files.push_back({name, both});
            bytes flipped = both;
            for (int i = 0; i < 60; i++)
                flipped[rng() % flipped.size()] ^= (unsigned char)(1 << (rng() % 8));
            files.push_back({name + ", flipped cells", flipped});
            files.push_back({name + ", cut", bytes(both.begin(), both.begin() + 9000)});
            bytes swapped = both;  // track 1 first: wrong track numbers
            // Only the front is overwritten, so track 1's cells now stand both there and in their
            // own place.
            std::copy(track1.begin(), track1.end(), swapped.begin());
            files.push_back({name + ", swapped", swapped});
        }
    }
    int delivered = 0, data_sums = 0;
    for (const case_file &c : files) {
        FILE *ff = file_of(c.content), *rf = file_of(c.content);
        capture cap;
        for (int t : {0, 1}) {
            mfm_reader_t fast;
            test_reader(&fast);
            ref_reader ref;
            mfm_read_seek(&fast, ff, t);
            ref_seek(&ref, rf, t);
            for (int call = 0;; call++) {
                std::string where = c.name + ", track " + std::to_string(t) + ", call " +
                                    std::to_string(call);
                // Both buffers start as zeros, because a call that finds no more sectors leaves
                // them unwritten and they are compared all the same.
                unsigned char got_data[MFM_SECTOR_SIZE] = {}, want_data[MFM_SECTOR_SIZE] = {};
                std::string want_text;
                int want = ref_read_sector_amiga(&ref, t, want_data, want_text);
                int got = mfm_read_sector_amiga(&fast, got_data);
                ASSERT_EQ(got, want) << where;
                delivered += got >= 0;
                data_sums += want_text.find("data sum") != std::string::npos;
                ASSERT_EQ(cap.take(), want_text) << where;
                ASSERT_EQ(bytes(got_data, got_data + MFM_SECTOR_SIZE),
                          bytes(want_data, want_data + MFM_SECTOR_SIZE))
                    << where;
                expect_same_state(fast, ref, where);
                if (HasFatalFailure())
                    return;
                if (got < 0)
                    break;
            }
        }
        fclose(ff);
        fclose(rf);
    }
    // The cases must reach both outcomes of the data area.
    EXPECT_GT(delivered, 200);
    // Without these two limits the test could pass on files that hardly yield a sector or a bad
    // data sum.
    EXPECT_GT(data_sums, 5);
}

TEST(FastPath, WriterMatchesCellByCell)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; round++) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        mfm_writer_t fast = {};
        ref_writer ref;
        mfm_write_reset(&fast, f);
        // Forty rounds start from 0 to 15 loose cells, so each position within two bytes comes up
        // at least twice.
        for (int i = 0; i < round % 16; i++) {
            int cell = (int)(rng() & 1);
            mfm_write_halfbit(&fast, cell);
            ref_write_halfbit(&ref, cell);
        }
        for (int op = 0; ref.halfbit < MFM_TRACK_HALFBITS; op++) {
            std::string where = "round " + std::to_string(round) + ", op " + std::to_string(op);
            int val = rng() % 4 ? (int)(rng() & 0xFF) : (int)rng();  // bits above 7 ignored
            switch (rng() % 8) {
            case 0: mfm_write_halfbit(&fast, val); ref_write_halfbit(&ref, val); break;
            case 6: {
                int n = 1 + (int)(rng() % 16);
                unsigned cells = (unsigned)rng();  // bits above n - 1 ignored
                mfm_write_cells(&fast, cells, n);
                // The cells go out from bit n - 1 down to bit 0: with n = 3 and low bits 101 they
                // are 1, 0, 1.
                for (int i = n - 1; i >= 0; i--)
                    ref_write_halfbit(&ref, (int)(cells >> i));
                break;
            }
            case 1: mfm_write_bit(&fast, val); ref_write_bit(&ref, val); break;
            case 2:
            case 3: mfm_write_byte(&fast, val); ref_write_byte(&ref, val); break;
            case 4: {
                // The count runs from -5 to 1494; zero and negative counts must write nothing, as
                // the loop below does.
                int n = (int)(rng() % 1500) - 5;
                mfm_write_gap(&fast, n, val);
                for (int i = 0; i < n; i++)
                    ref_write_byte(&ref, val);
                break;
            }
            case 5: {
                int n = (int)(rng() % 1500) - 5;
                bytes data(n > 0 ? (size_t)n : 1);
                for (auto &b : data)
                    b = (unsigned char)rng();
                mfm_write(&fast, data.data(), n);
                for (int i = 0; i < n; i++)
                    ref_write_byte(&ref, data[(size_t)i]);
                break;
            }
            default:
                // A fill ends the track and with it the round, so it is made rare, about one
                // operation in 64, to let the other writes run.
                if (rng() % 8 == 0) {
                    mfm_fill_track(&fast, val);
                    while (ref.halfbit < MFM_TRACK_HALFBITS)
                        ref_write_byte(&ref, val);
                }
            }
            // Flushed after every operation, so the fast writer must have handed over each
            // complete byte by then and can't keep some back until later.
            fflush(f);
            ASSERT_EQ(bytes(buf, buf + len), ref.out) << where;
            ASSERT_EQ(fast.halfbit, ref.halfbit) << where;
            ASSERT_EQ(fast.last, ref.last) << where;
            ASSERT_EQ(fast.byte & 0xFF, ref.byte) << where;
        }
        // The track is already full here, so this fill must add nothing and the length must be
        // exactly one track.
        mfm_fill_track(&fast, 0x4E);
        fflush(f);
        EXPECT_EQ(len, (size_t)MFM_TRACK_BYTES);
        fclose(f);
        free(buf);
    }
}

TEST(FastPath, DumpMatchesCellByCell)
{
    for (const case_file &c : all_files()) {
        for (int verbose = 0; verbose <= 1; verbose++) {
            verbose_setting v(verbose);
            std::string want;
            FILE *rf = file_of(c.content);
            // Files of two tracks or fewer have no third one; the dump must show it as ones, as
            // the reference reads it.
            for (int t = 0; t < 3; t++) {
                ref_reader ref;
                ref_seek(&ref, rf, t);
                want += "Track " + std::to_string(t >> 1) + "/" + std::to_string(t & 1) + ":\n";
                for (int i = 0;; i++) {
                    // Verbose dumps show every cell, plain ones the data bits only. Either way a
                    // line holds 64 digits, and the newline after the loop comes even when the
                    // last line was just ended.
                    int b = verbose ? ref_halfbit(&ref) : ref_bit(&ref);
                    if (b < 0)
                        break;
                    want += (char)('0' + b);
                    if ((i & 63) == 63)
                        want += '\n';
                }
                want += '\n';
            }
            fclose(rf);
            FILE *ff = file_of(c.content);
            capture cap;
            mfm_dump(ff, 3);
            EXPECT_EQ(cap.take(), want) << c.name << ", -v x" << verbose;
            fclose(ff);
        }
    }
}

TEST(FastPath, SlicedChecksumMatchesByteByByte)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 300; round++) {
        // Lengths from 0 to 1099 take in the empty buffer, which must give the starting sum back,
        // and lengths that leave a remainder for whatever step the block form uses.
        bytes data(rng() % 1100);
        for (auto &b : data)
            b = (unsigned char)rng();
        uint16_t start = (uint16_t)rng();
        uint16_t want = start;
        for (unsigned char b : data)
            want = crc16_ccitt_byte(want, b);
        EXPECT_EQ(crc16_ccitt(start, data.data(), data.size()), want)
            << data.size() << " bytes from " << start;
    }
}

}  // namespace
