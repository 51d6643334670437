// The HFE writer: version 1 cell images for drive emulators, from cells in
// native order; one kind of the track sink (sink.cpp).
//
//   block 0       header: "HXCPICFE", 0, cylinders, 2 sides, encoding,
//                 250 (2 bytes), 300 (2 bytes), interface, 1, 1 (2 bytes),
//                 then FF to the end of the block
//   block 1 on    track list: per cylinder its first block (2 bytes) and
//                 the bytes of both sides (2 bytes), FF to a whole block
//   cylinder data every block 256 bytes of side 0, then 256 of side 1; the
//                 first cell of every byte in bit 0; gap fill past the end
//                 of a side
// Multi-byte fields little-endian.
#include "container/container.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

constexpr int BLOCK = 512;
constexpr int HALF_BLOCK = BLOCK / 2;
constexpr int SIDE_CAPACITY = (MFM_HFE_MAX_SIDE_BYTES + HALF_BLOCK - 1) / HALF_BLOCK * HALF_BLOCK;
constexpr int MAX_CYLINDERS = MFM_HFE_MAX_TRACKS / 2;
constexpr int LIST_CAPACITY = (MAX_CYLINDERS * 4 + BLOCK - 1) / BLOCK * BLOCK;

// Gap fill: 4E bytes one after another, each after a 0 cell (4E ends in
// one): 9254 9254 ..., in native order.
constexpr unsigned GAP_CELLS = mfm_cell_table.cells[0][0x4E];
static_assert(GAP_CELLS == 0x9254 && (GAP_CELLS & 1) == 0);


// The HFE being written, made by its begin.
struct mfm_hfe_out_t {
    FILE *out;
    int ntracks;
    int ncylinders;
    int side_cells[MFM_HFE_MAX_TRACKS];
    int next_cylinder;  // the cylinder to be written next
    int held;           // the cylinder in the buffer, -1 when none
    unsigned char cylinder[2][SIDE_CAPACITY];  // native order, whole half blocks
    unsigned char block[BLOCK];
    unsigned char list[LIST_CAPACITY];
};

static void put16(unsigned char *at, int value)
{
    at[0] = (unsigned char)(value & 0xFF);
    at[1] = (unsigned char)(value >> 8 & 0xFF);
}

static int cells_of(const mfm_hfe_out_t *hfe, int t)
{
    return t < hfe->ntracks ? hfe->side_cells[t] : 0;
}

// Bytes of each side of cylinder c: the longer side's.
static int side_bytes(const mfm_hfe_out_t *hfe, int c)
{
    int a = cells_of(hfe, 2 * c), b = cells_of(hfe, 2 * c + 1);
    return ((a > b ? a : b) + 7) / 8;
}

static int half_blocks(const mfm_hfe_out_t *hfe, int c)
{
    return (side_bytes(hfe, c) + HALF_BLOCK - 1) / HALF_BLOCK;
}

static void hold_blank(mfm_hfe_out_t *hfe, int c)
{
    int n = half_blocks(hfe, c) * HALF_BLOCK;
    for (int side = 0; side < 2; side++)
        for (int i = 0; i < n; i++)
            hfe->cylinder[side][i] = (unsigned char)(i & 1 ? GAP_CELLS & 0xFF : GAP_CELLS >> 8);
    hfe->held = c;
}

// Writes the next cylinder: the one held, or gap fill when none was given.
static void write_cylinder(mfm_hfe_out_t *hfe)
{
    int c = hfe->next_cylinder;
    if (hfe->held != c)
        hold_blank(hfe, c);
    unsigned char *block = hfe->block;
    for (int b = 0; b < half_blocks(hfe, c); b++) {
        for (int i = 0; i < HALF_BLOCK; i++) {
            block[i] = mfm_reversed_bits.of[hfe->cylinder[0][b * HALF_BLOCK + i]];
            block[HALF_BLOCK + i] = mfm_reversed_bits.of[hfe->cylinder[1][b * HALF_BLOCK + i]];
        }
        fwrite(block, 1, BLOCK, hfe->out);
    }
    hfe->next_cylinder++;
    hfe->held = -1;
}

