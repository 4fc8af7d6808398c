# The lab's exercises, sourced by ./lab. Exercise NAME is the function ex_NAME; it sets:
#   program   the program it is about       kind      predict, break or write
#   title     one line for the list          question  what the learner is asked
#   prepare   shell commands run (and shown) before the command, to make its files
#   command   the command run in the scratch directory, shown as it is typed
#   answer    shell commands that print the right answer, worked out from the run: the
#             run's output (standard error in place) is in the file $out, the statuses of
#             its last pipeline's commands in $statuses. Accepted forms are split by "|".
#   explain   why, after the answer; @ANSWER@ stands for the answer found
#   change_line, change_to   (break) the first source line holding change_line is replaced
#             by change_to (left out when that is empty); the copy is built as
#             ./PROGRAM-changed, or, with needs=checker, compiled into ./walk-check.
# Sourced by ./lab after lab.d/build.bash (all_programs), which reads the fields each
# exercise function sets.
# shellcheck disable=SC2154,SC2034
exercise_names=(
  greeter-bytes greeter-unchecked lineecho-pieces arglist-empty argmean-mean arglist-sigpipe
  sortfeed-sigpipe-ignored
  rawwrite-overwrite streamwrite-no-fclose
  twinproc-pipe twinproc-fflush filesort-unclosed filesort-exec-unflushed unpackrun-status
  chantalk-order chantalk-unclosed pairtalk-pieces sortfeed-reports sortfeed-late-wait
  notepass-note notepass-no-join parmatmul-workers parmatmul-step)
for name in "${all_programs[@]}"; do exercise_names+=("write-$name"); done

# --- Console basics -------------------------------------------------------------------

ex_greeter-bytes() {
  program=greeter kind=predict title="the bytes of one line"
  command="./greeter | wc -c"
  question="greeter prints \"hello world \". How many bytes reach wc?"
  answer='tr -d " " < "$out"'
  explain="@ANSWER@: the eleven characters of hello world, the blank after them, and the newline. printf writes exactly the characters of its format; od -c shows each one."
}

ex_greeter-unchecked() {
  program=greeter kind=break title="a flush left unchecked"
  change_line='    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }'
  change_to=''
  command="./greeter-changed > /dev/full"
  question="Every write to /dev/full fails (ENOSPC). Without the check of its flush, what exit status does greeter-changed end with?"
  answer='echo "$statuses"'
  explain="@ANSWER@, and nothing is reported: unless standard output is a terminal, the line waits in the stream's buffer, and the write that fails happens only at the flush that exit makes after main has returned 0. Only a program that flushes and looks at the result itself can see the line was lost."
}

ex_lineecho-pieces() {
  program=lineecho kind=predict title="fgets and a 10-byte buffer"
  command="printf 'abcdefghijklmnopqrstuvwxyz\\n' | ./lineecho"
  question="The input is one line of 26 letters. How many lines that start with \"you wrote\" come out?"
  answer='grep -c "^you wrote" "$out"'
  explain="@ANSWER@: fgets with a buffer of 10 bytes takes at most 9 characters and its terminating zero, so the line comes in pieces of 9, 9 and 8 letters with the newline; lineecho prints each piece as a line of its own."
}

ex_arglist-empty() {
  program=arglist kind=predict title="empty arguments in the vector"
  command="./arglist '' x ''"
  question="How many lines does arglist print?"
  answer='wc -l < "$out" | tr -d " "'
  explain="@ANSWER@: argv[0], the name the program was started by, and one element for each argument, the empty ones included: an empty argument is still an element of the vector."
}

ex_argmean-mean() {
  program=argmean kind=predict title="numbers read from text"
  command="./argmean 12abc 3.9 x"
  question="What number does argmean print after avg=?"
  answer='sed -n "s/^avg=//p" "$out"'
  explain="@ANSWER@: strtol reads the leading digits of each argument and stops at the first character that cannot continue the number: 12abc counts as 12 and 3.9 as 3, while x has no digits and does not count (nor does argument zero, ./argmean). The mean of 12 and 3 is 7.5."
}

