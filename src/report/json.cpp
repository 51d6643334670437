// kadrix: the disk report as JSON Lines, for scripts: one object per track,
// then one summary object. The field names are fixed; the manual page lists
// them all.
//
//   {"track":T,"cylinder":C,"head":H,"layout":"ibmpc"|"amiga","cells":N,
//    ["density":"fm"|"hd"|"ed",]
//    "copies":[COPY...],["copies_met":N,]"sectors":[SLOT...],"missing":[S...]}
//   COPY: {"cell":N,"id":{"cylinder","head","sector","size"} | {"track","sector"},
//          "id_ok":B,"data_ok":B,"input":I,"revolution":R,["pass":P,]
//          ["sector_gap":BITS,"data_gap":BITS,] "slot":S|null,"faults":[...]}
//   SLOT: {"slot":S,"status":"sound"|"recovered"|"damaged","copies":N}
//   {"summary":{"layout",["format",]"inputs":[...],"tracks","sectors_per_track",
//               ["sizes":[BYTES...],]["rate":KBITS,]"copies","sound","recovered",
//               "damaged","missing"}}
// With a disk format, only the format's tracks; every SLOT also gives its
// "sector" number and "size" in bytes. A track that is not double-density
// MFM names its density, and the summary of a disk with such a track its
// first track's rate: the reports of double-density disks, which scripts
// already read, stay as they were.

#include "report/report.h"
#include "report/utf8.h"

#include <cstdio>
#include <cstring>

static const char *layout_name(int layout)
{
    return layout == MFM_LAYOUT_AMIGA ? "amiga" : "ibmpc";
}

// A name as a JSON string. Bytes that are no UTF-8 are written as the code
// points of the same numbers (Latin-1), so every line stays valid UTF-8 and
// no byte of the name is lost from sight.
static void write_string(const char *text, FILE *out)
{
    const unsigned char *s = (const unsigned char *)(text ? text : "");
    putc('"', out);
    while (*s) {
        unsigned code;
        int n = mfm_measure_utf8(s, &code);
        if (n == 0) {
            fprintf(out, "\\u%04x", *s);
            s++;
        } else if (code == '"' || code == '\\') {
            putc('\\', out);
            putc((int)code, out);
            s++;
        } else if (code < 0x20) {
            fprintf(out, "\\u%04x", code);
            s++;
        } else {
            fwrite(s, 1, (size_t)n, out);
            s += n;
        }
    }
    putc('"', out);
}

static const char *bool_name(int value)
{
    return value ? "true" : "false";
}

static void write_faults(int faults, FILE *out)
{
    static const struct {
        int bit;
        const char *name;
    } fault_names[] = {
        {MFM_FAULT_ID_SUM, "id_checksum"},       {MFM_FAULT_DATA_SUM, "data_checksum"},
        {MFM_FAULT_CYL_HEAD, "cylinder_head"},   {MFM_FAULT_SIZE, "size"},
        {MFM_FAULT_DATA_TAG, "data_mark"},       {MFM_FAULT_SECTOR_NUMBER, "sector_number"},
        {MFM_FAULT_TRACK_NUMBER, "track_number"}, {MFM_FAULT_CUT, "cut"},
    };
    const char *sep = "";
    fputs("\"faults\":[", out);
    for (const auto &f : fault_names) {
        if (faults & f.bit) {
            fprintf(out, "%s\"%s\"", sep, f.name);
            sep = ",";
        }
    }
    putc(']', out);
}

static void write_copy(const mfm_copy_t *c, int layout, FILE *out)
{
    fprintf(out, "{\"cell\":%d,", c->cell);
    if (layout == MFM_LAYOUT_AMIGA)
        fprintf(out, "\"id\":{\"track\":%d,\"sector\":%d},", c->id[0], c->id[1]);
    else
        fprintf(out, "\"id\":{\"cylinder\":%d,\"head\":%d,\"sector\":%d,\"size\":%d},", c->id[0],
                c->id[1], c->id[2], c->id[3]);
    fprintf(out, "\"id_ok\":%s,\"data_ok\":%s,\"input\":%d,\"revolution\":%d,",
            bool_name(c->id_ok), bool_name(c->data_ok), c->input, c->revolution);
    // Only a copy from a retry of a flux track names its pass.
    if (c->pass > 0)
        fprintf(out, "\"pass\":%d,", c->pass);
    if (layout != MFM_LAYOUT_AMIGA)
        fprintf(out, "\"sector_gap\":%d,\"data_gap\":%d,", c->sector_gap, c->data_gap);
    if (c->slot < 0)
        fputs("\"slot\":null,", out);
    else
        fprintf(out, "\"slot\":%d,", c->slot);
    write_faults(c->faults, out);
    putc('}', out);
}

// The density of track t: by the format's plan of it, else by the cells
// of a revolution (a double-density one holds about 100,000); its rate in
// kbit/s into *rate.
static const char *track_density(const mfm_disk_report_t *r, int t, int *rate)
{
    if (r->format) {
        mfm_track_plan_t plan;
        mfm_plan_track(r->format, t, &plan);
        *rate = plan.rate;
        return mfm_density_name(plan.fm, plan.rate);
    }
    int cells = r->track[t].cells;
    *rate = cells > 300000 ? 1000 : cells > 150000 ? 500 : 250;
    return mfm_density_name(0, *rate);
}

