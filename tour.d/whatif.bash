# The what-if tour (./tour --what-if), sourced by the tour: the classic mistakes and
# process states, made to happen with ordinary shell commands, to the programs or to
# copies of their sources with a few lines changed, and looked at through /proc and ps
# while they happen. As in the tour, a step says before a run what to watch for, and
# after it what happened. Every command it shows can be typed as it stands into a shell
# in the scratch directory (./tour --keep keeps it).
# shellcheck shell=bash

# The tour's groups of what-if steps, as tour_groups: "Title:STEP STEP ...".
# shellcheck disable=SC2034 # read by the tour
whatif_groups=(
  "Descriptors and signals:unclosed deadlock sigpipe"
  "Processes and memory:zombie orphan stopped cow")

uses_unclosed() { echo chantalk pairtalk; }
uses_deadlock() { echo chantalk; }
uses_sigpipe() { echo arglist; }
uses_zombie() { echo sortfeed; }
uses_orphan() { echo twinproc; }
uses_stopped() { echo twinproc; }
uses_cow() { echo twinproc; }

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

# The parent's reports in a hang that timeout ends, as the tour's output shows them.
hung_reports() {
  if on_terminal; then
    notice "(the parent's reports showed as they came: on a terminal each is written at once)"
  else
    notice "(the parent's reports do not show: into the tour's output, which is not a"
    notice "terminal, they were still in its stdio buffer when timeout ended it, and died with it)"
  fi
}

whatif_unclosed() {
  heading "unclosed: a descriptor left open, an end of stream that never comes"
  watch "what goes wrong: one close left out of the source. The tour copies chantalk.cpp,"
  watch "deletes the parent's close of its copy of the writing end of the pipe it reads (4),"
  watch "shows the difference, and builds the copy with the compiler and flags of the build"
  watch "that made the programs, read from that build's files"
  if leave_out chantalk chantalk-parent-open '^    close\(childToParent\[1\]\);'; then
    watch "does the parent ever see the end of the child's messages? timeout ends the run after"
    watch "two seconds (exit 124). A second in, /proc shows what each process holds (pgrep -P"
    watch "finds a process's child; the link's mode tells how each was opened: l-wx------ a"
    watch "writing end, lr-x------ a reading end, lrwx------ both, as a socket is)"
    run "timeout 2 ./chantalk-parent-open & sleep 1; $hung_descriptors" 124
    notice "never: a reader sees end of stream only when every writing end is closed, its own"
    notice "too, and the parent holds both ends of the pipe it reads (3 and 4). It waits for"
    notice "ever, and its child for the parent's messages, until timeout ends both"
    hung_reports
  fi
  watch "what goes wrong: the child's close of its copy of the writing end of the pipe it"
  watch "reads (6) is left out"
  if leave_out chantalk chantalk-child-open '^        close\(parentToChild\[1\]\);'; then
    watch "who waits now, and what does each one hold?"
    run "timeout 2 ./chantalk-child-open & sleep 1; $hung_descriptors" 124
    notice "the child: the parent has answered and waits in waitpid, holding nothing, while the"
    notice "child holds both ends of the pipe it reads (5 and 6) and waits for its end"
  fi
  watch "what does not go wrong: the child's close of the reading end of the pipe it writes"
  watch "(3) is left out. Does the exchange still end?"
  if leave_out chantalk chantalk-child-reader '^        close\(childToParent\[0\]\);'; then
    run "timeout 5 ./chantalk-child-reader pause | cat" "0 0"
    notice "it does, as the unchanged program's: end of stream depends only on the writing ends."
    notice "Of chantalk's eight closes, only the four of writing ends matter to it"
  fi
  watch "what goes wrong: pairtalk's child's close of the parent's socket (4) is left out. The"
  watch "parent closes its socket after answering: does the child's socket report end of"
  watch "stream?"
  if leave_out pairtalk pairtalk-child-open '^        close\(sockFd\[1\]\);'; then
    run "timeout 2 ./pairtalk-child-open & sleep 1; $hung_descriptors" 124
    notice "never: the child's copy keeps the parent's socket open, and a socket reports end of"
    notice "stream only when its peer has shut down its writing or is closed in every process:"
    notice "the same hang as chantalk's, and the same end, by timeout"
  fi
  watch "what does not go wrong: pairtalk's parent's close of the child's socket (3) is left"
  watch "out. The parent still holds the child's socket (half a second in, during the pause):"
  watch "does the parent's read of the child's messages still end?"
  if leave_out pairtalk pairtalk-parent-open '^    close\(sockFd\[0\]\);'; then
    run "timeout 5 ./pairtalk-parent-open pause & sleep 0.5; $hung_descriptors"
    notice "it does: the child's shutdown(SHUT_WR) acts on the socket itself, not on one"
    notice "descriptor of it, so the parent reads end of stream and the run ends"
  fi
}

