#!/usr/bin/env bash
# kadrix demo: makes a 720 KB sector image, writes it as a track file,
# reports on the track file, extracts it back and compares; then finds a
# damaged sector, mends it from three reads, goes through HFE and back, and
# does the same round trip in the BK-0010 and the Amiga layouts.
#
#   demo/run.sh [path/to/kadrix]     (default: build/kadrix)
#
# Works in a temporary folder that is removed at the end.
set -euo pipefail

kadrix=${1:-build/kadrix}
if [ ! -x "$kadrix" ]; then
  echo "demo: no kadrix at $kadrix; build it first:" >&2
  echo "  cmake -S . -B build && cmake --build build -j" >&2
  exit 1
fi
kadrix=$(cd "$(dirname "$kadrix")" && pwd)/$(basename "$kadrix")
work=$(mktemp -d "${TMPDIR:-/tmp}/kadrix-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# Prints the command, then runs it.
run() {
  echo "\$ kadrix $*"
  "$kadrix" "$@"
}

# A sector image of 160 tracks (80 cylinders, 2 heads) of $1 sectors: every
# sector says where it belongs, so a sector put in the wrong place shows.
# Sectors count from $2 (default 1).
make_image() {
  awk -v n="$1" -v first="${2:-1}" 'BEGIN {
    for (t = 0; t < 160; t++)
      for (s = first; s < first + n; s++) {
        line = sprintf("kadrix demo disk: cylinder %02d, head %d, sector %d.\n",
                       int(t / 2), t % 2, s)
        sector = ""
        while (length(sector) < 512)
          sector = sector line
        printf "%s", substr(sector, 1, 512)
      }
  }'
}

size() { wc -c <"$1" | tr -d ' '; }

echo "== An IBM PC 720 KB disk: 80 cylinders, 2 heads, 9 sectors of 512 bytes"
make_image 9 >disk.img
echo "disk.img: $(size disk.img) bytes, starting with: $(head -c 48 disk.img)"
echo
run -c disk.mfm disk.img
echo "disk.mfm: $(size disk.mfm) bytes (160 tracks of 12800)"
echo
run disk.mfm
echo
run -x disk.mfm copy.img
cmp disk.img copy.img
echo "cmp: copy.img is identical to disk.img ($(size copy.img) bytes)"
echo
echo "\$ kadrix -d disk.mfm >disk.dump"
"$kadrix" -d disk.mfm >disk.dump
echo "The first 64 data bits of track 0 (the gap bytes 4E):"
sed -n 2p disk.dump

echo
echo "== A damaged recording: one data byte of sector 5 on track 0/0 overwritten"
cp disk.mfm damaged.mfm
# The cells 55 55 read as the data byte FF, two file bytes per data byte.
# In data bytes, sector 1's data begins at 198 (80 gap, index sync field and
# mark 16, index gap 42, ID sync and mark 16, ID field 6, data gap 22, data
# sync and mark 16), and every sector with its gap after it takes 654
# (16 + 6 + 22 + 16 + 512 data + 2 checksum + 80 gap).
printf '\125\125' | dd of=damaged.mfm bs=1 seek=$(((198 + 4 * 654 + 100) * 2)) \
  conv=notrunc status=none
run -x damaged.mfm damaged.img
cmp disk.img damaged.img || true
echo "The damaged sector is kept as read, and the report says where it is."

echo
echo "== Three reads of a failing disk, each damaging that sector elsewhere"
for k in 2 3; do
  cp disk.mfm "read$k.mfm"
  printf '\125\125' | dd of="read$k.mfm" bs=1 seek=$(((198 + 4 * 654 + 100 * k) * 2)) \
    conv=notrunc status=none
done
run -x damaged.mfm read2.mfm read3.mfm mended.img
cmp disk.img mended.img
echo "cmp: mended.img is identical to disk.img: a vote over the damaged copies mended it"
echo "\$ kadrix --json -x damaged.mfm read2.mfm read3.mfm mended.img | tail -n 1"
"$kadrix" --json -x damaged.mfm read2.mfm read3.mfm mended.img | tail -n 1

echo
echo "== The same disk as HFE, for a drive emulator, and back"
run -t disk.mfm disk.hfe
echo "disk.hfe: $(size disk.hfe) bytes, starting with: $(head -c 8 disk.hfe)"
run -x disk.hfe hfe-copy.img
cmp disk.img hfe-copy.img
echo "cmp: hfe-copy.img is identical to disk.img ($(size hfe-copy.img) bytes)"

echo
echo "== A BK-0010 disk: 10 sectors per track, no index mark"
make_image 10 >bk.img
run -c -b bk.mfm bk.img
run bk.mfm
run -x bk.mfm bk-copy.img
cmp bk.img bk-copy.img
echo "cmp: bk-copy.img is identical to bk.img ($(size bk-copy.img) bytes)"

echo
echo "== An Amiga disk: 11 sectors per track, numbered from 0 (an ADF file)"
make_image 11 0 >amiga.adf
run -c -a amiga.mfm amiga.adf
echo "amiga.mfm: $(size amiga.mfm) bytes"
run amiga.mfm
run -x amiga.mfm amiga-copy.adf
cmp amiga.adf amiga-copy.adf
echo "cmp: amiga-copy.adf is identical to amiga.adf ($(size amiga-copy.adf) bytes)"
