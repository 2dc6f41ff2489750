// The password dialogue: the password typed twice on standard input, with the
// terminal's echo off while it is typed.
#pragma once

#include "cli.h"

// Reads the password twice from standard input, through the same stream the
// transcoder reads, so that the data behind the two lines is not lost. On
// success `first` holds the first line as read, newline included. Refuses
// lines that differ, end of input, and a line longer than the read limit.
Refusal dialogue(char (&first)[512], char (&confirm)[512]);
