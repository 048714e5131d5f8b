// NMEA angles: "ddmm.mmmm" (latitudes) and "dddmm.mmmm" (longitudes), whole
// degrees and then minutes, as the controller's position topic and the web
// console's track both read them.
#pragma once

// The degrees text stands for, from 0 to limit, in out; false, out untouched,
// for an empty text, anything strtod does not take in full, a value below zero
// or not finite, minutes of 60 or more, or more degrees than limit. Without a
// hemisphere letter the value is north or east; a caller that has the letter
// turns the sign.
bool nmea_Degrees(const char *text, double limit, double &out);
