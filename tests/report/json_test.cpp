// The JSON Lines report, read back by Python's json module: every line an
// object with the fixed names, and the facts of the hand-made fixtures in
// the right places. Skipped where python3 is absent.
#include "cli.h"
#include "report_fixture.h"
#include "tool_support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Parses every line (strict UTF-8, no control characters in strings, no key
// twice), checks the shape that every report has, then the fixture's own
// checks: pairs of an expression over tracks, summary and raw, and its value.
const char *const JSON_CHECKER = R"PY(
import json, sys

def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError('a key twice in %r' % keys)
    return dict(pairs)

raw = open(sys.argv[1], 'rb').read()
text = raw.decode('utf-8')
assert text.endswith('\n'), 'no newline at the end'
objs = [json.loads(line, object_pairs_hook=no_duplicates) for line in text.split('\n')[:-1]]
tracks, summary = objs[:-1], objs[-1]['summary']
bad = []
def fail(what):
    bad.append(what)

if set(objs[-1]) != {'summary'}:
    fail('last line: %r' % sorted(objs[-1]))
if set(summary) != {'layout', 'inputs', 'tracks', 'sectors_per_track', 'copies',
                    'sound', 'recovered', 'damaged', 'missing'}:
    fail('summary keys %r' % sorted(summary))
layout, spt = summary['layout'], summary['sectors_per_track']
counts = {'sound': 0, 'recovered': 0, 'damaged': 0, 'missing': 0}
copy_keys = {'cell', 'id', 'id_ok', 'data_ok', 'input', 'revolution', 'slot', 'faults'}
id_keys = {'track', 'sector'}
if layout == 'ibmpc':
    copy_keys |= {'sector_gap', 'data_gap'}
    id_keys = {'cylinder', 'head', 'sector', 'size'}
for i, t in enumerate(tracks):
    if set(t) - {'copies_met'} != {'track', 'cylinder', 'head', 'layout', 'cells', 'copies',
                                   'sectors', 'missing'}:
        fail('track %d keys %r' % (i, sorted(t)))
        continue
    if (t['track'], t['cylinder'], t['head'], t['layout']) != (i, i // 2, i % 2, layout):
        fail('track %d names %r' % (i, (t['track'], t['cylinder'], t['head'], t['layout'])))
    if sorted([s['slot'] for s in t['sectors']] + t['missing']) != list(range(spt)):
        fail('track %d: slots %r, missing %r' % (i, t['sectors'], t['missing']))
    counts['missing'] += len(t['missing'])
    for s in t['sectors']:
        if set(s) != {'slot', 'status', 'copies'} or s['status'] not in counts or s['copies'] < 1:
            fail('track %d sector %r' % (i, s))
            continue
        counts[s['status']] += 1
        if 'copies_met' not in t:
            listed = sum(1 for c in t['copies'] if c['slot'] == s['slot'])
            if listed != s['copies']:
                fail('track %d slot %d: %d copies listed' % (i, s['slot'], listed))
    for c in t['copies']:
        # A copy from a retry of a flux track names its pass, 1 or 2; no other does.
        retried = set(c) == copy_keys | {'pass'} and c['pass'] in (1, 2)
        if (set(c) != copy_keys and not retried) or set(c['id']) != id_keys:
            fail('track %d copy keys %r' % (i, sorted(c)))
        elif type(c['id_ok']) is not bool or type(c['data_ok']) is not bool:
            fail('track %d copy %r' % (i, c))
for k, n in counts.items():
    if summary[k] != n:
        fail('summary %s %d, the tracks say %d' % (k, summary[k], n))

for expression, want in CHECKS:
    got = eval(expression)
    if got != want:
        fail('%s: got %r, want %r' % (expression, got, want))
for line in bad[:20]:
    print(line)
sys.exit(1 if bad else 0)
)PY";

using check = std::pair<const char *, const char *>;  // Python expression, value

