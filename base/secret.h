// Files holding one secret (a password, a key): read whole, bounded, without
// the trailing line end an editor leaves. What is too long or not allowed is
// the caller's to say, in its own words.
#pragma once

#include <cstddef>
#include <string>

enum class SecretRead {
    ok,
    cannot_open,
    cannot_read,
    not_regular, // secret_ReadPrivate: a directory, a FIFO, a device
    too_open,    // secret_ReadPrivate: its group or other users may read or write it
};

// Reads the file at path into text, stripped of one trailing LF or CR LF.
// Reading stops soon after max bytes, so a path naming a device or a FIFO does
// not read on for ever; a text longer than max after stripping is the caller's
// to refuse. On failure err holds the errno of the failed call.
SecretRead secret_Read(const std::string &path, size_t max, std::string &text, int &err);

// secret_Read for a file whose secret lets whoever reads it act as its owner
// (a key that signs commands): it must be a regular file that neither its
// group nor other users may read or write, as a systemd credential is. mode
// receives its permission bits (for the message) once it could be opened.
SecretRead secret_ReadPrivate(const std::string &path, size_t max, std::string &text, int &err,
                              unsigned &mode);
