// Whole numbers as decimal text where snprintf may not run: in a signal
// handler, or between fork and exec. No allocation, no lock, no locale.
#pragma once

// Writes the decimal text of value at at, unterminated, and returns its end:
// at most 20 characters, a '-' first for a negative value.
inline char *decimal_Put(char *at, long long value) {
    // Through the unsigned magnitude, so LLONG_MIN has one too.
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0ULL - magnitude;
    }
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n > 0) {
        *at++ = digits[--n];
    }
    return at;
}
