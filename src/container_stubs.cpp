// Placeholders until the container readers land.
#include "container.h"
#include <cstring>
// Detection answers native whatever the bytes, both opens return -1, and both track reads return 0
// without touching the caller's buffers or counts.
int mfm_detect_container(const unsigned char *, size_t) { return MFM_CONTAINER_NATIVE; }
int mfm_open_hfe(mfm_input_t *) { return -1; }
int mfm_open_scp(mfm_input_t *) { return -1; }
int mfm_read_track_hfe(const mfm_input_t *, int, unsigned char *, int) { return 0; }
int mfm_read_track_scp(const mfm_input_t *, int, unsigned char *, int, int *, int, int *, int) { return 0; }
