# The lab's exercises, sourced by ./lab. Exercise NAME is the function ex_NAME. It draws
# the parameters that vary from one attempt to the next (draw, pick), then sets the
# fields of `ex`, the exercise at hand:
#   program   the program it is about       kind      predict, break or write
#   title     one line for the list; it never gives the answer away
#   prepare   shell commands run (and shown) before the command, to make its files
#   command   the command run in the scratch directory, shown as it is typed
#   question  what the learner is asked
#   answer    shell commands that print the right answer, worked out from the run: the
#             run's output (standard error in place) is in the file $out, the statuses of
#             its last pipeline's commands in $statuses
#   explain   why, after the answer; @ANSWER@ stands for the answer found
#   build     (break) how the copy is built: empty as the program itself, into
#             ./PROGRAM-changed; tsan the same with ThreadSanitizer; checker as
#             ./walk-check, the whole program built with a check of its product
#   needs     the commands besides the programs that the run needs, which may be missing
# and three lists:
#   ex_forms    the form of the answer, as engines/lab/answer.h names it; the question
#               lists its ways of writing an answer, and the lab judges by it alone
#   ex_replies  pairs: a wrong answer and what to say to it, the misconception behind it
#   ex_changes  (break) pairs: a line of the program's source (the whole line) and the
#               lines that replace it, empty to leave it out. The diff shows the changed
#               lines without the comments they had, which would tell the lesson.
declare -A ex=()
ex_forms=() ex_replies=() ex_changes=()

# The predict and break exercises, in the order ./lab asks them; a write task for each
# program follows them.
exercise_names=(
  greeter-lineecho greeter-unchecked lineecho-pieces lineecho-eintr lineecho-restart
  arglist-empty arglist-sigpipe argmean-mean sortfeed-sigpipe-ignored
  rawwrite-overwrite rawwrite-fork-shared rawwrite-fork-apart streamwrite-no-fclose
  twinproc-stdbuf twinproc-fflush twinproc-wnohang filesort-unclosed filesort-exec-flushed
  unpackrun-status
  chantalk-order chantalk-unclosed pairtalk-pieces sortfeed-reports sortfeed-late-wait
  sortfeed-child-exit sortfeed-child-_exit
  notepass-note notepass-no-join notepass-counter parmatmul-cells parmatmul-step)
# shellcheck disable=SC2154 # all_programs: from tour.d/setup.bash, sourced first
for name in "${all_programs[@]}"; do exercise_names+=("write-$name"); done

