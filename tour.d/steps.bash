# The tour's own steps, sourced by the tour: step NAME runs program NAME (or those its
# uses_NAME lists) with arguments and input that show what it is for, through the tour's
# run and run_terminal, saying before each run what to notice.
# shellcheck shell=bash

step_greeter() {
  lesson_heading greeter
  notice "the line ends with a blank before its newline: 13 bytes, as od shows"
  run "./greeter"
  run "./greeter | od -c"
  notice "into a file (here /dev/full) printf only puts the line in the stdio buffer, and"
  notice "succeeds; the write comes at the flush that greeter checks before it ends, and on a"
  notice "full device it fails"
  run "./greeter > /dev/full" 1
}

step_lineecho() {
  lesson_heading lineecho
  notice "fgets takes at most 9 characters at a time, so the long line comes back in pieces;"
  notice "only a piece that ends with the line's newline is followed by an empty line"
  run "printf 'abc\nthis line is longer than nine\n' | ./lineecho"
}

step_buffering() {
  heading "buffering: when stdio writes what printf was given"
  notice "standard output is line-buffered on a terminal (each line is written as it ends),"
  notice "and fully buffered into a pipe or a file (written when the buffer is full, at a"
  notice "flush, or at exit); standard error is not buffered at all. lineecho reads a"
  notice "directory, prints its exit line, then reports the read error on standard error."
  notice "On a terminal the exit line comes first: it was written when its newline came"
  run_terminal "./lineecho < ." 1
  notice "into a pipe (| cat) the exit line waits in the buffer until the process ends, so the"
  notice "report, written at once, comes first"
  run "./lineecho < . | cat" "1 0"
  notice "into a file, the same: both streams go to both.txt (2>&1), the report first"
  run "./lineecho < . > both.txt 2>&1" 1
  run "cat both.txt"
}

step_arglist() {
  lesson_heading arglist
  notice "argv[0] is the name as it was typed; the empty argument still takes its place"
  run "./arglist one 'two words' ''"
}

step_argmean() {
  lesson_heading argmean
  notice "1000000/3 in single precision is 333333.343750, not 333333.333333;"
  notice "12abc reads as 12 and 3.9 as 3, while x does not count"
  run "./argmean 1000000 0 0"
  run "./argmean 12abc 3.9 x"
}

step_rawwrite() {
  lesson_heading rawwrite
  notice "open without O_CREAT or O_TRUNC: the 12 bytes overwrite the start of the file"
  notice "and the rest stays; a missing file is an error, reported by perror"
  run "printf 'old text that is longer than twelve\n' > notes.txt"
  run "./rawwrite notes.txt && cat notes.txt"
  run "./rawwrite missing.txt" 1
}

step_streamwrite() {
  lesson_heading streamwrite
  notice "the file is created or emptied; its two lines reach it only when fclose flushes"
  run "./streamwrite out.txt && od -c out.txt"
  notice "on /dev/full both fprintf calls into the file succeed, since they only fill the"
  notice "buffer, and the standard output line is printed after them; the failed write comes"
  notice "at fclose's flush. (Into the tour's pipe the report comes first, as in buffering.)"
  run "./streamwrite /dev/full" 1
}

step_twinproc() {
  lesson_heading twinproc
  notice "the three lines show the same address and different values: the child's memory is"
  notice "a copy. On a terminal the before-fork line is written before the fork, once. The"
  notice "child sleeps ten seconds before it ends; wait for it."
  run_terminal "./twinproc"
  notice "into a pipe the before-fork line is still in the stdio buffer at the fork, so both"
  notice "processes hold it and write it: it comes twice, ten seconds later"
  run "./twinproc | cat" "0 0"
  notice "now the child is ended with SIGTERM during its sleep (pgrep -P finds it, once the"
  notice "parent has forked it): the parent decodes the signal from the wait status, and the"
  notice "lines the child had buffered die with it. The output goes into a file, fully"
  notice "buffered as the pipe is"
  run './twinproc > twin.out & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!'
  run "cat twin.out"
}

