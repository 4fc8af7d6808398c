# The failure tour (./tour --failures), sourced by the tour: how each program fails and
# what it then says. Most failures come from real conditions a learner can set up in a
# shell: a missing file, a directory, /dev/full, a closed stream (>&- <&-), a descriptor,
# file-size or process limit, a PATH without the command, SIGCHLD ignored by the
# starter, a peer that dies with data unread. The few that no real condition causes here
# (a failed dup2, close, read of a pipe, or pthread_join, and a short write followed by a
# successful one) are injected by the fault shim, and say so. As in the tour, a step says
# before a run what to watch for, and after it what happened.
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

# no_eintr: why a read cannot fail with EINTR here, and where a real one is shown.
no_eintr() {
  notice "(a real EINTR needs a signal handler installed without SA_RESTART: none of these"
  notice "programs installs one, and a starter cannot give one, since caught signals return to"
  notice "their default at execve. ./lab lineecho-eintr shows a real one, on a copy of lineecho)"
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
  watch "printf only fills the stdio buffer: where does the failure show, on a full device"
  watch "(/dev/full) and on a closed standard output (>&-)?"
  run "./greeter > /dev/full" "1"
  run "./greeter >&-" "1"
  notice "at the flush before the end, which greeter checks: it fails with ENOSPC on the full"
  notice "device and with EBADF on the closed descriptor"
}

fail_lineecho() {
  heading "lineecho: read errors and write errors"
  watch "a directory, or a closed standard input: an end of input, or a read error?"
  run "./lineecho < ." "1"
  run "./lineecho <&-" "1"
  notice "a read error: fgets gives a null pointer for both, and ferror(stdin) tells them apart"
  watch "on a full device, with an endless input (yes): does lineecho read for ever?"
  run "yes | ./lineecho > /dev/full" "141 1"
  notice "no: the first write, of a full buffer (4096 bytes here), failed, and lineecho stopped"
  notice "reading and reported it. yes, writing on into a pipe with no reader left, was killed"
  notice "by SIGPIPE: the shell's status for a process killed by signal 13 is 128 + 13, 141"
}

fail_arglist() {
  heading "arglist: an output that cannot be written"
  watch "on a full device, when does the failure show?"
  run "./arglist one two > /dev/full" "1"
  notice "at the end: the lines waited in the stdio buffer, and its flush at the end failed"
}

fail_argmean() {
  heading "argmean: an output that cannot be written, and a sum that cannot wrap"
  run "./argmean 1 2 > /dev/full" "1"
  watch "2147483647 + 1 does not fit an int: does the mean wrap to a negative number?"
  run "./argmean 2147483647 1"
  notice "no: the sum is kept in 64 bits, and the mean is 1073741824"
}

fail_rawwrite() {
  heading "rawwrite: open and write errors on a descriptor"
  watch "with no file named?"
  run "./rawwrite" "1"
  notice "the usage line, on standard output, and status 1"
  watch "open(O_RDWR) of a missing file, and of a directory?"
  run "./rawwrite missing.txt" "1"
  run "./rawwrite ." "1"
  notice "both fail, with ENOENT and with EISDIR (a directory cannot be opened for writing);"
  notice "perror gives errno's text"
  watch "/dev/full opens: and the write?"
  run "./rawwrite /dev/full" "1"
  notice "it fails with ENOSPC, as every write to /dev/full does"
  run "printf 'old text that is longer than twelve\n' > notes.txt"
  watch "under a file-size limit of 5 bytes (prlimit --fsize=5), write is asked for 12 bytes:"
  watch "what does it do, and what does rawwrite's loop do next? (The output goes through"
  watch "cat: the limit binds files, not pipes, and would cut a report into a file too)"
  run "prlimit --fsize=5 ./rawwrite notes.txt 2>&1 | cat" "153 0"
  run "cat notes.txt"
  notice "write wrote the 5 bytes the limit allows, hello, and returned 5; the loop wrote the"
  notice "rest with a second call, and that write, at the limit, raised SIGXFSZ, whose default"
  notice "action ends the process: the shell's status for it is 128 + 25, 153"
  watch "with SIGXFSZ ignored (env --ignore-signal=XFSZ), what does the second write do?"
  run "env --ignore-signal=XFSZ prlimit --fsize=5 ./rawwrite notes.txt 2>&1 | cat" "1 0"
  notice "it fails with EFBIG, and rawwrite reports it"
  no_shim && return
  run "printf 'old text that is longer than twelve\n' > notes.txt && : > counts"
  injected "the first write takes 5 of the 12 bytes (FAULT_SHORT=5), and the next one"
  notice "succeeds. FAULT_COUNTS=counts makes the shim count the calls into a file"
  watch "does rawwrite write the rest?"
  run "$shim_env FAULT_FUNCTION=write FAULT_SHORT=5 FAULT_COUNTS=counts ./rawwrite notes.txt && cat notes.txt counts"
  notice "it does: the file holds all 12 bytes, and counts shows two writes, the second of the"
  notice "other 7. No real condition here gives a short write that the next write completes"
}

