// kadrix: the built-in disk formats, in the definition syntax that a
// definition file (--diskdefs) uses, so one reader serves both; then what
// every user of a format derives from it: the layout of a track (sector
// order, gaps) and the place of every sector in the sector image.
//
// The double-density MFM formats, each key not given at its default
// (secs and bps always given; id 1, h the physical head, interleave 1,
// cskew 0, hskew 0, gap1 50, gap2 22, gap3 by the rule below, gap4a 80,
// gapbyte 4E, iam yes, rate 250, rpm 300, img_bps the sector's size);
// then the high-density ones, and the FM ones (ibm.fm: gap1 26, gap2 11,
// gapbyte FF, gap4a 40, rate 125 by default).
static const char builtin_table[] = R"(
disk acorn.adfs.160
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 16
        bps = 256
        id = 0
        gap3 = 57
        rate = 250
    end
end
disk acorn.adfs.320
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 16
        bps = 256
        id = 0
        gap3 = 57
        rate = 250
    end
end
disk acorn.adfs.640
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 16
        bps = 256
        id = 0
        gap3 = 57
        rate = 250
    end
end
disk acorn.adfs.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 5
        bps = 1024
        id = 0
        gap3 = 116
        rate = 250
    end
end
disk akai.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 5
        bps = 1024
        id = 1
        cskew = 2
        gap3 = 116
        rate = 250
    end
end
disk atarist.360
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 9
        bps = 512
        cskew = 2
        gap3 = 84
        iam = no
        rate = 250
    end
end
disk atarist.400
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 10
        bps = 512
        gap3 = 30
        iam = no
        rate = 250
    end
end
disk atarist.440
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 11
        bps = 512
        gap3 = 3
        iam = no
        rate = 261
    end
end
disk atarist.720
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 512
        cskew = 4
        hskew = 2
        gap3 = 84
        iam = no
        rate = 250
    end
end
disk atarist.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 512
        gap3 = 30
        iam = no
        rate = 250
    end
end
disk atarist.880
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 11
        bps = 512
        gap3 = 3
        iam = no
        rate = 261
    end
end
disk coco.decb
    cyls = 35
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 5
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk coco.decb.40t
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 5
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk coco.os9.40ss
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk coco.os9.40ds
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk coco.os9.80ss
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk coco.os9.80ds
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 250
    end
end
disk commodore.1581
    cyls = 80
    heads = 2
    tracks 0-79.0 ibm.mfm
        secs = 10
        bps = 512
        h = 1
        gap3 = 30
        iam = no
        rate = 250
    end
    tracks 0-79.1 ibm.mfm
        secs = 10
        bps = 512
        h = 0
        gap3 = 30
        iam = no
        rate = 250
    end
end
disk dragon.40ss
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 2
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
    end
end
disk dragon.40ds
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 2
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
    end
end
disk dragon.80ss
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 2
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
    end
end
disk dragon.80ds
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 18
        bps = 256
        id = 1
        interleave = 2
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
    end
end
disk ensoniq.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 512
        id = 0
        gap3 = 30
        rate = 250
    end
end
disk ensoniq.mirage
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 6
        bps = 1024*5,512
        id = 0
        gap1 = 20
        gap4a = 20
        rate = 250
    end
end
disk epson.qx10.logo
    cyls = 40
    heads = 2
    tracks 0-1,4 ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
    tracks 5,6 ibm.mfm
        secs = 10
        bps = 512
        id = 2
        rate = 250
    end
    tracks 2,8-39 ibm.mfm
        secs = 10
        bps = 512
        rate = 250
    end
end
disk epson.qx10.booter
    cyls = 15
    heads = 1
    tracks 0 ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
    tracks * ibm.mfm
        secs = 17
        bps = 256
        rate = 250
    end
end
disk epson.qx10.400
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 5
        bps = 1024
        rate = 250
    end
end
disk epson.qx10.399
    cyls = 40
    heads = 2
    tracks 0.0 ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
    tracks * ibm.mfm
        secs = 10
        bps = 512
        rate = 250
    end
end
disk epson.qx10.396
    cyls = 40
    heads = 2
    tracks 0-1 ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
    tracks * ibm.mfm
        secs = 10
        bps = 512
        rate = 250
    end
end
disk epson.qx10.320
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
end
disk ibm.160
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 8
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk ibm.180
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk ibm.320
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 8
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk ibm.360
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk ibm.720
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk ibm.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 512
        gap3 = 30
        rate = 250
    end
end
disk msx.1d
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk msx.1dd
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk msx.2d
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk msx.2dd
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 512
        gap3 = 84
        rate = 250
    end
end
disk occ1.dd
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 5
        bps = 1024
        rate = 250
    end
end
disk pc98.2d
    cyls = 40
    heads = 2
    tracks * ibm.mfm
        secs = 8
        bps = 512
        gap3 = 57
        rate = 250
        rpm = 300
    end
end
disk pc98.2dd
    cyls = 77
    heads = 2
    tracks * ibm.mfm
        secs = 8
        bps = 512
        gap3 = 57
        rate = 250
        rpm = 360
    end
end
disk sci.prophet
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 6
        bps = 1024*5,256
        id = 0
        gap1 = 20
        rate = 250
    end
