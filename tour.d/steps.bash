# The tour's own steps, sourced by the tour: step NAME runs program NAME (or those its
# uses_NAME lists) with arguments and input that show what it is for, through the tour's
# run and run_terminal. Before a run the step says what to watch for (watch); after it,
# what happened and why (notice). A notice that depends on where the output goes says
# which case the run showed (on_terminal).
# shellcheck shell=bash

step_greeter() {
  lesson_heading greeter
  watch "count the bytes of the line, and look at what comes just before its newline"
  run "./greeter"
  run "./greeter | od -c"
  notice "13 bytes (od counts in octal: 0000015 is 13): hello world, a blank, and the newline"
  watch "into anything but a terminal (here /dev/full, where every write fails): which call"
  watch "fails, printf or another?"
  run "./greeter > /dev/full" 1
  notice "the report is greeter's, after its flush before the end: printf only put the line"
  notice "in the stdio buffer, and succeeded. The write came at the flush, and on a full"
  notice "device it failed"
}

step_lineecho() {
  lesson_heading lineecho
  watch "fgets takes at most 9 characters at a time: into how many pieces does the second"
  watch "line (29 characters) come back, and which reports are followed by an empty line?"
  run "printf 'abc\nthis line is longer than nine\n' | ./lineecho"
  notice "four pieces, of 9, 9, 9 and 2 characters and the newline; only a piece that ends with"
  notice "the line's newline is followed by an empty line: the newline, then the report's own"
}

step_buffering() {
  heading "buffering: when stdio writes what printf was given"
  watch "lineecho reads a directory: it prints its exit line on standard output, then reports"
  watch "the read error on standard error. Which of the two comes first on a terminal?"
  run_terminal "./lineecho < ." 1
  notice "the exit line: on a terminal standard output is line-buffered, so the line was"
  notice "written when its newline came. Standard error is not buffered at all"
  watch "into a pipe (| cat), which comes first?"
  run "./lineecho < . | cat" "1 0"
  notice "the report: into a pipe standard output is fully buffered, and the exit line waited"
  notice "in the buffer until the process ended (a full buffer or a flush would write it too)"
  watch "into a file, both streams going to both.txt (2>&1)?"
  run "./lineecho < . > both.txt 2>&1" 1
  run "cat both.txt"
  notice "the report first, as into the pipe: into a file standard output is fully buffered too"
}

step_arglist() {
  lesson_heading arglist
  watch "what is argv[0], what is left of the quotes, and where does the empty argument go?"
  run "./arglist one 'two words' ''"
  notice "argv[0] is the name as it was typed; the shell took the quotes away, 'two words' is"
  notice "one argument, and the empty argument still takes its place, argv[3]"
}

step_argmean() {
  lesson_heading argmean
  watch "1000000/3 is 333333.333...: what mean does argmean print?"
  run "./argmean 1000000 0 0"
  notice "333333.343750: the mean is computed in single precision (float), and that is the"
  notice "float nearest to 1000000/3"
  watch "and the mean of 12abc, 3.9 and x?"
  run "./argmean 12abc 3.9 x"
  notice "7.5: 12abc reads as 12 and 3.9 as 3 (the integer at the start of each), while x has"
  notice "none and does not count: (12 + 3) / 2"
}

step_rawwrite() {
  lesson_heading rawwrite
  watch "rawwrite opens notes.txt without O_CREAT or O_TRUNC and writes its 12 bytes: what is"
  watch "left of the old text?"
  run "printf 'old text that is longer than twelve\n' > notes.txt"
  run "./rawwrite notes.txt && cat notes.txt"
  notice "the 12 bytes, hello world and a newline, overwrote the start of the file, and the"
  notice "rest stays: without O_TRUNC open does not empty the file"
  watch "and a file that does not exist?"
  run "./rawwrite missing.txt" 1
  notice "without O_CREAT open does not create it: it fails, and perror gives errno's text"
}

