// kadrix: the disk report as a picture: an SVG 1.1 file with two discs
// (head 0 left, head 1 right), one ring per cylinder, every sector an arc
// coloured by its outcome, a hover title on every arc, and a legend.
//
// Geometry, in SVG user units (the tests measure the rendered picture by it):
//   disc centres          (330, 400) for head 0, (1010, 400) for head 1
//   ring of cylinder c    centred on radius 310 - 3.5 c, 3 wide (cylinder 0 outside);
//                         with a disk format only its cylinders and heads
//   angle of cell n       n / cells of a turn, from the top, clockwise
//   sector footprint      IBM PC 8,992 cells (first A1 of the ID field to the
//                         data CRC), Amiga 8,672 (first 4489 to the last data
//                         byte); an arc is drawn over its first 94 %
//   missing slots         in the free part of the ring (the ring less the
//                         footprints of the arcs), where a footprint fits: the
//                         longest free stretches first, as many as fit in each,
//                         evenly spread in it, in slot order clockwise

#include "report/report.h"
#include "report/utf8.h"

#include <cstdio>

namespace {

constexpr double DISC_CX[2] = {330, 1010};
constexpr double DISC_CY = 400;
constexpr double RING_OUTER = 310;  // centre line of cylinder 0
constexpr double RING_STEP = 3.5;
constexpr double RING_WIDTH = 3;
constexpr int NCYLINDERS = MFM_MAX_TRACKS / 2;
constexpr int IBMPC_FOOTPRINT_CELLS = 8992;  // (3 + 1 + 4 + 2 + 22 + 12 + 3 + 1 + 512 + 2) x 16
constexpr int AMIGA_FOOTPRINT_CELLS = 8672;  // (2 + 4 + 16 + 4 + 4 + 512) x 16
constexpr double DRAWN_PART = 0.94;           // the rest keeps neighbours apart
constexpr double MAP_WIDTH = 1340;
constexpr double LEGEND_TOP = 750;
constexpr double LINE_STEP = 18;

// Okabe-Ito colours: apart for every common colour blindness, and apart in
// lightness too, so they survive a grey printout.
const char *const COLOUR_SOUND = "#0072B2";      // blue
const char *const COLOUR_RECOVERED = "#E69F00";  // orange
const char *const COLOUR_DAMAGED = "#D55E00";    // vermillion
const char *const COLOUR_MISSING = "#000000";    // black
const char *const COLOUR_EMPTY = "#D9D9D9";      // track with no sector: pale grey
const char *const COLOUR_GUIDE = "#F3F3F3";      // the free part of a ring

// An arc on a ring, in turns from the top.
struct arc_t {
    double start;
    double length;
    int slot;
    int status;
    const mfm_copy_t *copy;  // the copy that decided the slot; null for a placed marker
};

}  // namespace

static double ring_radius(int cylinder)
{
    return RING_OUTER - RING_STEP * cylinder;
}

// A name as XML text. Bytes that are no UTF-8 become the characters of the
// same numbers (Latin-1); control characters, which XML 1.0 cannot hold
// even as references, become U+FFFD.
static void write_xml_text(const char *text, FILE *out)
{
    const unsigned char *s = (const unsigned char *)(text ? text : "");
    while (*s) {
        unsigned code;
        int n = mfm_measure_utf8(s, &code);
        if (n == 0) {
            fprintf(out, "&#x%X;", *s);
            s++;
            continue;
        }
        switch (code) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '"': fputs("&quot;", out); break;
        case '\'': fputs("&apos;", out); break;
        default:
            if (code < 0x20 || code == 0xFFFE || code == 0xFFFF)
                fputs("&#xFFFD;", out);
            else
                fwrite(s, 1, (size_t)n, out);
        }
        s += n;
    }
}