end
disk sega.sf7000
    cyls = 40
    heads = 1
    tracks * ibm.mfm
        secs = 16
        bps = 256
        id = 1
        gap3 = 42
        rate = 250
    end
end
disk thomson.1s320
    cyls = 80
    heads = 1
    tracks * ibm.mfm
        secs = 16
        bps = 256
        interleave = 7
        rate = 250
        rpm = 300
    end
end
disk thomson.2s320
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 16
        bps = 256
        interleave = 7
        rate = 250
        rpm = 300
    end
end
disk zx.trdos.640
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 16
        bps = 256
        h = 0
    end
end
disk zx.quorum.800
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 5
        bps = 1024
    end
end
# The high-density (500 kbit/s) and extra-density (1,000) MFM formats.
disk acorn.adfs.1600
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 1024
        id = 0
        gap3 = 116
        rate = 500
    end
end
disk akai.1600
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 1024
        id = 1
        cskew = 5
        gap3 = 116
        rate = 500
    end
end
disk ensoniq.1600
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 20
        bps = 512
        id = 0
        gap3 = 40
        rate = 500
    end
end
disk gem.1600
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 10
        bps = 1024
        id = 1
        cskew = 5
        gap3 = 116
        rate = 500
    end
end
disk ibm.1200
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 15
        bps = 512
        gap3 = 84
        rate = 500
        rpm = 360
    end
end
disk ibm.1440
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 18
        bps = 512
        gap3 = 84
        rate = 500
    end
end
disk ibm.1680
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 21
        bps = 512
        interleave = 2
        cskew = 3
        gap3 = 12
        rate = 500
    end
end
disk ibm.dmf
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 21
        bps = 512
        interleave = 2
        cskew = 3
        gap3 = 12
        rate = 500
    end
end
disk ibm.2880
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 36
        bps = 512
        gap2 = 41
        rate = 1000
    end
end
disk mm1.os9.80dshd_32
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 32
        bps = 256
        id = 0
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 500
    end
end
disk mm1.os9.80dshd_33
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 33
        bps = 256
        id = 0
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 500
    end
end
disk mm1.os9.80dshd_36
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 36
        bps = 256
        id = 0
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 500
    end
end
disk mm1.os9.80dshd_37
    cyls = 80
    heads = 2
    tracks * ibm.mfm
        secs = 37
        bps = 256
        id = 0
        interleave = 3
        gap2 = 22
        gap3 = 24
        gap4a = 32
        iam = no
        rate = 500
    end
end
disk pc98.2hd
    cyls = 77
    heads = 2
    tracks * ibm.mfm
        secs = 8
        bps = 1024
        gap3 = 116
        rate = 500
        rpm = 360
    end
end
# The formats of 81 cylinders (tracks 0 to 161).
disk commodore.cmd.fd2000.dd
    cyls = 81
    heads = 2
    tracks 0-80.0 ibm.mfm
        secs = 10
        bps = 512
        h = 1
        gap3 = 30
        iam = no
        rate = 250
    end
    tracks 0-80.1 ibm.mfm
        secs = 10
        bps = 512
        h = 0
        gap3 = 30
        iam = no
        rate = 250
    end
end
disk commodore.cmd.fd2000.hd
    cyls = 81
    heads = 2
    tracks 0-80.0 ibm.mfm
        secs = 10
        bps = 1024
        h = 1
        gap3 = 116
        iam = no
        rate = 500
    end
    tracks 0-80.1 ibm.mfm
        secs = 10
        bps = 1024
        h = 0
        gap3 = 116
        iam = no
        rate = 500
    end
end
disk commodore.cmd.fd4000.ed
    cyls = 81
    heads = 2
    tracks 0-80.0 ibm.mfm
        secs = 20
        bps = 1024
        h = 1
        gap3 = 116
        iam = no
        rate = 1000
    end
    tracks 0-80.1 ibm.mfm
        secs = 20
        bps = 1024
        h = 0
        gap3 = 116
        iam = no
        rate = 1000
    end
end
disk pc98.2hs
    cyls = 81
    heads = 2
    tracks * ibm.mfm
        secs = 9
        bps = 1024
        gap3 = 116
        rate = 500
        rpm = 300
    end
end
# The FM formats, and those of an FM track 0 and MFM tracks after it.
disk acorn.dfs.ss
    cyls = 40
    heads = 1
    tracks * ibm.fm
        secs = 10
        bps = 256
        id = 0
        cskew = 3
        gap3 = 21
        iam = no
        rate = 125
    end
end
disk acorn.dfs.ss80
    cyls = 80
    heads = 1
    tracks * ibm.fm
        secs = 10
        bps = 256
        id = 0
        cskew = 3
        gap3 = 21
        iam = no
        rate = 125
    end
end
disk acorn.dfs.ds
    cyls = 40
    heads = 2
    tracks * ibm.fm
        secs = 10
        bps = 256
        id = 0
        cskew = 3
        gap3 = 21
        iam = no
        rate = 125
    end
end
disk acorn.dfs.ds80
    cyls = 80
    heads = 2
    tracks * ibm.fm
        secs = 10
        bps = 256
        id = 0
        cskew = 3
        gap3 = 21
        iam = no
        rate = 125
    end
