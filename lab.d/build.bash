# The lab's check and its builds, sourced by ./lab. The work is the engines' (built into the
# build's engines folder): lab-check builds a learner's file as one of the programs, runs
# the project's rows for that program against it, and judges; lab-recipe builds a changed
# copy as the build builds the program. What stays here is the lab's side: the number of
# rows side by side, the engine started so that an interrupt reaches it, and the build of
# an exercise's changed copy.

# row_jobs: the rows a check runs side by side (LAB_JOBS, 8 by default): most of their time
# is a program's sleep or a wait. Prints why when LAB_JOBS is not a number of rows.
row_jobs() {
  local jobs=${LAB_JOBS:-8}
  if ! [[ $jobs =~ ^[1-9][0-9]{0,2}$ ]]; then
    echo "$1: LAB_JOBS must be a number of rows to run side by side, from 1 to 999, not '$jobs'" >&2
    return 1
  fi
  printf '%s\n' "$jobs"
}

# check SOURCE BUILD SCRATCH NAME FILE...: the engine's check of each FILE as NAME (the
# project in SOURCE, built in BUILD, the check's files in SCRATCH/check), with the options
# in check_options, in the background: the lab's traps act on Ctrl-C or SIGTERM at once (a
# shell acts on a trapped signal only once its foreground command has ended), and its
# cleanup then ends the engine, which ends all it started (stop_check).
check_pid=''
check_options=()
check() {
  local source=$1 build=$2 scratch=$3 status
  shift 3
  mkdir -p "$scratch/check" || return 1
  # As root the harness runs some rows as the user nobody, in folders under the rows'
  # TMPDIR inside the scratch directory: nobody must be able to pass through it.
  if [ "$EUID" = 0 ]; then chmod 711 "$scratch" || return 1; fi
  "$build/engines/lab-check" check --source "$source" --build "$build" \
    --scratch "$scratch/check" --self lab "${check_options[@]}" "$@" &
  check_pid=$!
  wait "$check_pid"
  status=$?
  check_pid=''
  return "$status"
}

# stop_check: ends a check still running, and waits until it has ended what it started.
stop_check() {
  [ -n "$check_pid" ] || return 0
  kill -TERM "$check_pid" 2>/dev/null
  wait "$check_pid"
}

# build_copy_as BUILD TARGET SOURCE COPY OUTPUT [OPTION...]: COPY (a changed copy of
# SOURCE, a path in the source tree) built into OUTPUT as BUILD builds TARGET from SOURCE
# (a program, or parmatmul_product, the build of parmatmul whose product is checked from
# outside), with the OPTIONs added to its compile and its link (-fsanitize=thread). The
# compiler's messages go to standard error.
build_copy_as() {
  "$1/engines/lab-recipe" build --build "$1" --target "$2" --source "$3" --file "$4" \
    --output "$5" "${@:6}"
}
