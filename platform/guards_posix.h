// The record of the temporary file that dovrin-pack writes beside OUT, kept
// by the POSIX layer's guards so that every signal whose default action ends
// the process (and a SIGBUS on a mapped input) removes that file while it
// exists, then ends the process as the signal would: its action reset to
// the default, unblocked, raised again. The handler makes only
// async-signal-safe calls (unlinkat, sigaction, sigprocmask, raise) on the
// record prepared here, which is the one piece of mutable global state
// beside the fault guards'.
//
// Between guard_temporary_file and unguard_temporary_file the handlers are
// installed, except for a signal the process ignores (it would end nothing)
// and SIGBUS while the fault-exit guard holds it (whose handler removes the
// file too). record_temporary_file changes the record; call it only with
// the ending signals blocked, around the call that creates, renames or
// removes the file, so that a handler never finds the record half written
// nor the file in a state the record does not say.
#pragma once

#include <csignal>

// `folder`: a descriptor of the folder the temporary file is made in.
void guard_temporary_file(int folder);
// `name` (at most NAME_MAX bytes, in the guarded folder) now exists; nullptr:
// no temporary file exists any more.
void record_temporary_file(const char* name);
void unguard_temporary_file();

void block_ending_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* previous);

// For the layer's own handlers and guards. The record lives in
// guards_posix.cpp, beside run_guarded's handler, which removes the file
// too; the guards that set it up are signal_guards_posix.cpp's.
// Forgets any recorded file; `folder` (-1: none) is where the next one goes.
void reset_temporary_record(int folder);
// Async-signal-safe: removes the recorded file, if one exists.
void remove_recorded_temporary();
// Ends the process as `signal_number` would have without a handler.
void end_as_signal(int signal_number);
