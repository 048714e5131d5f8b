// Option loops on getopt_long that take an option only by its whole name.
// getopt_long takes a prefix of a long option for the whole ("--ver" for
// "--version") and clusters short ones ("-vh" for "-v -h"); the programs'
// settings never do either, and their plain options do not either.
#pragma once

#include <getopt.h>
#include <string>

// Whether arg, up to an '=', is "--" and the whole name of one of options
// (ended by a nullptr name), or '-' and one of the letters of shorts, alone.
bool options_Whole(const char *arg, const struct option *options, const char *shorts);

// arg up to its '=', to name an option in a message without its value.
std::string options_Name(const char *arg);