// "Track 12/1 sector 5" as the checksum lines name a sector: IBM PC sectors
// from 1, Amiga tracks as one number and sectors from 0.
// With a disk format, the slot's own sector number.
static int format_place(char *buf, int size, const mfm_disk_report_t *r, int t, int slot)
{
    if (r->layout == MFM_LAYOUT_AMIGA)
        return snprintf(buf, (size_t)size, "track %d sector %d", t, slot);
    int first = 1;
    if (r->format) {
        mfm_track_plan_t plan;
        mfm_plan_track(r->format, t, &plan);
        first = plan.first_id;
    }
    return snprintf(buf, (size_t)size, "Track %d/%d sector %d", t >> 1, t & 1, first + slot);
}

// Appends one more fault to the list in buf, behind ", ".
static void add_fault(char *buf, int size, int *len, const char *fmt, int a, int b)
{
    char fault[64];
    snprintf(fault, sizeof fault, fmt, a, b);
    if (*len < size)
        *len += snprintf(buf + *len, (size_t)(size - *len), "%s%s", *len ? ", " : "", fault);
    if (*len >= size)
        *len = size - 1;
}

// The faults of a copy in the words of the text report, joined by ", ";
// the checksum faults only when with_sums is set.
static int format_faults(char *buf, int size, const mfm_copy_t *c, int layout, int with_sums)
{
    int len = 0;
    buf[0] = 0;
    if (with_sums && (c->faults & MFM_FAULT_ID_SUM))
        add_fault(buf, size, &len, "header checksum failed", 0, 0);
    if (with_sums && (c->faults & MFM_FAULT_DATA_SUM))
        add_fault(buf, size, &len, "data checksum failed", 0, 0);
    if (c->faults & MFM_FAULT_CYL_HEAD)
        add_fault(buf, size, &len, "incorrect c/h = %d/%d", c->id[0], c->id[1]);
    if (c->faults & MFM_FAULT_SIZE)
        add_fault(buf, size, &len, "incorrect block size = %d", c->id[3], 0);
    if (c->faults & MFM_FAULT_DATA_TAG)
        add_fault(buf, size, &len, "incorrect data tag", 0, 0);
    if (c->faults & MFM_FAULT_CUT)
        add_fault(buf, size, &len, "cut by the end of the track", 0, 0);
    if (layout == MFM_LAYOUT_AMIGA && (c->faults & MFM_FAULT_TRACK_NUMBER))
        add_fault(buf, size, &len, "incorrect track number %d", c->id[0], 0);
    return len;
}

static void write_title(const arc_t *a, const mfm_disk_report_t *r, int t, FILE *out)
{
    const mfm_track_report_t *tr = &r->track[t];
    int layout = r->layout;
    char place[48], faults[160];
    format_place(place, sizeof place, r, t, a->slot);
    fprintf(out, "<title>%s: ", place);
    int ncopies = tr->slot[a->slot].ncopies;
    switch (a->status) {
    case MFM_SLOT_SOUND:
        if (a->copy && format_faults(faults, sizeof faults, a->copy, layout, 0) > 0)
            fprintf(out, "sound; %s", faults);
        else
            fputs("sound", out);
        break;
    case MFM_SLOT_RECOVERED:
        fprintf(out, "recovered from %d damaged copies", ncopies);
        break;
    case MFM_SLOT_DAMAGED: {
        int nfaults = a->copy ? format_faults(faults, sizeof faults, a->copy, layout, 1) : 0;
        if (ncopies > 1) {
            fprintf(out, "no sound copy in %d copies", ncopies);
            if (nfaults)
                fprintf(out, " (last: %s)", faults);
        } else {
            fputs(nfaults ? faults : "damaged", out);
        }
        break;
    }
    default:
        fputs("missing", out);
    }
    fputs("</title>", out);
}

// The copy whose bytes went into the image: the last sound one met, or
// else the last one met (a vote keeps the place of the last one too).
static const mfm_copy_t *deciding_copy(const mfm_track_report_t *tr, int slot, int status)
{
    const mfm_copy_t *last = nullptr, *last_sound = nullptr;
    int nlisted = tr->nlisted < MFM_MAX_COPIES_LISTED ? tr->nlisted : MFM_MAX_COPIES_LISTED;
    for (int k = 0; k < nlisted; k++) {
        const mfm_copy_t *c = &tr->copies[k];
        if (c->slot != slot)
            continue;
        last = c;
        if (c->id_ok && c->data_ok)
            last_sound = c;
    }
    return status == MFM_SLOT_SOUND && last_sound ? last_sound : last;
}