step_streamwrite() {
  lesson_heading streamwrite
  watch "streamwrite writes two lines into out.txt through a stream (fopen, fprintf, fclose):"
  watch "what is in the file after it?"
  run "./streamwrite out.txt && od -c out.txt"
  notice "the two lines: fopen's mode w creates or empties the file, and the lines reach it when"
  notice "fclose flushes the stream (./tour --strace streamwrite shows the one write, at fclose)"
  watch "on /dev/full, which call fails: one of the two fprintf calls into the file, or another?"
  run "./streamwrite /dev/full" 1
  notice "fclose, reported as close error: both fprintf calls succeeded, since they only fill"
  notice "the buffer; the failed write came at fclose's flush"
  if on_terminal; then
    notice "On a terminal the standard output line, printed before fclose, came first"
  else
    notice "The standard output line, printed before fclose, came after the report: into the"
    notice "tour's output, which is not a terminal, it waited in the buffer until the end"
  fi
}

step_twinproc() {
  lesson_heading twinproc
  watch "count the before-fork lines, and compare the address and the value in the three"
  watch "lines. The child sleeps ten seconds before it ends; wait for it"
  run_terminal "./twinproc"
  notice "one before-fork line: on a terminal it was written at its newline, before the fork."
  notice "The three lines show the same address and different values: the child's memory is a"
  notice "copy of the parent's, at the same virtual addresses"
  watch "into a pipe (| cat): count the before-fork lines again"
  run "./twinproc | cat" "0 0"
  notice "two, in four lines: into a pipe the before-fork line was still in the stdio buffer at"
  notice "the fork, so both processes held it, and each wrote it when it ended, the child after"
  notice "its ten seconds, the parent after its wait"
  watch "now the child is ended with SIGTERM during its sleep (pgrep -P finds it, once the"
  watch "parent has forked it), and the output goes into a file, fully buffered as the pipe is:"
  watch "what does the parent report, and whose lines reach the file?"
  run './twinproc > twin.out & until child=$(pgrep -P $!); do sleep 0.1; done; kill -TERM $child; wait $!'
  run "cat twin.out"
  notice "the parent decodes the signal from the wait status (killed by signal : 15), and its"
  notice "lines alone are there: the child's were still in its buffer, and died with it"
}

step_filesort() {
  lesson_heading filesort
  watch "filesort prints nothing itself: the process becomes sort, reading animals and"
  watch "writing results. What is in results, and what mode does it have?"
  run "printf 'zebra\nant\nmole\ncat\n' > animals"
  run "./filesort"
  run "cat results && stat -c '%A %n' results"
  notice "the animals, sorted, in a file that open created with mode 0660 less the umask"
  watch "what descriptors does sort start with? The shell opens descriptor 7 on extra.txt"
  watch "(exec 7>), and a stand-in sort, found first on PATH, lists /proc/self/fd into results:"
  watch "is 7 there?"
  run "mkdir -p stand-in && printf '#!/bin/sh\nexec ls -v /proc/self/fd\n' > stand-in/sort && chmod +x stand-in/sort"
  run 'exec 7> extra.txt; PATH=$PWD/stand-in:$PATH ./filesort; cat results'
  notice "7 is there: sort starts with every descriptor filesort had that is not close-on-exec:"
  notice "0 and 1 as dup2 set them, 2, and whatever its own starter passed down (3 is ls's own,"
  notice "open on the directory it lists)"
  watch "a copy of filesort marks descriptor 7 close-on-exec (FD_CLOEXEC, set with fcntl) just"
  watch "before its execvp"
  if edit_copy filesort filesort-cloexec '^    execvp\(' 'i\    fcntl(7, F_SETFD, FD_CLOEXEC);'; then
    watch "is 7 in the stand-in's list now?"
    run 'exec 7> extra.txt; PATH=$PWD/stand-in:$PATH ./filesort-cloexec; cat results'
    notice "no: a descriptor marked close-on-exec (with fcntl, or by O_CLOEXEC given to open) is"
    notice "closed by execve itself"
  fi
}