end
disk atari.90
    cyls = 40
    heads = 1
    tracks * ibm.fm
        secs = 18
        bps = 128
        id = 1
        cskew = 3
        gap1 = 6
        gap3 = 17
        iam = yes
        rate = 130
    end
end
disk dec.rx01
    cyls = 77
    heads = 1
    tracks * ibm.fm
        secs = 26
        bps = 128
        gap3 = 26
        rate = 250
        rpm = 360
    end
end
disk occ1.sd
    cyls = 40
    heads = 1
    tracks * ibm.fm
        secs = 10
        bps = 256
        rate = 125
    end
end
disk thomson.1s80
    cyls = 40
    heads = 1
    tracks * ibm.fm
        secs = 16
        bps = 128
        interleave = 7
        rate = 250
        rpm = 300
    end
end
disk thomson.1s160
    cyls = 40
    heads = 1
    tracks * ibm.fm
        secs = 16
        bps = 256
        interleave = 7
        rate = 250
        rpm = 300
    end
end
disk thomson.2s160
    cyls = 40
    heads = 2
    tracks * ibm.fm
        secs = 16
        bps = 256
        interleave = 7
        rate = 250
        rpm = 300
    end
end
disk olivetti.m20
    cyls = 35
    heads = 2
    tracks 0.0 ibm.fm
        secs = 16
        bps = 128
        rate = 125
        img_bps = 256
    end
    tracks * ibm.mfm
        secs = 16
        bps = 256
        rate = 250
    end
end
disk pc98.n88basic.hd
    cyls = 77
    heads = 2
    tracks 0.0 ibm.fm
        secs = 26
        bps = 128
        gap3 = 26
        rate = 250
        rpm = 360
    end
    tracks * ibm.mfm
        secs = 26
        bps = 256
        gap3 = 26
        rate = 500
        rpm = 360
    end
end
disk tsc.flex.ssdd
    cyls = 80
    heads = 1
    tracks 0.0 ibm.fm
        secs = 10
        bps = 256
        id = 1
        h = 0
        interleave = 4
        gap3 = 16
        gap4a = 16
        iam = no
    end
    tracks 1-79.0 ibm.mfm
        secs = 18
        bps = 256
        id = 1
        h = 1
        interleave = 6
        gap3 = 16
        gap4a = 16
        iam = no
    end
end
disk tsc.flex.dsdd
    cyls = 80
    heads = 2
    tracks 0.0 ibm.fm
        secs = 10
        bps = 256
        id = 1
        h = 0
        interleave = 4
        gap3 = 16
        gap4a = 16
        iam = no
    end
    tracks 1-79.0 ibm.mfm
        secs = 18
        bps = 256
        id = 1
        h = 1
        interleave = 6
        gap3 = 16
        gap4a = 16
        iam = no
    end
    tracks 0.1 ibm.fm
        secs = 10
        bps = 256
        id = 11
        h = 0
        interleave = 4
        gap3 = 16
        gap4a = 16
        iam = no
        hskew = 1
    end
    tracks 1-79.1 ibm.mfm
        secs = 18
        bps = 256
        id = 19
        h = 1
        interleave = 6
        gap3 = 16
        gap4a = 16
        iam = no
        hskew = 5
    end
end
)";

#include "layout/format.h"
#include "layout/fm.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// kadrix's own layouts keep their own code (-b, -a); named here so that
// every action can name them.
struct own_layout_t {
    // The key of a lookup and the text of the list, compared without regard to ASCII case.
    const char *name;
    // Goes into the format's kind unchanged, and own_format tests it to choose the first sector
    // ID. Both Amiga entries share one kind, so what tells them apart is secs and rate.
    int kind;
    int cylinders, heads, secs, bps;
    int rate;  // kbit/s: the Amiga's high density has cells of half the time
};

// Both mfm_find_format and mfm_list_formats walk this table before they read any definition. An
// entry added here is therefore found and listed with no other change, as long as one block of
// equal sectors describes all its tracks.
static const own_layout_t own_layouts[] = {
    {"bk0010", MFM_FORMAT_BK0010, 80, 2, 10, 512, 250},
    {"amiga.amigados", MFM_FORMAT_AMIGA, 80, 2, 11, 512, 250},
    {"amiga.amigados_hd", MFM_FORMAT_AMIGA, 80, 2, 22, 512, 500},
};

// Clears the block, then sets the keys whose default is not 0. The caller still has to give secs,
// nbps and bps, which stay 0 here, as do the two skews, img_bps and fm.
void mfm_default_tracks(mfm_tracks_t *b)
{
    memset(b, 0, sizeof *b);
    b->id = 1;
    // -1 means not given here and in gap3 and gap4a, because 0 is a value a definition may ask
    // for. mfm_plan_track resolves all three: h becomes the physical head, gap4a 80 or 40, gap3
    // goes to the gap rule.
    b->h = -1;
    b->interleave = 1;
    b->gap1 = 50;
    b->gap2 = 22;
    b->gap3 = -1;
    b->gap4a = -1;
    b->gapbyte = 0x4E;
    b->iam = 1;
    b->rate = 250;
    b->rpm = 300;
}