// The sine of an angle given in turns. Its own series rather than the math
// library's: the picture needs a tenth of a pixel, and every other run
// would pay for mapping the library.
static double sin_of_turn(double turns)
{
    constexpr double PI = 3.141592653589793;
    double t = turns - (double)(long long)turns;  // (-1, 1)
    if (t > 0.5)
        t -= 1;
    if (t < -0.5)
        t += 1;
    double x = t * 2 * PI;  // [-pi, pi], folded to [-pi/2, pi/2]
    if (x > PI / 2)
        x = PI - x;
    if (x < -PI / 2)
        x = -PI - x;
    // Taylor to x^11: off by less than 4e-8 at pi/2.
    double x2 = x * x;
    return x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72 * (1 - x2 / 110)))));
}

static void write_arc_path(double cx, double cy, double radius, double start, double length,
                           const char *colour, FILE *out)
{
    double end = start + length;
    fprintf(out, "<path stroke=\"%s\" d=\"M%.1f %.1fA%.1f %.1f 0 %d 1 %.1f %.1f\">", colour,
            cx + radius * sin_of_turn(start), cy - radius * sin_of_turn(start + 0.25), radius,
            radius, length > 0.5 ? 1 : 0, cx + radius * sin_of_turn(end),
            cy - radius * sin_of_turn(end + 0.25));
}

// Sorts the arcs by their start, by insertion: there are at most a
// track's slots.
static void sort_arcs(arc_t *arcs, int n)
{
    for (int i = 1; i < n; i++) {
        arc_t a = arcs[i];
        int j = i;
        for (; j > 0 && arcs[j - 1].start > a.start; j--)
            arcs[j] = arcs[j - 1];
        arcs[j] = a;
    }
}

// Places the slots that have no copy to show (the missing ones) in the
// free part of the ring, appended to arcs behind the placed ones. They go
// where a sector fits: the longest free stretches first, as many in each
// as fit there, spread evenly in it, in slot order clockwise. Where fewer
// fit, they are spread evenly over the whole free part, taken as one length.
static int place_markers(arc_t *arcs, int nplaced, const int *unplaced, const int *statuses,
                         int nunplaced, double footprint)
{
    constexpr int MAX_GAPS = MFM_FORMAT_MAX_SECTORS + 1;
    double gap_start[MAX_GAPS], gap_length[MAX_GAPS];
    int ngaps = 0;
    if (nplaced == 0) {
        gap_start[0] = 0, gap_length[0] = 1, ngaps = 1;
    }
    for (int i = 0; i < nplaced; i++) {
        double end = arcs[i].start + footprint;
        double next = i + 1 < nplaced ? arcs[i + 1].start : arcs[0].start + 1;
        if (next > end) {
            gap_start[ngaps] = end;
            gap_length[ngaps] = next - end;
            ngaps++;
        }
    }

    // How many go into each stretch, the longest ones first.
    int share[MAX_GAPS] = {}, taken[MAX_GAPS] = {};
    int left = nunplaced;
    while (left > 0) {
        int longest = -1;
        for (int g = 0; g < ngaps; g++)
            if (!taken[g] && (longest < 0 || gap_length[g] > gap_length[longest]))
                longest = g;
        if (longest < 0)
            break;
        taken[longest] = 1;
        int room = (int)(gap_length[longest] / footprint);
        share[longest] = room < left ? room : left;
        left -= share[longest];
    }
    if (left > 0) {
        // Too little room: all of the free part as one length, cut in equal parts.
        double free_total = 0;
        for (int g = 0; g < ngaps; g++)
            free_total += gap_length[g];
        double gap_one_start = ngaps > 0 ? gap_start[0] : 0;
        ngaps = 1;
        gap_start[0] = gap_one_start;
        gap_length[0] = free_total;
        share[0] = nunplaced;
    }

    int n = nplaced, next_slot = 0;
    for (int g = 0; g < ngaps; g++) {
        if (share[g] == 0)
            continue;
        double spacing = gap_length[g] / share[g];
        double length = footprint < spacing ? footprint : spacing;
        for (int j = 0; j < share[g]; j++, next_slot++) {
            arc_t *a = &arcs[n++];
            a->start = gap_start[g] + (j + 0.5) * spacing - length / 2;
            a->length = length;
            a->slot = unplaced[next_slot];
            a->status = statuses[next_slot];
            a->copy = nullptr;
        }
    }
    return n;
}

