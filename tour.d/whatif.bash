# The what-if tour (./tour --what-if), sourced by the tour: the classic mistakes and
# process states, made to happen to the unchanged programs with the fault shim and
# ordinary shell commands, and looked at through /proc and ps while they happen.
whatif_groups=(
  "Descriptors and signals:unclosed sigpipe"
  "Process states:zombie orphan stopped")

uses_unclosed() { echo chantalk pairtalk; }
uses_sigpipe() { echo arglist; }
uses_zombie() { echo sortfeed; }
uses_orphan() { echo twinproc; }
uses_stopped() { echo twinproc; }

# descriptors PID...: the descriptors each process holds beyond 0, 1 and 2, as /proc shows
# them: the number, what it refers to (pipe:[N] is one pipe, socket:[N] one socket, N the
# kernel's number for it) and whether it was opened for reading, writing or both (the
# access mode in /proc/PID/fdinfo/FD). Descriptors the starting shell holds too, handed
# down from whatever started the tour, are left out.
descriptors() {
  local pid fd target key value flags way shown
  for pid in "$@"; do
    shown=false
    for fd in $(ls /proc/"$pid"/fd | sort -n); do
      target=$(readlink "/proc/$pid/fd/$fd") || continue
      [ "$fd" -gt 2 ] && [ "$(readlink "/proc/$$/fd/$fd")" != "$target" ] || continue
      while read -r key value; do [ "$key" != flags: ] || flags=$value; done \
        < "/proc/$pid/fdinfo/$fd"
      case $((8#$flags & 3)) in
        0) way="reading end" ;;
        1) way="writing end" ;;
        *) way="reading and writing" ;;
      esac
      echo "$(< "/proc/$pid/comm") $pid: $fd -> $target ($way)"
      shown=true
    done
    $shown || echo "$(< "/proc/$pid/comm") $pid: no descriptor but 0, 1 and 2"
  done
}

# untilstate PID STATE: waits until process PID is in STATE, the letter that
# /proc/PID/stat and ps show (S asleep, T stopped, Z ended but not yet waited for), at
# most ten seconds. A signal takes effect when its process next runs, not when kill
# returns, so a command that looks at the state waits for it first.
untilstate() {
  local pid=$1 want=$2 line state end=$((SECONDS + 10))
  while [ "$SECONDS" -le "$end" ] && read -r line 2>/dev/null < "/proc/$pid/stat"; do
    read -r state _ <<< "${line##*) }"
    [ "$state" != "$want" ] || return 0
    sleep 0.01
  done
  echo "untilstate: process $pid did not reach state $want" >&2
  return 1
}
export -f descriptors untilstate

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

whatif_unclosed() {
  heading "unclosed: a descriptor left open, an end of stream that never comes"
  [ -e faultshim.so ] ||
    notice "the fault shim is not here, so the closes below do not fail (TOUR_SHIM names it)"
  notice "what goes wrong: the shim fails chantalk's parent's second close() with EIO, without"
  notice "closing: its own copy of the writing end of the pipe it reads stays open (4)"
  notice "a reader sees end of stream only when every writing end is closed, its own too: the"
  notice "parent waits for ever, and its child for the parent's messages; timeout ends both"
  notice "after two seconds (exit 124). While they hang, /proc shows what each one holds:"
  notice "the parent both ends of one pipe. (Its reports show at once on a terminal; into a"
  notice "pipe they are still in its stdio buffer when it is stopped, and die with it.)"
  run_interruptibly 'timeout 2 env LD_PRELOAD=./faultshim.so FAULT_FUNCTION=close FAULT_CALL=2 FAULT_PROCESS=parent FAULT_ERRNO=EIO ./chantalk &
  sleep 1; parent=$(childof $!); descriptors $parent $(childof $parent); wait $!' 124
  notice "what goes wrong: the child's second close() fails, of its copy of the writing end"
  notice "of the pipe it reads (6). Now the parent has answered and waits in waitpid, holding"
  notice "nothing, while the child holds both ends of that pipe and waits for its end"
  run_interruptibly 'timeout 2 env LD_PRELOAD=./faultshim.so FAULT_FUNCTION=close FAULT_CALL=2 FAULT_PROCESS=child FAULT_ERRNO=EIO ./chantalk &
  sleep 1; parent=$(childof $!); descriptors $parent $(childof $parent); wait $!' 124
  notice "what goes wrong: pairtalk's child's first close() fails, of the parent's socket (4)"
  notice "the parent closes its socket after answering, but the child's copy keeps it open,"
  notice "so the child's socket never reports end of stream: the same hang as chantalk's"
  run_interruptibly 'timeout 2 env LD_PRELOAD=./faultshim.so FAULT_FUNCTION=close FAULT_CALL=1 FAULT_PROCESS=child FAULT_ERRNO=EIO ./pairtalk &
  sleep 1; parent=$(childof $!); descriptors $parent $(childof $parent); wait $!' 124
  notice "what goes wrong: pairtalk's parent's first close() fails, of the child's socket (3)"
  notice "this one does not hang: the parent still holds the child's socket (half a second"
  notice "in, during the pause), but the child's shutdown(SHUT_WR) acts on the socket itself,"
  notice "not on one descriptor of it, so the parent reads end of stream and the run ends"
  run_interruptibly 'timeout 5 env LD_PRELOAD=./faultshim.so FAULT_FUNCTION=close FAULT_CALL=1 FAULT_PROCESS=parent FAULT_ERRNO=EIO ./pairtalk pause &
  sleep 0.5; parent=$(childof $!); descriptors $parent $(childof $parent); wait $!'
}

