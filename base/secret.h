// Files holding one secret (a password): read whole, bounded, without the
// trailing line end an editor leaves. What is too long or not allowed is the
// caller's to say, in its own words.
#pragma once

#include <cstddef>
#include <string>

enum class SecretRead { ok, cannot_open, cannot_read };

// Reads the file at path into text, stripped of one trailing LF or CR LF.
// Reading stops soon after max bytes, so a path naming a device or a FIFO does
// not read on for ever; a text longer than max after stripping is the caller's
// to refuse. On failure err holds the errno of the failed call.
SecretRead secret_Read(const std::string &path, size_t max, std::string &text, int &err);
