# The lab's builds, sourced by ./lab: a source file built as one of the fourteen programs
# with that program's own compile and link commands, read from the build (ninja -t
# commands), and the project's own test rows for a program run against another build of it.
# ./lab sets what these functions read besides their arguments: build,
# self, scratch, and the dim and off of its display.
# shellcheck disable=SC2154

# Each program's rows: the test program that holds them and the gtest filter that picks them.
declare -A rows_of=(
  [greeter]="basics/basics_test Basics/Greeter.*"
  [lineecho]="basics/basics_test Basics/LineechoPieces.*:Basics/LineechoBroken.*:Lineecho.*"
  [arglist]="basics/basics_test */arglist_*"
  [argmean]="basics/basics_test */argmean_*:Basics/Argmean.*"
  [rawwrite]="files/files_test Files/Rawwrite*"
  [streamwrite]="files/files_test Files/Streamwrite*"
  [twinproc]="processes/processes_test *Twinproc*"
  [filesort]="processes/processes_test *Filesort*"
  [unpackrun]="processes/processes_test *Unpackrun*"
  [chantalk]="channels/channels_test */chantalk_*:*/chantalk"
  [pairtalk]="channels/channels_test */pairtalk_*:*/pairtalk"
  [sortfeed]="channels/channels_test *Sortfeed*"
  [notepass]="threads/threads_test Threads/Notepass.*"
  [parmatmul]="threads/threads_test Threads/Parmatmul*:ParmatmulTiming.*")
# parmatmul's worker is checked from its source: these rows of parmatmul_task_test.cpp,
# compiled with the file being checked in place of the project's parmatmul.cpp.
parmatmul_source_rows="Parmatmul/*:Worker.*"

# compile_words BUILD TARGET OBJECT: the words of the command that compiles OBJECT for
# TARGET in BUILD, up to its source and output (which the caller gives), in `words`.
# The command is the build's own, written by cmake for the shell: eval reads its quoting.
compile_words() {
  local line
  line=$(cd "$1" && ninja -t commands "$2" | grep -F -- " -o $3 -c ") || return 1
  line=${line%% -MD -MT *}
  eval "words=($line)"
  # A developers' build makes warnings errors; a learner's file and the copies are not
  # held to that.
  local word kept=()
  for word in "${words[@]}"; do [ "$word" = -Werror ] || kept+=("$word"); done
  words=("${kept[@]}")
}