fail_streamwrite() {
  heading "streamwrite: open, write and close errors on a stream"
  run "./streamwrite" "1"
  watch "fopen of a file in a folder that does not exist?"
  run "./streamwrite nowhere/out.txt" "1"
  notice "it fails, with ENOENT, reported as open error"
  watch "on /dev/full, which call fails?"
  run "./streamwrite /dev/full" "1"
  notice "fclose: fprintf only fills the buffer, and the failed write comes at fclose's flush"
  watch "with standard output closed?"
  run "./streamwrite out.txt >&-" "1"
  notice "its line is lost: the final flush of standard output fails with EBADF"
}

fail_twinproc() {
  heading "twinproc: fork, waitpid and write errors"
  watch "under a process limit of 0 no process may be added: what of fork, and of the line"
  watch "printed before it?"
  if few_processes "./twinproc" "1"; then
    notice "fork failed with EAGAIN, and the before-fork line still came out:"
    if on_terminal; then
      notice "on a terminal it was written at its newline, before the fork, and came first"
    else
      notice "into the tour's output, which is not a terminal, it waited in the stdio buffer and"
      notice "came at the exit's flush, after the report"
    fi
  fi
  watch "the parent's flush on a full device. The command ends the child with SIGTERM as soon"
  watch "as pgrep -P finds it, instead of waiting out its ten-second sleep: what is reported?"
  run './twinproc > /dev/full & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!' "1"
  notice "the parent's flush failed, and it says so; the lines in the child's buffer died with"
  notice "it, unwritten"
  watch "started with SIGCHLD ignored (env --ignore-signal=CHLD), what does waitpid do?"
  run 'env --ignore-signal=CHLD ./twinproc > twin.out & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!' "1"
  run "cat twin.out"
  notice "it waited for the child to end (here until SIGTERM ended it), then failed with"
  notice "ECHILD: with SIGCHLD ignored the kernel reaps the children as they end, and none was"
  notice "left to report on. An ignored SIGCHLD stays ignored across execve on Linux (POSIX lets"
  notice "a system reset it there). The parent's lines came at its exit"
}