# exercise NAME SEED: makes NAME the exercise at hand, its parameters drawn from SEED;
# false if there is no such exercise.
exercise() {
  ex=([program]='' [kind]='' [title]='' [prepare]='' [command]='' [question]='' [answer]=''
    [explain]='' [build]='' [needs]='')
  ex_forms=() ex_replies=() ex_changes=()
  declare -F "ex_$1" >/dev/null || return 1
  draw_start "$2 $1"
  "ex_$1"
  # Every question says how its answer is written, and is judged by that alone.
  if [ "${ex[kind]}" != write ] && [ ${#ex_forms[@]} -eq 0 ]; then
    echo "lab: the exercise $1 names no form for its answer" >&2
    return 1
  fi
}

# The parameters: each exercise draws its own sequence, started from the seed and its
# name, so that one seed gives the same questions in any order, on the sheet and asked
# one by one. A plain multiplicative generator is enough for picking small numbers.
draw_state=1
draw_start() {
  local text=$1 i code
  draw_state=7
  for ((i = 0; i < ${#text}; i++)); do
    printf -v code '%d' "'${text:i:1}"
    draw_state=$(((draw_state * 31 + code) % 2147483647))
  done
  [ "$draw_state" -ne 0 ] || draw_state=1
}

# draw VAR LOW HIGH: sets VAR to a number from LOW to HIGH.
draw() {
  draw_state=$((draw_state * 48271 % 2147483647))
  printf -v "$1" '%d' $(($2 + draw_state % ($3 - $2 + 1)))
}

# pick VAR WORD...: sets VAR to one of the words.
pick() {
  local var=$1 i
  shift
  draw i 1 $#
  printf -v "$var" '%s' "${!i}"
}

# --- Console basics -------------------------------------------------------------------

ex_greeter-lineecho() {
  ex[program]=greeter ex[kind]=predict ex[title]="one line, read through a small buffer"
  ex[command]="./greeter | ./lineecho"
  ex[question]="lineecho reads greeter's line with fgets, into a buffer of 10 bytes. How many lines that start with \"you wrote\" come out?"
  ex[answer]='grep -c "^you wrote" "$out"'
  ex_forms=(number unit=lines unit=line)
  ex_replies=(1 "1 would need a buffer of at least 14 bytes: greeter's line is 13 bytes, the blank and the newline included, and fgets takes at most one byte less than its buffer holds.")
  ex[explain]="@ANSWER@: greeter writes 13 bytes, \"hello world \" and a newline. fgets with a buffer of 10 bytes takes at most 9 characters and adds the terminating zero, so the line comes in two pieces, \"hello wor\" and \"ld \" with the newline, and lineecho reports each piece as a line of its own. Only the second piece ends with the newline, so only its report is followed by an empty line."
}

ex_greeter-unchecked() {
  ex[program]=greeter ex[kind]=break ex[title]="a flush left unchecked"
  ex_changes=('    if (fflush(stdout) == EOF || ferror(stdout)) { perror("write error"); return 1; }' '')
  ex[command]="./greeter-changed > /dev/full"
  ex[question]="Every write to /dev/full fails (ENOSPC). Without the check of its flush, what exit status does greeter-changed end with?"
  ex[answer]='echo "$statuses"'
  ex_forms=(number)
  ex_replies=(1 "1 is the unchanged greeter's status, since it checks its flush. The copy's flush still fails, at exit, but exit does not change the status that main returned.")
  ex[explain]="@ANSWER@, and nothing is reported. Into a file or a device other than a terminal, printf only puts the line into the stream's buffer. The write that fails comes at the flush that exit makes after main has returned 0, and exit ignores its result. Only a program that flushes and looks at the result itself can see that the line was lost."
}

ex_lineecho-pieces() {
  ex[program]=lineecho ex[kind]=predict ex[title]="fgets and a 10-byte buffer"
  local length letters='' pieces last
  draw length 12 60
  while [ ${#letters} -lt "$length" ]; do letters+=abcdefghijklmnopqrstuvwxyz; done
  letters=${letters:0:length}
  pieces=$(((length + 1 + 8) / 9)) last=$((length + 1 - 9 * (pieces - 1)))
  ex[command]="printf '$letters\\n' | ./lineecho"
  ex[question]="The input is one line of $length letters. How many lines that start with \"you wrote\" come out?"
  ex[answer]='grep -c "^you wrote" "$out"'
  ex_forms=(number unit=lines unit=line)
  ex_replies=(1 "1 would need a buffer of at least $((length + 2)) bytes: the letters, the newline and the terminating zero."
    $(((length + 8) / 9)) "that counts the letters alone: fgets keeps the line's newline too, as one more character of the last piece.")
  ex[explain]="@ANSWER@: fgets with a buffer of 10 bytes takes at most 9 characters and adds the terminating zero. The $length letters and the newline, $((length + 1)) characters, come in $pieces pieces of at most 9, the last of $last characters with the newline, and lineecho reports each piece as a line of its own."
}

# The handler of the two EINTR exercises: installed with sigaction, which says whether an
# interrupted call starts again (SA_RESTART) or fails with EINTR.
eintr_changes() {
  ex_changes=('#include <array>' $'#include <signal.h>\n#include <unistd.h>\n\n#include <array>'
    '    std::array<char, 10> buf;' "    struct sigaction action {};
    action.sa_handler = [](int) {};  // a handler that does nothing$1
    sigaction(SIGALRM, &action, nullptr);
    alarm(1);  // SIGALRM in one second
    std::array<char, 10> buf;")
}

ex_lineecho-eintr() {
  ex[program]=lineecho ex[kind]=break ex[title]="a signal during a read"
  eintr_changes ''
  ex[command]="(sleep 3; echo late) | ./lineecho-changed"
  ex[question]="The copy installs a handler for SIGALRM without SA_RESTART, and sets an alarm for one second; its input comes two seconds after that. What exit status does lineecho-changed end with (the last number of [exit ...])?"
  ex[answer]='echo "${statuses##* }"'
  ex_forms=(number)
  ex_replies=(0 "0 would mean the read went on after the handler and reached the end of input: that is what SA_RESTART asks for, and this copy does not."
    142 "142 (128 + 14) is the shell's status for a process killed by SIGALRM, its default action. A handler replaces that action: the process lives on.")
  ex[explain]="@ANSWER@: the alarm comes while read waits in the kernel for input. The signal is caught, and since the handler was installed without SA_RESTART, the interrupted read returns -1 with errno EINTR instead of going on. fgets then returns a null pointer with the stream's error indicator set; lineecho prints its exit line and reports \"read error: Interrupted system call\". The line that comes two seconds later finds no reader: the subshell's echo is killed by SIGPIPE (the first number, 141)."
}

ex_lineecho-restart() {
  ex[program]=lineecho ex[kind]=break ex[title]="a signal during a read, with SA_RESTART"
  eintr_changes $'\n    action.sa_flags = SA_RESTART;'
  ex[command]="(sleep 3; echo late) | ./lineecho-changed"
  ex[question]="The copy installs a handler for SIGALRM with SA_RESTART, and sets an alarm for one second; its input comes two seconds after that. Does the line \"you wrote : late\" come out?"
  ex[answer]='grep -q "^you wrote : late$" "$out" && echo yes || echo no'
  ex_forms=(yes-no)
  ex_replies=(no "no would be right without SA_RESTART: the read would fail with EINTR when the handler returns. With it, the kernel starts the read again.")
  ex[explain]="@ANSWER@: the alarm interrupts the read, and the handler runs. With SA_RESTART the kernel then starts the read again, as if nothing had happened, so lineecho goes on waiting for its input, reports the line when it comes, and ends at the end of input with 0. Without SA_RESTART the same read fails with EINTR (./lab lineecho-eintr)."
}

ex_arglist-empty() {
  ex[program]=arglist ex[kind]=predict ex[title]="empty arguments in the vector"
  local count i kind args='' empty=0 words=(one two three four five six seven)
  draw count 3 6
  for ((i = 0; i < count; i++)); do
    draw kind 0 1
    if [ "$kind" = 0 ] || { [ $i = $((count - 1)) ] && [ $empty = 0 ]; }; then
      args+=" ''" empty=$((empty + 1))
    else
      args+=" ${words[i]}"
    fi
  done
  ex[command]="./arglist$args"
  ex[question]="How many lines does arglist print?"
  ex[answer]='wc -l < "$out" | tr -d " "'
  ex_forms=(number unit=lines unit=line)
  ex_replies=($((count + 1 - empty)) "that leaves out the empty arguments: each one is an element of the vector, printed as argv[N]= with nothing after it."
    "$count" "that leaves out argv[0], the name the program was started by: it is in the vector too.")
  local empties="the $empty empty ones"
  [ "$empty" -gt 1 ] || empties="the empty one"
  ex[explain]="@ANSWER@: argv[0], the name the program was started by, and one element for each of the $count arguments, $empties included: an empty argument is still an element of the vector."
}

ex_arglist-sigpipe() {
  ex[program]=arglist ex[kind]=predict ex[title]="a writer whose reader has gone"
  local count
  draw count 2 9
  ex[command]="{ sleep 1; ./arglist \$(seq $count); } | true"
  ex[question]="true ends at once, without reading anything. A second later arglist writes its $((count + 1)) lines, a few bytes, far less than a pipe holds. What status does the shell give { ...; ./arglist ...; }, the first number of [exit ...]?"
  ex[answer]='echo "${statuses%% *}"'
  ex_forms=(number)
  ex_replies=(0 "0 would need a reader: a pipe holds 64 KiB by default on Linux, but a write into a pipe that no process holds open for reading fails at once, however few its bytes.")
  if signal_ignored 13; then
    ex[explain]="@ANSWER@: the lab was started with SIGPIPE ignored (SigIgn in /proc/PID/status shows it), and a child inherits that. So arglist's write into the pipe that has no reader left fails with EPIPE instead of killing it; its check at exit reports \"write error: Broken pipe\" and it ends with 1. With SIGPIPE at its default action, the write would kill it, and the shell would show 141 (128 + 13)."
  else
    ex_replies+=(1 "1 is what arglist ends with when SIGPIPE is ignored: the write then fails with EPIPE, and arglist reports it. At its default action the signal kills the process first.")
    ex[explain]="@ANSWER@, which is 128 + 13. Once true has ended, no process holds the pipe's reading end, and arglist's first write into it raises SIGPIPE, however few its bytes. The signal's default action ends the process, so arglist has no exit status of its own: 141 is the shell's \$? for a process killed by signal 13 (kill -l 141 names it). No message comes, since no code of arglist runs after the signal."
  fi
}

ex_argmean-mean() {
  ex[program]=argmean ex[kind]=predict ex[title]="numbers read from text"
  local counted value form tail sum=0 tenths=0 args=() taken=() i place skip
  pick counted 2 4  # a mean of 2 or 4 integers ends within two decimals
  for ((i = 0; i < counted; i++)); do
    draw value 2 40
    sum=$((sum + value))
    draw form 0 2
    case $form in
      0) args+=("$value") ;;
      1) draw tail 1 9; args+=("$value.$tail") tenths=$((tenths + tail)) ;;
      *) pick tail abc x7 kg . -2 e5; args+=("$value$tail") ;;
    esac
    taken+=("${args[i]} as $value")
  done
  pick skip x none ten
  draw place 0 "$counted"
  ex[command]="./argmean ${args[*]:0:place} $skip ${args[*]:place}"
  ex[command]=${ex[command]% }
  ex[command]=${ex[command]//  / }
  ex[question]="What number does argmean print after avg=?"
  ex[answer]='sed -n "s/^avg=//p" "$out"'
  ex_forms=(number)
  ex_replies=("$(awk -v s="$sum" -v c=$((counted + 1)) 'BEGIN { printf "%.6f", s / c }')" "that counts $skip as 0: an argument with no digits at its start does not count at all.")
  [ "$tenths" = 0 ] || ex_replies+=("$(awk -v s="$sum" -v d="$tenths" -v c="$counted" 'BEGIN { printf "%.6f", (s + d / 10) / c }')" "that reads the fractions too: strtol reads an integer and stops at the point.")
  [ $((sum % counted)) = 0 ] || ex_replies+=($((sum / counted)) "the mean is a float, not an integer: the sum divided by the count keeps its fraction.")
  local list
  printf -v list "%s, " "${taken[@]}"
  ex[explain]="@ANSWER@: strtol reads the leading digits of each argument and stops at the first character that cannot continue the number: ${list%, }. $skip has no digits and does not count, nor does argument zero, ./argmean. The mean of the $counted numbers is $sum / $counted."
}

ex_sortfeed-sigpipe-ignored() {
  ex[program]=sortfeed ex[kind]=break ex[title]="SIGPIPE ignored, against its default"
  ex_changes=('    std::array<int, 2> pipeFd;  // [0] reading end, [1] writing end'
    $'    signal(SIGPIPE, SIG_IGN);\n    std::array<int, 2> pipeFd;')
  ex[prepare]="seq 100000 > numbers"
  ex[command]="./sortfeed-changed numbers | head -n 1"
  ex[question]="head prints one line and ends, while sortfeed-changed still has most of sort's output to report. With SIGPIPE ignored, what is sortfeed-changed's exit status?"
  ex[answer]='echo "${statuses%% *}"'
  ex_forms=(number)
  ex_replies=(141 "141 (128 + 13) is the shell's status for a process killed by SIGPIPE, as the unchanged sortfeed is. An ignored signal kills nothing."
    0 "0 would mean every write succeeded: with no reader left, each one fails with EPIPE, and sortfeed's check of its stream sees it.")
  local unchanged="The unchanged sortfeed is killed by SIGPIPE instead, which the shell shows as 141 (./sortfeed numbers | head -n 1)."
  ! signal_ignored 13 || unchanged="Here the lab was started with SIGPIPE ignored, which every child inherits, so the unchanged sortfeed ends the same way; at the signal's default action it would be killed, and the shell would show 141."
  ex[explain]="@ANSWER@: head reads a block of its input, prints its first line and ends. With SIGPIPE ignored the signal no longer ends the process: each write into the pipe without a reader fails with EPIPE instead, and the program's final check of its stream reports \"write error: Broken pipe\" and ends with 1. $unchanged"
}

# --- File output --------------------------------------------------------------------

# old_text: draws the text a file holds before rawwrite writes into it, in `old`: lines
# of two to four words, 30 bytes or more.
old_text() {
  local line count i word words=(pear fig plum apple quince cherry lime kiwi melon date)
  old=''
  while [ ${#old} -lt 30 ]; do
    draw count 2 4
    line=''
    for ((i = 0; i < count; i++)); do
      pick word "${words[@]}"
      line+="${line:+ }$word"
    done
    old+=$line$'\n'
  done
}

ex_rawwrite-overwrite() {
  ex[program]=rawwrite ex[kind]=predict ex[title]="open without O_TRUNC"
  local old lines
  old_text
  lines=$(printf '%s' "$old" | wc -l)
  ex[prepare]="printf '${old//$'\n'/\\n}' > memo"
  ex[command]="./rawwrite memo; cat memo"
  ex[question]="memo holds $lines lines, ${#old} bytes. rawwrite writes the 12 bytes \"hello world\\n\" into it. How many lines does memo hold afterwards?"
  ex[answer]='wc -l < memo | tr -d " "'
  ex_forms=(number unit=lines unit=line)
  ex_replies=(1 "1 would be right with O_TRUNC, which empties the file first. Without it only the first 12 bytes are replaced, and the rest of the old text stays."
    $((lines + 1)) "that adds a line: write does not insert its bytes, it replaces those at the file's offset.")
  ex[explain]="@ANSWER@: open without O_CREAT or O_TRUNC keeps the file's contents, and the write replaces only its first 12 bytes, whatever newlines were among them, with \"hello world\\n\". The rest of the old text, from its 13th byte on, stays after them with its own newlines, and the file keeps its length of ${#old} bytes."
}

# fork_old: the preparation of the two fork exercises, with the old text drawn.
fork_old() {
  local old
  old_text
  ex[prepare]="printf '${old//$'\n'/\\n}' > memo"
  ex[command]="./rawwrite-changed memo; cat memo"
  ex_forms=(number unit=lines unit=line)
  ex[answer]='grep -c "^hello world$" memo'
}

ex_rawwrite-fork-shared() {
  ex[program]=rawwrite ex[kind]=break ex[title]="one open, then a fork"
  ex_changes=('#include <sys/types.h>' $'#include <sys/types.h>\n#include <sys/wait.h>'
    '    if (fd < 0) { perror("open error"); return 1; }' '    if (fd < 0) { perror("open error"); return 1; }
    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }
    if (child > 0) waitpid(child, nullptr, 0);  // the child writes first')
  fork_old
  ex[question]="The copy forks after its open, and the parent waits for the child before it writes: each process writes \"hello world\\n\" once. How many lines \"hello world\" does memo hold afterwards?"
  ex_replies=(1 "1 would be right if each process had opened the file itself. Here fork copied the descriptor, and both copies share one open file description, with one offset.")
  ex[explain]="@ANSWER@: fork copies the descriptor, not the open file. Parent and child hold two descriptors for one open file description, and the file's offset belongs to it. The child's write moves that offset to 12, so the parent's write lands after it, on bytes 12 to 23, over the old text there. Descriptors copied by dup2 share their offset in the same way."
}

ex_rawwrite-fork-apart() {
  ex[program]=rawwrite ex[kind]=break ex[title]="a fork, then an open in each process"
  ex_changes=('#include <sys/types.h>' $'#include <sys/types.h>\n#include <sys/wait.h>'
    '    int fd = open(argv[1], O_RDWR);' '    pid_t child = fork();
    if (child == -1) { perror("fork"); return 1; }
    if (child > 0) waitpid(child, nullptr, 0);  // the child writes first
    int fd = open(argv[1], O_RDWR);')
  fork_old
  ex[question]="The copy forks before its open, so each process opens memo itself, and the parent waits for the child before it opens: each writes \"hello world\\n\" once. How many lines \"hello world\" does memo hold afterwards?"
  ex_replies=(2 "2 would be right if both wrote through one open file description, opened before the fork. Here each open makes a description of its own, with an offset of its own at 0.")
  ex[explain]="@ANSWER@: each open makes an open file description of its own, with its own offset, at 0. The child writes its 12 bytes at offset 0; then the parent writes its own 12 at offset 0 too, over the child's. Two processes that each open a file overwrite each other's writes, unless they open it with O_APPEND."
}

ex_streamwrite-no-fclose() {
  ex[program]=streamwrite ex[kind]=break ex[title]="a stream never closed"
  ex_changes=('    ok = fclose(fd);' '')
  ex[command]="./streamwrite-changed out.txt; cat out.txt"
  ex[question]="The fclose is gone: the two lines stay in the stream's buffer until something flushes it. Does out.txt hold them when the program has ended?"
  ex[answer]='grep -q "^sum = 13$" out.txt && echo yes || echo no'
  ex_forms=(yes-no)
  ex_replies=(no "returning from main calls exit, and exit flushes and closes every stream still open: the lines reach the file without fclose.")
  ex[explain]="@ANSWER@: returning from main calls exit, and exit flushes and closes every stream still open. What fclose adds is the chance to see a failed write or close and report it. A process that ends through _exit, or is killed, loses what its buffers hold."
}

# --- Process control ------------------------------------------------------------------

ex_twinproc-stdbuf() {
  ex[program]=twinproc ex[kind]=predict ex[title]="fork and a line-buffered stream"
  ex[needs]=stdbuf
  ex[command]="stdbuf -oL ./twinproc | cat"
  ex[question]="stdbuf -oL starts twinproc with its standard output line-buffered, into the pipe as well. How many times does the \"before fork\" line come out? (The child sleeps ten seconds.)"
  ex[answer]='grep -c "^before fork" "$out"'
  ex_forms=(number unit=times unit=time)
  ex_replies=(2 "2 would be right into a pipe with stdio's default buffering: the line would still be in the buffer at the fork, and both processes would write their copy. Line-buffered, it is written at its newline, before the fork, as on a terminal.")
  ex[explain]="@ANSWER@: stdbuf sets the buffering of standard output before main starts (through a library that it preloads, so it works for programs that use stdio and are linked dynamically). Line-buffered, the stream writes each line at its newline, so at the fork the buffer is empty and fork has no line to copy."
}

ex_twinproc-fflush() {
  ex[program]=twinproc ex[kind]=break ex[title]="fflush before fork"
  ex_changes=('    pid_t child = fork();' $'    fflush(stdout);\n    pid_t child = fork();')
  ex[command]="./twinproc-changed | cat"
  ex[question]="Now the buffer is flushed just before fork. How many times does the \"before fork\" line come out into the pipe? (The child sleeps ten seconds.)"
  ex[answer]='grep -c "^before fork" "$out"'
  ex_forms=(number unit=times unit=time)
  ex_replies=(2 "2 is what the unchanged twinproc gives into a pipe, where the line is still in the buffer at the fork. The fflush writes it out first, so the buffer that fork copies is empty.")
  ex[explain]="@ANSWER@: fflush writes the line into the pipe before fork, so the buffer that fork copies is empty. Flushing before fork is the fix whenever a process that forks has written to a stream."
}

ex_twinproc-wnohang() {
  ex[program]=twinproc ex[kind]=break ex[title]="waitpid with WNOHANG"
  ex_changes=('    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }  // a stop does not end this wait'
    '    pid_t got = waitpid(child, &status, WNOHANG);
    printf("first waitpid: %d\n", static_cast<int>(got));
    while (got == 0) {  // ask again each second
        sleep(1);
        got = waitpid(child, &status, WNOHANG);
    }
    printf("last waitpid: %d\n", static_cast<int>(got));
    if (got == -1) { perror("waitpid"); return 1; }')
  ex[command]="./twinproc-changed"
  ex[question]="The child sleeps ten seconds. The copy's parent calls waitpid with WNOHANG, and again each second while it returns 0. What does the first waitpid return?"
  ex[answer]='sed -n "s/^first waitpid: //p" "$out"'
  ex_forms=(number)
  ex_replies=(-1 "-1 would be a failure, with errno set. A child that is still running is no failure: with WNOHANG, waitpid says so by returning 0 at once.")
  ex[explain]="@ANSWER@: with WNOHANG, waitpid does not wait: while the child runs, it returns 0 at once. The parent asks again each second; once the child has ended, waitpid returns the child's pid (the last waitpid line, the child= of the parent's line) and fills in its status, which the parent decodes as before. Without WNOHANG the parent would sleep in the kernel until then."
}

ex_filesort-unclosed() {
  ex[program]=filesort ex[kind]=break ex[title]="a descriptor that exec hands on"
  ex_changes=('        if (close(fdOut) == -1) { perror("close"); return 1; }' '')
  ex[prepare]="printf 'zebra\\nant\\n' > animals; mkdir spy; printf '#!/bin/sh\\nexec ls -l /proc/self/fd\\n' > spy/sort; chmod +x spy/sort"
  ex[command]="PATH=\$PWD/spy:\$PATH ./filesort-changed; cat results"
  ex[question]="spy/sort stands in for sort: it lists the descriptors it was started with (ls -l /proc/self/fd), into results, its standard output. Besides 1, which descriptor of it refers to results (a number, or none)?"
  ex[answer]='n=$(sed -n "s|.* \([0-9][0-9]*\) -> .*/results$|\1|p" results | grep -vx 1 | paste -sd " " -); echo "${n:-none}"'
  ex_forms=(number or=none)
  ex_replies=(none "none would be right for the unchanged filesort, which closes the descriptor open gave for results once dup2 has put results on 1."
    3 "3 is ls's own descriptor, open on the directory /proc/self/fd that it lists. filesort's open gave 3 to animals and the next number to results.")
  ex[explain]="@ANSWER@: the copy no longer closes the descriptor that open gave for results, after dup2 has put results on 1 as well. execve keeps every descriptor open unless it is marked close-on-exec (O_CLOEXEC, FD_CLOEXEC), so the command started holds a second descriptor on results that it never asked for. (3 is ls's own, open on the directory it lists.) The unchanged filesort closes it: its sort starts with 0 and 1 as dup2 set them, 2, and whatever other descriptors its own starter passed down."
}

ex_filesort-exec-flushed() {
  ex[program]=filesort ex[kind]=break ex[title]="a line flushed before exec"
  local count names=(zebra ant mole cat owl yak emu) animals
  draw count 3 6
  printf -v animals '%s\\n' "${names[@]:0:count}"
  ex_changes=('    execvp("sort", sort_args.data());' $'    printf("sorted by filesort\\n");\n    fflush(stdout);\n    execvp("sort", sort_args.data());')
  ex[prepare]="printf '$animals' > animals"
  ex[command]="./filesort-changed; cat results"
  ex[question]="Standard output is results by now. The copy prints a line and flushes it just before execvp, and sort then writes its $count sorted lines. Which line of results is \"sorted by filesort\" (a number: 1 for the first, 0 if it is not there)?"
  ex[answer]='n=$(grep -nx "sorted by filesort" results | cut -d: -f1); echo "${n:-0}"'
  ex_forms=(number)
  ex_replies=(0 "0 would be right without the fflush: the line would still be in stdio's buffer, in the memory that exec replaces, and nothing would write it."
    $((count + 1)) "sort does not open results, nor append to it: it writes on descriptor 1, whose open file description keeps the offset where filesort's flush left it.")
  ex[explain]="@ANSWER@: fflush writes the line through descriptor 1 at once, at offset 0 of results, and moves the offset of its open file description past it. exec keeps the descriptor and its open file description, so sort's output lands after the line. Without the fflush the line would still be in the buffer when exec replaces the program, buffers and all, and would be lost."
}

ex_unpackrun-status() {
  ex[program]=unpackrun ex[kind]=predict ex[title]="whose exit status"
  ex[needs]=unzip
  local archive
  pick archive parcel bundle crate satchel hamper
  ex[command]="./unpackrun $archive.zip"
  ex[question]="There is no $archive.zip. What exit status does the command end with?"
  ex[answer]='echo "$statuses"'
  ex_forms=(number)
  ex_replies=(1 "1 is what unpackrun itself ends with when it fails, with a wrong count of arguments or an exec that fails. Here the exec worked: the status is that of the program it became.")
  ex[explain]="@ANSWER@: unpackrun has become unzip through execvp: the same process, now another program. The message and the status are unzip's own, not unpackrun's (unzip's manual page lists its statuses: 9 says that the archive was not found)."
}

# --- Parent-child channels --------------------------------------------------------------

ex_chantalk-order() {
  ex[program]=chantalk ex[kind]=predict ex[title]="whose reports come first, line-buffered"
  ex[needs]=stdbuf
  ex[command]="stdbuf -oL ./chantalk pause | cat"
  ex[question]="Each report says \"parent received\" or \"child received\": the process that prints it. stdbuf -oL makes standard output line-buffered, into the pipe as well, for both processes. Name the process of each of the four reports, in the order they come out."
  ex[answer]='sed -n "s/^\(parent\|child\) received.*/\1/p" "$out" | paste -sd " " -'
  ex_forms=(order 4 parent child)
  ex_replies=("child child parent parent" "that is the order into a pipe with stdio's default buffering, where each process's reports leave as one block when it ends, the child's first. Line-buffered, each report leaves as it is printed.")
  ex[explain]="@ANSWER@: line-buffered, each report leaves the process as soon as it is printed, so the reports come in the order of the exchange. The parent reads the child's two messages first (pause makes them two chunks), and only then sends its own, which the child reports. stdbuf set the buffering before main, and the child's stream is a copy made by fork, line-buffered too."
}

ex_chantalk-unclosed() {
  ex[program]=chantalk ex[kind]=break ex[title]="a close left out"
  local which
  draw which 1 4
  case $which in
    1)
      ex_changes=('        close(childToParent[1]);  // the parent'"'"'s end of stream' '')
      ex[explain]="@ANSWER@: (timeout ended it: status 124.) The child keeps its writing end of the pipe to the parent open while it reads the parent's messages. The parent reads that pipe until end of file, which comes only when no writing end of it is open anywhere: so the parent waits for ever, and never sends its own messages, which the child waits for." ;;
    2)
      ex_changes=('    close(parentToChild[1]);  // the child'"'"'s end of stream' '')
      ex[explain]="@ANSWER@: (timeout ended it: status 124.) The parent never closes its writing end of the pipe to the child, so the child's read never sees end of file. The child waits for more, and the parent waits in waitpid for the child." ;;
    3)
      ex_changes=('    close(parentToChild[0]);' '')
      ex[explain]="@ANSWER@: the parent keeps the reading end of the pipe that it writes. End of file depends on the writing ends alone, and a reading end that nobody reads costs nothing here: the parent's two messages fit in the pipe, and the child reads them." ;;
    *)
      ex_changes=('    close(childToParent[0]);' '')
      ex[explain]="@ANSWER@: the parent keeps the reading end of the pipe that it has already read to its end. End of file depends on the writing ends alone; the descriptor stays open until the parent ends, and nothing waits for it." ;;
  esac
  ex[command]="timeout 3 ./chantalk-changed"
  ex[question]="The copy leaves out one close; the diff shows which. Does the program end by itself within three seconds?"
  ex[answer]='[ "$statuses" = 124 ] && echo no || echo yes'
  ex_forms=(yes-no)
}

ex_pairtalk-pieces() {
  ex[program]=pairtalk ex[kind]=break ex[title]="a reader that comes late"
  ex_changes=('    drainChannel(sockFd[1], parentReport);' $'    sleep(2);\n    drainChannel(sockFd[1], parentReport);')
  ex[command]="./pairtalk-changed pause | cat"
  ex[question]="With pause the child sleeps a second between its two messages. The copy's parent sleeps two seconds before it reads. How many \"parent received\" reports come out?"
  ex[answer]='grep -c "^parent received" "$out"'
  ex_forms=(number unit=reports unit=report)
  ex_replies=(2 "2 is what the unchanged pairtalk shows, whose parent reads each message as it arrives. A socket, like a pipe, keeps no boundaries between the writes: both messages wait there, and one read takes them both.")
  ex[explain]="@ANSWER@: each read returns what has arrived so far, up to its count. By the time the parent reads, both messages are waiting in the socket, 71 bytes, and one read of at most 255 bytes takes them both. A stream socket keeps the bytes in order but not where one write ended and the next began."
}

ex_sortfeed-reports() {
  ex[program]=sortfeed ex[kind]=predict ex[title]="the pieces that a reader gets"
  local lines length total letters=''
  draw length 20 70
  draw lines $((300 / length + 1)) $((300 / length + 10))  # more than 255 bytes in all
  total=$((lines * length))
  while [ ${#letters} -lt $((length - 1)) ]; do letters+=abcdefghijklmnopqrstuvwxyz; done
  letters=${letters:0:length-1}
  ex[prepare]="yes $letters | head -n $lines > rows"
  ex[command]="./sortfeed rows"
  ex[question]="rows holds $lines lines of $length bytes, $total bytes, which sort writes all at once. The parent reads the pipe into a buffer of 256 bytes, keeping room for a terminating zero. How many \"parent received\" reports come out?"
  ex[answer]='grep -c "parent received" "$out"'
  ex_forms=(number unit=reports unit=report)
  ex_replies=("$lines" "that is one report per line. A read returns the bytes that are there, up to its count, wherever the lines end."
    $(((total + 255) / 256)) "that reads 256 bytes at a time. drainChannel keeps one byte of its 256 for the terminating zero, so it reads at most 255.")
  ex[explain]="@ANSWER@: the parent reads at most 255 bytes at a time, keeping the 256th byte for the terminating zero. sort writes its $total bytes at once, so each read gets a full 255, cut wherever the 255th byte falls, and the last read the $((total - 255 * ((total - 1) / 255))) bytes left."
}

ex_sortfeed-late-wait() {
  ex[program]=sortfeed ex[kind]=break ex[title]="a wait that comes late"
  ex[needs]='ps'
  ex_changes=('    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }'
    $'    sleep(3);\n    if (waitpid(child, &status, 0) == -1) { perror("waitpid"); return 1; }')
  ex[prepare]='printf "b\na\n" > lines'
  ex[command]="./sortfeed-changed lines > /dev/null & sleep 1; ps -o state= --ppid \$!; wait"
  ex[question]="One second in, sort has ended, and the parent sleeps before its wait. Which state letter does ps show for the child?"
  ex[answer]='head -n 1 "$out" | tr -d " "'
  ex_forms=(word Z=zombie S=sleeping R=running T=stopped D I X)
  ex_replies=(S "S (sleeping) is the parent's state, in its sleep. The child has ended: it is neither asleep nor running.")
  ex[explain]="@ANSWER@: a child that has ended stays in the process table as a zombie (Z) until its parent waits for it, so that its exit status is kept for the parent to collect. The zombie holds no memory and no descriptors, only its entry and its status; waitpid removes it."
}

# The changes of the two exercises on a child whose exec fails: a line printed before
# the fork, and the child's end, as it is or as _exit.
child_end_changes() {
  ex_changes=('    pid_t child = fork();' $'    printf("sortfeed starts\\n");\n    pid_t child = fork();')
  [ -z "$1" ] || ex_changes+=('        exit(1);' '        _exit(1);')
  ex[prepare]="printf 'pear\\napple\\n' > words"
  ex[command]="PATH=/nowhere ./sortfeed-changed words | cat"
  ex[answer]='grep -c "sortfeed starts" "$out"'
  ex_forms=(number unit=lines unit=line)
}

ex_sortfeed-child-exit() {
  ex[program]=sortfeed ex[kind]=break ex[title]="a child that fails before its exec"
  child_end_changes ''
  ex[question]="The copy prints \"sortfeed starts\" before its fork. No sort is on this PATH, so the child's execvp fails, and the child ends with exit(1), as sortfeed's does. How many lines of the output hold \"sortfeed starts\"?"
  ex_replies=(1 "1 would be right if the child ended with _exit, or if the line had been flushed before the fork. exit flushes the child's copy of the buffer, and the child's standard output is the pipe by then.")
  ex[explain]="@ANSWER@: into a pipe the line is still in stdio's buffer at the fork, and the child gets a copy of it. After the failed exec the child calls exit, which flushes that copy into its standard output: by then the pipe to the parent (dup2). So the parent reads the line from the pipe and reports it (parent received [sortfeed starts ...]), and writes its own copy when it ends. A child that fails between fork and exec should end with _exit, which flushes nothing (./lab sortfeed-child-_exit)."
}

ex_sortfeed-child-_exit() {
  ex[program]=sortfeed ex[kind]=break ex[title]="a child that fails before its exec, with _exit"
  child_end_changes _exit
  ex[question]="The copy prints \"sortfeed starts\" before its fork. No sort is on this PATH, so the child's execvp fails, and the child now ends with _exit(1). How many lines of the output hold \"sortfeed starts\"?"
  ex_replies=(2 "2 is what the child's exit gives: it flushes the child's copy of the buffer into the pipe. _exit ends the process without flushing stdio's buffers.")
  ex[explain]="@ANSWER@: _exit ends the process at once, without the flushes that exit makes, so the child's copy of the buffer dies with it. Only the parent's copy comes out, when the parent ends. The report of the failed exec still shows: perror writes on standard error, which stdio does not buffer."
}

# --- Threads ----------------------------------------------------------------------------

ex_notepass-note() {
  ex[program]=notepass ex[kind]=break ex[title]="a note copied without its end"
  local count note="thread writing to msg" main="main thread writing to msg"
  draw count 6 20
  ex_changes=('    memcpy(msg, note, sizeof note);' "    memcpy(msg, note, $count);")
  ex[command]="./notepass-changed"
  ex[question]="The worker's memcpy now copies only the first $count bytes of its note, \"$note\", without its terminating zero. What does the main thread print after \"main thread reading msg: \"?"
  ex[answer]='sed -n "s/^main thread reading msg: //p" "$out"'
  ex_forms=(text)
  ex_replies=("$note" "that is the worker's whole note, as the unchanged program copies it, its terminating zero included. Here the copy stops before the zero."
    "${note:0:count}" "a string ends only at a zero byte, and the $count bytes copied hold none: what follows them in the buffer still counts.")
  ex[explain]="@ANSWER@: memcpy copies bytes, exactly $count of them, and a string ends only at its first zero byte. The first $count bytes of the buffer are the worker's; behind them stands the rest of the main thread's longer note, \"$main\", up to its own terminating zero."
}

# race_runs: the answer and its forms for the two ThreadSanitizer exercises, each two
# runs of the copy separated by a line "---": the run, or runs, with a data race reported.
race_runs() {
  ex[answer]='awk "/^---$/ { second = 1 } /ThreadSanitizer: data race/ { if (second) b = 1; else a = 1 }
    END { print a && b ? \"both\" : a ? \"first\" : b ? \"second\" : \"neither\" }" "$out"'
  ex_forms=(word 'first=the first,the first run,first run' 'second=the second,the second run,second run' 'both=both runs' 'neither=no run,none')
}

ex_notepass-no-join() {
  ex[program]=notepass ex[kind]=break ex[title]="a sleep in place of a join" ex[build]=tsan
  ex_changes=('#include <pthread.h>' $'#include <pthread.h>\n#include <unistd.h>'
    '    rc = pthread_join(th, nullptr);' $'    if (getenv("JOIN") != nullptr) rc = pthread_join(th, nullptr);\n    else sleep(1);')
  ex[command]="./notepass-changed; echo ---; JOIN=1 ./notepass-changed"
  ex[question]="The copy is built with ThreadSanitizer, which reports data races. Without JOIN it sleeps a second in place of the join; with JOIN=1 it joins. Which run does ThreadSanitizer report a data race in: the first, the second, both or neither?"
  race_runs
  ex_replies=(neither "both runs print the same two lines, but a data race is about order, not timing. Nothing orders the worker's memcpy before the main thread's read but the join; a second's sleep makes a wrong result rare, not impossible."
    both "the join orders everything the worker did before everything after it, so the second run has no race.")
  ex[explain]="@ANSWER@: the sleep gives the worker time, but orders nothing: without the join, nothing makes the worker's memcpy happen before the main thread's read of msg. Two threads that touch the same memory, one of them writing, with nothing to order them, are a data race, and a data race is undefined behaviour in C and C++: the read may come before, during or after the copy, and the compiler may assume that it never happens. ThreadSanitizer follows the order that the program sets up, not the timing, and reports it. pthread_join is the fix: it orders everything the worker did before everything after the join, as the second run shows."
}

ex_notepass-counter() {
  ex[program]=notepass ex[kind]=break ex[title]="a counter shared by two threads" ex[build]=tsan
  ex_changes=('void* task1(void* arg) {' '// A counter that both threads add one to; with LOCK set, each addition holds the mutex.
int counter = 0;
pthread_mutex_t counterLock = PTHREAD_MUTEX_INITIALIZER;
bool useLock = false;

void count() {
    if (useLock) pthread_mutex_lock(&counterLock);
    counter++;
    if (useLock) pthread_mutex_unlock(&counterLock);
}

void* task1(void* arg) {
    count();'
    '    pthread_t th;' $'    useLock = getenv("LOCK") != nullptr;\n    pthread_t th;'
    '    if (rc != 0) { errno = rc; perror("thread create"); exit(1); }' $'    if (rc != 0) { errno = rc; perror("thread create"); exit(1); }\n    count();')
  ex[command]="./notepass-changed; echo ---; LOCK=1 ./notepass-changed"
  ex[question]="The copy is built with ThreadSanitizer. Both threads add one to a shared counter, the main thread just after it has created the worker: without LOCK just so, with LOCK=1 each holding a mutex around its addition. Which run does ThreadSanitizer report a data race in: the first, the second, both or neither?"
  race_runs
  ex_replies=(neither "counter++ looks like one step, but it is a read and a write. Two threads that both write counter, with nothing to order them, race, however short the window."
    both "a mutex orders the threads that take it: one thread's unlock comes before the other's lock, and its addition with it.")
  ex[explain]="@ANSWER@: counter++ reads the counter, adds one and writes it back. Without the mutex nothing orders the worker's addition against the main thread's, so they are a data race, undefined behaviour; two additions may even leave 1. With LOCK=1 each addition holds the mutex, and one thread's unlock comes before the other thread's lock, which orders the additions. notepass itself needs no lock: pthread_create orders the first note before the worker, and pthread_join orders the worker's note before the main thread's read."
}

ex_parmatmul-cells() {
  ex[program]=parmatmul ex[kind]=break ex[title]="the cells of one worker"
  local size workers
  draw size 5 30
  draw workers 2 9
  ex_changes=('    for (int i = info->index; i < cellCount; i += step) {' $'    int computed = 0;\n    for (int i = info->index; i < cellCount; i += step) {'
    '        C[i] = sum;' $'        C[i] = sum;\n        computed++;'
    '    return nullptr;' $'    printf("worker %d: %d cells\\n", info->index, computed);\n    return nullptr;')
  ex[command]="./parmatmul-changed $size $workers"
  ex[question]="Each worker of the copy counts the cells it computes and prints the count. For a product of $size x $size cells with $workers workers, how many cells does worker 0 compute?"
  ex[answer]='sed -n "s/^worker 0: \([0-9]*\) cells$/\1/p" "$out"'
  ex_forms=(number unit=cells unit=cell)
  ex_replies=($((size * size / workers)) "that rounds down. Worker 0 starts at cell 0 and takes every ${workers}th cell after it; when the cells do not share out evenly, the first workers take one more."
    $((size / workers)) "that deals out rows. parmatmul deals out cells, one in $workers to each worker in turn, across the rows.")
  ex[explain]="@ANSWER@: worker w starts at cell w and steps by the number of workers, so worker 0 computes the cells 0, $workers, $((2 * workers)) and so on, up to the last below $((size * size)), the count of cells: that is $((size * size)) / $workers rounded up. Every worker takes cells from every row, and the counts differ by one at most."
}

ex_parmatmul-step() {
  ex[program]=parmatmul ex[kind]=break ex[title]="a wrong step in the walk" ex[build]=checker
  local size workers
  draw size 5 9
  draw workers 2 $((size - 1))
  ex_changes=('    for (int i = info->index; i < cellCount; i += step) {' '    for (int i = info->index; i < cellCount; i += n) {')
  ex[command]="./walk-check $size $workers"
  ex[question]="The product prints nothing, so walk-check (the changed copy, built with a check of its product) runs $workers workers on a $size x $size product and compares each cell with a plain triple loop. How many of the $((size * size)) cells are right?"
  ex[answer]='sed -n "s/^cells right: \([0-9]*\).*/\1/p" "$out"'
  ex_forms=(number unit=cells unit=cell)
  ex_replies=($((size * size)) "every cell would be right with the step the number of workers. With a row's length as the step, each worker stays in one column.")
  ex[explain]="@ANSWER@: each worker now steps by a row's length instead of by the number of workers, so worker w walks down column w alone. $workers workers fill $workers columns of $size cells, and the other $((size * (size - workers))) cells are never written. Given a positive size, parmatmul itself still prints its duration and ends 0: only a check of the product shows the fault."
}

# --- Write it ---------------------------------------------------------------------------

write_one() {
  ex[program]=$1 ex[kind]=write ex[title]="write $1 yourself; ./lab check $1 FILE.cpp"
}
for name in "${all_programs[@]}"; do eval "ex_write-$name() { write_one $name; }"; done
unset name