static const char *status_colour(int status)
{
    switch (status) {
    case MFM_SLOT_SOUND: return COLOUR_SOUND;
    case MFM_SLOT_RECOVERED: return COLOUR_RECOVERED;
    case MFM_SLOT_DAMAGED: return COLOUR_DAMAGED;
    default: return COLOUR_MISSING;
    }
}

// One ring: its guide circle, then an arc for every slot in use.
static void write_track(const mfm_disk_report_t *r, int t, FILE *out)
{
    int head = t & 1, cylinder = t >> 1;
    double cx = DISC_CX[head], radius = ring_radius(cylinder);
    const mfm_track_report_t *tr = &r->track[t];
    int nslots = mfm_slots_in_use(r, t);

    int any = 0;
    for (int s = 0; s < nslots && t < r->ntracks; s++)
        if (tr->slot[s].status > MFM_SLOT_MISSING && tr->slot[s].status <= MFM_SLOT_DAMAGED)
            any = 1;
    if (!any) {
        fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" stroke=\"%s\">", cx, DISC_CY,
                radius, COLOUR_EMPTY);
        if (r->layout == MFM_LAYOUT_AMIGA)
            fprintf(out, "<title>track %d: no sectors</title></circle>\n", t);
        else
            fprintf(out, "<title>Track %d/%d: no sectors</title></circle>\n", cylinder, head);
        return;
    }
    fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\" stroke=\"%s\"/>\n", cx, DISC_CY, radius,
            COLOUR_GUIDE);

    int cells = tr->cells > 0 ? tr->cells : MFM_TRACK_HALFBITS;
    int footprint_cells =
        r->layout == MFM_LAYOUT_AMIGA ? AMIGA_FOOTPRINT_CELLS : IBMPC_FOOTPRINT_CELLS;
    if (r->format) {
        // A format's sectors by the largest of the track.
        mfm_track_plan_t plan;
        mfm_plan_track(r->format, t, &plan);
        int largest = 0;
        for (int i = 0; i < plan.nsectors; i++)
            if (mfm_size_of_code(plan.size_code[i]) > largest)
                largest = mfm_size_of_code(plan.size_code[i]);
        footprint_cells = IBMPC_FOOTPRINT_CELLS + (largest - MFM_SECTOR_SIZE) * 16;
    }
    double footprint = (double)footprint_cells / cells;
    if (footprint > 0.9)
        footprint = 0.9;

    arc_t arcs[MFM_FORMAT_MAX_SECTORS];
    int unplaced[MFM_FORMAT_MAX_SECTORS], unplaced_status[MFM_FORMAT_MAX_SECTORS];
    int nplaced = 0, nunplaced = 0;
    for (int s = 0; s < nslots; s++) {
        int status = tr->slot[s].status;
        if (status < MFM_SLOT_MISSING || status > MFM_SLOT_DAMAGED)
            status = MFM_SLOT_MISSING;
        const mfm_copy_t *c = status == MFM_SLOT_MISSING ? nullptr : deciding_copy(tr, s, status);
        if (!c) {
            // Missing, or its copies are past the listed ones: no place known.
            unplaced[nunplaced] = s;
            unplaced_status[nunplaced++] = status;
            continue;
        }
        double start = (double)c->cell / cells;
        start -= (double)(long long)start;  // cells count up from 0
        arcs[nplaced++] = {start, footprint, s, status, c};
    }
    sort_arcs(arcs, nplaced);
    int narcs = place_markers(arcs, nplaced, unplaced, unplaced_status, nunplaced, footprint);
    for (int k = 0; k < narcs; k++) {
        const arc_t *a = &arcs[k];
        write_arc_path(cx, DISC_CY, radius, a->start, a->length * DRAWN_PART,
                       status_colour(a->status), out);
        write_title(a, r, t, out);
        fputs("</path>\n", out);
    }
}