fail_filesort() {
  heading "filesort: failures before sort starts, and sort's own"
  watch "without animals?"
  run "./filesort" "1"
  run "ls results" "2"
  notice "the first open fails, and results is not even created"
  watch "when results is a directory?"
  run "printf 'zebra\nant\n' > animals && mkdir results"
  run "./filesort" "1"
  notice "the second open fails, with EISDIR"
  watch "with no sort in PATH?"
  run "rmdir results"
  run "PATH=/nowhere ./filesort" "1"
  run "stat -c '%s bytes: %n' results"
  notice "execvp fails; results was already created, and stays empty"
  watch "with standard input closed, which descriptor does open hand out for animals?"
  run "./filesort <&- && cat results"
  notice "0 itself: filesort does not close it again, and sort still reads animals"
  no_shim && return
  injected "the first dup2 fails with EINTR, an error dup2(2) lists; no real condition"
  notice "makes it fail here, where both descriptors are open"
  run "$shim_env FAULT_FUNCTION=dup2 FAULT_ERRNO=EINTR ./filesort" "1"
  injected "the close of the first original descriptor (animals, open for reading)"
  notice "reports EIO. No real condition fails this close: the error is chosen only to take"
  notice "filesort down its error path"
  run "$shim_env FAULT_FUNCTION=close FAULT_ERRNO=EIO ./filesort" "1"
}

fail_unpackrun() {
  heading "unpackrun: when unzip cannot start, and a name that looks like an option"
  run "./unpackrun" "1"
  watch "with no unzip in PATH?"
  run "PATH=/nowhere ./unpackrun sample.zip" "1"
  notice "execvp fails, and the process is still unpackrun, which reports it"
  watch "a name that begins with -, such as -l: an option for unzip, or a file name?"
  run "./unpackrun -l" "9"
  notice "a file name: it goes to unzip as ./-l, not the option -l. The report and the status"
  notice "are unzip's own, for an archive that is not there"
}

fail_chantalk() {
  heading "chantalk: no pipe, no child, a failed read, a failed wait"
  watch "under a limit of four descriptors (0, 1 and 2 are open), does a pipe fit?"
  run "(ulimit -n 4; ./chantalk)" "1"
  notice "no: a pipe needs two, and one is left: pipe fails with EMFILE"
  watch "under a process limit of 0?"
  ! few_processes "./chantalk" "1" || notice "fork fails with EAGAIN"
  watch "on a full device, whose reports are lost?"
  run "./chantalk > /dev/full" "1"
  notice "both processes': the flush of each fails, and each says so"
  watch "started with SIGCHLD ignored? (The reports go to /dev/null: without pause two"
  watch "messages may come in one read or two)"
  run "env --ignore-signal=CHLD ./chantalk > /dev/null" "1"
  notice "waitpid waited for the child's end, then failed with ECHILD: the kernel had reaped it"
  no_shim && return
  injected "the parent's first read of the pipe fails with EINTR."
  no_eintr
  run "$shim_env FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./chantalk" "1"
  notice "the parent reported the failed read and ended at once"
}

fail_pairtalk() {
  heading "pairtalk: no socket pair, no child, a failed read, a failed wait"
  watch "the socket pair needs two descriptors, like chantalk's pipe: under a limit of four?"
  run "(ulimit -n 4; ./pairtalk)" "1"
  notice "socketpair fails with EMFILE, reported with the same label as the pipe: pipe"
  few_processes "./pairtalk" "1"
  run "./pairtalk > /dev/full" "1"
  watch "with SIGCHLD ignored?"
  run "env --ignore-signal=CHLD ./pairtalk > /dev/null" "1"
  notice "waitpid waited for the child's end, then failed with ECHILD"
  watch "the parent is stopped (SIGSTOP) at 0.3 s, once it has read the child's first"
  watch "message, and killed (SIGKILL) at 1.5 s, after the child's second message has come and"
  watch "before the parent has read it. What does the child's read of the parent's answer give?"
  run '{ ./pairtalk pause & sleep 0.3; kill -STOP $!; sleep 1.2; kill -KILL $!; } 2>&1 | cat' "0 0"
  notice "it fails with ECONNRESET: on Linux, a socket closed with data still unread resets"
  notice "the connection, and the peer's next read reports it. A pipe's reader would only see"
  notice "end of file. (cat ends when the last writer of its pipe, the child, has ended. The parent's"
  notice "report of the first message was in its stdio buffer, the pipe to cat, and died with it)"
}