whatif_sigpipe() {
  heading "sigpipe: writing into a pipe whose reader has gone"
  local ignored
  read -r _ ignored < <(grep '^SigIgn:' /proc/$$/status)
  if (( 16#$ignored >> 12 & 1 )); then
    notice "this tour was started with SIGPIPE ignored, which its shell cannot undo: both"
    notice "runs below end as the second one would"
  fi
  notice "what goes wrong: head reads one line and leaves; arglist still has 1.7 MB to write,"
  notice "more than a pipe holds, so it writes into a pipe with no reader"
  notice "that write raises SIGPIPE, whose default action ends the process: the shell shows"
  notice "status 128 + 13 (set -o pipefail makes the pipeline's status arglist's), and no"
  notice "message, since no code of arglist ran after it"
  run_interruptibly 'set -o pipefail; ./arglist $(seq 100000) | head -n 1' "141 0"
  run_interruptibly 'kill -l 141'
  notice "with SIGPIPE ignored (a child inherits that), the write fails with EPIPE instead:"
  notice "arglist goes on, sees the error when it flushes, reports it and exits with 1"
  run_interruptibly "trap '' PIPE; set -o pipefail; ./arglist \$(seq 100000) | head -n 1" "1 0"
}

whatif_zombie() {
  heading "zombie: a child that has ended and has not been waited for"
  need_ps
  notice "what goes wrong: sortfeed is stopped (SIGSTOP) before it can wait for its sort"
  notice "sortfeed's child opens words, a FIFO, and waits there for a writer; the parent is"
  notice "stopped first, then printf feeds the FIFO, and sort reads it, writes into the pipe"
  notice "and ends. Its parent cannot wait for it, so it stays in the table in state Z,"
  notice "nothing but its exit status kept for the wait, for as long as the parent does not"
  notice "wait (here a second). After SIGCONT sortfeed reads sort's output, waits for it and"
  notice "ends, and ps finds neither (exit 1)"
  run_interruptibly 'mkfifo words; ./sortfeed words & pid=$!; child=$(childof $pid)
  kill -STOP $pid; untilstate $pid T; printf "pear\napple\nfig\n" > words; untilstate $child Z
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
  ./twinproc > twin.pipe & pid=$!; child=$(childof $pid)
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
  run_interruptibly './twinproc & pid=$!; child=$(childof $pid)
  kill -STOP $child; untilstate $child T; ps -o pid,ppid,state,comm -p $pid,$child; sleep 1
  read -r call _ < /proc/$pid/syscall; echo "twinproc $pid is in system call $call"
  kill -CONT $child; untilstate $child S; ps -o pid,ppid,state,comm -p $pid,$child
  wait $pid'
}
