// The cheap question asked before an item is copied over or from: does
// another process hold this file open for writing or hold a lock on it? It
// answers without disturbing a holder and without naming it; naming is the
// slower lookup of locking_processes.h.
#pragma once

#include <sys/stat.h>

#include <string_view>

namespace tx::fileops {

// `descriptor` is a descriptor of the item. One opened read-only is probed
// as it is (cheapest; it must not carry a flock of the caller's, and its
// lease signal is restored); any other (O_PATH, or open for writing) is
// reopened read-only for the probe and closed again (see the path form on
// what a close drops). Only regular files can be held: anything else answers
// false and is never opened.
//
// Probes, in this order: a lock test (F_OFD_GETLK for record locks, a
// non-blocking flock for whole-file locks) and a read lease (F_SETLEASE),
// which the kernel refuses while anyone has the file open for writing. Each
// lock or lease is dropped at once; a lease break that races with it reaches
// this process as SIGURG, whose default is to be ignored. When a probe
// suggests a holder, /proc is searched to confirm that the holder is another
// process: this process's own writers and locks, and a running program's
// image (which also refuses the lease), do not count.
//
// Limits: a lease needs the caller to own the file (or CAP_LEASE) and a file
// system that grants leases, so writers of files owned by others go unseen;
// holders whose /proc entries this user may not read are seen only through
// the system's lock table.
bool is_held_by_another_process(int descriptor);

// The same for a regular file this process opened read-only itself, keeps
// to itself and has just read the metadata of (`info`): the probes run on it
// at once, without the calls that find out what it is, and its lease signal
// is left at SIGURG instead of being restored. About half the calls of the
// general form; the copy asks this once per file.
bool is_opened_file_held_by_another_process(int own_read_only_descriptor, const struct stat& info);

// The one-call answer for a regular file this process opened read-only and
// keeps to itself: a write lease, which the kernel grants only while no
// other descriptor anywhere has the file open, so no other process writes
// it or holds a lock on it. A granted lease is turned into a read lease at
// once, so readers go on as before while writers' opens wait (or fail when
// they ask not to wait) until the descriptor is closed or the lease
// dropped: what is read meanwhile is the file as it stands. False when the
// kernel refuses (the file is open elsewhere, belongs to another user, or
// its file system grants no leases): the probes above then answer.
//
// A writer that waits for a lease makes the kernel signal the holder; the
// descriptor is set to signal SIGURG, ignored by default, in place of SIGIO,
// whose default would end the process.
bool hold_off_writers_of_sole_open_file(int own_read_only_descriptor);

// Drops the lease taken above, before a wait that writers should not share.
void release_writer_hold(int descriptor);

// The write lease alone, kept until the descriptor is closed, for a caller
// that only needs to know no other descriptor has the file open (and so
// that it is a regular file: the kernel leases nothing else). False when
// the kernel refuses, for any of the reasons above or because the item is
// not a regular file.
bool is_sole_open_of_regular_file(int own_read_only_descriptor);

// The same for a path; a final link is not followed (a link is never held),
// and a path that cannot be opened answers false. Its probe descriptor is
// closed afterwards, and like every close that drops the record locks this
// process holds on the file through other descriptors: where this process
// may hold some, pass a descriptor it keeps open.
bool is_held_by_another_process(std::string_view path);

}  // namespace tx::fileops
