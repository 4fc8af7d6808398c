# The tour's system-call view (./tour --strace), sourced by the tour: which calls each
# step shows, how a command runs under strace, and the filter that keeps the programs'
# own calls.

# The system calls worth seeing for each step.
declare -A calls=(
  [greeter]=write [lineecho]=read,write [arglist]=write [argmean]=write
  [rawwrite]=openat,write,close [streamwrite]=openat,write,close
  [twinproc]=clone,clone3,fork,wait4,kill [filesort]=openat,dup2,dup3,close,execve
  [unpackrun]=execve [chantalk]=pipe,pipe2,clone,clone3,close,read,write,wait4
  [pairtalk]=socketpair,clone,clone3,close,shutdown,read,write,wait4
  [sortfeed]=pipe,pipe2,clone,clone3,openat,dup2,dup3,close,execve,wait4
  [notepass]=clone,clone3 [parmatmul]=clone,clone3)
current=''

# Keeps the lines of the tour's programs and their children, from the moment each
# program starts, and leaves out what the dynamic loader does before main (opening and
# reading libraries) and the calls of the shell that started them. Opens are traced
# always, to know the loader's descriptors, and shown only when the step asks for them.
program_calls() {
  awk -v shown="$1" '
    function result() { return match($0, /= [0-9]+$/) ? substr($0, RSTART + 2) : "" }
    { pid = $1 }
    /execve\("\.\/[a-z]+"/ && / = 0$/ { kept[pid] = 1; next }
    /execve\("\.\/[a-z]+".*<unfinished/ { starting[pid] = 1; next }
    /<\.\.\. execve resumed>/ && (pid in starting) { delete starting[pid]; if ($0 ~ / = 0$/) kept[pid] = 1; next }
    !(pid in kept) { next }
    /(clone|clone3|fork|vfork)\(|<\.\.\. (clone|clone3|fork|vfork) resumed>/ { child = result(); if (child != "") kept[child] = 1 }
    /openat\(.*"(\/etc\/ld\.so|[^"]*\/lib[^"]*\.so)/ { fd = result(); if (fd != "") lib[pid, fd] = 1; next }
    /(read|close)\([0-9]+/ { match($0, /\([0-9]+/); fd = substr($0, RSTART + 1, RLENGTH - 1)
                             if ((pid, fd) in lib) { if ($0 ~ /close\(/) delete lib[pid, fd]; next } }
    /openat\(/ && shown !~ /openat/ { next }
    /execve\(/ && (shown !~ /execve/ || / = -1 ENOENT/) { next }
    / \+\+\+ exited/ { next }
    { print "    " $0 }'
}

# traced_run COMMAND: runs COMMAND under strace, shows its output and status, then the
# calls the current step shows.
traced_run() {
  # One file per process keeps each call on one line; the start times merge them.
  mkdir -p "$scratch/.trace"
  strace -ff -ttt -qq -s 48 -e signal=none -e trace="openat,execve,${calls[$current]}" \
    -o "$scratch/.trace/calls" bash -c "$1" 2>&1
  local status=$?
  printf '[exit %d]\n' "$status"
  local seen
  seen=$(for f in "$scratch"/.trace/calls.*; do awk -v pid="${f##*.}" '{ $1 = $1 " " pid; print }' "$f"; done |
         sort -s -n -k1,1 | cut -d' ' -f2- | program_calls "${calls[$current]}")
  rm -rf "$scratch/.trace"
  [ -z "$seen" ] || printf '%ssystem calls (%s):%s\n%s\n' "$dim" "${calls[$current]}" "$off" "$seen"
}