ex_arglist-sigpipe() {
  program=arglist kind=predict title="a writer whose reader has gone"
  command="./arglist \$(seq 30000) | head -n 1"
  question="head reads one line and ends. What is arglist's exit status (the first number of [exit ...])?"
  answer='echo "${statuses%% *}"'
  explain="@ANSWER@, that is 128 + 13: SIGPIPE is signal 13. The listing is far more than a pipe holds, and once head has ended, arglist's next write into the pipe, which has no reader left, raises SIGPIPE. Its default action ends the process."
}

ex_sortfeed-sigpipe-ignored() {
  program=sortfeed kind=break title="SIGPIPE ignored, against its default"
  change_line='    std::array<int, 2> pipeFd;'
  change_to='    signal(SIGPIPE, SIG_IGN);  std::array<int, 2> pipeFd;'
  prepare="seq 100000 > numbers"
  command="./sortfeed-changed numbers | head -n 1"
  question="head reads one line and ends, while sortfeed-changed still has most of sort's output to report. With SIGPIPE ignored, what is sortfeed-changed's exit status?"
  answer='echo "${statuses%% *}"'
  explain="@ANSWER@: an ignored SIGPIPE no longer ends the process; each write into the pipe without a reader fails with EPIPE instead, and the program's final check of its stream reports \"write error: Broken pipe\" and ends with 1. The unchanged sortfeed ends with 141, killed by SIGPIPE (./sortfeed numbers | head -n 1)."
}

# --- File output --------------------------------------------------------------------

ex_rawwrite-overwrite() {
  program=rawwrite kind=predict title="open without O_TRUNC"
  prepare="printf 'old text that is longer than twelve\\n' > notes.txt"
  command="./rawwrite notes.txt; cat notes.txt"
  question="rawwrite writes the 12 bytes \"hello world\\n\" into notes.txt. How many lines does notes.txt hold afterwards?"
  answer='wc -l < notes.txt | tr -d " "'
  explain="@ANSWER@: open without O_CREAT or O_TRUNC keeps the file's contents, and the write replaces only its first 12 bytes. The rest of the old line, with its own newline, stays after them."
}

ex_streamwrite-no-fclose() {
  program=streamwrite kind=break title="a stream never closed"
  change_line='    ok = fclose(fd);'
  change_to=''
  command="./streamwrite-changed out.txt; cat out.txt"
  question="The fclose is gone: the two lines stay in the stream's buffer until something flushes it. Does out.txt hold them when the program has ended (yes or no)?"
  answer='grep -q "^sum = 13$" out.txt && echo yes || echo no'
  explain="@ANSWER@: returning from main calls exit, and exit flushes and closes every stream still open. What fclose adds is the chance to see a failed write or close and report it; a process that ends through _exit, or is killed, loses what its buffers hold."
}

# --- Process control ------------------------------------------------------------------

ex_twinproc-pipe() {
  program=twinproc kind=predict title="fork and the stdio buffer"
  command="./twinproc | cat"
  question="twinproc prints its \"before fork\" line once, before it forks. Into a pipe, how many times does that line come out? (The child sleeps ten seconds.)"
  answer='grep -c "^before fork" "$out"'
  explain="@ANSWER@: into a pipe, standard output is fully buffered, so at fork the line is still in the buffer, and fork copies the buffer with the rest of the process's memory. Each process writes its copy when it flushes at its end. On a terminal the newline sends the line at once and it comes out once."
}

ex_twinproc-fflush() {
  program=twinproc kind=break title="fflush before fork"
  change_line='    pid_t child = fork();'
  change_to='    fflush(stdout); pid_t child = fork();'
  command="./twinproc-changed | cat"
  question="Now the buffer is flushed just before fork. How many times does the \"before fork\" line come out into the pipe? (The child sleeps ten seconds.)"
  answer='grep -c "^before fork" "$out"'
  explain="@ANSWER@: fflush writes the line into the pipe before fork, so the buffer fork copies is empty. Flushing before fork is the fix whenever a process that forks has written to a stream."
}

