# The what-if tour (./tour --what-if), sourced by the tour: the classic mistakes and
# process states, made to happen with ordinary shell commands, to the programs or to
# copies of their sources with one line taken out, and looked at through /proc and ps
# while they happen. Every command it shows can be typed as it stands into a shell in
# the scratch directory (./tour --keep keeps it).
# shellcheck shell=bash disable=SC2034,SC2154 # whatif_groups is read by the tour, which sets scratch and the rest
whatif_groups=(
  "Descriptors and signals:unclosed sigpipe"
  "Process states:zombie orphan stopped")

uses_unclosed() { echo chantalk pairtalk; }
uses_sigpipe() { echo arglist; }
uses_zombie() { echo sortfeed; }
uses_orphan() { echo twinproc; }
uses_stopped() { echo twinproc; }

# run_interruptibly COMMAND [STATUS]: runs COMMAND as run does, while the tour's shell waits for it
# in the wait builtin, which Ctrl-C interrupts at once: the tour then exits and its
# cleanup kills what the step left running. A shell that waits for a command in the
# foreground acts on Ctrl-C only once that command has ended, and not at all when it ended
# on its own (as a short command may, just as the signal comes); then an interrupted step
# would go on to its end, ten seconds for some.
run_interruptibly() {
  run "$@" &
  wait $!
}

# ps is procps's; without it the steps that show process states say so.
need_ps() {
  command -v ps >/dev/null ||
    notice "ps is not installed here, so the states cannot be shown (on Debian: apt-get install procps)"
}

# leave_out NAME COPY PATTERN: a copy of program NAME's source with the one line that
# matches PATTERN taken out, built into COPY (edit_copy).
leave_out() { edit_copy "$1" "$2" "$3" d; }

# What /proc shows of the descriptors 3 to 9 of a hanging program and of its child: each
# one's number, what it refers to (pipe:[N] is one pipe, socket:[N] one socket, N the
# kernel's number for it) and, as the link's mode, how it was opened.
hung_descriptors='parent=$(pgrep -P $!); child=$(pgrep -P $parent)
  find /proc/$parent/fd /proc/$child/fd -name "[3-9]" -printf "%M %p -> %l\n"; wait $!'

whatif_unclosed() {
  heading "unclosed: a descriptor left open, an end of stream that never comes"
  notice "what goes wrong: one close left out of the source. The tour copies chantalk.cpp,"
  notice "deletes the parent's close of its copy of the writing end of the pipe it reads (4),"
  notice "shows the difference, and builds the copy with the compiler and flags of the build"
  notice "that made the programs, read from that build's files"
  if leave_out chantalk chantalk-parent-open '^    close\(childToParent\[1\]\);'; then
    notice "a reader sees end of stream only when every writing end is closed, its own too: the"
    notice "parent waits for ever, and its child for the parent's messages; timeout ends both"
    notice "after two seconds (exit 124). While they hang, /proc shows what each one holds"
    notice "(pgrep -P finds a process's child; the link's mode tells how each was opened:"
    notice "l-wx------ a writing end, lr-x------ a reading end, lrwx------ both, as a socket"
    notice "is): the parent both ends of one pipe. (Its reports show at once on a"
    notice "terminal; into a pipe they are still in its stdio buffer when it is stopped, and"
    notice "die with it.)"
    run_interruptibly "timeout 2 ./chantalk-parent-open & sleep 1; $hung_descriptors" 124
  fi
  notice "what goes wrong: the child's close of its copy of the writing end of the pipe it"
  notice "reads (6) is left out. Now the parent has answered and waits in waitpid, holding"
  notice "nothing, while the child holds both ends of that pipe and waits for its end"
  if leave_out chantalk chantalk-child-open '^        close\(parentToChild\[1\]\);'; then
    run_interruptibly "timeout 2 ./chantalk-child-open & sleep 1; $hung_descriptors" 124
  fi
  notice "what does not go wrong: the child's close of the reading end of the pipe it writes"
  notice "(3) is left out. End of stream depends only on the writing ends, so the exchange"
  notice "ends as the unchanged program's does: of chantalk's eight closes, only the four of"
  notice "writing ends matter to it"
  if leave_out chantalk chantalk-child-reader '^        close\(childToParent\[0\]\);'; then
    run_interruptibly "timeout 5 ./chantalk-child-reader pause | cat" "0 0"
  fi
  notice "what goes wrong: pairtalk's child's close of the parent's socket (4) is left out."
  notice "The parent closes its socket after answering, but the child's copy keeps it open,"
  notice "so the child's socket never reports end of stream: the same hang as chantalk's"
  if leave_out pairtalk pairtalk-child-open '^        close\(sockFd\[1\]\);'; then
    run_interruptibly "timeout 2 ./pairtalk-child-open & sleep 1; $hung_descriptors" 124
  fi
  notice "what does not go wrong: pairtalk's parent's close of the child's socket (3) is left"
  notice "out. The parent still holds the child's socket (half a second in, during the pause),"
  notice "but the child's shutdown(SHUT_WR) acts on the socket itself, not on one descriptor"
  notice "of it, so the parent reads end of stream and the run ends"
  if leave_out pairtalk pairtalk-parent-open '^    close\(sockFd\[0\]\);'; then
    run_interruptibly "timeout 5 ./pairtalk-parent-open pause & sleep 0.5; $hung_descriptors"
  fi
}