static void write_track(const mfm_disk_report_t *r, int t, FILE *out)
{
    static const char *const status_names[] = {"missing", "sound", "recovered", "damaged"};
    const mfm_track_report_t *tr = &r->track[t];
    int nslots = mfm_slots_in_use(r, t);
    int nlisted = tr->nlisted < MFM_MAX_COPIES_LISTED ? tr->nlisted : MFM_MAX_COPIES_LISTED;

    fprintf(out, "{\"track\":%d,\"cylinder\":%d,\"head\":%d,\"layout\":\"%s\",\"cells\":%d,", t,
            t >> 1, t & 1, layout_name(r->layout), tr->cells);
    int rate;
    const char *density = track_density(r, t, &rate);
    if (strcmp(density, "dd") != 0)
        fprintf(out, "\"density\":\"%s\",", density);
    fputs("\"copies\":[", out);
    for (int k = 0; k < nlisted; k++) {
        if (k)
            putc(',', out);
        write_copy(&tr->copies[k], r->layout, out);
    }
    putc(']', out);
    // Only where the list was cut short: then it tells how many there were.
    if (tr->ncopies > nlisted)
        fprintf(out, ",\"copies_met\":%d", tr->ncopies);
    fputs(",\"sectors\":[", out);
    // With a format: each slot's own sector number and size, from the
    // track's plan.
    mfm_track_plan_t plan{};
    if (r->format)
        mfm_plan_track(r->format, t, &plan);
    const char *sep = "";
    for (int s = 0; s < nslots; s++) {
        const mfm_slot_t *slot = &tr->slot[s];
        if (slot->status <= MFM_SLOT_MISSING || slot->status > MFM_SLOT_DAMAGED)
            continue;
        fprintf(out, "%s{\"slot\":%d,\"status\":\"%s\",\"copies\":%d", sep, s,
                status_names[slot->status], slot->ncopies);
        if (r->format)
            fprintf(out, ",\"sector\":%d,\"size\":%d", plan.first_id + s,
                    mfm_size_of_code(plan.size_code[s]));
        putc('}', out);
        sep = ",";
    }
    fputs("],\"missing\":[", out);
    sep = "";
    for (int s = 0; s < nslots; s++) {
        int status = tr->slot[s].status;
        if (status <= MFM_SLOT_MISSING || status > MFM_SLOT_DAMAGED) {
            fprintf(out, "%s%d", sep, s);
            sep = ",";
        }
    }
    fputs("]}\n", out);
}

// The sizes of the format's sectors, each once, smallest first.
static void write_sizes(const mfm_format_t *f, FILE *out)
{
    int have[7] = {};
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        for (int i = 0; i < plan.nsectors; i++)
            have[plan.size_code[i]] = 1;
    }
    fputs("\"sizes\":[", out);
    const char *sep = "";
    for (int n = 0; n < 7; n++)
        if (have[n]) {
            fprintf(out, "%s%d", sep, mfm_size_of_code(n));
            sep = ",";
        }
    fputs("],", out);
}

void mfm_write_json(const mfm_disk_report_t *r, FILE *out)
{
    int ntracks = r->ntracks < MFM_MAX_TRACKS ? r->ntracks : MFM_MAX_TRACKS;
    long copies = 0;
    int ntracks_shown = 0;
    int rate = 0, not_dd = 0;
    for (int t = 0; t < ntracks; t++) {
        if (!mfm_track_of_disk(r, t))
            continue;
        int track_rate;
        not_dd |= strcmp(track_density(r, t, &track_rate), "dd") != 0;
        if (!rate && (!r->format || mfm_format_track_sectors(r->format, t)))
            rate = track_rate;
        write_track(r, t, out);
        copies += r->track[t].ncopies;
        ntracks_shown++;
    }
    fprintf(out, "{\"summary\":{\"layout\":\"%s\",", layout_name(r->layout));
    if (r->format) {
        fputs("\"format\":", out);
        write_string(r->format->name, out);
        putc(',', out);
    }
    fputs("\"inputs\":[", out);
    int ninputs = r->ninputs < MFM_MAX_INPUTS ? r->ninputs : MFM_MAX_INPUTS;
    for (int k = 0; k < ninputs; k++) {
        if (k)
            putc(',', out);
        write_string(r->inputs[k], out);
    }
    fprintf(out, "],\"tracks\":%d,\"sectors_per_track\":%d,",
            r->format ? ntracks_shown : r->ntracks, r->nsectors_per_track);
    if (r->format)
        write_sizes(r->format, out);
    if (not_dd)
        fprintf(out, "\"rate\":%d,", rate);
    fprintf(out,
            "\"copies\":%ld,\"sound\":%d,\"recovered\":%d,\"damaged\":%d,\"missing\":%d}}\n",
            copies, r->sound, r->recovered, r->damaged, r->missing);
}