// Builds a whole mfm_format_t from one row of the table, with a single block that all its tracks
// share. What the struct held before is lost, so one buffer can serve for row after row.
static void own_format(const own_layout_t *own, mfm_format_t *f)
{
    memset(f, 0, sizeof *f);
    snprintf(f->name, sizeof f->name, "%s", own->name);
    f->kind = own->kind;
    f->cylinders = own->cylinders;
    f->heads = own->heads;
    f->nblocks = 1;
    mfm_tracks_t *b = &f->block[0];
    mfm_default_tracks(b);
    b->secs = own->secs;
    b->nbps = 1;
    b->bps[0] = own->bps;
    // Sector IDs count from 0 on the Amiga and from 1 on the other layout.
    b->id = own->kind == MFM_FORMAT_AMIGA ? 0 : 1;
    b->rate = own->rate;
    // The memset left 0 in every entry, which would name block 0, so tracks outside the format
    // need an explicit -1. With 80 cylinders, t = 159 is cylinder 79, head 1 and gets block 0; t =
    // 160 is cylinder 80 and gets -1.
    for (int t = 0; t < MFM_MAX_TRACKS; t++)
        f->track_block[t] = (signed char)((t >> 1) < f->cylinders && (t & 1) < f->heads ? 0 : -1);
    // Has to come last: it reads the cylinders, the heads, the block and track_block to place each
    // track in the image. For bk0010 that makes 80 * 2 * 10 * 512 = 819200 bytes.
    mfm_finish_format(f);
}

// ---- A track of a format ---------------------------------------------------

// The gap3 that fits n sectors of the first sector's size code: the
// largest of the usual gaps that leaves every sector the room, by size
// code 0 to 6.

static void rule_gap4a(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                       int revolution_cells, int gap4a_given);

// The smallest code whose sector holds the given bytes, found by trying codes upward. With sizes
// of 128 << N, 512 gives 2, and an uneven 300 also gives 2. The search stops at 6, so a larger
// size gets code 6 as well.
static int size_code_of(int bytes)
{
    int n = 0;
    while (n < 6 && mfm_size_of_code(n) < bytes)
        n++;
    return n;
}

// Works out everything about track t from the format alone: the IDs, sizes and image room of its
// sectors, then their order round the track, then the cell count and the gaps. The plan is filled
// in even for a track the format lacks; nsectors is then 0, which is what callers test.
void mfm_plan_track(const mfm_format_t *f, int t, mfm_track_plan_t *plan)
{
    memset(plan, 0, sizeof *plan);
    int cylinder = t >> 1, head = t & 1;
    // The range test comes before the table is indexed, so any t may be passed, a negative one
    // too.
    int k = t >= 0 && t < MFM_MAX_TRACKS ? f->track_block[t] : -1;
    // Values for a track without a block. They agree with the formula further down: 250 * 400 *
    // 300 / 300 = 100000 cells.
    plan->rate = 250;
    plan->rpm = 300;
    plan->revolution_cells = 100000;
    plan->gaps.gap_byte = 0x4E;
    // A block number alone is not enough: a definition can assign tracks past the format's own
    // cylinders or heads, and those count as absent.
    if (k < 0 || cylinder >= f->cylinders || head >= f->heads)
        return;
    const mfm_tracks_t *b = &f->block[k];
    // Must not exceed MFM_FORMAT_MAX_SECTORS, the size of the local arrays that are indexed up to
    // n below. It may be 0, which leaves the loops idle.
    int n = b->secs;
    plan->nsectors = n;
    plan->first_id = b->id;
    plan->head_byte = b->h < 0 ? head : b->h;
    plan->offset = f->track_offset[t];
    for (int i = 0; i < n; i++) {
        // A single size holds for all the sectors; otherwise bps needs one entry per sector. A
        // definition of 1024*5,512 must thus have become six entries by now, the sixth being 512.
        int bytes = b->nbps == 1 ? b->bps[0] : b->bps[i];
        plan->size_code[i] = size_code_of(bytes);
        // The room is what the sector takes in the image, not on the track. On track 0.0 of
        // olivetti.m20 a 128-byte sector keeps size code 0 but takes 256 bytes, from img_bps. An
        // img_bps smaller than the sector has no effect.
        plan->room[i] = b->img_bps > bytes ? b->img_bps : bytes;
    }

    // Round the track: from the skewed start, each sector at the next free
    // position, then interleave positions on.
    int taken[MFM_FORMAT_MAX_SECTORS] = {};
    // Where sector 0 goes, counted in sector positions from the index. For atarist.720, cylinder
    // 3, head 1: (3 * 4 + 1 * 2) % 9 = 5. The test of n avoids a remainder by 0 on a track without
    // sectors.
    int position = n ? (cylinder * b->cskew + head * b->hskew) % n : 0;
    for (int i = 0; i < n; i++) {
        // An interleave that shares a factor with n comes back to a taken position. With 18
        // sectors and interleave 6 the first three go to 0, 6 and 12; the fourth would be at 0
        // again and moves to 1, then 7, 13 and so on. The search ends because fewer than n
        // positions are taken when it starts.
        while (taken[position])
            position = (position + 1) % n;
        // Indexed by place on the track and holding the sector's number from 0, not its ID. The
        // sizes and rooms are indexed by that same number.
        plan->order[position] = i;
        taken[position] = 1;
        position = (position + b->interleave) % n;
    }

    plan->rate = b->rate;
    plan->rpm = b->rpm;
    plan->fm = b->fm;
    // A data bit is two cells and a turn at 300 rpm lasts 200 ms, so 1 kbit/s gives 400 cells a
    // turn; another speed scales that. For ibm.1200: 500 * 400 * 300 / 360 = 166666, the fraction
    // dropped. rpm must not be 0.
    plan->revolution_cells = (int)((long)b->rate * 400 * 300 / b->rpm);
    mfm_track_gaps_t *g = &plan->gaps;
    g->gap4a = b->gap4a >= 0 ? b->gap4a : b->fm ? 40 : 80;
    // Saved before the gap rules run, since they may shorten gap4a; mfm_track_cells_format
    // measures with this unshortened one.
    plan->full_gap4a = g->gap4a;
    g->iam = b->iam;
    g->gap1 = b->gap1;
    g->gap2 = b->gap2;
    // A gap3 not given becomes 0 here, so g no longer shows whether it was given. The choice of
    // rule below has to look at b->gap3 for that.
    g->gap3 = b->gap3 < 0 ? 0 : b->gap3;
    g->gap_byte = b->gapbyte;
    mfm_track_sector_t sectors[MFM_FORMAT_MAX_SECTORS] = {};
    for (int i = 0; i < n; i++)
        sectors[i].size_code = plan->size_code[i];
    // Three cases. FM has its own rule, told which gaps were given. MFM without a gap3, such as
    // ibm.2880, has it chosen by mfm_rule_gaps. MFM with a gap3, such as ibm.1440, keeps it, and
    // just gap4a may still change.
    if (b->fm)
        mfm_rule_gaps_fm(g, sectors, n, plan->revolution_cells, b->gap3 >= 0, b->gap4a >= 0);
    else if (b->gap3 < 0)
        mfm_rule_gaps(g, sectors, n, plan->revolution_cells, b->gap4a >= 0);
    else
        rule_gap4a(g, sectors, n, plan->revolution_cells, b->gap4a >= 0);
}