# link_words BUILD TARGET: the words of the command that links TARGET in BUILD, in
# `words` (run from BUILD: its object paths are relative to it).
link_words() {
  local line
  line=$(cd "$1" && ninja -t commands "$2" | tail -n 1) || return 1
  line=${line#': && '}
  line=${line%%' && '*}
  eval "words=($line)"
}

# defines OBJECT LIBRARY: true when OBJECT defines a function that LIBRARY defines too.
defines() {
  local ours theirs
  ours=$(nm --defined-only -g "$1" 2>/dev/null | awk '$2 == "T" {print $3}' | sort)
  theirs=$(nm --defined-only -g "$2" 2>/dev/null | awk '$2 == "T" {print $3}' | sort)
  [ -n "$(comm -12 <(echo "$ours") <(echo "$theirs"))" ]
}

# build_as NAME SOURCE OUTPUT [OPTION...]: builds SOURCE as the program NAME into OUTPUT,
# with NAME's compile options and link, and the OPTIONs added to both (-fsanitize=thread);
# a library object that NAME links (the channel routines, the memory check) is left out
# when SOURCE defines its functions. The compiler's messages go to standard error.
build_as() {
  local name=$1 source=$2 output=$3 folder=${folder_of[$1]} words=() compile link word obj
  shift 3
  obj=$output.o
  compile_words "$build" "bin/$name" "$folder/CMakeFiles/$name.dir/$name.cpp.o" || {
    echo "$self: the build in $build does not say how it compiles $name" >&2
    return 1
  }
  compile=("${words[@]}" "$@" -c "$source" -o "$obj")
  (cd "$build" && "${compile[@]}") || return 1
  link_words "$build" "bin/$name" || return 1
  link=()
  for word in "${words[@]}"; do
    case $word in
      "$folder/CMakeFiles/$name.dir/$name.cpp.o") link+=("$obj") ;;
      bin/"$name") link+=("$output") ;;
      */CMakeFiles/*.dir/*.o) defines "$obj" "$build/$word" || link+=("$word") ;;
      *) link+=("$word") ;;
    esac
  done
  link+=("$@")
  (cd "$build" && "${link[@]}") || return 1
  rm -f "$obj"
}

# build_checker SOURCE OUTPUT: parmatmul_task_test.cpp, whose rows drive parmatmul's
# worker from its source, built with SOURCE in place of the project's parmatmul.cpp.
build_checker() {
  local source=$1 output=$2 words=() compile link word obj=$2.o dir
  local base=threads/CMakeFiles/threads_test.dir/tests/parmatmul_task_test.cpp.o
  dir=$(dirname "$output")/source
  mkdir -p "$dir" && cp "$source" "$dir/parmatmul.cpp" || return 1
  compile_words "$build" threads/threads_test "$base" || return 1
  compile=("${words[@]}" -iquote "$dir" -c "$here/threads/tests/parmatmul_task_test.cpp" -o "$obj")
  (cd "$build" && "${compile[@]}") || return 1
  link_words "$build" threads/threads_test || return 1
  link=()
  for word in "${words[@]}"; do
    case $word in
      "$base") link+=("$obj") ;;
      threads/threads_test) link+=("$output") ;;
      */memory_check.cpp.o) defines "$obj" "$build/$word" || link+=("$word") ;;
      */CMakeFiles/threads_test.dir/*) ;;
      *) link+=("$word") ;;
    esac
  done
  (cd "$build" && "${link[@]}") || return 1
  rm -f "$obj"
}

# rows_table: reads a test program's output and prints one line per row (passed, failed,
# skipped and its name), and under a failed row what the test printed for it; a line of
# more than 2000 bytes (the whole output of a program that flooded it) is cut there. cut
# shortens the lines first: awk takes seconds over a line of megabytes.
rows_table() {
  cut -b 1-2001 | awk '
    length($0) > 2000 { $0 = substr($0, 1, 2000) "... (cut: the line holds more than 2000 bytes)" }
    /^\[ RUN      \] / { name = $4; text = ""; next }
    name == "" { next }
    /^\[       OK \] / { printf "passed   %s\n", name; name = ""; next }
    /^\[  SKIPPED \] / { printf "skipped  %s\n", name; name = ""; next }
    /^\[  FAILED  \] / {
      printf "FAILED   %s\n%s", name, text; name = ""; failed++; next
    }
    { text = text "         | " $0 "\n" }
    END { if (name != "") printf "FAILED   %s (the test program ended in this row)\n%s", name, text }'
}

# row_names TEST FILTER BIN: the full name of each row of TEST that FILTER picks, in the
# order the test program runs them.
row_names() {
  HARNESS_BIN=$3 "$1" --gtest_filter="$2" --gtest_list_tests |
    awk '/^[^ ]/ {suite = $1} /^  / {print suite $1}'
}

# The rows that take seconds (a memory cgroup filled to its edge run after run, valgrind,
# a program's sleep of ten seconds), as patterns of row names: a check starts them first,
# so that the many short rows fill the time beside them instead of coming before them.
declare -A slow_rows_of=(
  [twinproc]="Processes/TwinprocEnds.* Processes/TwinprocFailures.*"
  [parmatmul]="*Valgrind*/hugePageBlocks *CgroupEdge*/limit1GiB* *Valgrind* *CgroupEdge*")

# queue_rows NAME TEST BIN FIRST: a line for run_rows for each row of TEST named on
# standard input: its place (counted from FIRST, in the order given), TEST, the row and
# BIN; the slow rows of NAME first, in the order of its patterns.
queue_rows() {
  local name=$1 test=$2 bin=$3 place=$4 row pattern rows=() places=() queued=()
  while read -r row; do
    [ -n "$row" ] || continue
    rows+=("$row") places+=("$place") queued+=(false)
    place=$((place + 1))
  done
  local i patterns
  read -ra patterns <<< "${slow_rows_of[$name]:-}"
  for pattern in "${patterns[@]}" '*'; do
    for i in "${!rows[@]}"; do
      # shellcheck disable=SC2053 # the pattern is a pattern
      if ! ${queued[i]} && [[ ${rows[i]} == $pattern ]]; then
        printf '%s\t%s\t%s\t%s\n' "${places[i]}" "$test" "${rows[i]}" "$bin"
        queued[i]=true
      fi
    done
  done
}

