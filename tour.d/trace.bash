# The tour's system-call view (./tour --strace), sourced by the tour: which calls each
# step shows, and how a command runs under strace. The engine strace-replay (built from
# engines/trace into the build's engines folder) reads what strace wrote: it keeps the
# programs' own calls, replays each process's descriptor table and names the line of
# code that made each call.
# shellcheck shell=bash

# What the tour sets before it runs a step, and this file reads: the scratch directory,
# the programs' folder, the source tree, --lanes, the descriptors of the tour's FIFOs,
# and the failure tour's folder of copies that the user nobody runs.
declare -g scratch bin here lanes unexpected_fd status_fd unprivileged_dir

# The system calls worth seeing for each step, keyed by the step. sortfeed's read and
# write are sort's writes into the pipe and the parent's reads of it. The thread steps'
# futex is pthread_join's wait for a worker that has not ended yet.
# shellcheck disable=SC2054 # each value is a comma-separated list, as strace -e takes it
declare -A calls=(
  [greeter]=write [lineecho]=read,write [buffering]=write [arglist]=write [argmean]=write
  [rawwrite]=openat,write,close [streamwrite]=openat,write,close
  [twinproc]=clone,clone3,fork,wait4,kill [filesort]=openat,dup2,dup3,close,execve
  [unpackrun]=execve [chantalk]=pipe,pipe2,clone,clone3,close,read,write,wait4
  [pairtalk]=socketpair,clone,clone3,close,shutdown,read,write,wait4
  [sortfeed]=pipe,pipe2,clone,clone3,openat,dup2,dup3,close,execve,read,write,wait4
  [notepass]=clone,clone3,futex [parmatmul]=clone,clone3,futex)
# The calls of the shell that runs a step's command that the step shows too, marked "(the
# shell)": twinproc's kill, which the command's shell sends; the threads' fork of the
# program by the shell, beside pthread_create's clone3.
declare -A shell_calls=([twinproc]=kill [notepass]=clone [parmatmul]=clone)
current=''

# stacks_usable: whether strace gives stack traces here and binutils maps them to lines
# of code; when they cannot, trace_stacks says why.
trace_stacks='' trace_stacks_told=false
stacks_usable() {
  if [[ -z $trace_stacks ]]; then
    trace_stacks=yes
    if ! command -v addr2line >/dev/null || ! command -v nm >/dev/null || ! command -v objdump >/dev/null; then
      trace_stacks="addr2line, nm and objdump (binutils) are not installed"
    elif ! strace -k -qq -e trace=none -o /dev/null true 2>/dev/null; then
      trace_stacks="this strace gives no stack traces (it was built without libunwind or libdw)"
    fi
  fi
  [[ $trace_stacks = yes ]]
}