// Gives the count that mfm_plan_track would put in nsectors, without making a plan; 0 for a track
// outside the format or one no block covers.
int mfm_format_track_sectors(const mfm_format_t *f, int t)
{
    int k = t >= 0 && t < MFM_MAX_TRACKS ? f->track_block[t] : -1;
    // k is tested first because the has-track test does not stand for a block: a track within the
    // cylinders and heads may still have -1, and block[-1] must not be read.
    return k >= 0 && mfm_format_has_track(f, t) ? f->block[k].secs : 0;
}

// False means MFM or no such track; a caller that has to tell these apart needs the sector count
// too.
bool mfm_format_track_fm(const mfm_format_t *f, int t)
{
    int k = t >= 0 && t < MFM_MAX_TRACKS ? f->track_block[t] : -1;
    return k >= 0 && mfm_format_has_track(f, t) && f->block[k].fm;
}

// The number of cells to give the track: one revolution, or more when the sectors and gaps do not
// fit in one. It works from a finished plan and leaves that unchanged, putting the full gap4a into
// a copy of the gaps.
int mfm_track_cells_format(const mfm_track_plan_t *plan)
{
    mfm_track_sector_t sectors[MFM_FORMAT_MAX_SECTORS] = {};
    for (int i = 0; i < plan->nsectors; i++)
        sectors[i].size_code = plan->size_code[i];
    mfm_track_gaps_t full = plan->gaps;
    full.gap4a = plan->full_gap4a;
    const mfm_track_gaps_t *g = &full;
    long length = 16L * (plan->fm ? mfm_measure_track_fm(g, sectors, plan->nsectors)
                                  : mfm_measure_track_ibmpc(g, sectors, plan->nsectors));
    long revolution = plan->revolution_cells;
    // An allowance of 1% of the revolution in front of the index, with one gap3 counted towards
    // it. For ibm.720 that is 1000 - 16 * 84 = -344, taken as 0; for atarist.880, 1044 - 16 * 3 =
    // 996 cells remain.
    long pre = revolution / 100 - 16L * g->gap3;
    // A track without sectors has no gap3 to count, so it keeps the full 1%.
    if (pre < 0 || plan->nsectors == 0)
        pre = plan->nsectors ? 0 : revolution / 100;
    long cells = length + pre > revolution ? length + pre : revolution;
    // Down to whole bytes of 16 cells: 166666 becomes 166656. The measured length is itself a
    // multiple of 16, so the rounding takes cells from the allowance or the spare room and leaves
    // the sectors whole.
    cells = cells / 16 * 16;
    // FM cells last twice as long, so the count doubles to be in cells of the MFM time. At 125
    // kbit/s, 50000 FM cells give 100000, the same as an MFM track at 250.
    return (int)(plan->fm ? 2 * cells : cells);
}

// FM is named first, whatever its rate: dec.rx01 runs at 250 and is still "fm". For MFM the limits
// leave room for odd rates, so 261 is "dd" like 250; 500 is "hd" and 1000 "ed".
const char *mfm_density_name(int fm, int rate_kbps)
{
    if (fm)
        return "fm";
    return rate_kbps <= 300 ? "dd" : rate_kbps <= 500 ? "hd" : "ed";
}

