// kadrix: the two views of a disk report: JSON Lines and the SVG map.
#pragma once

#include "disk/report.h"

#include <cstdio>

// JSON Lines: one object per track, then the summary.
void mfm_write_json(const mfm_disk_report_t *r, FILE *out);

// The SVG picture of the disk.
void mfm_write_map(const mfm_disk_report_t *r, FILE *out);