whatif_deadlock() {
  heading "deadlock: two processes that each wait for the other to read"
  watch "what goes wrong: in a copy of chantalk both sides write more than a pipe holds"
  watch "(64 KiB by default on Linux, with 4 KiB pages) before they read: the child sends its"
  watch "two messages 1000 times"
  watch "(71,000 bytes), and so does the parent, before its read. The tour makes the copy"
  watch "with two edits (sed), shows the difference and builds it"
  if edit_copy chantalk chantalk-deadlock '^        sendMessages\(childToParent\[1\]' 's/sendMessages/for (int i = 0; i < 1000; i++) &/;/^    drainChannel(childToParent\[0\]/i\    for (int i = 0; i < 1000; i++) sendMessages(parentToChild[1], parentFirst, parentSecond, usePause);'; then
    watch "where are the two after a second? The first number in /proc/PID/syscall is the"
    watch "system call a process is in. timeout ends the run after two seconds (exit 124)"
    run 'timeout 2 ./chantalk-deadlock & sleep 1; parent=$(pgrep -P $!); child=$(pgrep -P $parent)
  read -r call _ < /proc/$parent/syscall; echo "the parent is in system call $call"
  read -r call _ < /proc/$child/syscall; echo "the child is in system call $call"; wait $!' 124
    notice "both are in write (1 on x86-64, 64 on arm64): each has filled the pipe it writes, and"
    notice "waits for the other to read it, which neither does, since each reads only after it has"
    notice "written all. The unchanged chantalk cannot hang so: its parent reads before it writes"
  fi
}

whatif_sigpipe() {
  heading "sigpipe: writing into a pipe whose reader has gone"
  if signal_ignored 13; then
    notice "this tour was started with SIGPIPE ignored, which its shell cannot undo: both"
    notice "runs below end as the second one would"
  fi
  watch "what goes wrong: arglist writes 1.8 MB of lines into a pipe, more than a pipe holds"
  watch "(64 KiB by default on Linux, with 4 KiB pages). head reads a block of them, prints the"
  watch "first line and ends: what becomes of arglist, which still has lines to write into a"
  watch "pipe with no reader?"
  run './arglist $(seq 100000) | head -n 1' "141 0"
  if signal_ignored 13; then
    notice "with SIGPIPE ignored, its next write failed with EPIPE instead, which arglist reports"
    notice "(write error: Broken pipe) before it ends with 1. Started as usual, with SIGPIPE at"
    notice "its default, that write raises SIGPIPE, which ends the process with no message"
  else
    notice "its next write raised SIGPIPE, whose default action ends the process, with no"
    notice "message, since no code of arglist ran after it. A process killed by a signal has no"
    notice "exit status: the shell's status for it, the first number of [exit ...], is 128 plus"
    notice "the signal's number"
  fi
  watch "which signal is 141 - 128?"
  run 'kill -l 141'
  notice "PIPE, 13: kill -l names the signal of such a status"
  watch "with SIGPIPE ignored (a child inherits that), what does the same write do?"
  run "trap '' PIPE; ./arglist \$(seq 100000) | head -n 1" "1 0"
  notice "it failed with EPIPE instead: arglist went on, saw the error when it flushed, reported"
  notice "it and exited with 1"
}