// gap3 given: gap4a 40 where the track with its gap3 and the allowance in
// front of the index would be longer than the revolution (ibm.1680).
static void rule_gap4a(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                       int revolution_cells, int gap4a_given)
{
    // gap3 is set to 0 for the measurement, and n whole gaps are added by hand in the test below,
    // so that the last sector's gap counts as well. g belongs to the caller's plan, hence the
    // value put back straight after.
    int gap3 = g->gap3;
    g->gap3 = 0;
    long length = 16L * mfm_measure_track_ibmpc(g, sectors, n);
    g->gap3 = gap3;
    long revolution = revolution_cells;
    // The same allowance as in mfm_track_cells_format. For ibm.1680 it is 2000 - 16 * 12 = 1808
    // cells, while its 21 gaps add 16 * 21 * 12 = 4032.
    long pre = revolution / 100 - 16L * gap3;
    if (pre < 0)
        pre = 0;
    // A gap4a from the definition stands even when the track comes out too long.
    if (length + 16L * n * gap3 + pre > revolution && !gap4a_given)
        g->gap4a = 40;
}

// Runs a sum of sector rooms over the tracks, cylinder by cylinder with head 0 before head 1,
// which is the order of the sector image. It needs the blocks and track_block complete, and must
// run again after any change to them.
void mfm_finish_format(mfm_format_t *f)
{
    long offset = 0;
    for (int c = 0; c < MFM_FORMAT_MAX_CYLINDERS; c++)
        for (int h = 0; h < 2; h++) {
            // Tracks are numbered two to a cylinder even in one-sided formats. The absent ones
            // take no room and just carry the offset of what follows: in acorn.adfs.160, with 4096
            // bytes a track, tracks 1 and 2 both have offset 4096.
            int t = c * 2 + h;
            // Held at MFM_DISK_BYTES so that a huge definition still gives an int in range.
            // image_bytes below gets the sum without that limit, so it shows when a format is too
            // large.
            f->track_offset[t] = (int)(offset < MFM_DISK_BYTES ? offset : MFM_DISK_BYTES);
            int k = f->track_block[t];
            if (k < 0 || c >= f->cylinders || h >= f->heads)
                continue;
            const mfm_tracks_t *b = &f->block[k];
            for (int i = 0; i < b->secs; i++) {
                // The size and room must be chosen exactly as mfm_plan_track does it, or the
                // sectors of a plan would run past the offset of the next track.
                int bytes = b->nbps == 1 ? b->bps[0] : b->bps[i];
                offset += b->img_bps > bytes ? b->img_bps : bytes;
            }
        }
    f->image_bytes = offset;
}

// ---- Lookup and the list ------------------------------------------------------

// ASCII only: a name means the same in every locale.
static char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

// Walks both names while they agree and lets the character it stopped at decide. Both must have
// ended there: "ibm.72" against "ibm.720" stops with a zero byte against '0' and fails, so a
// prefix is no match.
bool mfm_match_format_name(const char *a, const char *b)
{
    while (*a && fold(*a) == fold(*b))
        a++, b++;
    return fold(*a) == fold(*b);
}

// The list of names: the last definition of each name, in the order the
// names first came; a name whose last definition kadrix cannot use is
// kept, unlisted, so that a later definition comes in its place. The
// entries grow with the file; a table of their places, twice as large
// and open-addressed by the name in lower case, finds a name again.
struct listed_t {
    char name[MFM_FORMAT_NAME_BYTES];
    char *line;  // null: not described (unusable, or names only)
};

// Starts out all zero, which is a valid empty list: grow_list makes both arrays at the first
// entry. The list owns them and each entry's line, and free_list gives them back.
struct mfm_format_list_t {
    listed_t *entries;
    int n, room;
    // Numbers rather than pointers, so they stay right when realloc moves the entries.
    int *slot;     // entry + 1 for each slot, 0 empty
    int nslots;    // a power of two, at least twice n
    // When set, names are recorded but not described, so their lines stay null.
    int names_only;
    int failed;    // out of memory: the list is short
};

// Hashes the folded letters, because two names that mfm_match_format_name calls equal must start
// their search at the same slot. The cast to unsigned char gives the same hash whether or not char
// is signed.
static uint32_t hash_name(const char *name)
{
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *name; name++)
        h = (h ^ (unsigned char)fold(*name)) * 16777619u;
    return h;
}

// The slot of name: its entry's, or the empty one where it would go.
static int *slot_of(const mfm_format_list_t *list, const char *name)
{
    // Works as a mask because nslots is a power of two. The table must exist already, so grow_list
    // comes before the first call.
    int mask = list->nslots - 1;
    int at = (int)(hash_name(name) & (uint32_t)mask);
    // A slot taken by another name sends the search to the next one, round the end if need be. It
    // stops because grow_list keeps at least half the slots empty.
    while (list->slot[at] && !mfm_match_format_name(list->entries[list->slot[at] - 1].name, name))
        at = (at + 1) & mask;
    return &list->slot[at];
}

