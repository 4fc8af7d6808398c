# The set-up that ./tour and ./lab share, sourced by both: a scratch directory in TMPDIR,
# removed at the end even after Ctrl-C, with whatever was left running in it stopped; the
# build of the programs under a lock; and the folder of the programs, TOUR_BIN or the
# build's, linked into the scratch directory, which becomes the working directory.
# The sourcing script may change the defaults below before setup_scratch, and fills
# `programs` before setup_programs.
# shellcheck shell=bash

here=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd -P)  # the source tree, which holds tour.d/

self=${0##*/}  # the command's name, for its messages: tour or lab
keep=false     # true: the scratch directory is kept at the end, and named
dim='' off=''  # the escapes that dim a notice and end it, on a terminal
programs=()    # the programs setup_programs links into the scratch directory

# The programs, from programs.list in the source tree (so that --list, --help and the
# sheet need no build): all_programs in the list's order, and folder_of[NAME] and
# title_of[NAME], the folder and the lesson's title of each.
all_programs=()
declare -A folder_of=() title_of=()
while read -r name folder title; do
  [[ $name == [a-z]* ]] || continue
  # shellcheck disable=SC2034 # read by the scripts that source this file
  all_programs+=("$name") folder_of[$name]=$folder title_of[$name]=$title
done < "$here/programs.list"
unset name folder title

# setup_mark ARG...: starts the command again (the same pid, the same arguments) with its
# mark, TOUR_RUN, in its environment: every process it starts, its own subshells too,
# then carries the mark, which /proc/PID/environ shows (to the same user, and to root),
# and stop_leftovers stops those and nothing else. The mark is the command's pid and its
# start time (field 22 of /proc/PID/stat, which exec keeps). A mark inherited from
# another run names another process, or another start time where the pid came round
# again, and is replaced: a tour started from a command of another stops only its own.
setup_mark() {
  local mark
  mark=$$-$(start_time $$)
  [ "${TOUR_RUN:-}" = "$mark" ] || exec env TOUR_RUN="$mark" "$BASH" "$0" "$@"
}

# start_time PID: the start time of process PID, in clock ticks after the boot.
start_time() {
  local stat fields
  read -r stat < "/proc/$1/stat" || return 1
  # The fields after the name, which is in parentheses and may hold blanks.
  read -ra fields <<< "${stat##*) }"
  printf '%s' "${fields[19]}"
}

# setup_scratch: makes the scratch directory and sets up its cleanup. It comes first:
# without it the command stops before it builds or writes anything. Its path is resolved
# once, physically, since it is used again from elsewhere (TMPDIR=/proc/self/cwd names
# another folder after a cd).
setup_scratch() {
  tmp=${TMPDIR:-/tmp}
  if ! scratch=$(mktemp -d "$tmp/$self.XXXXXX" 2>/dev/null) || ! scratch=$(cd "$scratch" && pwd -P); then
    echo "$self: cannot make a scratch directory in $tmp; set TMPDIR to a writable directory" >&2
    exit 1
  fi
  cleanup=(stop_leftovers)
  watcher=''
  given_back
  trap finish EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The output's reader has gone: a write into the pipe raised SIGPIPE, or the tour's
  # watcher of its output says so with SIGUSR1 (which it also does where SIGPIPE was
  # ignored at the start, and cannot be trapped).
  trap pipe_gone PIPE USR1
}

# pipe_gone: the output's reader has gone (./tour | head -3). The command cleans up as at
# any end, then ends as a writer killed by SIGPIPE does, quietly: the shell's $? for it is
# 141, 128 + 13. Where SIGPIPE was ignored at the start, the signal cannot end it, and it
# exits with 141.
pipe_gone() {
  trap - EXIT
  finish
  trap - PIPE
  kill -PIPE $$
  exit 141
}

# The command's own output goes through printf and echo, bash's builtins. Into a pipe
# whose reader has gone, a builtin reports "write error: Broken pipe" on standard error
# before the shell runs its SIGPIPE trap: into a pipe these two report nothing of their
# own, and the trap ends the command quietly. Elsewhere they report as the builtins do.
# shellcheck disable=SC2059 # the format is the caller's
printf() {
  if [ -p /dev/stdout ]; then builtin printf "$@" 2>/dev/null; else builtin printf "$@"; fi
}
echo() {
  if [ -p /dev/stdout ]; then builtin echo "$@" 2>/dev/null; else builtin echo "$@"; fi
}

# signal_ignored NUMBER: true when this shell ignores signal NUMBER (its bit, NUMBER - 1,
# in SigIgn of /proc/PID/status). The tour and the lab ignore none before they end, so it
# tells how they were started: a signal ignored then stays ignored in every child, and
# the shell cannot undo it.
signal_ignored() {
  local ignored
  ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
  (( 16#${ignored:-0} >> ($1 - 1) & 1 ))
}

# given_back: sets `unmask` to the command that gives a program started in the background
# the SIGINT and SIGQUIT that a command started with & loses (a shell without job control
# ignores both for it): env --default-signal, for those that were not ignored already when
# this command started.
given_back() {
  local signals=()
  signal_ignored 2 || signals+=(INT)
  signal_ignored 3 || signals+=(QUIT)
  unmask=()
  if [ ${#signals[@]} -gt 0 ] && env --default-signal=INT true 2>/dev/null; then
    local IFS=,
    unmask=(env "--default-signal=${signals[*]}")
  fi
}

# interruptibly COMMAND...: runs COMMAND and waits for it, as a command in the foreground
# runs, but so that Ctrl-C ends the command at once. A shell that waits for a command in the
# foreground runs its trap for a signal only once that command has ended, however long
# it takes (strace holds fatal signals while the command it traces runs, and that command
# may sleep ten seconds); the wait builtin returns at once on a trapped signal, and the
# trap runs: its exit then stops what is still running (finish, stop_leftovers). So
# COMMAND runs in the background, with what a command started with & loses given back:
# the standard input, SIGINT and SIGQUIT (unmask). Its status is COMMAND's.
interruptibly() {
  "${unmask[@]}" "$@" 0<&0 &
  wait $!
}

# stop_leftovers: kills every process that still carries the command's mark (setup_mark),
# but its own shell and the one that calls it. A process that a learner started there (a
# shell in the scratch directory, say) has no mark and is left alone. SIGKILL ends a
# stopped process too, with no SIGCONT; it looks again until none is left, since one may
# start another while it is killed. The tour runs it at its end, even after Ctrl-C: a
# step interrupted midway leaves behind what the shell of its command had started in the
# background, what timeout had started in a process group of its own, and what script
# had started in a session of its own, none of which Ctrl-C reaches. grep runs without the
# mark, so as not to find itself, and reads the environment of every process it may read.
# The list of marked processes is read one a line, whatever IFS holds (an interrupted
# `IFS= read` leaves IFS empty for the traps).
# With a SIGNAL other than KILL it sends that once and does not look again.
stop_leftovers() {
  local signal=${1:-KILL} marked environ pid found=true rounds=0
  while $found && [ $rounds -lt 100 ]; do
    found=false rounds=$((rounds + 1))
    # grep ends with 1 when it finds none.
    marked=$(env -u TOUR_RUN grep -lsxzF "TOUR_RUN=$TOUR_RUN" /proc/[0-9]*/environ)
    mapfile -t marked <<< "$marked"
    for environ in "${marked[@]}"; do
      [ -n "$environ" ] || continue
      pid=${environ#/proc/} pid=${pid%/environ}
      if [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ]; then continue; fi
      ! kill -"$signal" "$pid" 2>/dev/null || found=true
    done
    [ "$signal" = KILL ] || return 0
    ! $found || sleep 0.01
  done
}

# What a step started and must stop, even when the tour is interrupted: each entry of
# `cleanup` is a command run at the end, before the scratch directory is removed; a
# `watcher` (the tour's, of its output) is stopped first. IFS is the shell's default
# here, whatever the interrupted command had made it.
finish() {
  local entry IFS=$' \t\n'
  trap '' PIPE
  [ -z "$watcher" ] || kill -KILL "$watcher" 2>/dev/null
  for entry in "${cleanup[@]}"; do eval "$entry" 2>/dev/null; done
  cd / || return
  if $keep; then
    rm -f "$scratch/.status" "$scratch/.unexpected" "$scratch/.calls" "$scratch/.told"
    echo "the scratch directory is kept: $scratch"
  else
    rm -rf "$scratch"
  fi
}

# build_lock: takes the lock on build/ that every build of the tour and the lab holds, on
# descriptor 9 of the subshell that calls it, which lets it go when it ends. One that has
# to wait says on descriptor 3 for whose build: the holder of the lock writes its name and
# pid into build/.building.
build_lock() {
  mkdir -p "$here/build" && exec 9<"$here/build" || return 1
  if ! flock -n 9; then
    local owner=()
    read -ra owner 2>/dev/null < "$here/build/.building"
    echo "${dim}waiting for the build of another ${owner[0]:-tour} (pid ${owner[1]:-unknown})${off}" >&3
    flock 9 || return 1
  fi
  echo "$self $$" 2>/dev/null > "$here/build/.building"
}

# build_programs: builds build/ (cmake --workflow --preset default) under the build lock,
# so that tours started together build it once: the first builds, the others wait for it
# and then find nothing left to do. The lock lasts for the build alone, and a tour started
# while another runs its steps does not wait. Run it in a subshell, with descriptor 3 for
# its notices. A build/ made by an earlier version of the project, with make, is
# configured afresh: cmake never changes the generator of a build directory by itself.
build_programs() {
  build_lock || return 1
  local cache=$here/build/CMakeCache.txt generator fresh=()
  if [ -f "$cache" ]; then
    generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
    if [ "$generator" != Ninja ]; then
      echo "${dim}build/ was made with ${generator:-another generator}; configuring it afresh for Ninja${off}" >&3
      fresh=(--fresh)
    fi
  fi
  # The recipes of the lab's and the tour's copies come from CMake's File API: the query
  # must be there before cmake configures (engines/labcheck/CMakeLists.txt).
  local query=$here/build/.cmake/api/v1/query/client-demos
  mkdir -p "$query" && touch "$query/codemodel-v2" "$query/toolchains-v1" || return 1
  cd "$here" && cmake --workflow --preset default "${fresh[@]}"
}

# built_already TARGET...: whether build/ holds every TARGET built and up to date, with the
# reply of CMake's File API that the copies' recipes read. It asks ninja for a dry run,
# which writes nothing: a clone the user may only read still runs a complete build.
built_already() {
  local reply=$here/build/.cmake/api/v1/reply
  [ -f "$here/build/build.ninja" ] && [ -d "$reply" ] || return 1
  compgen -G "$reply/index-*.json" >/dev/null || return 1
  local plan
  plan=$(ninja -C "$here/build" -n "$@" 2>/dev/null) || return 1
  [ "${plan##*$'\n'}" = "ninja: no work to do." ]
}

# unwritable_clone: when the user cannot write in the clone (a clone of root's, or one
# on a read-only disk), says what to do instead, and is true.
unwritable_clone() {
  if [ -w "$here" ] && { [ ! -e "$here/build" ] || [ -w "$here/build" ]; }; then return 1; fi
  local instead="make a clone of your own (git clone $here ~/demos)"
  if [ -d "$here/build/bin" ]; then
    instead="run the programs it holds with TOUR_BIN=$here/build/bin, or $instead"
  fi
  echo "$self: the build in $here/build is not complete or not up to date, and you cannot" \
       "write there; $instead" >&2
}

# build_targets WHAT TARGET...: TARGET... built in build/ under the build lock, with the
# notice "building WHAT..." only when something is to be built; the build's output is
# shown when it fails.
build_targets() {
  local what=$1
  shift
  ! built_already "$@" || return 0
  ! unwritable_clone || exit 1
  echo "${dim}building $what...${off}"
  if ! (build_lock && cmake --build "$here/build" --target "$@") 3>&1 > "$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    return 1
  fi
}

# sed_edit LINE EDIT FROM TO: the command, as a learner would type it, that copies FROM into
# TO with sed's command EDIT applied to line LINE: d leaves the line out, i\TEXT puts TEXT
# before it, c\TEXT puts TEXT in its place (TEXT as sed reads it: \\ for a backslash).
# The tour shows it and runs it.
sed_edit() {
  local script=$1$2 from to
  from=$(shell_word "$3")
  to=$(shell_word "$4")
  printf "sed '%s' %s > %s" "${script//\'/\'\\\'\'}" "$from" "$to"
}

# shell_word WORD: WORD as a shell reads it back: as it is, or in single quotes when it
# holds a blank or another character the shell would read.
shell_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./=+:,@%-]+$ ]]; then printf '%s' "$1"
  else printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

# setup_programs: finds the programs listed in `programs` (built, or in TOUR_BIN), links
# them and the fault shim into the scratch directory, and works there.
setup_programs() {
  bin=${TOUR_BIN:-}
  if [ -z "$bin" ]; then
    if ! command -v cmake >/dev/null; then
      echo "$self: cmake is not installed; it builds the programs (apt-get install cmake g++)" >&2
      exit 1
    fi
    if ! command -v ninja >/dev/null; then
      echo "$self: ninja is not installed; cmake builds the programs with it (apt-get install ninja-build)" >&2
      exit 1
    fi
    # Built only when something is to be built: the preset's targets (CMakePresets.json).
    if ! built_already programs faultshim lab-recipe; then
      ! unwritable_clone || exit 1
      echo "${dim}building the programs (cmake --workflow --preset default)...${off}"
      if ! (build_programs) 3>&1 >"$scratch/build.log" 2>&1; then
        cat "$scratch/build.log" >&2
        echo "$self: the build failed (its output is above)" >&2
        exit 1
      fi
      # The compiler's warnings are shown, each with its context; the rest of the log is not.
      warnings=$(awk '/^\[ *[0-9]+(%|\/[0-9]+)\]|^(-- |Executing |Preset )|^$/ { on = 0; next }
        /: (warning|note|In [a-z ]*function)|^In file included/ { on = 1 } on' "$scratch/build.log")
      [[ $warnings != *warning:* ]] || printf 'the compiler warned:\n%s\n' "$warnings"
      rm -f "$scratch/build.log"
    fi
    bin=$here/build/bin
  elif [ ! -d "$bin" ]; then
    echo "$self: TOUR_BIN=$bin is not a directory; it must name the folder that holds the programs" >&2
    exit 1
  fi
  bin=$(cd "$bin" && pwd)
  missing=()
  for name in "${programs[@]}"; do
    [ -f "$bin/$name" ] && [ -x "$bin/$name" ] || missing+=("$name")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$self: $bin lacks the programs ${missing[*]};" \
         "TOUR_BIN must name the folder they were built into" >&2
    exit 1
  fi

  for name in "${programs[@]}"; do ln -s "$bin/$name" "$scratch/$name"; done
  # The fault shim, for the failures that no real condition can cause: preloaded as
  # LD_PRELOAD=./faultshim.so, it makes the Nth call of one named function fail.
  shim=${TOUR_SHIM:-$bin/../tests/tools/libfaultshim.so}
  if [ -f "$shim" ]; then
    shim_dir=$(dirname -- "$shim")
    shim_dir=$(cd "$shim_dir" && pwd)
    ln -s "$shim_dir/${shim##*/}" "$scratch/faultshim.so"
  fi
  cd "$scratch" || exit 1
  export LC_ALL=C
}