# lane_width PID: 0 for the view in one column; for two lanes, the width they share: the
# terminal's, when the output of the tour (its process PID) is one at least 120 columns
# wide, or with --lanes (120 when the output is no terminal). It asks the terminal itself
# through /proc, since a command substitution's output is a pipe.
lane_width() {
  local cols=0 size
  # Only a terminal answers stty.
  if size=$(stty size < "/proc/$1/fd/1" 2>/dev/null); then cols=${size#* }; fi
  [[ $cols =~ ^[0-9]+$ ]] || cols=0
  if ${lanes:-false}; then echo $((cols >= 80 ? cols : 120))
  elif [ "$cols" -ge 120 ]; then echo "$cols"
  else echo 0
  fi
}

# traced_run COMMAND [terminal]: runs COMMAND under strace, shows its output and status,
# then the calls the current step shows. With "terminal", on a pseudo-terminal
# (run_terminal).
trace_runs=0 trace_engine_told=false
traced_run() {
  # perror writes through a copy of descriptor 2: it dups it, asks fcntl whether the
  # copy may be opened as a stream, writes and closes it (or, when the copy is
  # write-only, closes it unused and writes on 2). Without dup and fcntl its close(3)
  # would close a descriptor that never opened, so wherever close is shown, they are too:
  # the lines of perror stay, and they explain each other.
  local shown=${calls[$current]} engine=$bin/../engines/strace-replay
  [[ ,$shown, != *,close,* ]] || shown+=,dup,fcntl
  if [[ ! -x $engine ]]; then
    if ! $trace_engine_told; then
      notice "the engine of the system-call view, $engine, is not built (cmake --build build"
      notice "--target strace-replay): the runs are shown without their system calls"
      trace_engine_told=true
    fi
    untraced_run "$@"
    return 0
  fi
  # One record for all the processes (-f) keeps the calls in the order they happened;
  # -y shows what each descriptor refers to. execve and openat are always traced: the
  # one tells where the programs start, the other the working directory's name.
  # SIGCHLD, which every parent gets, is left out.
  # -k adds each call's stack trace, from which the engine names its line of code. Where
  # tables are shown, every call that changes one is traced, in every process, so that
  # the replay holds each table whole. pthread_create blocks every signal just before its
  # clone3, whose own stack trace ends inside the C library: that call's stack names the line.
  local traced=execve,openat,$shown stack=() tour_pid=$BASHPID unwound=true
  [[ ! ,$shown, =~ ,(pipe|pipe2|socketpair|clone|dup2|close|openat|execve), ]] ||
    traced+=,pipe,pipe2,socketpair,clone,clone3,fork,vfork,dup,dup2,dup3,fcntl,close
  [[ ,$shown, != *,clone3,* ]] || traced+=,rt_sigprocmask
  # pgrep opens several files of every process in /proc, and the openat and close of each
  # are traced too; strace's stack trace of a call reads the process's memory map and the
  # files of its libraries, milliseconds a call, so a command that runs pgrep is traced
  # without them (seconds saved, on a machine running a few hundred processes).
  if stacks_usable; then
    if [[ $1 =~ (^|[^[:alnum:]_-])pgrep([^[:alnum:]_-]|$) ]]; then unwound=false
    else stack=(-k)
    fi
  fi
  # strace writes into a FIFO that the engine reads to its end, keeping it in memory: the
  # record takes no room on the scratch directory's disk, which may be full. The engine
  # prints the view on a pipe that is read once the command has ended.
  local view=(view --calls "$shown" --shell-calls "${shell_calls[$current]:-}" --source "$here"
    --programs "$bin" --width "$(lane_width "$tour_pid" || true)")
  # The copies that the user nobody runs in the failure tour are the programs too.
  [[ -z ${unprivileged_dir:-} ]] || view+=(--programs "$unprivileged_dir")
  # What the traced shell holds as descriptors 0, 1 and 2: on script's pseudo-terminal,
  # the terminal, open for reading and writing; else the tour's 0 and 1, and 1 again as 2,
  # since strace runs with 2>&1.
  if [[ ${2:-} = terminal ]]; then view+=(--terminal)
  else view+=(--fd "0=$tour_pid/0" --fd "1=$tour_pid/1" --fd "2=$tour_pid/1")
  fi
  # TOUR_TRACE_RECORD=DIR, for the engine's recorded traces (engines/tests/record-traces),
  # keeps what the engine read and the answers of binutils in DIR/N for the Nth run, and
  # the command in DIR/N.command.
  trace_runs=$((trace_runs + 1))
  if [[ -n ${TOUR_TRACE_RECORD:-} ]]; then
    view+=(--record "$TOUR_TRACE_RECORD/$trace_runs")
    mkdir -p "$TOUR_TRACE_RECORD" && printf '%s\n' "$1" > "$TOUR_TRACE_RECORD/$trace_runs.command"
  fi
  rm -f "$scratch/.calls"
  if ! mkfifo "$scratch/.calls"; then
    notice "cannot make the FIFO $scratch/.calls: this run is shown without its system calls"
    untraced_run "$@"
    return 0
  fi
  # The FIFO is opened here for reading and writing, which never waits, then for reading,
  # the engine's standard input; the tour holds a writer until strace has ended, so that
  # the engine sees the end of the record only then, whenever strace opened the FIFO (or
  # if it never could).
  local calls_r calls_w view_fd line
  # shellcheck disable=SC2094 # the two ends of one FIFO
  exec {calls_w}<>"$scratch/.calls" {calls_r}<"$scratch/.calls"
  # shellcheck disable=SC2312 # a failed engine shows as no view
  exec {view_fd}< <(exec "$engine" "${view[@]}" - <&"$calls_r" {calls_r}<&- {calls_w}>&- \
                      {unexpected_fd}>&- {status_fd}>&-)
  exec {calls_r}<&-
  line=$(with_statuses "$1")
  local command=(strace -f -y -qq "${stack[@]}" -s 48 -e signal='!SIGCHLD' -e trace="$traced"
    -o "$scratch/.calls" bash -c "$line")
  # Both ways waited for so that Ctrl-C ends the tour at once: strace holds fatal signals
  # while its command runs.
  if [[ ${2:-} = terminal ]]; then
    # run_terminal's pseudo-terminal, for strace and what it runs.
    line=$(quoted_words "${command[@]}")
    on_pseudo_terminal "$line" {unexpected_fd}>&- {status_fd}>&- {view_fd}<&- {calls_w}>&-
  else
    interruptibly "${command[@]}" 2>&1 {unexpected_fd}>&- {status_fd}>&- {view_fd}<&- {calls_w}>&-
  fi
  show_statuses $?
  exec {calls_w}>&-
  local seen
  seen=$(cat <&"$view_fd") || seen=''
  exec {view_fd}<&-
  rm -f "$scratch/.calls"
  [[ -n $seen ]] || return 0
  printf 'system calls (%s), in the order they happened:\n' "$shown"
  [[ $seen != *'<unfinished ...>'* ]] ||
    printf '(a call that waits shows where it began, <unfinished ...>,\n and where it returned, <... resumed>)\n'
  if ! $unwound; then
    notice "this command's pgrep opens several files of every process in /proc; a stack trace"
    notice "of each of those calls (strace -k) would take seconds, so this run is traced without"
    notice "them: its calls are shown without the lines of code that made them"
  fi
  if [[ $trace_stacks != yes ]] && ! $trace_stacks_told; then
    notice "$trace_stacks: the calls are shown without the lines of code that made them"
    trace_stacks_told=true
  fi
  printf '%s\n' "$seen"
  thread_notices "$seen"
}

# untraced_run COMMAND [terminal]: runs COMMAND as the tour runs it without --strace.
untraced_run() {
  local line
  line=$(with_statuses "$1")
  if [[ ${2:-} = terminal ]]; then
    line=$(quoted_words bash -c "$line")
    on_pseudo_terminal "$line" {unexpected_fd}>&- {status_fd}>&-
  else
    interruptibly bash -c "$line" 2>&1 {unexpected_fd}>&- {status_fd}>&-
  fi
  show_statuses $?
}

# thread_notices VIEW: where VIEW shows a thread made (a clone3 that returned its id),
# what sets it apart from a process (once a step), and what its join waited for (glibc
# on Linux).
trace_threads_told=' '
thread_notices() {
  [[ $1 =~ \ clone3\(.*\)\ =\ [0-9]+ ]] || return 0
  if [[ $trace_threads_told != *" $current "* ]]; then
    trace_threads_told+="$current "
    notice "pthread_create's clone3 makes a thread of the same process (glibc's threads on"
    notice "Linux, since glibc 2.34): the thread shares the memory (CLONE_VM), the descriptor"
    notice "table (CLONE_FILES) and the signal handlers (CLONE_SIGHAND), and it joins the"
    notice "process's thread group (CLONE_THREAD), so that getpid() gives it the process's pid;"
    notice "no table follows it, since the table is the same one. Its end signals no one"
    notice "(exit_signal=0). The shell's clone, the fork that started the program, asks for none"
    notice "of these: its child gets a copy of the memory and of the descriptors, and its end"
    notice "sends SIGCHLD to the shell"
  fi
  if [[ $1 != *' futex('* ]]; then
    notice "each worker had ended before its join: pthread_join found its thread id cleared"
    notice "(CLONE_CHILD_CLEARTID) and returned without a futex wait"
    return 0
  fi
  notice "pthread_join waited in futex on the word where the kernel keeps the worker's thread"
  notice "id (clone3's child_tid; futex's third argument is the value it waits on): when the"
  notice "worker ends, the kernel clears the word and wakes the waiter (CLONE_CHILD_CLEARTID)."
  notice "A worker that has ended already is joined without a futex call. This is how glibc"
  notice "joins a thread on Linux"
  [[ $1 != *' futex('*'= -1 EAGAIN'* ]] ||
    notice "(EAGAIN: the worker ended as its join began to wait, and the word no longer held its id)"
}