whatif_zombie() {
  heading "zombie: a child that has ended and has not been waited for"
  need_ps
  watch "what goes wrong: sortfeed is stopped (SIGSTOP) before it can wait for its sort"
  watch "(pgrep -P finds a process's child; kill returns before its signal has taken effect,"
  watch "so each until loop waits for the state, the letter ps -o state= shows)"
  watch "sortfeed's child opens words, a FIFO, and waits there for a writer; the parent is"
  watch "stopped first, then printf feeds the FIFO, and sort reads it, writes into the pipe"
  watch "and ends. What state is sort in while its parent cannot wait for it, and after?"
  run 'mkfifo words; ./sortfeed words & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  kill -STOP $pid; until [ "$(ps -o state= -p $pid)" = T ]; do sleep 0.1; done
  printf "pear\napple\nfig\n" > words; until [ "$(ps -o state= -p $child)" = Z ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child; sleep 1
  kill -CONT $pid; wait $pid
  ps -o pid,ppid,state,comm -p $pid,$child' 1
  rm -f words
  notice "Z: sort stayed in the process table, its memory and descriptors released, its pid,"
  notice "exit status and resource usage kept for the wait, for as long as its parent did not"
  notice "wait (here a second). After SIGCONT sortfeed read sort's output, waited for it and"
  notice "ended, and ps found neither (exit 1)"
}

whatif_orphan() {
  heading "orphan: a child whose parent has gone"
  need_ps
  watch "what goes wrong: twinproc's parent is killed (SIGKILL) during its child's sleep. Who"
  watch "becomes the child's parent, and what becomes of the lines of each?"
  run 'mkfifo twin.pipe; cat twin.pipe & reader=$!
  ./twinproc > twin.pipe & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child
  kill -KILL $pid; wait $pid
  ps -o pid,ppid,state,comm -p $child
  ps -o pid,comm -p $(ps -o ppid= -p $child)
  wait $reader'
  rm -f twin.pipe
  notice "the child was adopted at once: its parent became the nearest ancestor that is a"
  notice "subreaper, or else init, whose name the last ps shows. It went on sleeping; its lines"
  notice "reached cat through the FIFO when it ended, ten seconds after it started, and still"
  notice "say the ppid it had when it printed them. The parent's lines died with it"
}

whatif_stopped() {
  heading "stopped: a stop is not an end"
  need_ps
  watch "what goes wrong: twinproc's child is stopped (SIGSTOP), then continued (SIGCONT)."
  watch "Does the parent's waitpid return at the stop? The first number in /proc/PID/syscall is"
  watch "the system call a process is in"
  run './twinproc & pid=$!; until child=$(pgrep -P $pid); do sleep 0.1; done
  kill -STOP $child; until [ "$(ps -o state= -p $child)" = T ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child; sleep 1
  read -r call _ < /proc/$pid/syscall; echo "twinproc $pid is in system call $call"
  kill -CONT $child; until [ "$(ps -o state= -p $child)" = S ]; do sleep 0.1; done
  ps -o pid,ppid,state,comm -p $pid,$child
  wait $pid'
  notice "no: a stopped child ends no waitpid that does not ask for stops (WUNTRACED). The"
  notice "child was in state T, and a second later the parent was still in system call wait4,"
  notice "which waitpid calls (61 on x86-64, 260 on arm64). Continued, the child slept out its"
  notice "ten seconds and exited, and only then the parent reported, an exit with code 0: the"
  notice "stop left no trace"
}

whatif_cow() {
  heading "cow: a page of memory is copied only when it is written"
  watch "what fork does with memory: a copy of twinproc fills 400 KiB (100 pages of 4 KiB on"
  watch "x86-64) before the fork, and its child writes them all again a second after the fork."
  watch "The tour makes the copy with three edits (sed), shows the difference and builds it"
  if edit_copy twinproc twinproc-cow '^int main\(\) \{' 's/^/char pages[400 * 1024];\n/;/^    int value = 100;/s/$/\n    for (int i = 0; i < 400 * 1024; i++) pages[i] = 1;/;/^        value += 10;/s/^/        sleep(1);\n        for (int i = 0; i < 400 * 1024; i++) pages[i] = 2;\n/'; then
    watch "how much of the child's memory is shared with the parent, and how much is its own,"
    watch "before and after it writes? /proc/PID/smaps_rollup gives both, for the pages that have"
    watch "been written (dirty): Shared_Dirty, shared with another process, Private_Dirty, its own"
    run './twinproc-cow > /dev/null & until child=$(pgrep -P $!); do sleep 0.1; done
  grep -E "^(Shared|Private)_Dirty" /proc/$child/smaps_rollup; sleep 1.5
  grep -E "^(Shared|Private)_Dirty" /proc/$child/smaps_rollup; kill -TERM $child; wait $!'
    notice "before, the 400 KiB were in Shared_Dirty: the child had the parent's very pages, since"
    notice "fork copies a process's page tables, not its pages. After, Shared_Dirty had fallen by"
    notice "about 400 kB and Private_Dirty had risen by as much: each first write to a shared page"
    notice "took a fault, and the kernel gave the child a copy of that page alone"
  fi
}