whatif_sigpipe() {
  heading "sigpipe: writing into a pipe whose reader has gone"
  local ignored
  read -r _ ignored < <(grep '^SigIgn:' /proc/$$/status)
  if (( 16#$ignored >> 12 & 1 )); then
    notice "this tour was started with SIGPIPE ignored, which its shell cannot undo: both"
    notice "runs below end as the second one would"
  fi
  notice "what goes wrong: head reads one line and leaves; arglist still has 1.8 MB to write,"
  notice "more than a pipe holds (64 KiB by default), so it writes into a pipe with no reader"
  notice "that write raises SIGPIPE, whose default action ends the process: its status is"
  notice "128 + 13, the first number of [exit ...], and there is no message, since no code of"
  notice "arglist ran after it"
  run_interruptibly './arglist $(seq 100000) | head -n 1' "141 0"
  run_interruptibly 'kill -l 141'
  notice "with SIGPIPE ignored (a child inherits that), the write fails with EPIPE instead:"
  notice "arglist goes on, sees the error when it flushes, reports it and exits with 1"
  run_interruptibly "trap '' PIPE; ./arglist \$(seq 100000) | head -n 1" "1 0"
}

whatif_zombie() {
  heading "zombie: a child that has ended and has not been waited for"
  need_ps
  notice "what goes wrong: sortfeed is stopped (SIGSTOP) before it can wait for its sort"
  notice "(pgrep -P finds a process's child; kill returns before its signal has taken effect,"
  notice "so each until loop waits for the state, the letter ps -o state= shows)"
  notice "sortfeed's child opens words, a FIFO, and waits there for a writer; the parent is"
  notice "stopped first, then printf feeds the FIFO, and sort reads it, writes into the pipe"
  notice "and ends. Its parent cannot wait for it, so it stays in the process table in state"
  notice "Z, its memory and descriptors released, its pid, exit status and resource usage kept"
  notice "for the wait, for as long as the parent does not wait (here a second). After SIGCONT"
  notice "sortfeed reads sort's output, waits for it and ends, and ps finds neither (exit 1)"
  run_interruptibly 'mkfifo words; ./sortfeed words & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  kill -STOP $pid; until [ "$(ps -o state= -p $pid)" = T ]; do sleep 0.1; done
  printf "pear\napple\nfig\n" > words; until [ "$(ps -o state= -p $child)" = Z ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child; sleep 1
  kill -CONT $pid; wait $pid
  ps -o pid,ppid,state,comm -p $pid,$child' 1
  rm -f words
}

whatif_orphan() {
  heading "orphan: a child whose parent has gone"
  need_ps
  notice "what goes wrong: twinproc's parent is killed (SIGKILL) during its child's sleep"
  notice "the child is adopted at once: its parent becomes the nearest ancestor that is a"
  notice "subreaper, or else init, whose name the last ps shows. It goes on sleeping; its"
  notice "lines reach cat through the FIFO when it ends, ten seconds after it started, and"
  notice "still say the ppid it had when it printed them. The parent's lines die with it."
  run_interruptibly 'mkfifo twin.pipe; cat twin.pipe & reader=$!
  ./twinproc > twin.pipe & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child
  kill -KILL $pid; wait $pid
  ps -o pid,ppid,state,comm -p $child
  ps -o pid,comm -p $(ps -o ppid= -p $child)
  wait $reader'
  rm -f twin.pipe
}

whatif_stopped() {
  heading "stopped: a stop is not an end"
  need_ps
  notice "what goes wrong: twinproc's child is stopped (SIGSTOP) and continued (SIGCONT)"
  notice "a stopped child ends no waitpid that does not ask for stops (WUNTRACED): the child"
  notice "is in state T, the parent asleep in the call, and a second later still there: the"
  notice "first number in /proc/PID/syscall is the system call it is in, wait4, under waitpid"
  notice "(61 on x86-64, 260 on arm64). Continued, the child sleeps out its ten seconds and"
  notice "exits, and only then the parent reports, an exit with code 0: the stop left no trace"
  run_interruptibly './twinproc & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  kill -STOP $child; until [ "$(ps -o state= -p $child)" = T ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child; sleep 1
  read -r call _ < /proc/$pid/syscall; echo "twinproc $pid is in system call $call"
  kill -CONT $child; until [ "$(ps -o state= -p $child)" = S ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child
  wait $pid'
}