# The rows a check runs side by side: most of their time is a program's sleep or a wait.
row_jobs=${LAB_JOBS:-8}
[[ $row_jobs =~ ^[1-9][0-9]*$ ]] || row_jobs=8

# run_rows OUT: runs the rows read from standard input (queue_rows), in the order they come,
# each in a test program of its own, at most row_jobs at a time, the output of the row in
# place N kept in OUT/N; then prints the table of them all, by place, as if one test
# program had run them in turn. A line "stop" ends it with no table once the rows started
# have ended (a row stopped midway would leave behind what it set up). Each row
# runs its program in a fresh directory with its own time limit; each test program has
# ten minutes. A row in a program of its own also keeps a crash of checked code inside the
# test program from ending the rows after it.
run_rows() {
  local out=$1 running=0 count=0 i place test row bin
  mkdir -p "$out" || return 1
  while IFS=$'\t' read -r place test row bin; do
    if [ "$place" = stop ]; then wait; return 1; fi
    if [ "$running" -ge "$row_jobs" ]; then wait -n; else running=$((running + 1)); fi
    HARNESS_BIN=$bin timeout -k 5 600 "$test" --gtest_filter="$row" --gtest_color=no \
      > "$out/$place" 2>&1 < /dev/null &
    count=$((count + 1))
  done
  wait
  # Each row's table of its own: a test program that crashed ends its row there.
  for ((i = 0; i < count; i++)); do rows_table < "$out/$i"; done
}

# check_rows NAME FILE TEST FILTER DIR: the rows of a check of FILE as NAME, for run_rows:
# those of TEST that FILTER picks, and for parmatmul then those of its worker's checker,
# which is built meanwhile (its compiler's messages in DIR/errors, DIR/checker-failed if it
# does not build, and then the line "stop").
check_rows() {
  local name=$1 file=$2 test=$3 filter=$4 dir=$5 rows
  rows=$(row_names "$build/$test" "$filter" "$dir/bin")
  queue_rows "$name" "$build/$test" "$dir/bin" 0 <<< "$rows"
  [ "$name" = parmatmul ] || return 0
  if ! build_checker "$file" "$dir/checker" 2> "$dir/errors"; then
    : > "$dir/checker-failed"
    echo stop
    return
  fi
  row_names "$dir/checker" "$parmatmul_source_rows" "$dir/bin" |
    queue_rows "$name" "$dir/checker" "$dir/bin" "$(grep -c . <<< "$rows")"
}

# check NAME FILE: builds FILE as NAME and runs NAME's rows against it.
check() {
  local name=$1 file=$2 dir=$scratch/check test filter status=0 table
  if [ -z "${folder_of[$name]:-}" ]; then
    echo "$self: no program named '$name'; the programs are: ${all_programs[*]}" >&2
    exit 2
  fi
  if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    echo "$self: cannot read $file" >&2
    exit 2
  fi
  read -r test filter <<< "${rows_of[$name]}"
  if [ ! -x "$build/$test" ]; then
    echo "$self: $build has no test program $test; it is built by" \
         "cmake --build $build --target ${test##*/} (which needs GoogleTest)" >&2
    exit 1
  fi
  mkdir -p "$dir/bin" || exit 1
  echo "${dim}building $file as $name, with the project's flags...${off}"
  if ! build_as "$name" "$file" "$dir/bin/$name" 2> "$dir/errors"; then
    cat "$dir/errors" >&2
    echo "$self: $file does not build as $name (the compiler's messages are above)" >&2
    exit 1
  fi
  echo "${dim}running the project's rows for $name against it...${off}"
  table=$(check_rows "$name" "$file" "$test" "$filter" "$dir" | run_rows "$dir/rows")
  if [ -e "$dir/checker-failed" ]; then
    cat "$dir/errors" >&2
    echo "$self: $file does not build into parmatmul's worker checks (the messages are above)" >&2
    exit 1
  fi
  printf '%s\n' "$table"
  local passed failed
  passed=$(grep -c '^passed' <<< "$table")
  failed=$(grep -c '^FAILED' <<< "$table")
  if [ "$failed" -gt 0 ] || [ "$passed" -eq 0 ]; then status=1; fi
  echo "$name: $passed rows passed, $failed failed"
  return $status
}