// Room for one more entry, with its slots at most half taken.
static int grow_list(mfm_format_list_t *list)
{
    // Called before it is known whether the name is new, so a repeated name may cause growth one
    // entry early. When either allocation fails, the list stays valid as it was and -1 is
    // returned.
    if (list->n == list->room) {
        int room = list->room ? 2 * list->room : 64;
        listed_t *grown = (listed_t *)realloc(list->entries, (size_t)room * sizeof *grown);
        if (!grown)
            return -1;
        list->entries = grown;
        list->room = room;
    }
    // The 65th entry is the first to outgrow the table: 2 * 65 = 130 is more than 128, and the
    // slots go to 256. The entries double from 64 to 128 at the same moment.
    if (2 * (list->n + 1) <= list->nslots)
        return 0;
    int nslots = list->nslots ? 2 * list->nslots : 128;
    int *slot = (int *)calloc((size_t)nslots, sizeof *slot);
    if (!slot)
        return -1;
    // The new table has to be in place before the loop, since slot_of searches whatever the list
    // holds.
    free(list->slot);
    list->slot = slot;
    list->nslots = nslots;
    // The slots cannot be copied over: with a wider mask a name may belong elsewhere, so each is
    // placed afresh.
    for (int k = 0; k < list->n; k++)
        *slot_of(list, list->entries[k].name) = k + 1;
    return 0;
}

// Frees what the list points to but not the list itself, which the caller may hold as a local
// variable. It also suits a list that is empty or cut short by a failure.
static void free_list(mfm_format_list_t *list)
{
    for (int k = 0; k < list->n; k++)
        free(list->entries[k].line);
    free(list->entries);
    free(list->slot);
}

// Adds a format or replaces the one of the same name, which keeps its place in the order. With
// usable 0 the entry remains but loses its line, so an earlier description is not shown for a name
// redefined in a way that cannot be used.
void mfm_list_add(mfm_format_list_t *list, const mfm_format_t *f, int usable)
{
    // Growth comes first because it can replace both arrays, and the pointers taken below would
    // then refer to freed memory.
    if (grow_list(list) != 0) {
        list->failed = 1;
        return;
    }
    int *slot = slot_of(list, f->name);
    if (!*slot) {
        *slot = ++list->n;
        // realloc does not clear new entries, and the free below reads this field.
        list->entries[*slot - 1].line = nullptr;
    }
    listed_t *e = &list->entries[*slot - 1];
    // Written for a repeated name too, so the list shows the letter case of the last definition.
    snprintf(e->name, sizeof e->name, "%s", f->name);
    free(e->line);
    e->line = nullptr;
    if (!usable || list->names_only)
        return;
    char line[1024];  // a name, and at most 64 counts and 7 sizes
    mfm_describe_format(f, line, sizeof line);
    e->line = strdup(line);
    // Failure stays set once it has happened; check_list turns it into an error after all the
    // formats are in.
    list->failed |= !e->line;
}

// The different values met, in the order met.
struct values_t {
    int v[MFM_FORMAT_MAX_SECTORS + 1];  // sector counts 0 to 64, or sizes
    int n;
};

// Keeps each value once, by a plain search of those already held. Once the array is full a further
// value is dropped without notice.
static void add_value(values_t *seen, int value)
{
    for (int j = 0; j < seen->n; j++)
        if (seen->v[j] == value)
            return;
    if (seen->n < (int)(sizeof seen->v / sizeof seen->v[0]))
        seen->v[seen->n++] = value;
}

// As "9", "16 or 10", "512", "256 or 512".
static void put_values(char *buf, size_t size, size_t *len, const values_t *seen)
{
    // snprintf returns the length the text would have had, so *len can pass size when the buffer
    // is short. The test before each piece then stops the loop, and size - *len cannot wrap round
    // to a huge number.
    for (int j = 0; j < seen->n && *len < size; j++)
        *len += (size_t)snprintf(buf + *len, size - *len, "%s%d", j ? " or " : "", seen->v[j]);
}

// Plans every track and collects the different counts and sizes, giving for example "ibm.720: 80
// cylinders, 2 heads, 9 sectors of 512 bytes, image 737280 bytes". For epson.qx10.399 the middle
// reads "16 or 10 sectors of 256 or 512 bytes". A short buffer cuts the text but keeps it
// terminated.
void mfm_describe_format(const mfm_format_t *f, char *buf, size_t size)
{
    values_t counts = {}, sizes = {};
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        // Tracks the format leaves out would otherwise add a count of 0.
        if (plan.nsectors == 0)
            continue;
        add_value(&counts, plan.nsectors);
        // The size comes back from the size code, so it is the one on the track; a larger room in
        // the image shows up in the image total alone.
        for (int i = 0; i < plan.nsectors; i++)
            add_value(&sizes, mfm_size_of_code(plan.size_code[i]));
    }
    size_t len = (size_t)snprintf(buf, size, "%s: %d cylinders, %d head%s, ", f->name,
                                  f->cylinders, f->heads, f->heads == 1 ? "" : "s");
    if (len < size)
        put_values(buf, size, &len, &counts);
    if (len < size)
        len += (size_t)snprintf(buf + len, size - len, " sectors of ");
    if (len < size)
        put_values(buf, size, &len, &sizes);
    if (len < size)
        snprintf(buf + len, size - len, " bytes, image %ld bytes", f->image_bytes);
}

