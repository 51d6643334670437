// The SVG map: well-formed for xmllint, made only of plain drawing elements,
// a title on every arc in the text report's words, the names escaped, and
// drawn by rsvg-convert with the right colour where the map's documented
// geometry puts a sound, a damaged, a recovered and a missing sector. Each
// part is skipped where its tool is absent.
#include "cli.h"
#include "report_fixture.h"
#include "tool_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The geometry as the map's header documents it.
constexpr double DISC_CX[2] = {330, 1010};
constexpr double DISC_CY = 400;
constexpr double RING_OUTER = 310;
// Both tracks of a cylinder have the same radius, one on each disc, so 80 cylinders reach inward
// to 310 - 79 x 3.5 = 33.5 units.
constexpr double RING_STEP = 3.5;
// An arc covers this share of its sector's footprint and leaves the rest open, so the ring shows
// even between sectors that nearly touch.
constexpr double DRAWN_PART = 0.94;
// 8992 cells are 562 bytes of 16 cells each: the 10, 22 and 530 summed in IBMPC_SPACING, without
// the gap and sync after them. That is about 0.0878 of a turn.
constexpr double IBMPC_FOOTPRINT = 8992.0 / 102400;
// 8672 cells are 542 bytes: a 544-byte sector less the two bytes ahead of its first sync word.
constexpr double AMIGA_FOOTPRINT = 8672.0 / 102400;

struct rgb {
    int r, g, b;
};
// expect_colours allows 8 per channel, so two of these must differ by more than 16 in some channel
// to be told apart. The closest pair, EMPTY and GUIDE, differ by 26.
constexpr rgb SOUND{0x00, 0x72, 0xB2}, RECOVERED{0xE6, 0x9F, 0x00}, DAMAGED{0xD5, 0x5E, 0x00},
    MISSING{0, 0, 0}, EMPTY{0xD9, 0xD9, 0xD9}, GUIDE{0xF3, 0xF3, 0xF3};

// A point of the picture, in user units.
struct point {
    double x, y;
};

// The point on track t's ring at a fraction of a turn from the top, clockwise.
point on_ring(int t, double turns)
{
    // The shift gives the cylinder: tracks 80 and 81 both lie at 310 - 40 x 3.5 = 170.
    double radius = RING_OUTER - RING_STEP * (t >> 1);
    double angle = 2 * M_PI * turns;
    // The low bit of t picks the disc. SVG's y axis points down, so subtracting the cosine puts 0
    // turns at the top and a growing angle runs clockwise: track 81 at 0.25 turns is (1180, 400).
    return {DISC_CX[t & 1] + radius * sin(angle), DISC_CY - radius * cos(angle)};
}

// The middle of the arc of a sector whose first sync byte is at cell.
point sector_middle(int t, int cell, double footprint, int cells = 102400)
{
    // The arc starts at the sync cell and only its end is cut short, so the middle is half the
    // drawn part, not half the footprint. For cell 2400 of 102,400 that is 0.0234 + 0.0878 x 0.47
    // = 0.0647 turns. The cast keeps the division from truncating to zero.
    return on_ring(t, (double)cell / cells + footprint * DRAWN_PART / 2);
}

// Lists, one per line, "TAG<tab>TITLE" for every element with a title,
// "text<tab>WORDS" for every text, and "BAD ..." for anything a
// self-contained SVG 1.1 file must not hold.
const char *const SVG_LISTER = R"PY(
import sys
import xml.etree.ElementTree as ET
sys.stdout.reconfigure(encoding='utf-8')
NS = '{http://www.w3.org/2000/svg}'
root = ET.parse(sys.argv[1]).getroot()
if root.tag != NS + 'svg' or root.get('version') != '1.1':
    print('BAD root %s %s' % (root.tag, root.get('version')))
for e in root.iter():
    tag = e.tag[len(NS):] if e.tag.startswith(NS) else 'BAD ' + e.tag
    if tag not in ('svg', 'title', 'rect', 'text', 'g', 'circle', 'path'):
        print('BAD element', tag)
    for name, value in e.attrib.items():
        if 'href' in name or 'url(' in value or 'script' in name or name.startswith('on'):
            print('BAD attribute', name, value)
    title = e.find(NS + 'title')
    if title is not None and e is not root:
        print('%s\t%s' % (tag, title.text))
    if tag == 'text':
        print('text\t%s' % e.text)
)PY";