ex_filesort-unclosed() {
  program=filesort kind=break title="a descriptor that exec hands on"
  change_line='        if (close(fdOut) == -1) { perror("close"); return 1; }'
  change_to=''
  prepare="printf 'zebra\\nant\\n' > animals; mkdir spy; cp \"\$LAB_TOOLS/fakecmd\" spy/sort"
  command="PATH=\$PWD/spy:\$PATH ./filesort-changed; grep '^fd [3-9]' spy/sort.log"
  question="spy/sort stands in for sort and records the descriptors it starts with. Besides 0, 1 and 2, which descriptor number does it hold (a number, or none)?"
  answer='n=$(sed -n "s/^fd \([3-9][0-9]*\)=.*/\1/p" spy/sort.log | paste -sd " "); echo "${n:-none}"'
  explain="@ANSWER@: the copy no longer closes the descriptor open gave for results after dup2 put results on 1 as well. exec keeps every descriptor open unless it is marked close-on-exec (O_CLOEXEC, FD_CLOEXEC), so the command started holds a second descriptor on results that it never asked for. The unchanged filesort hands on only 0, 1 and 2."
}

ex_filesort-exec-unflushed() {
  program=filesort kind=break title="output buffered at exec"
  change_line='    execvp("sort", sort_args.data());'
  change_to='    printf("sorted by filesort\n"); execvp("sort", sort_args.data());'
  prepare="printf 'zebra\\nant\\n' > animals"
  command="./filesort-changed; cat results"
  question="Standard output is results by now. Does results hold the line \"sorted by filesort\" (yes or no)?"
  answer='grep -q "^sorted by filesort$" results && echo yes || echo no'
  explain="@ANSWER@: into a file, printf only fills the stream's buffer, and exec replaces the whole program, buffers and all: nothing writes them out. Only sort's own output reaches results. An fflush(stdout) before execvp would have written the line first."
}

ex_unpackrun-status() {
  program=unpackrun kind=predict title="whose exit status"
  command="./unpackrun nosuch.zip"
  question="There is no nosuch.zip. What exit status does the command end with?"
  answer='echo "$statuses"'
  explain="@ANSWER@: unpackrun has become unzip through execvp: the same process, now another program. The message and the status are unzip's own (9: the archive was not found), not unpackrun's."
}

# --- Parent-child channels --------------------------------------------------------------

ex_chantalk-order() {
  program=chantalk kind=predict title="whose reports come first, into a pipe"
  command="./chantalk pause | cat"
  question="Each report says \"parent received\" or \"child received\": the process that prints it. Name the process of each of the four reports, in the order they come out (four words, each parent or child)."
  answer='sed -n "s/^\(parent\|child\) received.*/\1/p" "$out" | paste -sd " "'
  explain="@ANSWER@: into a pipe each process's output is fully buffered and leaves as one block when the process ends. The child ends first, since the parent waits for it, so the child's block comes first, although the parent received its messages first."
}

ex_chantalk-unclosed() {
  program=chantalk kind=break title="a writing end left open"
  change_line='    close(childToParent[1]);  // no writing end of the incoming pipe may stay open here'
  change_to=''
  command="timeout 3 ./chantalk-changed"
  question="The parent keeps its own copy of the writing end of the pipe it reads. Does the program end by itself within three seconds (yes or no)?"
  answer='[ "$statuses" = 124 ] && echo no || echo yes'
  explain="@ANSWER@: (timeout ended it: status 124.) read returns end of stream only when no writing end of the pipe is open anywhere, and the parent holds one itself: after the child's two messages it waits in read for ever, while the child waits for the parent's messages."
}

ex_pairtalk-pieces() {
  program=pairtalk kind=predict title="one report per arrival"
  command="./pairtalk pause | cat"
  question="With pause the child sleeps a second between its two messages. How many \"parent received\" reports come out?"
  answer='grep -c "^parent received" "$out"'
  explain="@ANSWER@: each read returns what has arrived so far. The second message comes a second after the first, by which time the parent has read the first alone, so each message is a report of its own."
}

