# The failure tour (./tour --failures), sourced by the tour: how each program fails and
# what it then says. Most failures come from real conditions a learner can set up in a
# shell: a missing file, a directory, /dev/full, a closed stream (>&- <&-), a descriptor
# or process limit, a PATH without the command, SIGCHLD ignored by the starter. The few
# that no real condition causes here (a failed dup2, close, read of a channel, or
# pthread_join, and a short write) are injected by the fault shim, and say so.
# shellcheck shell=bash

# Its steps are the tour's own, one per program in the tour's groups: fail_NAME for each.
# They run in the scratch directory, where the tour has linked the programs and the shim.

# The preloaded shim, as a command starts with it.
shim_env='LD_PRELOAD=./faultshim.so'

# injected WHAT: the notice that marks an injected failure. The first one of a step (the
# function that calls it) also says how the injection works.
injected_steps=' '
injected() {
  if [[ $injected_steps != *" ${FUNCNAME[1]} "* ]]; then
    notice "injected: $shim_env preloads a library that makes the Nth call"
    notice "  (FAULT_CALL, 1 if not given) of the function FAULT_FUNCTION fail with FAULT_ERRNO"
    injected_steps+="${FUNCNAME[1]} "
  fi
  notice "injected: $1"
}

# no_shim: true, after a notice, when the shim was not built and an injection can't run.
no_shim() {
  [ -e faultshim.so ] && return 1
  notice "the fault shim (tests/tools/libfaultshim.so) is not built here: this run is left out"
  return 0
}