static void write_swatch(double x, double y, const char *colour, const char *label, int count,
                         FILE *out)
{
    fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"14\" fill=\"%s\"/>", x, y - 12,
            colour);
    if (count >= 0)
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s: %d</text>\n", x + 20, y, label, count);
    else
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n", x + 20, y, label);
}

void mfm_write_map(const mfm_disk_report_t *r, FILE *out)
{
    int ninputs = r->ninputs < MFM_MAX_INPUTS ? r->ninputs : MFM_MAX_INPUTS;
    if (ninputs < 0)
        ninputs = 0;
    double height = LEGEND_TOP + LINE_STEP * (ninputs + 3);
    const char *layout = r->layout == MFM_LAYOUT_AMIGA ? "Amiga" : "IBM PC";

    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
    fprintf(out,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" "
            "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" "
            "font-size=\"14\">\n",
            MAP_WIDTH, height, MAP_WIDTH, height);
    fputs("<title>kadrix map:", out);
    for (int k = 0; k < ninputs; k++) {
        putc(' ', out);
        write_xml_text(r->inputs[k], out);
    }
    fputs("</title>\n", out);
    fprintf(out, "<rect width=\"%.0f\" height=\"%.0f\" fill=\"#FFFFFF\"/>\n", MAP_WIDTH, height);
    fputs("<text x=\"20\" y=\"28\" font-size=\"18\">", out);
    if (r->format) {
        write_xml_text(r->format->name, out);
        fprintf(out, ", %d tracks, %d sectors per track", r->format->cylinders * r->format->heads,
                r->nsectors_per_track);
    } else {
        fprintf(out, "%s, %d tracks, %d sectors per track", layout, r->ntracks,
                r->nsectors_per_track);
    }
    fputs("</text>\n"
          "<text x=\"20\" y=\"48\">cylinder 0 outside; the start of a track at the top, "
          "turning clockwise</text>\n",
          out);
    int nheads = r->format ? r->format->heads : 2;
    for (int head = 0; head < nheads; head++)
        fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">head %d</text>\n",
                DISC_CX[head], DISC_CY - RING_OUTER - 12, head);

    fprintf(out, "<g fill=\"none\" stroke-width=\"%.1f\">\n", RING_WIDTH);
    // Without a format, a track file's 160 tracks.
    for (int t = 0; t < (r->format ? NCYLINDERS * 2 : MFM_NTRACKS); t++)
        if (mfm_track_of_disk(r, t))
            write_track(r, t, out);
    fputs("</g>\n", out);

    double y = LEGEND_TOP;
    write_swatch(20, y, COLOUR_SOUND, "sound", r->sound, out);
    write_swatch(200, y, COLOUR_RECOVERED, "recovered", r->recovered, out);
    write_swatch(380, y, COLOUR_DAMAGED, "damaged", r->damaged, out);
    write_swatch(560, y, COLOUR_MISSING, "missing", r->missing, out);
    write_swatch(740, y, COLOUR_EMPTY, "track with no sectors", -1, out);
    y += LINE_STEP * 1.5;
    fprintf(out, "<text x=\"20\" y=\"%.1f\">%s:</text>\n", y, ninputs == 1 ? "input" : "inputs");
    for (int k = 0; k < ninputs; k++) {
        y += LINE_STEP;
        fprintf(out, "<text x=\"40\" y=\"%.1f\">", y);
        write_xml_text(r->inputs[k], out);
        fputs("</text>\n", out);
    }
    fputs("</svg>\n", out);
}
