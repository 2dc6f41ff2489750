// Internal to the codec: the named output file that the running transcoder
// created, removed when the run is cut short by SIGINT, SIGQUIT, SIGTERM or
// SIGHUP, or when the process exits during the run (a failing random device).
// Only a file this run created is ever armed.
#pragma once

#include <csignal>

// Blocks those signals, so that creating the output and arming it are
// one step for a signal; `saved` receives the mask to hand to OutGuardUnblock.
void OutGuardBlock(sigset_t* saved);
void OutGuardUnblock(const sigset_t* saved);

// `name` must stay valid until OutGuardDisarm. Installs the signal handlers.
void OutGuardArm(const char* name);
// Restores the earlier signal dispositions and forgets the name.
void OutGuardDisarm();
