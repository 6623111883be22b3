#pragma once

// Makes Xlib safe for several threads (each with its own connection still: Xlib and its
// extensions keep process-wide records). Call first thing in main, before any connection.
void InitXlibThreads();