// 0, or -1 after one line on standard error.
static int read_table(mfm_diskdefs_request_t *q)
{
    // The length leaves out the zero byte that ends the string literal.
    if (mfm_read_diskdefs(builtin_table, sizeof builtin_table - 1, "built-in table", q) != 0) {
        fprintf(stderr, "kadrix: %s\n", q->error);
        return -1;
    }
    return 0;
}

// A file that cannot be read is named with the system's text, as every
// file of the run is; an error in it is kadrix's line.
static int read_file(const char *path, mfm_diskdefs_request_t *q)
{
    int status = mfm_read_diskdefs_file(path, q);
    if (status == 0)
        return 0;
    // Status -2 marks the file that could not be read; any other failure is an error in its
    // definitions.
    fprintf(stderr, status == -2 ? "%s\n" : "kadrix: %s\n", q->error);
    return -1;
}

// Offers the same found to kadrix's own layouts, the built-in table and the definition file, in
// that order. Returns 0 when it holds a format, -1 when no source had the name, and -2 after an
// error already reported, so the caller prints a message of its own for -1 alone.
int mfm_find_format(const char *name, const char *defs_path, mfm_format_t *found)
{
    // The empty name marks nothing found, and the last line tests it, so what the caller's struct
    // held must not show through.
    found->name[0] = 0;
    for (const own_layout_t &own : own_layouts)
        if (mfm_match_format_name(own.name, name))
            own_format(&own, found);
    mfm_diskdefs_request_t q = {};
    q.want = name;
    q.found = found;
    if (read_table(&q) != 0 || (defs_path && read_file(defs_path, &q) != 0))
        return -2;
    // Tested before the name, so a refusal wins even when found was filled in by an earlier
    // source.
    if (q.refusal[0]) {
        fprintf(stderr, "kadrix: %s\n", q.refusal);
        return -2;
    }
    return found->name[0] ? 0 : -1;
}

// Out of memory, a list would be short without a word: refused.
static int check_list(mfm_format_list_t *list)
{
    if (!list->failed)
        return 0;
    fprintf(stderr, "kadrix: the list of formats: %s\n", strerror(ENOMEM));
    return -1;
}

// Collects all the names first and prints afterwards, so an error in the definition file leaves
// out without a partial list. Later sources replace earlier ones of the same name.
int mfm_list_formats(const char *defs_path, FILE *out)
{
    mfm_format_list_t list = {};
    mfm_format_t *own = (mfm_format_t *)malloc(sizeof *own);
    // Recorded in the list rather than reported here; check_list prints the one line for this and
    // for any failure while adding.
    if (!own)
        list.failed = 1;
    for (int k = 0; own && k < (int)(sizeof own_layouts / sizeof own_layouts[0]); k++) {
        own_format(&own_layouts[k], own);
        // Added before the table is read, so these names head the list.
        mfm_list_add(&list, own, 1);
    }
    free(own);
    mfm_diskdefs_request_t q = {};
    q.list = &list;
    int status = read_table(&q);
    if (status == 0 && defs_path)
        status = read_file(defs_path, &q);
    // Skipped when reading has failed, because that was reported already.
    if (status == 0)
        status = check_list(&list);
    for (int k = 0; status == 0 && k < list.n; k++)
        if (list.entries[k].line)
            fprintf(out, "%s\n", list.entries[k].line);
    // Reached on success and failure alike, as no path returns earlier.
    free_list(&list);
    return status;
}

// The formats met, gathered: room for more made by doubling.
struct gathered_t {
    mfm_format_t *formats;
    int n, room;
    bool failed;
};

// Called back for each format, with ctx the gathered_t. It returns nothing, so running out of
// memory is kept in failed, and the calls that follow do nothing.
static void gather(void *ctx, const mfm_format_t *f)
{
    gathered_t *g = static_cast<gathered_t *>(ctx);
    if (g->failed)
        return;
    if (g->n == g->room) {
        int room = g->room ? 2 * g->room : 64;
        // Held in a separate pointer: a failed realloc leaves the old array allocated, and
        // g->formats must still lead to it for mfm_builtin_formats to free.
        void *more = realloc(g->formats, sizeof(mfm_format_t) * (size_t)room);
        if (!more) {
            g->failed = true;
            return;
        }
        g->formats = static_cast<mfm_format_t *>(more);
        g->room = room;
    }
    // A copy of the whole struct, so nothing here depends on f after the callback returns.
    g->formats[g->n++] = *f;
}

// Gathers the formats of the built-in table, without kadrix's own layouts or any definition file.
// Returns their number and hands the array over to the caller, who releases it with free; on
// failure it returns -1 with a null array.
int mfm_builtin_formats(mfm_format_t **formats)
{
    gathered_t g = {nullptr, 0, 0, false};
    mfm_diskdefs_request_t q = {};
    q.each = gather;
    q.each_ctx = &g;
    int status = read_table(&q);
    // A memory failure in gather does not show in the reader's status, so it is looked at
    // separately, and reported just when no other error was.
    if (status == 0 && g.failed) {
        fprintf(stderr, "kadrix: the table of formats: %s\n", strerror(ENOMEM));
        status = -1;
    }
    if (status != 0) {
        // Formats may have been gathered before the failure; they are dropped, so the caller has
        // nothing to free.
        free(g.formats);
        *formats = nullptr;
        return -1;
    }
    *formats = g.formats;
    return g.n;
}