// Joins each test's own expectations to the shared Python checker: a report built in memory goes
// to a scratch file, and a generated script reads it back and compares.
class json_report : public cli::scratch {
protected:
    // Each check pairs a Python expression over tracks, summary and raw with Python source for its
    // value. The function returns void because the ASSERT macros and GTEST_SKIP leave by a plain
    // return. That return ends only this function, so the tests call it as their last statement.
    void expect_report(const mfm_disk_report_t *r, const std::vector<check> &checks)
    {
        if (!tools::have("python3"))
            GTEST_SKIP() << "python3 is not installed";
        std::string out = path("report.jsonl");
        FILE *f = fopen(out.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        mfm_write_json(r, f);
        // Buffered output may reach the disk only at the close, so a failed write can show here.
        // The close must also come before Python opens the file.
        ASSERT_EQ(fclose(f), 0);

        // CHECKS goes in front of the checker text because the script runs from top to bottom and
        // its last loop reads that name.
        std::string script = "CHECKS = [\n";
        // The expression sits in a raw triple-quoted string, so its backslashes are interpreted
        // once, by eval. The value is pasted as plain source and interpreted once as the script
        // loads. An expression may therefore not contain three double quotes in a row or end in
        // one, and a value must be valid Python on its own.
        for (const check &c : checks)
            script += std::string("    (r\"\"\"") + c.first + "\"\"\", " + c.second + "),\n";
        script += "]\n";
        script += JSON_CHECKER;
        ASSERT_TRUE(tools::write_text(path("check.py"), script));
        // The checker exits with 1 after printing at most 20 mismatches. A line that is not valid
        // JSON or UTF-8, or a key given twice, raises an exception instead, which also ends in a
        // nonzero status.
        tools::run_result res =
            tools::run("python3 " + cli::quote(path("check.py")) + " " + cli::quote(out));
        EXPECT_EQ(res.status, 0) << res.output;
    }
};

// The totals follow from the single tracks. Missing is 1 slot on track 25, 9 on track 80 and 8 on
// track 81, so 18. Damaged is one slot each on tracks 24, 29 and 31, and recovered is slot 7 of
// track 28. Of 160 x 9 = 1,440 slots that leaves 1,440 - 18 - 3 - 1 = 1,418 sound. A change to one
// of these tracks in the fixture must be carried into the summary figures too.
TEST_F(json_report, ibmpc_disk_with_every_fault)
{
    auto r = fixture::ibmpc_disk();
    // A fault does not by itself decide the slot or its status. On track 26 the ID names cylinder
    // 14, head 1 instead of 13, head 0, yet the sector counts as sound. Sector 12 on track 30 lies
    // outside the nine slots, so its slot is None and the nine sectors stay. Track 32 met 600
    // copies but lists 9; its copies_met key makes the checker skip comparing listed copies with
    // each sector's count.
    expect_report(
        r.get(),
        {
            {"len(tracks)", "160"},
            {"summary['inputs']",
             R"(['disk "one".mfm', 'back\\slash & <two>.scp', 'caf\xe9.hfe', 'tab\there \'caf\xe9\'.mfm'])"},
            // The byte E9 alone comes as \u00e9, the UTF-8 é as it is.
            {"(raw.count(b'\\\\u00e9'), raw.count(b'\\xc3\\xa9'), raw.count(b'\\t'))", "(1, 1, 0)"},
            {"[summary[k] for k in ('layout', 'tracks', 'sectors_per_track')]", "['ibmpc', 160, 9]"},
            {"[summary[k] for k in ('sound', 'recovered', 'damaged', 'missing')]", "[1418, 1, 3, 18]"},
            // 1,440 slots less 18 missing, 6 more copies on tracks 27-30, 591 more met on 32.
            {"summary['copies']", "1422 + 6 + 591"},
            {"tracks[0]['copies'][0]",
             "{'cell': 2400, 'id': {'cylinder': 0, 'head': 0, 'sector': 1, 'size': 2}, 'id_ok': True, "
             "'data_ok': True, 'input': 0, 'revolution': 0, 'sector_gap': 680, 'data_gap': 360, "
             "'slot': 0, 'faults': []}"},
            {"[c['cell'] for c in tracks[3]['copies']]", "[2400 + 10464 * k for k in range(9)]"},
            {"[c['id']['sector'] for c in tracks[3]['copies']]", "list(range(1, 10))"},
            {"tracks[24]['sectors'][4]", "{'slot': 4, 'status': 'damaged', 'copies': 1}"},
            {"[tracks[24]['copies'][4][k] for k in ('id_ok', 'data_ok', 'faults')]",
             "[True, False, ['data_checksum']]"},
            {"tracks[25]['missing']", "[5]"},
            {"[s['slot'] for s in tracks[25]['sectors']]", "[0, 1, 2, 3, 4, 6, 7, 8]"},
            {"tracks[26]['copies'][2]['id']", "{'cylinder': 14, 'head': 1, 'sector': 3, 'size': 2}"},
            {"tracks[26]['copies'][2]['faults']", "['cylinder_head']"},
            {"tracks[26]['sectors'][2]['status']", "'sound'"},
            {"tracks[27]['sectors'][3]", "{'slot': 3, 'status': 'sound', 'copies': 2}"},
            {"[(c['input'], c['slot'], c['data_ok']) for c in tracks[27]['copies'][-2:]]",
             "[(0, 8, True), (1, 3, False)]"},
            {"tracks[28]['sectors'][7]", "{'slot': 7, 'status': 'recovered', 'copies': 3}"},
            {"[c['revolution'] for c in tracks[28]['copies'] if c['slot'] == 7]", "[0, 1, 2]"},
            {"tracks[29]['sectors'][8]", "{'slot': 8, 'status': 'damaged', 'copies': 3}"},
            {"[tracks[30]['copies'][9][k] for k in ('slot', 'faults')]", "[None, ['sector_number']]"},
            {"tracks[30]['copies'][9]['id']['sector']", "12"},
            {"len(tracks[30]['sectors'])", "9"},
            {"[tracks[31]['copies'][1][k] for k in ('id_ok', 'data_ok', 'faults')]",
             "[False, True, ['id_checksum']]"},
            {"tracks[31]['sectors'][1]['status']", "'damaged'"},
            {"(tracks[32]['copies_met'], len(tracks[32]['copies']))", "(600, 9)"},
            {"sum('copies_met' in t for t in tracks)", "1"},
            {"tracks[80]",
             "{'track': 80, 'cylinder': 40, 'head': 0, 'layout': 'ibmpc', 'cells': 102400, "
             "'copies': [], 'sectors': [], 'missing': list(range(9))}"},
            {"(tracks[81]['missing'], tracks[81]['copies'][0]['cell'])", "(list(range(1, 9)), 0)"},
        });
}

// The same layout with ten slots a track: 160 x 10 = 1,600 sectors, all sound. Sector numbers
// start at 1 and slots at 0, so sector 10 fills slot 9.
TEST_F(json_report, ten_sector_disk)
{
    auto r = fixture::bk_disk();
    // The set over all tracks equals {10} only if no track has another number of sectors. Track
    // 159 is cylinder 79, head 1, as 79 x 2 + 1 = 159, and its last copy starts at cell 864 + 9 x
    // 9,920 = 90,144.
    expect_report(r.get(),
                  {
                      {"[summary[k] for k in ('sectors_per_track', 'sound', 'missing')]",
                       "[10, 1600, 0]"},
                      {"summary['inputs']", "['bk.mfm']"},
                      {"{len(t['sectors']) for t in tracks}", "{10}"},
                      {"[c['id']['sector'] for c in tracks[7]['copies']]", "list(range(1, 11))"},
                      {"[c['cell'] for c in tracks[159]['copies']]",
                       "[864 + 9920 * k for k in range(10)]"},
                      {"tracks[159]['copies'][9]['id']",
                       "{'cylinder': 79, 'head': 1, 'sector': 10, 'size': 2}"},
                  });
}

// Here an ID has only track and sector, and a copy has no sector_gap or data_gap; the checker
// picks its key sets by the summary's layout. The counts fill 160 x 11 = 1,760 slots: 1,537 + 0 +
// 2 + 221.
TEST_F(json_report, amiga_disk)
{
    auto r = fixture::amiga_disk();
    // A bad ID checksum costs the copy its slot here: copy 3 of track 50 has slot None and slot 3
    // is missing, whereas on the ibmpc disk the copy on track 31 keeps its slot and makes it
    // damaged. Track 53 has 100,000 cells, which shows that the cell count is reported per track.
    expect_report(
        r.get(),
        {
            {"len(tracks)", "160"},
            {"{t['layout'] for t in tracks}", "{'amiga'}"},
            {"summary['inputs']", "['work&play.adf.mfm']"},
            {"[summary[k] for k in ('sectors_per_track', 'sound', 'recovered', 'damaged', 'missing')]",
             "[11, 1537, 0, 2, 221]"},
            {"tracks[0]['copies'][0]",
             "{'cell': 32, 'id': {'track': 0, 'sector': 0}, 'id_ok': True, 'data_ok': True, "
             "'input': 0, 'revolution': 0, 'slot': 0, 'faults': []}"},
            {"[c['cell'] for c in tracks[9]['copies']]", "[32 + 8704 * k for k in range(11)]"},
            {"[tracks[50]['copies'][3][k] for k in ('slot', 'id_ok', 'data_ok', 'faults')]",
             "[None, False, False, ['id_checksum']]"},
            {"tracks[50]['missing']", "[3]"},
            {"tracks[51]['sectors'][5]", "{'slot': 5, 'status': 'damaged', 'copies': 1}"},
            {"[tracks[52]['copies'][2][k] for k in ('id', 'faults')]",
             "[{'track': 53, 'sector': 2}, ['track_number']]"},
            {"(tracks[53]['cells'], tracks[54]['cells'])", "(100000, 102400)"},
            {"(tracks[139]['cylinder'], tracks[139]['head'], len(tracks[139]['sectors']))", "(69, 1, 11)"},
            {"(tracks[140]['copies'], tracks[140]['missing'])", "([], list(range(11)))"},
        });
}

// A flux track decoded again: the copies of the retries say their pass,
// in the place after the revolution; the first pass's copies are as they
// always were.
TEST_F(json_report, copies_of_a_retry_name_their_pass)
{
    auto r = fixture::begin(MFM_LAYOUT_IBMPC, 9, {"worn.scp"});
    mfm_disk_report_t *d = r.get();
    fixture::fill_track(d, 0, fixture::IBMPC_FIRST_CELL, fixture::IBMPC_SPACING);
    // The first pass must fail in slot 4, so that the sound copy added next is the only one there
    // that can make the slot sound.
    fixture::damage(&d->track[0].copies[4], MFM_FAULT_DATA_SUM);
    // The last argument is the revolution, 0 here and 1 for the next copy, as the raw checks below
    // expect. The start is one cell later than that of the first pass's copy.
    fixture::add_copy(d, 0, 4, fixture::IBMPC_FIRST_CELL + 4 * fixture::IBMPC_SPACING + 1, 0, 0)
        ->pass = 1;
    mfm_copy_t *second =
        fixture::add_copy(d, 0, 4, fixture::IBMPC_FIRST_CELL + 4 * fixture::IBMPC_SPACING, 0, 1);
    second->pass = 2;
    // With this one damaged as well, slot 4 has three copies of which only the one from pass 1 is
    // sound, and that is enough for the status sound.
    fixture::damage(second, MFM_FAULT_DATA_SUM);
    // Copies, passes and faults are all set before this call, and the report is written only after
    // it.
    fixture::finish(d);
    // Nine copies of the first pass have no pass key, so get gives None for them, and the two
    // retries follow at the end of the list. Parsed objects compare equal whatever the order of
    // their keys, so the place of pass between revolution and sector_gap is checked on the raw
    // bytes of the first line, which is track 0.
    expect_report(
        r.get(),
        {
            {"[c.get('pass') for c in tracks[0]['copies']]", "[None] * 9 + [1, 2]"},
            {"tracks[0]['sectors'][4]", "{'slot': 4, 'status': 'sound', 'copies': 3}"},
            {"raw.count(b'\"pass\":')", "2"},
            {"raw.splitlines()[0].count(b'\"revolution\":0,\"pass\":1,\"sector_gap\"')", "1"},
            {"raw.splitlines()[0].count(b'\"revolution\":1,\"pass\":2,\"sector_gap\"')", "1"},
        });
}

// Names with every kind of byte run: each byte that is no UTF-8 stands for
// itself as a code point, well-formed sequences pass as they are.
TEST_F(json_report, names_of_any_bytes)
{
    // C0 AF is a two-byte form of the slash, ED A0 80 would be the surrogate U+D800, E2 82 lacks
    // its third byte and F4 90 80 80 would be U+110000. A C++ hex escape takes in every hex digit
    // after it, so in these names each one is followed by another escape, a character that is no
    // hex digit, or the end of the string.
    auto r = fixture::begin(MFM_LAYOUT_IBMPC, 9,
                            {
                                "overlong \xC0\xAF slash",
                                "surrogate \xED\xA0\x80",
                                "cut short \xE2\x82",
                                "floppy \xF0\x9F\x92\xBE",
                                "past U+10FFFF \xF4\x90\x80\x80",
                                "stray \x80 continuation",
                                "line\nfeed, delete \x7F, \x1F",
                                "",
                            });
    fixture::finish(r.get());
    // The checker decodes the whole file as strict UTF-8, so one malformed byte copied through
    // would stop it before any comparison. Parsing alone could not tell a character written as
    // UTF-8 from one written as an escape; counting the four bytes of U+1F4BE in raw shows that
    // they were passed through.
    expect_report(r.get(), {
                               {"summary['inputs']",
                                R"(['overlong \xc0\xaf slash', 'surrogate \xed\xa0\x80', 'cut short \xe2\x82',
                                    'floppy \U0001f4be', 'past U+10FFFF \xf4\x90\x80\x80',
                                    'stray \x80 continuation', 'line\nfeed, delete \x7f, \x1f', ''])"},
                               {"raw.count(b'\\xf0\\x9f\\x92\\xbe')", "1"},
                           });
}

}  // namespace