# few_processes COMMAND [STATUS]: runs COMMAND under a process limit of zero (prlimit
# --nproc=0), so that its fork() or pthread_create() fails with EAGAIN. The limit counts
# the processes of the user; root is exempt from it, so as root the tour runs the command
# as the user nobody (setpriv, which only root may use), on copies of the programs in a
# folder nobody can reach, which the command shown goes into (cd), so that it can be typed
# again as it stands. The folder is /tmp/tour-nobody.S.XXXXXX, S the end of the scratch
# directory's name, so that each tour knows its own; its removal at the end (its mention,
# with --keep) is registered before it is made, and mktemp ignores Ctrl-C, so that a
# folder once made always has its name kept. The copies are made readable and executable
# for nobody, whatever the umask. It fails when the run is left out.
unprivileged_dir=''
few_processes() {
  if [ "$EUID" -ne 0 ]; then
    run "prlimit --nproc=0 $1" "${2:-}"
    return
  fi
  local group
  if ! group=$(id -gn nobody 2>/dev/null); then
    notice "root is exempt from the process limit, and this machine has no user nobody to"
    notice "run it as: this run is left out"
    return 1
  fi
  if [ -z "$unprivileged_dir" ]; then
    notice "root is exempt from the process limit: the tour runs this as the user nobody"
    notice "(setpriv needs root), on a copy of the program in a folder that the user nobody can"
    notice "reach, which the command goes into"
    # shellcheck disable=SC2016 # expanded when the tour ends
    cleanup+=('[ -z "$unprivileged_dir" ] || if $keep; then
      echo "the folder of the runs as the user nobody is kept: $unprivileged_dir"
      else rm -rf "$unprivileged_dir"; fi')
    # The scratch directory is the working directory.
    unprivileged_dir=$(trap '' INT TERM; mktemp -d "/tmp/tour-nobody.${PWD##*/tour.}.XXXXXX") ||
      return 1
    cp -L ./[a-z]* "$unprivileged_dir"/ 2>/dev/null
    chmod -R a+rX "$unprivileged_dir"
  fi
  run "cd $unprivileged_dir && setpriv --reuid=nobody --regid=$group --clear-groups prlimit --nproc=0 $1" "${2:-}"
}

fail_greeter() {
  heading "greeter: an output that cannot be written"
  notice "printf only fills the stdio buffer; the failure shows when the buffer is flushed"
  notice "before the end, on a full device (/dev/full) and on a closed standard output (>&-)"
  run "./greeter > /dev/full" "1"
  run "./greeter >&-" "1"
}

fail_lineecho() {
  heading "lineecho: read errors and write errors"
  notice "a directory, or a closed standard input, is a read error, not an end of input:"
  notice "fgets gives a null pointer for both, and ferror(stdin) tells them apart"
  run "./lineecho < ." "1"
  run "./lineecho <&-" "1"
  notice "on a full device the first write, of a full buffer (4096 bytes here), fails;"
  notice "lineecho then stops reading, so even an endless input (yes) ends at once, and yes"
  notice "is ended by SIGPIPE (128 + 13)"
  run "yes | ./lineecho > /dev/full" "141 1"
}

fail_arglist() {
  heading "arglist: an output that cannot be written"
  notice "the lines wait in the stdio buffer; its flush at the end fails on a full device"
  run "./arglist one two > /dev/full" "1"
}

fail_argmean() {
  heading "argmean: an output that cannot be written, and a sum that cannot wrap"
  run "./argmean 1 2 > /dev/full" "1"
  notice "the sum is kept in 64 bits: 2147483647 + 1 does not wrap to a negative int"
  run "./argmean 2147483647 1"
}

fail_rawwrite() {
  heading "rawwrite: open and write errors on a descriptor"
  notice "a wrong argument count prints the usage line on standard output, status 1"
  run "./rawwrite" "1"
  notice "open(O_RDWR) fails for a missing file and for a directory; perror gives errno's text"
  run "./rawwrite missing.txt" "1"
  run "./rawwrite ." "1"
  notice "/dev/full opens, but every write to it fails with ENOSPC"
  run "./rawwrite /dev/full" "1"
  no_shim && return
  run "printf 'old text that is longer than twelve\n' > notes.txt && : > counts"
  injected "the first write takes 5 of the 12 bytes (FAULT_SHORT=5); rawwrite writes the rest"
  notice "with a second call, as FAULT_COUNTS shows: the shim counts the calls into a file"
  run "$shim_env FAULT_FUNCTION=write FAULT_SHORT=5 FAULT_COUNTS=counts ./rawwrite notes.txt && cat notes.txt counts"
}

fail_streamwrite() {
  heading "streamwrite: open, write and close errors on a stream"
  run "./streamwrite" "1"
  notice "fopen fails when a folder of the path is missing"
  run "./streamwrite nowhere/out.txt" "1"
  notice "fprintf only fills the buffer: on /dev/full the failure comes at fclose's flush"
  run "./streamwrite /dev/full" "1"
  notice "with standard output closed, its line is lost at the final flush"
  run "./streamwrite out.txt >&-" "1"
}

fail_twinproc() {
  heading "twinproc: fork, waitpid and write errors"
  notice "no process may be added under a process limit of 0: fork fails with EAGAIN, and the"
  notice "line printed before it still comes out, at the exit (after the report, into a pipe)"
  few_processes "./twinproc" "1"
  notice "the parent's flush fails on a full device. Instead of waiting out the child's"
  notice "ten-second sleep, the command ends the child with SIGTERM as soon as pgrep -P finds"
  notice "it; the lines in the child's buffer die with it"
  run './twinproc > /dev/full & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!' "1"
  notice "started with SIGCHLD ignored (env --ignore-signal=CHLD; the disposition survives"
  notice "execve), the process has its children reaped by the kernel as they end: waitpid"
  notice "still waits for the child to end (here until SIGTERM ends it), then fails with"
  notice "ECHILD, since no child is left to report on. The parent's lines come at its exit"
  run 'env --ignore-signal=CHLD ./twinproc > twin.out & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!' "1"
  run "cat twin.out"
}

fail_filesort() {
  heading "filesort: failures before sort starts, and sort's own"
  notice "without animals the first open fails, and results is not even created"
  run "./filesort" "1"
  run "ls results" "2"
  notice "results may not be a directory: the second open fails"
  run "printf 'zebra\nant\n' > animals && mkdir results"
  run "./filesort" "1"
  notice "with no sort in PATH, execvp fails; results was already created, and stays empty"
  run "rmdir results"
  run "PATH=/nowhere ./filesort" "1"
  run "stat -c '%s bytes: %n' results"
  notice "with standard input closed, open hands out descriptor 0 itself: filesort does not"
  notice "close it again, and sort still reads animals"
  run "./filesort <&- && cat results"
  no_shim && return
  injected "the first dup2 fails with EINTR, an error dup2(2) lists; no real condition makes"
  notice "it fail here, where both descriptors are open and no signal handler is set"
  run "$shim_env FAULT_FUNCTION=dup2 FAULT_ERRNO=EINTR ./filesort" "1"
  injected "the close of the first original descriptor (animals, open for reading) reports"
  notice "EIO. No real condition fails this close: the error is chosen only to take filesort"
  notice "down its error path"
  run "$shim_env FAULT_FUNCTION=close FAULT_ERRNO=EIO ./filesort" "1"
}

fail_unpackrun() {
  heading "unpackrun: when unzip cannot start, and a name that looks like an option"
  run "./unpackrun" "1"
  notice "with no unzip in PATH, execvp fails and the process is still unpackrun"
  run "PATH=/nowhere ./unpackrun sample.zip" "1"
  notice "a name that begins with - goes to unzip as ./-l, a file name, not the option -l;"
  notice "what follows is unzip's own report and status, for an archive that is not there"
  run "./unpackrun -l" "9"
}

fail_chantalk() {
  heading "chantalk: no pipe, no child, a failed read, a failed wait"
  notice "under a limit of four descriptors (0, 1 and 2 are open) a pipe's two do not fit"
  run "(ulimit -n 4; ./chantalk)" "1"
  few_processes "./chantalk" "1"
  notice "both processes' reports are lost on a full device, and both say so"
  run "./chantalk > /dev/full" "1"
  notice "started with SIGCHLD ignored, the process has its child reaped by the kernel when it"
  notice "ends: waitpid waits for that end, then fails with ECHILD (the reports go to /dev/null"
  notice "here: without pause two messages may come in one read or two)"
  run "env --ignore-signal=CHLD ./chantalk > /dev/null" "1"
  no_shim && return
  injected "the parent's first read of the pipe fails with EINTR: it reports and ends at once."
  notice "No real condition fails a read of this pipe (EINTR needs a signal handler, and none"
  notice "is set): the error is chosen only to take the program down its error path"
  run "$shim_env FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./chantalk" "1"
}

fail_pairtalk() {
  heading "pairtalk: no socket pair, no child, a failed read, a failed wait"
  notice "the socket pair needs two descriptors, like chantalk's pipe, and its failure is"
  notice "reported with the same label, pipe"
  run "(ulimit -n 4; ./pairtalk)" "1"
  few_processes "./pairtalk" "1"
  run "./pairtalk > /dev/full" "1"
  notice "with SIGCHLD ignored, waitpid waits for the child's end, then fails with ECHILD"
  run "env --ignore-signal=CHLD ./pairtalk > /dev/null" "1"
  no_shim && return
  injected "the child's second read fails with EINTR, chosen only to take the child down its"
  notice "error path (no real condition fails it here). The child reports and ends, and the"
  notice "parent's second answer, a second later, goes into a socket nobody reads: SIGPIPE"
  notice "ends the parent (status 128 + 13 = 141), and the reports in its buffer are lost"
  run "$shim_env FAULT_FUNCTION=read FAULT_PROCESS=child FAULT_CALL=2 FAULT_ERRNO=EINTR ./pairtalk pause" "141"
}

fail_sortfeed() {
  heading "sortfeed: failures of the parent, of the child, and of sort"
  notice "a usage error is a failure: status 1"
  run "./sortfeed" "1"
  run 'printf "pear\napple\nfig\n" > fruits'
  run "(ulimit -n 4; ./sortfeed fruits)" "1"
  few_processes "./sortfeed fruits" "1"
  notice "the child reports what it could not do; the parent, which sees only its status,"
  notice "ends with 1 too"
  run "./sortfeed missing" "1"
  run "PATH=/nowhere ./sortfeed fruits" "1"
  notice "sort itself fails on a directory, says so and ends with 2; the parent ends with 1"
  run "./sortfeed ." "1"
  run "./sortfeed fruits > /dev/full" "1"
  notice "with standard input closed, open hands the child descriptor 0: it is not closed"
  notice "again, and sort still reads the file"
  run "./sortfeed fruits <&-"
  notice "with SIGCHLD ignored (sort inherits that too, and does not mind), the parent reads"
  notice "everything, then waitpid fails with ECHILD: the kernel has reaped sort"
  run "env --ignore-signal=CHLD ./sortfeed fruits" "1"
  no_shim && return
  injected "the child's first dup2 fails with EINTR, an error dup2(2) lists; no real condition"
  notice "makes it fail here"
  run "$shim_env FAULT_FUNCTION=dup2 FAULT_PROCESS=child FAULT_ERRNO=EINTR ./sortfeed fruits" "1"
  injected "the parent's first read of the pipe fails with EINTR, chosen only to take the"
  notice "program down its error path: no real condition fails a read of this pipe"
  run "$shim_env FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./sortfeed fruits" "1"
}

fail_notepass() {
  heading "notepass: thread creation and join"
  notice "a thread counts against the process limit: under 0, pthread_create returns EAGAIN,"
  notice "which the program hands to perror through errno"
  few_processes "./notepass" "1"
  run "./notepass > /dev/full" "1"
  no_shim && return
  injected "pthread_join returns EDEADLK, after the worker has ended: its line still comes out."
  notice "No real condition fails this join (EDEADLK is for a thread that joins itself or a"
  notice "thread joining it): the error is chosen only to take the program down its error path"
  run "$shim_env FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./notepass" "1"
}

fail_parmatmul() {
  heading "parmatmul: arguments, memory and threads"
  run "./parmatmul 100" "1"
  notice "a size whose square does not fit an int is refused before anything is allocated"
  run "./parmatmul 46341 1" "1"
  notice "under an address-space limit (ulimit -v, in KiB) the matrices are weighed against what"
  notice "is left before any is allocated: the first that does not fit is named"
  run "(ulimit -v 262144; ./parmatmul 46340 1)" "1"
  run "(ulimit -v 819200; ./parmatmul 8192 1)" "1"
  run "(ulimit -v 1331200; ./parmatmul 8192 1)" "1"
  notice "the records of 2147483647 workers do not fit either"
  run "(ulimit -v 262144; ./parmatmul 4 2147483647)" "1"
  few_processes "./parmatmul 100 2" "1"
  run "./parmatmul 100 2 > /dev/full" "1"
  no_shim && return
  injected "the first pthread_join returns EDEADLK, chosen only to take the program down its"
  notice "error path: no real condition fails this join"
  run "$shim_env FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./parmatmul 100 2" "1"
}