step_filesort() {
  lesson_heading filesort
  notice "filesort prints nothing itself: the process becomes sort, reading animals"
  notice "and writing results, which is created with mode 0660 less the umask"
  run "printf 'zebra\nant\nmole\ncat\n' > animals"
  run "./filesort"
  run "cat results && stat -c '%A %n' results"
  notice "what sort starts with is every descriptor filesort had that is not close-on-exec:"
  notice "0 and 1 as dup2 set them, 2, and whatever its own starter passed down. Here the"
  notice "shell opens descriptor 7 on extra.txt (exec 7>), and a stand-in sort, found first"
  notice "on PATH, lists /proc/self/fd into results: 7 is there (3 is ls's own, open on the"
  notice "directory it lists)"
  run "mkdir -p stand-in && printf '#!/bin/sh\nexec ls -v /proc/self/fd\n' > stand-in/sort && chmod +x stand-in/sort"
  run 'exec 7> extra.txt; PATH=$PWD/stand-in:$PATH ./filesort; cat results'
  notice "a descriptor marked close-on-exec (FD_CLOEXEC, set with fcntl, or O_CLOEXEC given"
  notice "to open) is closed by execve itself. A copy of filesort marks 7 so before execvp,"
  notice "and the stand-in sees no 7"
  if edit_copy filesort filesort-cloexec '^    execvp\(' 'i\    fcntl(7, F_SETFD, FD_CLOEXEC);'; then
    run 'exec 7> extra.txt; PATH=$PWD/stand-in:$PATH ./filesort-cloexec; cat results'
  fi
}

step_unpackrun() {
  lesson_heading unpackrun
  notice "what follows is unzip's own output, in the same process: exec keeps the pid"
  notice "(./tour --strace unpackrun shows both execve calls made by one pid)"
  command -v unzip >/dev/null ||
    notice "unzip is not installed here, so the exec fails (on Debian: apt-get install unzip)"
  if command -v zip >/dev/null; then
    run "echo 'packed by the tour' > note.txt && zip -q sample.zip note.txt && rm note.txt"
  elif ! command -v python3 >/dev/null; then
    notice "neither zip nor python3 is here to make the archive (on Debian: apt-get install zip)"
  else
    run "python3 -c 'import zipfile; zipfile.ZipFile(\"sample.zip\", \"w\").writestr(\"note.txt\", \"packed by the tour\\n\")'"
  fi
  run "./unpackrun sample.zip && cat note.txt"
  notice "execve keeps the process's descriptors (all but those marked close-on-exec), not what"
  notice "stdio still holds in its memory: a printf not yet flushed when execvp succeeds is lost"
  notice "with the old program. A copy of unpackrun prints a line just before its execvp"
  if edit_copy unpackrun unpackrun-printf '^    execvp\(' 'i\    printf("unpackrun starts unzip\\n");'; then
    notice "on a terminal the line is written at its newline, before the exec: it shows"
    run_terminal "rm note.txt && ./unpackrun-printf sample.zip"
    notice "into a pipe it is still in the buffer at the exec, and nothing ever writes it"
    run "rm note.txt && ./unpackrun-printf sample.zip | cat" "0 0"
  fi
}

step_chantalk() {
  lesson_heading chantalk
  notice "on a terminal each report shows as it arrives, so the parent's come first. Without"
  notice "pause the two messages of one side may come in one chunk, one report, or in two:"
  notice "which depends on how the two processes are scheduled, and changes from run to run"
  run_terminal "./chantalk"
  notice "with pause (one second between a side's two messages) each message is a chunk of"
  notice "its own, one report each, in every run"
  run_terminal "./chantalk pause"
  notice "into a pipe (| cat) each process's reports wait in its stdio buffer and come as one"
  notice "block when it ends: the child ends first, so its reports come first"
  run "./chantalk pause | cat" "0 0"
}

step_pairtalk() {
  lesson_heading pairtalk
  notice "the same exchange as chantalk over one descriptor per process"
  run_terminal "./pairtalk pause"
}

step_sortfeed() {
  lesson_heading sortfeed
  notice "280 bytes of output come in two reports of at most 255 bytes, cut mid-line"
  run 'for i in 7 6 5 4 3 2 1; do echo "line $i: the pipe brings what sort wrote"; done > lines'
  run "./sortfeed lines"
}

step_notepass() {
  lesson_heading notepass
  notice "the worker sees the main thread's note; after the join the main thread sees"
  notice "the worker's shorter note, and nothing of the longer one behind it"
  run "./notepass"
}

step_parmatmul() {
  lesson_heading parmatmul
  notice "the same product with one worker and with four: compare the durations"
  run "./parmatmul 400 1"
  run "./parmatmul 400 4"
}