// Prints "R G B" of the pixel at each point given, rendered at zoom 4 by
// rsvg-convert on a 3 x 3 page around it, read with a small PNG decoder.
const char *const PIXEL_READER = R"PY(
import struct, subprocess, sys, zlib

def decode(png):
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat = 8, b''
    while pos < len(png):
        length, kind = struct.unpack('>I4s', png[pos:pos + 8])
        body = png[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1: line[i] = (line[i] + a) & 255
            elif kind == 2: line[i] = (line[i] + b) & 255
            elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return rows, bpp

zoom = 4
for arg in sys.argv[2:]:
    x, y = (float(v) for v in arg.split(','))
    png = subprocess.run(['rsvg-convert', '-z', str(zoom), '--left=%f' % (1.5 - x * zoom),
                          '--top=%f' % (1.5 - y * zoom), '--page-width=3', '--page-height=3',
                          sys.argv[1]], check=True, capture_output=True).stdout
    rows, bpp = decode(png)
    print(*rows[1][bpp:bpp + 3])
)PY";

// One pixel to check; what serves only to name the sample when the check fails.
struct sample {
    const char *what;
    point where;
    rgb colour;
};

// A test calls write_map first, since the other helpers read the file that svg names. An ASSERT or
// GTEST_SKIP inside a helper returns from that helper alone, so the test body carries on after it.
class map_picture : public cli::scratch {
protected:
    std::string svg;