int mfm_is_hfe_name(const char *name)
{
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".hfe") == 0;
}

mfm_hfe_out_t *mfm_hfe_begin(FILE *out, const mfm_sink_setup_t *setup)
{
    int ntracks = setup->ntracks;
    if (ntracks < 0 || ntracks > MFM_HFE_MAX_TRACKS) {
        errno = EINVAL;
        return nullptr;
    }
    for (int t = 0; t < ntracks; t++)
        if (setup->side_cells[t] < 0 || setup->side_cells[t] > MFM_HFE_MAX_CELLS) {
            errno = EINVAL;
            return nullptr;
        }
    mfm_hfe_out_t *hfe = static_cast<mfm_hfe_out_t *>(malloc(sizeof *hfe));
    if (!hfe)
        return nullptr;
    hfe->out = out;
    hfe->ntracks = ntracks;
    hfe->ncylinders = (ntracks + 1) / 2;
    memcpy(hfe->side_cells, setup->side_cells, sizeof hfe->side_cells[0] * (size_t)ntracks);
    hfe->next_cylinder = 0;
    hfe->held = -1;
    unsigned char *block = hfe->block;
    memset(block, 0xFF, BLOCK);
    memcpy(block, "HXCPICFE", 8);
    block[8] = 0;  // format revision
    block[9] = (unsigned char)hfe->ncylinders;
    block[10] = 2;
    block[11] = setup->amiga ? 1 : setup->fm ? 2 : 0;  // Amiga MFM, ISO/IBM FM or MFM
    put16(block + 12, setup->rate_kbps);  // 250 kbit/s: 2 us cells
    put16(block + 14, setup->rpm);
    block[16] = setup->amiga ? 4 : setup->hd ? 1 : 0;  // Amiga DD, IBM PC HD or DD
    block[17] = 1;
    put16(block + 18, 1);       // the track list's block
    // 20 on: write allowed, single step, no alternate encodings: all FF;
    // an FM track 0 of a disk of MFM is named there (00: in use, 02: FM).
    for (int side = 0; side < 2; side++)
        if (setup->fm_track0 >> side & 1) {
            block[22 + 2 * side] = 0x00;
            block[23 + 2 * side] = 0x02;
        }
    fwrite(block, 1, BLOCK, out);
    unsigned char *list = hfe->list;
    int list_bytes =
        hfe->ncylinders == 0 ? BLOCK : (hfe->ncylinders * 4 + BLOCK - 1) / BLOCK * BLOCK;
    memset(list, 0xFF, (size_t)list_bytes);
    int first = 1 + list_bytes / BLOCK;
    for (int c = 0; c < hfe->ncylinders; c++) {
        put16(list + 4 * c, first);
        put16(list + 4 * c + 2, 2 * side_bytes(hfe, c));
        first += half_blocks(hfe, c);
    }
    fwrite(list, 1, (size_t)list_bytes, out);
    return hfe;
}

void mfm_hfe_write_track(mfm_hfe_out_t *hfe, int t, const unsigned char *cells, int ncells)
{
    int c = t / 2;
    if (t < 0 || t >= hfe->ntracks || c < hfe->next_cylinder)
        return;  // out of order: its cylinder is written already
    while (hfe->next_cylinder < c)
        write_cylinder(hfe);
    if (hfe->held != c)
        hold_blank(hfe, c);
    if (ncells > hfe->side_cells[t])
        ncells = hfe->side_cells[t];
    unsigned char *side = hfe->cylinder[t & 1];
    int whole = ncells / 8, rest = ncells % 8;
    memcpy(side, cells, (size_t)whole);
    if (rest) {
        unsigned char given = (unsigned char)(0xFF00 >> rest);  // the first rest cells
        side[whole] = (unsigned char)((cells[whole] & given) | (side[whole] & ~given));
    }
    if ((t & 1) || t == hfe->ntracks - 1)
        write_cylinder(hfe);
}

void mfm_hfe_end(mfm_hfe_out_t *hfe)
{
    while (hfe->next_cylinder < hfe->ncylinders)
        write_cylinder(hfe);
    free(hfe);
}