ex_sortfeed-reports() {
  program=sortfeed kind=predict title="reads of at most 255 bytes"
  prepare='for i in 7 6 5 4 3 2 1; do echo "line $i: the pipe brings what sort wrote"; done > lines'
  command="./sortfeed lines"
  question="sort's output is 7 lines of 40 bytes, 280 bytes. How many \"parent received\" reports come out?"
  answer='grep -c "parent received" "$out"'
  explain="@ANSWER@: the parent reads at most 255 bytes at a time, so 280 bytes take at least two reads. sort writes its 280 bytes with one write, so the first read gets a full 255, cut in the middle of a line, and the second the last 25."
}

ex_sortfeed-late-wait() {
  program=sortfeed kind=break title="a wait that comes late"
  change_line='    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }'
  change_to='    sleep(3); if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }'
  prepare='printf "b\\na\\n" > lines'
  command="./sortfeed-changed lines > /dev/null & sleep 1; ps -o state= --ppid \$!; wait"
  question="One second in, sort has ended, and the parent sleeps before its wait. Which state letter does ps show for the child?"
  answer='head -n 1 "$out" | tr -d " "'
  explain="@ANSWER@: a child that has ended stays in the process table as a zombie (Z) until its parent waits for it: its exit status is kept for the parent to collect. The zombie holds no memory and no descriptors, only its entry and its status; waitpid removes it."
}

# --- Threads ----------------------------------------------------------------------------

ex_notepass-note() {
  program=notepass kind=predict title="a buffer shared by two threads"
  command="./notepass"
  question="After the join, whose note does the main thread print: its own or the worker's (main or worker)?"
  answer='grep -q "^main thread reading msg: thread writing to msg$" "$out" && echo "worker|thread" || echo main'
  explain="@ANSWER@: the two threads share the process's memory, so the worker's memcpy writes into the main thread's own buffer, and the join makes sure it is done. The worker's note is shorter; its terminating zero hides the rest of the longer note behind it."
}

ex_notepass-no-join() {
  program=notepass kind=break title="a thread never joined"
  change_line='    rc = pthread_join(th, nullptr);'
  change_to=''
  command="for i in \$(seq 200); do ./notepass-changed; done | sort | uniq -c"
  question="Without the join, is anything left in the program that makes the main thread wait for the worker before it reads msg (yes or no)?"
  answer='echo no'
  explain="@ANSWER@: only the join did. So the main thread may read msg before or after the worker's memcpy, and may return from main, which ends the process with every thread in it, before the worker has printed its line, or while it prints (a crash is possible too: exit tears down stdio under the worker). Which comes first depends on how the threads are scheduled, and changes from run to run: the counts above are what 200 runs did here, and another 200 may differ."
}

ex_parmatmul-workers() {
  program=parmatmul kind=predict title="more workers, less time"
  command="./parmatmul 400 1; ./parmatmul 400 4"
  question="The same product with one worker and with four. Which run is faster here (1 or 4)?"
  answer='awk "{print \$2}" "$out" | { read -r one; read -r four; awk -v a="$one" -v b="$four" "BEGIN {print (b < a) ? 4 : 1}"; }'
  explain="@ANSWER@, on this machine ($(nproc) processors). Four workers share the cells among processors that run at the same time, when there are processors to spare; on one processor they would take turns and gain nothing."
}

ex_parmatmul-step() {
  program=parmatmul kind=break title="a wrong step in the walk"
  change_line='    for (int i = info->index; i < cellCount; i += step) {'
  change_to='    for (int i = info->index; i < cellCount; i += n) {'
  needs=checker
  command="./walk-check 7 3"
  question="The product prints nothing, so walk-check (the copy's task2, built into a small checker) runs 3 workers on a 7 x 7 product and compares it with a plain triple loop. How many of the 49 cells are right?"
  answer='sed -n "s/^cells right: \([0-9]*\).*/\1/p" "$out"'
  explain="@ANSWER@: each worker now steps by a row's length instead of by the number of workers, so worker w walks down column w alone. Three workers fill columns 0, 1 and 2, and the other 28 cells are never written. Given a positive size, parmatmul itself still prints its duration and ends 0: only a check of the product shows the fault."
}

# --- Write it ---------------------------------------------------------------------------

write_one() { program=$1 kind=write title="write $1 yourself; ./lab check $1 FILE.cpp"; }
for name in "${all_programs[@]}"; do eval "ex_write-$name() { write_one $name; }"; done
