// Console output that never holds the controller back.
#pragma once

// Puts standard output (line-buffered) and standard error (unbuffered) in front
// of a bounded queue that a thread of its own writes to descriptors 1 and 2, in
// the order the text was written. No thread of the controller then waits on a
// console that is not read: text that finds the queue full is dropped, and once
// the queue has been written out one line on standard error tells how much.
// Call once, before any other thread starts; without it (or when its thread
// cannot be started) stdio writes to the descriptors itself, line-buffered.
void console_Start();

// Hands what stdout holds to the queue and waits up to half a second for the
// queue to be written out. Never waits longer, whatever the console does.
void console_Flush();
