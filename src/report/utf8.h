// kadrix: the length of one UTF-8 sequence, for the writers that must put
// operand names (any bytes a file system holds) into JSON and XML text.
#pragma once

// Bytes of the well-formed UTF-8 sequence at s, or 0 where s starts none:
// a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF, or a sequence cut short by the string's end. *code gets
// the code point of a sequence.
inline int mfm_measure_utf8(const unsigned char *s, unsigned *code)
{
    unsigned c = s[0];
    int n;
    unsigned least;
    if (c < 0x80) {
        *code = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, least = 0x80, c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, least = 0x800, c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, least = 0x10000, c &= 0x07;
    } else {
        return 0;
    }
    for (int k = 1; k < n; k++) {
        // The string's terminating 0 is no continuation byte, so a cut
        // sequence stops here.
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[k] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return n;
}