    void write_map(const mfm_disk_report_t *r)
    {
        svg = path("map.svg");
        FILE *f = fopen(svg.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        mfm_write_map(r, f);
        // Buffered output may fail only when it is flushed, so the close is checked as well.
        ASSERT_EQ(fclose(f), 0);
    }

    void expect_well_formed()
    {
        if (!tools::have("xmllint"))
            GTEST_SKIP() << "xmllint is not installed";
        tools::run_result res = tools::run("xmllint --noout " + cli::quote(svg));
        EXPECT_EQ(res.status, 0) << res.output;
        // With --noout a well-formed file prints nothing, so any output is a complaint, even
        // beside a zero status.
        EXPECT_EQ(res.output, "");
    }

    // The lister's lines; fails on a BAD one.
    std::vector<std::string> listing()
    {
        // The list stays empty when python3 is absent, and callers take an empty list to mean just
        // that. A script that runs and fails is reported by the status check below.
        std::vector<std::string> lines;
        if (!tools::have("python3"))
            return lines;
        EXPECT_TRUE(tools::write_text(path("list.py"), SVG_LISTER));
        tools::run_result res =
            tools::run("python3 " + cli::quote(path("list.py")) + " " + cli::quote(svg));
        EXPECT_EQ(res.status, 0) << res.output;
        std::istringstream in(res.output);
        for (std::string line; std::getline(in, line);) {
            // Searching back from position 0 can match only at the start of the line, so a title
            // with BAD further in passes.
            EXPECT_NE(line.rfind("BAD", 0), 0u) << line;
            lines.push_back(line);
        }
        return lines;
    }

    // All points go to one run of the reader, which prints a line of colour for each in argument
    // order; the second loop relies on that order to pair lines with samples. The reader shifts
    // the page so that the point falls on 1.5, 1.5, the centre of the middle pixel of the 3 x 3
    // page.
    void expect_colours(const std::vector<sample> &samples)
    {
        if (!tools::have("python3") || !tools::have("rsvg-convert"))
            GTEST_SKIP() << "python3 or rsvg-convert is not installed";
        ASSERT_TRUE(tools::write_text(path("pixel.py"), PIXEL_READER));
        std::string cmd = "python3 " + cli::quote(path("pixel.py")) + " " + cli::quote(svg);
        char buf[64];
        for (const sample &s : samples) {
            // Two decimals put the point off by at most 0.005 units, or 0.02 of a pixel at zoom 4.
            // The longest argument within the discs, such as " 1320.00,400.00", fits the buffer
            // easily.
            snprintf(buf, sizeof buf, " %.2f,%.2f", s.where.x, s.where.y);
            cmd += buf;
        }
        tools::run_result res = tools::run(cmd);
        ASSERT_EQ(res.status, 0) << res.output;
        std::istringstream in(res.output);
        for (const sample &s : samples) {
            rgb got{-1, -1, -1};
            in >> got.r >> got.g >> got.b;
            // The margin absorbs small rendering differences: for SOUND, a green of 114, anything
            // from 106 to 122 passes.
            EXPECT_TRUE(abs(got.r - s.colour.r) <= 8 && abs(got.g - s.colour.g) <= 8 &&
                        abs(got.b - s.colour.b) <= 8)
                << s.what << " at " << s.where.x << "," << s.where.y << ": got " << got.r << " "
                << got.g << " " << got.b << ", want " << s.colour.r << " " << s.colour.g << " "
                << s.colour.b;
        }
    }
};

// A line counts when it begins with the prefix, so a wanted string may stop before the title does.
// The colon after a sector number keeps sector 1 from matching sector 10.
int count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    int n = 0;
    for (const std::string &l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

TEST_F(map_picture, ibmpc_titles_and_names)
{
    auto r = fixture::ibmpc_disk();
    write_map(r.get());
    expect_well_formed();
    std::vector<std::string> lines = listing();
    if (lines.empty())
        GTEST_SKIP() << "python3 is not installed";
    // Tracks 14/0 and 14/1 hold the same three damaged copies and differ only in the slot status
    // the fixture sets, so the title must follow the status. On 13/1 the damaged second copy must
    // not show. The lone byte E9 comes back as the UTF-8 for U+00E9, and the tab as U+FFFD.
    for (const char *want : {
             "path\tTrack 0/0 sector 1: sound",
             "path\tTrack 12/0 sector 5: data checksum failed",
             "path\tTrack 12/1 sector 5: sound",
             "path\tTrack 12/1 sector 6: missing",
             "path\tTrack 13/0 sector 3: sound; incorrect c/h = 14/1",
             "path\tTrack 13/1 sector 4: sound",
             "path\tTrack 14/0 sector 8: recovered from 3 damaged copies",
             "path\tTrack 14/1 sector 9: no sound copy in 3 copies (last: data checksum failed)",
             "path\tTrack 15/1 sector 2: header checksum failed",
             "path\tTrack 40/1 sector 9: missing",
             "circle\tTrack 40/0: no sectors",
             "text\tsound: 1418",
             "text\trecovered: 1",
             "text\tdamaged: 3",
             "text\tmissing: 18",
             "text\tdisk \"one\".mfm",
             "text\tback\\slash & <two>.scp",
             "text\tcaf\xC3\xA9.hfe",
             "text\ttab\xEF\xBF\xBDhere 'caf\xC3\xA9'.mfm",
         })
        EXPECT_EQ(count_prefix(lines, want), 1) << want;
    // One arc per slot of every track with sectors, none for the empty one,
    // none for the copy of no slot on track 15/0.
    EXPECT_EQ(count_prefix(lines, "path\t"), 159 * 9);
    // The fixture adds a tenth copy here, numbered 12 and tied to no slot; a tenth arc would mean
    // it had been drawn.
    EXPECT_EQ(count_prefix(lines, "path\tTrack 15/0 "), 9);
    EXPECT_EQ(count_prefix(lines, "circle\tTrack 40/0"), 1);
    // The nine slots of this track still count in "missing: 18", although they get one circle in
    // place of nine arcs.
    EXPECT_EQ(count_prefix(lines, "path\tTrack 40/0"), 0);
    EXPECT_EQ(count_prefix(lines, "path\tTrack 40/1 sector 1: sound"), 1);
}

TEST_F(map_picture, ibmpc_colours_where_the_sectors_lie)
{
    using fixture::IBMPC_FIRST_CELL;
    using fixture::IBMPC_SPACING;
    auto r = fixture::ibmpc_disk();
    write_map(r.get());
    // Track 40/1 holds sector 1 at cell 0 only: its 8 missing slots share
    // the rest of the ring evenly, in slot order, for they all fit there.
    double free_part = 1 - IBMPC_FOOTPRINT;
    // The hole on 12/1 runs from the end of sector 5 to the start of sector 7; its middle is cell
    // 59,216, or 0.578 turns. The 80 added on tracks 28 and 29 is the offset of the third copy,
    // which the fixture moves by 40 cells per revolution. On 40/1 each missing slot gets 0.9122 /
    // 8 = 0.114 of a turn, so sector 5, the fourth missing one, has its middle at 0.0878 + 3.5 x
    // 0.114 = 0.487.
    expect_colours({
        {"sound 0/0 sector 1", sector_middle(0, IBMPC_FIRST_CELL, IBMPC_FOOTPRINT), SOUND},
        {"sound 1/1 sector 9", sector_middle(3, IBMPC_FIRST_CELL + 8 * IBMPC_SPACING, IBMPC_FOOTPRINT),
         SOUND},
        {"between 1/1 sectors 1 and 2",
         on_ring(3, (IBMPC_FIRST_CELL + (IBMPC_SPACING + 8992) / 2.0) / 102400), GUIDE},
        {"damaged 12/0 sector 5",
         sector_middle(24, IBMPC_FIRST_CELL + 4 * IBMPC_SPACING, IBMPC_FOOTPRINT), DAMAGED},
        {"recovered 14/0 sector 8",
         sector_middle(28, IBMPC_FIRST_CELL + 7 * IBMPC_SPACING + 80, IBMPC_FOOTPRINT), RECOVERED},
        {"damaged 14/1 sector 9",
         sector_middle(29, IBMPC_FIRST_CELL + 8 * IBMPC_SPACING + 80, IBMPC_FOOTPRINT), DAMAGED},
        {"sound 13/1 sector 4 beside a damaged copy",
         sector_middle(27, IBMPC_FIRST_CELL + 3 * IBMPC_SPACING, IBMPC_FOOTPRINT), SOUND},
        // Sector 6 of 12/1 is missing between its neighbours: it fills the hole.
        {"missing 12/1 sector 6",
         on_ring(25, (2 * IBMPC_FIRST_CELL + 10 * IBMPC_SPACING + 8992) / 2.0 / 102400), MISSING},
        {"missing 40/1 sector 2", on_ring(81, IBMPC_FOOTPRINT + 0.5 * free_part / 8), MISSING},
        {"missing 40/1 sector 5", on_ring(81, IBMPC_FOOTPRINT + 3.5 * free_part / 8), MISSING},
        {"missing 40/1 sector 9", on_ring(81, IBMPC_FOOTPRINT + 7.5 * free_part / 8), MISSING},
        {"sound 40/1 sector 1", sector_middle(81, 0, IBMPC_FOOTPRINT), SOUND},
        {"no sectors 40/0", on_ring(80, 0.3), EMPTY},
        {"no sectors 40/0", on_ring(80, 0.8), EMPTY},
    });
}

// Names as XML text: bytes that are no UTF-8 stand for themselves as code
// points; control characters, which XML cannot hold, become U+FFFD.
TEST_F(map_picture, names_of_any_bytes)
{
    // C0 AF is an overlong form, ED A0 80 encodes a surrogate and E2 82 stops one byte short, so
    // none is valid UTF-8. The floppy is a valid four-byte sequence and must pass unchanged.
    auto r = fixture::begin(MFM_LAYOUT_IBMPC, 9,
                            {"overlong \xC0\xAF", "surrogate \xED\xA0\x80", "cut \xE2\x82",
                             "floppy \xF0\x9F\x92\xBE", "]]> &amp; <!-- -->", "line\nfeed \x01"});
    fixture::finish(r.get());
    write_map(r.get());
    expect_well_formed();
    std::vector<std::string> lines = listing();
    if (lines.empty())
        GTEST_SKIP() << "python3 is not installed";
    // These are the texts after XML parsing, so "&amp;" must return as those five characters,
    // neither decoded nor escaped twice. The literal is split before "feed" because its letters
    // are hex digits and would extend the \xBD escape.
    for (const char *want : {
             "text\toverlong \xC3\x80\xC2\xAF",
             "text\tsurrogate \xC3\xAD\xC2\xA0\xC2\x80",
             "text\tcut \xC3\xA2\xC2\x82",
             "text\tfloppy \xF0\x9F\x92\xBE",
             "text\t]]> &amp; <!-- -->",
             "text\tline\xEF\xBF\xBD" "feed \xEF\xBF\xBD",
             "circle\tTrack 0/0: no sectors",
         })
        EXPECT_EQ(count_prefix(lines, want), 1) << want;
    // No copy was added, so every track is drawn as an empty ring.
    EXPECT_EQ(count_prefix(lines, "circle\t"), 160);
    EXPECT_EQ(count_prefix(lines, "path\t"), 0);
}

TEST_F(map_picture, ten_sectors_do_not_overlap)
{
    using fixture::BK_FIRST_CELL;
    using fixture::BK_SPACING;
    auto r = fixture::bk_disk();
    write_map(r.get());
    expect_well_formed();
    // The point between sectors lies midway from the drawn end, 8992 x 0.94 = 8452 cells after the
    // sync, to the next sync at 9920. Track 159 is the innermost ring, where arcs are shortest.
    expect_colours({
        {"sound 50/0 sector 10", sector_middle(100, BK_FIRST_CELL + 9 * BK_SPACING, IBMPC_FOOTPRINT),
         SOUND},
        {"between 50/0 sectors 9 and 10",
         on_ring(100, (BK_FIRST_CELL + 8 * BK_SPACING + (BK_SPACING + 8992 * DRAWN_PART) / 2) / 102400),
         GUIDE},
        {"sound 79/1 sector 1", sector_middle(159, BK_FIRST_CELL, IBMPC_FOOTPRINT), SOUND},
    });
}

TEST_F(map_picture, amiga_disk)
{
    using fixture::AMIGA_FIRST_CELL;
    using fixture::AMIGA_SPACING;
    auto r = fixture::amiga_disk();
    write_map(r.get());
    expect_well_formed();
    std::vector<std::string> lines = listing();
    // There is no skip here when the list is empty: the test goes on to the colours, and
    // expect_colours looks for its own tools.
    if (!lines.empty()) {
        for (const char *want : {
                 "path\ttrack 0 sector 0: sound",
                 "path\ttrack 50 sector 3: missing",
                 "path\ttrack 51 sector 5: data checksum failed",
                 "path\ttrack 52 sector 2: incorrect track number 53",
                 "circle\ttrack 140: no sectors",
                 "circle\ttrack 159: no sectors",
                 "text\twork&play.adf.mfm",
                 "text\tmissing: 221",
             })
            EXPECT_EQ(count_prefix(lines, want), 1) << want;
        // Track 50 sector 3 still has its arc, as a missing slot, so all 11 count on each of the
        // 140 recorded tracks.
        EXPECT_EQ(count_prefix(lines, "path\t"), 140 * 11);
    }
    // Sectors here lie only 8704 - 8672 = 32 cells apart, so the guide colour between them depends
    // on DRAWN_PART, which widens the opening to about 552 cells. Track 53 has 100,000 cells to
    // the turn: the start is divided by that length, and the footprint grows by 102,400 / 100,000
    // = 1.024.
    expect_colours({
        {"sound track 0 sector 10", sector_middle(0, AMIGA_FIRST_CELL + 10 * AMIGA_SPACING, AMIGA_FOOTPRINT),
         SOUND},
        {"between track 9 sectors 4 and 5",
         on_ring(9, (AMIGA_FIRST_CELL + 4 * AMIGA_SPACING + (AMIGA_SPACING + 8672 * DRAWN_PART) / 2) /
                        102400),
         GUIDE},
        {"damaged track 51 sector 5", sector_middle(51, AMIGA_FIRST_CELL + 5 * AMIGA_SPACING, AMIGA_FOOTPRINT),
         DAMAGED},
        {"sound on a short track 53", sector_middle(53, AMIGA_FIRST_CELL + 6 * AMIGA_SPACING, AMIGA_FOOTPRINT * 1.024, 100000),
         SOUND},
        {"no sectors track 150", on_ring(150, 0.6), EMPTY},
    });
}

}  // namespace