fail_sortfeed() {
  heading "sortfeed: failures of the parent, of the child, and of sort"
  watch "with no file named?"
  run "./sortfeed" "1"
  notice "the usage line; a usage error is a failure: status 1"
  run 'printf "pear\napple\nfig\n" > fruits'
  run "(ulimit -n 4; ./sortfeed fruits)" "1"
  few_processes "./sortfeed fruits" "1"
  watch "when the child cannot open the file, or cannot find sort: who reports?"
  run "./sortfeed missing" "1"
  run "PATH=/nowhere ./sortfeed fruits" "1"
  notice "the child reports what it could not do; the parent, which sees only its status,"
  notice "ends with 1 too"
  watch "sort itself on a directory?"
  run "./sortfeed ." "1"
  notice "sort fails, says so and ends with 2; the parent ends with 1"
  run "./sortfeed fruits > /dev/full" "1"
  watch "with standard input closed, which descriptor does the child's open hand out?"
  run "./sortfeed fruits <&-"
  notice "0 itself: it is not closed again, and sort still reads the file"
  watch "with SIGCHLD ignored (sort inherits that too, and does not mind)?"
  run "env --ignore-signal=CHLD ./sortfeed fruits" "1"
  notice "the parent read everything, then waitpid failed with ECHILD: the kernel had reaped sort"
  no_shim && return
  injected "the child's first dup2 fails with EINTR, an error dup2(2) lists; no real"
  notice "condition makes it fail here"
  run "$shim_env FAULT_FUNCTION=dup2 FAULT_PROCESS=child FAULT_ERRNO=EINTR ./sortfeed fruits" "1"
  injected "the parent's first read of the pipe fails with EINTR."
  no_eintr
  run "$shim_env FAULT_FUNCTION=read FAULT_PROCESS=parent FAULT_ERRNO=EINTR ./sortfeed fruits" "1"
}

fail_notepass() {
  heading "notepass: thread creation and join"
  watch "a thread counts against the process limit: under 0?"
  ! few_processes "./notepass" "1" ||
    notice "pthread_create returns EAGAIN, which the program hands to perror through errno"
  run "./notepass > /dev/full" "1"
  no_shim && return
  injected "pthread_join returns EDEADLK, after the worker has ended."
  notice "No real condition fails this join (EDEADLK is for a thread that joins itself or a"
  notice "thread joining it): the error is chosen only to take the program down its error path"
  watch "does the worker's line still come out?"
  run "$shim_env FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./notepass" "1"
  if on_terminal; then
    notice "it does: on a terminal the worker's printf wrote it at its newline, before the"
    notice "join failed"
  else
    notice "it does, after the join's report: into a pipe it waited in the stdio buffer, and the"
    notice "exit flushed it"
  fi
}

fail_parmatmul() {
  heading "parmatmul: arguments, memory and threads"
  run "./parmatmul 100" "1"
  watch "a size whose square does not fit an int?"
  run "./parmatmul 46341 1" "1"
  notice "it is refused before anything is allocated"
  watch "under an address-space limit (ulimit -v, in KiB), which matrix does not fit?"
  run "(ulimit -v 262144; ./parmatmul 46340 1)" "1"
  run "(ulimit -v 819200; ./parmatmul 8192 1)" "1"
  run "(ulimit -v 1331200; ./parmatmul 8192 1)" "1"
  notice "the matrices are weighed against what is left before any is allocated: the first"
  notice "that does not fit is named"
  watch "and the records of 2147483647 workers?"
  run "(ulimit -v 262144; ./parmatmul 4 2147483647)" "1"
  notice "they do not fit either"
  few_processes "./parmatmul 100 2" "1"
  run "./parmatmul 100 2 > /dev/full" "1"
  no_shim && return
  injected "the first pthread_join returns EDEADLK, chosen only to take the program down"
  notice "its error path: no real condition fails this join"
  run "$shim_env FAULT_FUNCTION=pthread_join FAULT_ERRNO=EDEADLK ./parmatmul 100 2" "1"
}
