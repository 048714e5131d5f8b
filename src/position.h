// The position topic: the last RMC sentence read, as signed decimal degrees
// with the receiver's time and the age of the sentence, for maps and
// home-automation servers.
#pragma once

#include "clock.h"

#include <string_view>

// The fields of an RMC sentence that are read: the tag to the date.
constexpr int kRmcFields = 10;

// Takes the fields of a sentence that parse_gnrmc has accepted (tag, fields and
// checksum): kRmcFields of them, the tag to the date, each cut at the
// checksum's '*' or the line end, empty where the sentence has none. A sentence
// whose latitude or longitude is no angle leaves the last position.
void position_Note(const std::string_view *fields);

// The JSON of the last position, its age counted to now (seconds of
// CLOCK_MONOTONIC); nullptr before the first. Free with cJSON_free.
char *position_Json(double now);

// Publishes the last position, retained, on the position topic; nothing
// before the first position or when the topic is empty.
void position_Publish();

// Forgets the position (tests).
void position_Reset();
