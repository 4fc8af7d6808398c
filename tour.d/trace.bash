# The tour's system-call view (./tour --strace), sourced by the tour: which calls each
# step shows, how a command runs under strace, and the filter that keeps the programs'
# own calls.

# The system calls worth seeing for each step. twinproc's kill is the one the shell
# makes for the tour; sortfeed's read and write are sort's writes into the pipe and the
# parent's reads of it.
declare -A calls=(
  [greeter]=write [lineecho]=read,write [arglist]=write [argmean]=write
  [rawwrite]=openat,write,close [streamwrite]=openat,write,close
  [twinproc]=clone,clone3,fork,wait4,kill [filesort]=openat,dup2,dup3,close,execve
  [unpackrun]=execve [chantalk]=pipe,pipe2,clone,clone3,close,read,write,wait4
  [pairtalk]=socketpair,clone,clone3,close,shutdown,read,write,wait4
  [sortfeed]=pipe,pipe2,clone,clone3,openat,dup2,dup3,close,execve,read,write,wait4
  [notepass]=clone,clone3 [parmatmul]=clone,clone3)
current=''

# program_calls SHOWN FILE: the lines of strace -f -y output in FILE that belong to the
# tour's programs, in the order strace saw them, ready to show.
#
# A process belongs to the programs from the moment it executes ./NAME, and so does every
# child a program starts. The shell's own calls are left out, except its kill (the
# twinproc step sends SIGTERM from the shell), shown marked "(the shell)". The dynamic
# loader's calls before main are left out too: -y names each descriptor, and a line
# whose file or descriptor is a library or /etc/ld.so.cache is the loader's. Of the
# execve calls that search PATH (execvp tries each directory in turn) only the last try
# shows, whether it worked or not; the ordinary "+++ exited" lines are left out.
#
# The file holds the calls in the order they happened: strace writes a call's line when
# it returns, and when another process does something in between, it writes the start
# as "call(args <unfinished ...>" and the return later as "<... call resumed>rest". The
# halves of a call that returns at once (close, dup2, clone, kill, ...) are joined into
# one line where it began. A call that may wait for another process (a read, a write, a
# wait4) stays cut in two, so that it shows where it began waiting and where it
# returned, unless nothing shown came between its halves.
#
# The file is read twice. The first reading joins each call's halves, to judge it whole,
# and finds the processes that belong to the programs, since a child's first calls may
# come before its parent's clone returns. The second reading prints.
program_calls() {
  awk -v shown="$1" '
    function split_line() {
      pid = $1; match($0, /^[0-9]+ +/); rest = substr($0, RLENGTH + 1)
      kind = rest ~ / <unfinished \.\.\.>$/ ? "start" : rest ~ /^<\.\.\. [a-z0-9_]+ resumed>/ ? "end" : "whole"
    }
    # The text with the scratch directory left out of every path, since the commands
    # run there: "/SCRATCH/animals" is "animals", AT_FDCWD</SCRATCH> is AT_FDCWD. The
    # directory is taken as strace writes it (a blank stays, a backslash or a byte
    # outside ASCII is escaped), from the first AT_FDCWD<...> of the file.
    function relative(text) {
      if (dir != "") {
        text = replace(text, "AT_FDCWD<" dir ">", "AT_FDCWD")
        text = replace(text, "<" dir ">", "<.>")
        text = replace(text, dir "/", "")
      }
      # strace pads the result to a column; after the paths are cut it lines up nothing.
      if (match(text, /\)  +=/)) text = substr(text, 1, RSTART) " =" substr(text, RSTART + RLENGTH)
      sub(/ +<unfinished \.\.\.>$/, " <unfinished ...>", text)
      return text
    }
    function replace(text, old, new,   out, at) {
      out = ""
      while ((at = index(text, old)) > 0) {
        out = out substr(text, 1, at - 1) new; text = substr(text, at + length(old))
      }
      return out text
    }
    function hidden(call) {
      if (call ~ /^\+\+\+ exited/) return 1
      if (call ~ /^openat\(/ && !("openat" in listed)) return 1
      if (call ~ /^openat\(.*"[^"]*(\/etc\/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)"/) return 1
      if (call ~ /[0-9]+<[^>]*(\/etc\/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)>/) return 1
      if (call ~ /^execve\(/ && (!("execve" in listed) || (call ~ / = -1 / && began < last_exec[pid]))) return 1
      return 0
    }
    function show(text) { print "    " pid " " relative(text) }
    function finish_pending() { if (pending != "") { print pending; pending = "" } }
    BEGIN {
      dir = ""
      n = split(shown, names, ","); for (i = 1; i <= n; i++) listed[names[i]] = 1
      n = split("read,readv,write,writev,wait4,waitid,recvfrom,recvmsg,sendto,sendmsg," \
                "accept,accept4,connect,poll,ppoll,select,pselect6,pause", names, ",")
      for (i = 1; i <= n; i++) waits[names[i]] = 1
    }

    # First reading: each call whole, where it began, and the processes of the programs.
    NR == FNR {
      split_line()
      if (dir == "" && match(rest, /AT_FDCWD<[^>]*>/)) dir = substr(rest, RSTART + 9, RLENGTH - 10)
      start[FNR] = FNR
      if (kind == "start") { open[pid] = FNR; whole[FNR] = rest; next }
      if (kind == "end") {
        began = open[pid]; delete open[pid]; start[FNR] = began
        head = whole[began]; sub(/ <unfinished \.\.\.>$/, "", head)
        tail = rest; sub(/^<\.\.\. [a-z0-9_]+ resumed>/, "", tail)
        whole[began] = head tail
      } else whole[FNR] = rest
      call = whole[start[FNR]]
      if (call ~ /^execve\(/) last_exec[pid] = start[FNR]
      if (call ~ /^execve\("\.\/.* = 0$/ && !(pid in program)) program[pid] = start[FNR]
      if (call ~ /^(clone|clone3|fork|vfork)\(.* = [0-9]+$/) {
        forks++; parent[forks] = pid; forked[forks] = start[FNR]
        child[forks] = call; sub(/.* = /, "", child[forks])
      }
      next
    }
    # A child of a program belongs to the programs from its first call.
    FNR == 1 {
      do {
        more = 0
        for (i = 1; i <= forks; i++)
          if ((parent[i] in program) && forked[i] >= program[parent[i]] &&
              (!(child[i] in program) || program[child[i]] > 0)) {
            program[child[i]] = 0; more = 1
          }
      } while (more)
    }

    # Second reading: the lines to show, in the file order.
    {
      split_line()
      began = start[FNR]; call = whole[began]
      mine = (pid in program) && began >= program[pid]
      if (!mine && call !~ /^kill\(/) next
      if (mine && hidden(call)) next
      who = mine ? "" : "   (the shell)"
      name = call; sub(/\(.*/, "", name)
      if (!(name in waits)) {
        if (kind != "end") { finish_pending(); show(call who) }
        next
      }
      if (kind == "start") { finish_pending(); pending = "    " pid " " relative(rest) who; waiting = began; next }
      if (kind == "end" && pending != "" && waiting == began) { pending = ""; show(call who); next }
      finish_pending(); show(rest who)
    }
    END { finish_pending() }' "$2" "$2"
}

# traced_run COMMAND: runs COMMAND under strace, shows its output and status, then the
# calls the current step shows.
traced_run() {
  # perror writes through a copy of descriptor 2: it dups it, asks fcntl whether the
  # copy may be opened as a stream, writes and closes it (or, when the copy is
  # write-only, closes it unused and writes on 2). Without dup and fcntl its close(3)
  # would close a descriptor that never opened, so wherever close is shown, they are too:
  # the lines of perror stay, and they explain each other.
  local shown=${calls[$current]}
  [[ ,$shown, != *,close,* ]] || shown+=,dup,fcntl
  # One file for all the processes (-f) keeps the calls in the order they happened;
  # -y shows what each descriptor refers to. execve and openat are always traced: the
  # one tells where the programs start, the other the working directory's name.
  # SIGCHLD, which every parent gets, is left out.
  strace -f -y -qq -s 48 -e signal='!SIGCHLD' -e trace="execve,openat,$shown" \
    -o "$scratch/.calls" bash -c "$(with_statuses "$1")" 2>&1 {unexpected_fd}>&- {status_fd}>&-
  show_statuses $?
  local seen=''
  [ ! -f "$scratch/.calls" ] || seen=$(program_calls "$shown" "$scratch/.calls")
  rm -f "$scratch/.calls"
  [ -n "$seen" ] || return 0
  printf 'system calls (%s), in the order they happened:\n' "$shown"
  [[ $seen != *'<unfinished ...>'* ]] ||
    printf '(a call that waits shows where it began, <unfinished ...>,\n and where it returned, <... resumed>)\n'
  printf '%s\n' "$seen"
}