step_unpackrun() {
  lesson_heading unpackrun
  watch "unpackrun replaces its program with unzip (execvp): whose output and whose exit"
  watch "status come?"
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
  notice "unzip's own, in the same process: exec keeps the pid (./tour --strace unpackrun shows"
  notice "both execve calls made by one pid)"
  watch "a copy of unpackrun prints a line just before its execvp"
  if edit_copy unpackrun unpackrun-printf '^    execvp\(' 'i\    printf("unpackrun starts unzip\\n");'; then
    watch "on a terminal, does the line show?"
    run_terminal "rm note.txt && ./unpackrun-printf sample.zip"
    notice "it does: on a terminal the line was written at its newline, before the exec"
    watch "into a pipe?"
    run "rm note.txt && ./unpackrun-printf sample.zip | cat" "0 0"
    notice "it does not: into a pipe the line was still in the stdio buffer at the exec. execve"
    notice "keeps the process's descriptors (all but those marked close-on-exec), not what stdio"
    notice "holds in its memory, and nothing ever writes the line"
  fi
}

step_chantalk() {
  lesson_heading chantalk
  watch "whose reports come first, the parent's or the child's, and how many does each side"
  watch "print? The child speaks first"
  run_terminal "./chantalk"
  notice "the parent's: on a terminal each report shows as it arrives. Without pause the two"
  notice "messages of one side may come in one chunk, one report, or in two: that depends on"
  notice "how the two processes are scheduled, and changes from run to run"
  watch "with pause (one second between a side's two messages), how many reports?"
  run_terminal "./chantalk pause"
  notice "four: each message was a chunk of its own, one report each, as in every run"
  watch "into a pipe (| cat), whose reports come first?"
  run "./chantalk pause | cat" "0 0"
  notice "the child's: each process's reports waited in its stdio buffer and came as one block"
  notice "when it ended, and the child ended first"
}

step_pairtalk() {
  lesson_heading pairtalk
  watch "the same exchange as chantalk, over one socket pair, one descriptor for each process:"
  watch "does anything change in what the two print?"
  run_terminal "./pairtalk pause"
  notice "nothing: a socket carries both directions, and the child's shutdown(SHUT_WR) gives"
  notice "the parent its end of stream while the child can still read"
}

step_sortfeed() {
  lesson_heading sortfeed
  watch "lines holds 280 bytes; sort's output comes back through a pipe, read 255 bytes at"
  watch "most at a time: how many reports, and where does the first one end?"
  run 'for i in 7 6 5 4 3 2 1; do echo "line $i: the pipe brings what sort wrote"; done > lines'
  run "./sortfeed lines"
  notice "two reports, of 255 and 25 bytes, and the cut falls mid-line: a read takes what the"
  notice "pipe holds, up to its size, with no regard for lines"
}

step_notepass() {
  lesson_heading notepass
  watch "what does the worker see of the main thread's note, and what does the main thread see"
  watch "after the join, once the worker has copied its shorter note over it?"
  run "./notepass"
  notice "the worker sees the whole note, written before it was created; after the join the"
  notice "main thread sees the worker's note, and nothing of its own longer one behind it: the"
  notice "copy took its terminating zero with it"
}

step_parmatmul() {
  lesson_heading parmatmul
  watch "the same product with one worker and with four: compare the durations"
  run "./parmatmul 400 1"
  run "./parmatmul 400 4"
  local cores cpu
  cores=$(nproc 2>/dev/null || echo 1)
  if [ "$cores" -gt 1 ]; then
    notice "less with four: the cells of the product are dealt out among the workers, and each"
    notice "worker computes its share on a processor of its own, where one is free"
  else
    notice "no less with four: the tour may use one processor alone here (nproc), and the four"
    notice "workers take turns on it"
  fi
  if ! command -v taskset >/dev/null; then
    notice "taskset (util-linux) is not installed here: the run on one processor is left out"
    return
  fi
  cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
  watch "now four workers, all on one processor (taskset -c $cpu keeps the process on CPU $cpu):"
  watch "compare the duration with one worker's"
  run "taskset -c $cpu ./parmatmul 400 4"
  notice "about the time of one worker, or more: the four threads take turns on the one"
  notice "processor, so the work is the same and none of it runs at once"
}
