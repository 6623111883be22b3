#pragma once

// The tray program's start-up: one copy per user session (a second start asks the first
// to show its options and ends), `--share FILE` hands a file to the running copy, and the
// first copy runs the tray controller until it ends. Returns the exit status.
int RunOrvella(int argc, char** argv);
