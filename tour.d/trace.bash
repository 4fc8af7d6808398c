# The tour's system-call view (./tour --strace), sourced by the tour: which calls each
# step shows, how a command runs under strace, and the filter that keeps the programs'
# own calls.
# shellcheck shell=bash disable=SC2154 # scratch, current, the descriptors and the rest are the tour's

# The system calls worth seeing for each step. twinproc's kill is the one the shell
# of the step's command makes; sortfeed's read and write are sort's writes into the pipe and the
# parent's reads of it.
# shellcheck disable=SC2054 # each value is a comma-separated list, as strace -e takes it
declare -A calls=(
  [greeter]=write [lineecho]=read,write [buffering]=write [arglist]=write [argmean]=write
  [rawwrite]=openat,write,close [streamwrite]=openat,write,close
  [twinproc]=clone,clone3,fork,wait4,kill [filesort]=openat,dup2,dup3,close,execve
  [unpackrun]=execve [chantalk]=pipe,pipe2,clone,clone3,close,read,write,wait4
  [pairtalk]=socketpair,clone,clone3,close,shutdown,read,write,wait4
  [sortfeed]=pipe,pipe2,clone,clone3,openat,dup2,dup3,close,execve,read,write,wait4
  [notepass]=clone,clone3 [parmatmul]=clone,clone3)
current=''

# program_calls SHOWN FILE SITES TABLE WIDTH: the lines of strace -f -y output in FILE that
# belong to the tour's programs, in the order strace saw them, ready to show. SITES is
# call_sites's file (each call's line of code), TABLE what descriptors 0, 1 and 2 of the
# traced shell refer to (table_of's lines), WIDTH 0 for one column, or the width of two
# lanes.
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
# After each call shown that changes a process's descriptor table (one that opens,
# copies or closes a descriptor, a fork, an exec), a line "fds PID: ..." shows that
# process's table (after a fork, the child's): each descriptor, what it refers to and its
# access mode (r, w or rw). The table starts from the shell's 0, 1 and 2: descriptors the
# tour itself was handed stay out. It is replayed from every process's calls in the order
# they returned, a child's from the fork on (its first calls may come before its
# parent's clone returns, so they wait for it); a descriptor a call names that the replay
# does not hold is taken as strace names it, with no mode.
#
# With two lanes the first program's process stands on the left, every other one on the
# right, each line of the view in its own row, so that the order stays.
#
# The file is read twice. The first reading joins each call's halves, to judge it whole,
# replays the tables and finds the processes that belong to the programs. The second
# reading prints.
program_calls() {
  TRACE_SITES=$3 TRACE_TABLE=$4 awk -v shown="$1" -v width="$5" '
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
    function hidden(call,   name) {
      if (call ~ /^\+\+\+ exited/) return 1
      name = call; sub(/\(.*/, "", name)
      if (call !~ /^(---|\+\+\+) / && !(name in listed)) return 1
      if (call ~ /^openat\(.*"[^"]*(\/etc\/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)"/) return 1
      if (call ~ /[0-9]+<[^>]*(\/etc\/ld\.so\.[a-z]+|\.so(\.[0-9]+)*)>/) return 1
      if (call ~ /^execve\(/ && (!("execve" in listed) || (call ~ / = -1 / && began < last_exec[pid]))) return 1
      return 0
    }
    # The view, a line at a time: a call, the line of code it came from, a table.
    function emit(p, text) { rows++; row_pid[rows] = p; row_text[rows] = text }
    # What follows a call: its line of code, with the library function named only when it
    # is not the call'"'"'s own wrapper (close, wait4), and the table the call changed.
    function notes(at, p,   text, name) {
      if ((done_at[at] in site) && p in program) {
        text = site[done_at[at]]; name = whole[at]; sub(/\(.*/, "", name)
        if (index(text, "from " name ", ") == 1) text = "from " substr(text, length(name) + 8)
        emit(p, "        " text)
      }
      if (at in snap) emit(snap_pid[at], "    fds " relative(snap[at]))
    }
    function show(text) { emit(pid, "    " pid " " relative(text)); notes(began, pid) }
    function finish_pending() {
      if (pending != "") { emit(pending_pid, pending); pending = "" }
    }
    # The descriptor tables. fd[t, n] is what descriptor n of table t refers to, mode[t, n]
    # its access mode, cloexec[t, n] set when an exec closes it; top[t] the highest number
    # it has held. owner[p] is the table of process p (a thread shares its process'"'"'s).
    function put(t, n, object, m, ce) {
      fd[t, n] = object; mode[t, n] = m; cloexec[t, n] = ce
      if (!(t in top) || n + 0 > top[t]) top[t] = n + 0
    }
    function drop(t, n) { delete fd[t, n]; delete mode[t, n]; delete cloexec[t, n] }
    function copy_fd(t, from, to, ce) { if ((t, from) in fd) put(t, to, fd[t, from], mode[t, from], ce) }
    function listing(p,   t, n, out) {
      t = owner[p]; out = ""
      for (n = 0; n <= top[t]; n++)
        if ((t, n) in fd) out = out (out == "" ? "" : ", ") n " " fd[t, n] (mode[t, n] == "" ? "" : " " mode[t, n])
      return p ": " (out == "" ? "none" : out)
    }
    # The descriptor written N<object> at position at of text: fd_n and fd_object.
    function named(text, at,   s, close_at) {
      s = substr(text, at)
      if (!match(s, /^[0-9]+</)) return 0
      fd_n = substr(s, 1, RLENGTH - 1); s = substr(s, RLENGTH + 1)
      close_at = index(s, ">"); fd_object = substr(s, 1, close_at - 1)
      return 1
    }
    function opened_mode(text) {
      return text ~ /O_RDWR/ ? "rw" : text ~ /O_WRONLY/ ? "w" : "r"
    }
    # Applies the call that returned on line at to its process'"'"'s table; keeps the table
    # to show when the call changed it.
    function apply(p, call, at,   t, name, args, r, n, changed, k, kid) {
      t = owner[p]; name = call; sub(/\(.*/, "", name); args = substr(call, length(name) + 2)
      r = call; if (!sub(/.*\) += /, "", r)) r = "-1"; sub(/[< ].*/, "", r)
      # What strace names the first descriptor, when the replay holds something else.
      if (named(args, 1) && (!((t, fd_n) in fd) || fd[t, fd_n] != fd_object)) put(t, fd_n, fd_object, "", 0)
      if (r + 0 < 0 || r == "?") return
      changed = 1
      if (name == "openat" || name == "open" || name == "creat") {
        if (match(call, /\) += [0-9]+</) && named(call, RSTART + index(substr(call, RSTART), "=") + 1))
          put(t, fd_n, fd_object, opened_mode(args), call ~ /O_CLOEXEC/)
      } else if ((name == "pipe" || name == "pipe2") && named(args, 2)) {
        put(t, fd_n, fd_object, "r", args ~ /O_CLOEXEC/); k = index(args, ", ")
        if (named(args, k + 2)) put(t, fd_n, fd_object, "w", args ~ /O_CLOEXEC/)
      } else if (name == "socketpair" && match(args, /\[[0-9]+</)) {
        k = RSTART + 1; named(args, k); put(t, fd_n, fd_object, "rw", args ~ /SOCK_CLOEXEC/)
        k = k + index(substr(args, k), ", ") + 1
        if (named(args, k)) put(t, fd_n, fd_object, "rw", args ~ /SOCK_CLOEXEC/)
      } else if (name == "dup" && named(args, 1)) copy_fd(t, fd_n, r, 0)
      else if ((name == "dup2" || name == "dup3") && named(args, 1)) {
        if (fd_n != r) copy_fd(t, fd_n, r, args ~ /O_CLOEXEC/)
        else changed = 0
      } else if (name == "fcntl" && named(args, 1)) {
        if (args ~ /F_DUPFD/) copy_fd(t, fd_n, r, args ~ /F_DUPFD_CLOEXEC/)
        else if (args ~ /F_SETFD/) { cloexec[t, fd_n] = args ~ /FD_CLOEXEC/; changed = 0 }
        else changed = 0
      } else if (name == "close" && named(args, 1)) drop(t, fd_n)
      else if (name ~ /^(clone|clone3|fork|vfork)$/ && r + 0 > 0) {
        kid = r; born[kid] = 1
        if (call ~ /CLONE_FILES/) owner[kid] = t
        else {
          owner[kid] = kid
          for (n = 0; n <= top[t]; n++) if ((t, n) in fd) put(kid, n, fd[t, n], mode[t, n], cloexec[t, n])
          snap[at] = listing(kid); snap_pid[at] = kid
        }
        # The calls of the child that returned before the clone did, on its new table.
        for (k = 1; k <= waiting_n[kid]; k++) apply(kid, waiting_call[kid, k], waiting_at[kid, k])
        changed = 0
      } else if (name == "execve") {
        for (n = 0; n <= top[t]; n++) if (((t, n) in fd) && cloexec[t, n]) drop(t, n)
      } else changed = 0
      if (changed) { snap[at] = listing(p); snap_pid[at] = p }
    }
    BEGIN {
      dir = ""
      # The lines of code, by the line of the file where each call returned.
      sites = ENVIRON["TRACE_SITES"]; table = ENVIRON["TRACE_TABLE"]
      while (sites != "" && (getline line < sites) > 0) {
        k = index(line, "\t"); site[substr(line, 1, k - 1)] = substr(line, k + 1)
      }
      n = split(table, names, "\n")
      for (i = 1; i <= n; i++) if (split(names[i], parts, "\t") == 3) first_table[parts[1]] = parts[2] "\t" parts[3]
      n = split(shown, names, ","); for (i = 1; i <= n; i++) listed[names[i]] = 1
      n = split("read,readv,write,writev,wait4,waitid,recvfrom,recvmsg,sendto,sendmsg," \
                "accept,accept4,connect,poll,ppoll,select,pselect6,pause", names, ",")
      for (i = 1; i <= n; i++) waits[names[i]] = 1
    }

    /^ > / { next }
    # First reading: each call whole, where it began, the tables, and the processes of the
    # programs.
    NR == FNR {
      split_line()
      if (FNR == 1) {
        root = pid; owner[root] = root; born[root] = 1
        for (n in first_table) { split(first_table[n], parts, "\t"); put(root, n, parts[1], parts[2], 0) }
      }
      if (dir == "" && match(rest, /AT_FDCWD<[^>]*>/)) dir = substr(rest, RSTART + 9, RLENGTH - 10)
      start[FNR] = FNR
      if (kind == "start") { open[pid] = FNR; whole[FNR] = rest; next }
      if (kind == "end") {
        began = open[pid]; delete open[pid]; start[FNR] = began
        head = whole[began]; sub(/ <unfinished \.\.\.>$/, "", head)
        tail = rest; sub(/^<\.\.\. [a-z0-9_]+ resumed>/, "", tail)
        whole[began] = head tail
      } else whole[FNR] = rest
      call = whole[start[FNR]]; done_at[start[FNR]] = FNR
      if (pid in born) apply(pid, call, start[FNR])
      else { k = ++waiting_n[pid]; waiting_call[pid, k] = call; waiting_at[pid, k] = start[FNR] }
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
      if (mine && left == "") left = pid
      name = call; sub(/\(.*/, "", name)
      if (!(name in waits)) {
        if (kind != "end") { finish_pending(); show(call who) }
        next
      }
      if (kind == "start") {
        finish_pending(); pending = "    " pid " " relative(rest) who; pending_pid = pid; waiting = began; next
      }
      if (kind == "end" && pending != "" && waiting == began) { pending = ""; show(call who); next }
      finish_pending(); show(rest who)
    }
    # A text cut into pieces of at most w characters, after a blank where one is near the
    # end of a piece; the later pieces are indented.
    function pieces(text, w,   n, cut, k) {
      n = 0
      while (length(text) > w) {
        cut = w
        for (k = w; k > w / 2; k--) if (substr(text, k, 1) == " ") { cut = k; break }
        piece[++n] = substr(text, 1, cut); text = "      " substr(text, cut + 1)
      }
      piece[++n] = text
      return n
    }
    END {
      finish_pending()
      if (width + 0 == 0) { for (i = 1; i <= rows; i++) print row_text[i]; exit }
      w = int((width - 3) / 2)
      for (i = 1; i <= rows; i++) {
        text = row_text[i]; sub(/^    /, "", text)
        n = pieces(text, w)
        for (k = 1; k <= n; k++)
          if (row_pid[i] == left) printf "%-" w "s |\n", piece[k]
          else printf "%-" w "s | %s\n", "", piece[k]
      }
    }' "$2" "$2"
}

# call_sites FILE: where each call of FILE, strace -f -k output, came from: a line for each
# call with a stack trace, the number of its line in FILE, a tab, and the text to show.
#
# A stack trace lists the call's frames from the innermost out, each as
# " > FILE(SYMBOL+0xOFFSET) [0xADDRESS]", the address an offset into FILE. The innermost frame
# in one of the programs gives the line: its address is where the function it called
# returns to, the instruction after the call, so the address one before it is the call's
# own (else a call would be named by the line after it). addr2line maps that address to a
# file and a line in the program's debug information, and the line of code is read from
# that file. The frame right above it is the library function the program called (fflush,
# perror, fork), whose call libc made: its name is taken only when it is a name the
# library exports at that very address (nm -D), since a library without debug symbols
# gives its inner functions the name of the nearest exported one before them, a wrong
# one. A call with no frame in the programs comes from the command a program became (sort,
# unzip) and is named by it alone. A function whose last act is a call may jump to it
# instead (a tail call), leaving no frame of its own: then the line named is the one that
# called that function (sendMessages's second write is named by the line that calls
# sendMessages, waitpid's wait4 names wait4).
# shellcheck disable=SC2154 # scratch, bin and here are the tour's, which sources this file
call_sites() {
  local file=$1 work prog
  work=$(mktemp -d "$scratch/.sites.XXXXXX") || return 0
  TRACE_PROGRAMS=$(cd "$bin" && pwd -P)/ awk '
    function hex(s,   i, v) {
      s = tolower(s); sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    function flush(   i, at, out, name) {
      if (call != "" && frames > 0) {
        at = 0
        for (i = 1; i <= frames; i++) if (index(path[i], programs) == 1) { at = i; break }
        if (at) {
          out = call "\tP\t" path[at] "\t" sprintf("0x%x", hex(address[at]) - 1)
          if (at > 1 && offset[at - 1] != "")
            out = out "\t" path[at - 1] "\t" (hex(address[at - 1]) - hex(offset[at - 1])) "\t" hex(offset[at - 1])
          print out
        } else {
          name = ""
          for (i = 1; i <= frames && name == ""; i++)
            if (path[i] !~ /\.so(\.[0-9]+)*$/) { name = path[i]; sub(/.*\//, "", name) }
          print call "\tX\t" name
        }
      }
      call = FNR; frames = 0
    }
    BEGIN { programs = ENVIRON["TRACE_PROGRAMS"] }
    /^ > / {
      line = substr($0, 4)
      if (!match(line, / \[0x[0-9a-f]+\]$/)) next
      at = substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, 1, RSTART - 1)
      # The symbol in the last parentheses, which a C++ name may hold itself.
      if (substr(line, length(line)) != ")") next
      depth = 0
      for (i = length(line); i > 0; i--) {
        c = substr(line, i, 1)
        if (c == ")") depth++
        else if (c == "(" && --depth == 0) break
      }
      if (i == 0) next
      inner = substr(line, i + 1, length(line) - i - 1)
      frames++; path[frames] = substr(line, 1, i - 1); address[frames] = at; offset[frames] = ""
      if (match(inner, /\+0x[0-9a-f]+$/)) offset[frames] = substr(inner, RSTART + 1)
      next
    }
    { flush() }
    END { flush() }' "$file" > "$work/records"
  # The lines of the program addresses, and the names each library exports, each line
  # headed by its file.
  while IFS= read -r prog; do
    mapfile -t addresses < <(TRACE_FILE=$prog awk -F '\t' '$2 == "P" && $3 == ENVIRON["TRACE_FILE"] { print $4 }' \
                               "$work/records" | sort -u)
    addr2line -e "$prog" "${addresses[@]}" | paste <(printf '%s\n' "${addresses[@]}") - |
      TRACE_FILE=$prog awk '{ print ENVIRON["TRACE_FILE"] "\t" $0 }' >> "$work/lines"
  done < <(awk -F '\t' '$2 == "P" { print $3 }' "$work/records" | sort -u)
  while IFS= read -r prog; do
    [ -n "${trace_symbols[$prog]:-}" ] || trace_symbols[$prog]=$(nm -D -S --defined-only "$prog" 2>/dev/null)
    printf '%s\n' "${trace_symbols[$prog]}" |
      TRACE_FILE=$prog awk '{ print ENVIRON["TRACE_FILE"] "\t" $0 }' >> "$work/symbols"
  done < <(awk -F '\t' '$2 == "P" && $5 != "" { print $5 }' "$work/records" | sort -u)
  touch "$work/lines" "$work/symbols"
  TRACE_HERE=$here/ awk -F '\t' '
    function hex(s,   i, v) {
      s = tolower(s); sub(/^0x/, "", s); v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    # Line n of file, trimmed ("" when there is none).
    function code(file, n,   line, k) {
      if (!(file in read_in)) {
        read_in[file] = 1; k = 0
        while ((getline line < file) > 0) source[file, ++k] = line
        close(file)
      }
      line = (file, n) in source ? source[file, n] : ""
      gsub(/^[ \t]+|[ \t]+$/, "", line)
      return line
    }
    # A better name of two for one address: an ordinary one before one with an underscore.
    function better(a, b) {
      if ((a ~ /^_/) != (b ~ /^_/)) return a ~ /^_/ ? b : a
      return length(b) < length(a) ? b : a
    }
    BEGIN { here = ENVIRON["TRACE_HERE"] }
    FILENAME ~ /\/lines$/ { at[$1, $2] = $3; next }
    FILENAME ~ /\/symbols$/ {
      # ADDRESS SIZE TYPE NAME, or ADDRESS TYPE NAME for a symbol of no given size
      n = split($2, word, " ")
      if (n == 3) { word[4] = word[3]; word[3] = word[2]; word[2] = "" }
      if (word[3] !~ /^[TtWi]$/) next
      name = word[4]; sub(/@.*/, "", name); key = $1 SUBSEP hex(word[1])
      if (key in exported) name = better(exported[key], name)
      exported[key] = name
      if (word[2] != "" && (!(key in size) || hex(word[2]) > size[key])) size[key] = hex(word[2])
      next
    }
    $2 == "X" && $3 != "" { print $1 "\tfrom " $3 " (not one of the programs: no line)"; next }
    $2 == "X" { print $1 "\t(its stack trace ends inside a library: no line)"; next }
    {
      where = at[$3, $4]; sub(/ \(discriminator [0-9]+\)$/, "", where)
      key = $5 SUBSEP $6; function_name = ""
      if ((key in exported) && (!(key in size) || $7 + 0 < size[key])) function_name = exported[key]
      file = where; sub(/:[0-9?]+$/, "", file); n = substr(where, length(file) + 2)
      text = function_name == "" ? "from" : "from " function_name
      line = n ~ /^[0-9]+$/ ? code(file, n) : ""
      if (function_name == "puts" && line ~ /printf/ && line !~ /puts/)
        text = text " (this printf, which the compiler made a puts)"
      if (line == "") { if (function_name != "") print $1 "\t" text; next }
      if (index(file, here) == 1) file = substr(file, length(here) + 1)
      print $1 "\t" text (function_name == "" ? " " : ", ") file ":" n ": " line
    }' "$work/lines" "$work/symbols" "$work/records"
  rm -rf "$work"
}

# table_of PID: what the shell that strace starts holds as descriptors 0, 1 and 2, as lines
# "N<TAB>OBJECT<TAB>MODE": the tour's 0 and 1, and 1 again as 2, since strace runs with
# 2>&1, where PID is the tour's process that starts strace. The access mode is the low
# bits of the flags /proc shows in octal.
table_of() {
  local n from object flags pid=$1
  for n in 0 1 2; do
    from=$n; [ "$n" != 2 ] || from=1
    object=$(readlink "/proc/$pid/fd/$from" 2>/dev/null) || continue
    flags=$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$pid/fdinfo/$from" 2>/dev/null)
    case ${flags: -1} in
      0|4) printf '%s\t%s\tr\n' "$n" "$object" ;;
      1|5) printf '%s\t%s\tw\n' "$n" "$object" ;;
      *) printf '%s\t%s\trw\n' "$n" "$object" ;;
    esac
  done
}

# terminal_table FILE: table_of's lines for a command run on script's pseudo-terminal,
# which script gives as 0, 1 and 2, opened for reading and writing; its name is the first
# terminal that strace's -y named in FILE.
terminal_table() {
  local n terminal
  terminal=$(grep -o -m 1 '/dev/pts/[0-9]*' "$1") || return 0
  for n in 0 1 2; do printf '%s\t%s\trw\n' "$n" "$terminal"; done
}

# stacks_usable: whether strace gives stack traces here and addr2line maps them; when they
# cannot, trace_stacks says why.
trace_stacks='' trace_stacks_told=false
declare -A trace_symbols=()
stacks_usable() {
  if [ -z "$trace_stacks" ]; then
    trace_stacks=yes
    if ! command -v addr2line >/dev/null || ! command -v nm >/dev/null; then
      trace_stacks="addr2line and nm (binutils) are not installed"
    elif ! strace -k -qq -e trace=none -o /dev/null true 2>/dev/null; then
      trace_stacks="this strace gives no stack traces (it was built without libunwind or libdw)"
    fi
  fi
  [ "$trace_stacks" = yes ]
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
  # -k adds each call's stack trace, from which call_sites names its line of code. Where
  # tables are shown, every call that changes one is traced, in every process, so that
  # the replay holds each table whole.
  local traced=execve,openat,$shown stack=() tour_pid=$BASHPID unwound=true
  [[ ! ,$shown, =~ ,(pipe|pipe2|socketpair|clone|dup2|close|openat|execve), ]] ||
    traced+=,pipe,pipe2,socketpair,clone,clone3,fork,vfork,dup,dup2,dup3,fcntl,close
  # pgrep opens several files of every process in /proc, and the openat and close of each
  # are traced too; strace's stack trace of a call reads the process's memory map and the
  # files of its libraries, milliseconds a call, so a command that runs pgrep is traced
  # without them (seconds saved, on a machine running a few hundred processes).
  if stacks_usable; then
    if [[ $1 =~ (^|[^[:alnum:]_-])pgrep([^[:alnum:]_-]|$) ]]; then unwound=false
    else stack=(-k)
    fi
  fi
  local command=(strace -f -y -qq "${stack[@]}" -s 48 -e signal='!SIGCHLD' -e trace="$traced"
    -o "$scratch/.calls" bash -c "$(with_statuses "$1")")
  # Both ways waited for so that Ctrl-C ends the tour at once: strace holds fatal signals
  # while its command runs.
  if [ "${2:-}" = terminal ]; then
    # run_terminal's pseudo-terminal, for strace and what it runs.
    local line
    line=$(quoted_words "${command[@]}")
    on_pseudo_terminal "$line" {unexpected_fd}>&- {status_fd}>&-
  else
    interruptibly "${command[@]}" 2>&1 {unexpected_fd}>&- {status_fd}>&-
  fi
  show_statuses $?
  local seen=''
  if [ -f "$scratch/.calls" ]; then
    [ ${#stack[@]} -eq 0 ] || call_sites "$scratch/.calls" > "$scratch/.sites"
    local start
    if [ "${2:-}" = terminal ]; then start=$(terminal_table "$scratch/.calls")
    else start=$(table_of "$tour_pid")
    fi
    seen=$(program_calls "$shown" "$scratch/.calls" "$( [ ! -f "$scratch/.sites" ] || echo "$scratch/.sites")" \
             "$start" "$(lane_width "$tour_pid")")
  fi
  rm -f "$scratch/.calls" "$scratch/.sites"
  [ -n "$seen" ] || return 0
  printf 'system calls (%s), in the order they happened:\n' "$shown"
  [[ $seen != *'<unfinished ...>'* ]] ||
    printf '(a call that waits shows where it began, <unfinished ...>,\n and where it returned, <... resumed>)\n'
  if ! $unwound; then
    notice "this command's pgrep opens several files of every process in /proc; a stack trace"
    notice "of each of those calls (strace -k) would take seconds, so this run is traced without"
    notice "them: its calls are shown without the lines of code that made them"
  fi
  if [ "$trace_stacks" != yes ] && ! $trace_stacks_told; then
    notice "$trace_stacks: the calls are shown without the lines of code that made them"
    trace_stacks_told=true
  fi
  printf '%s\n' "$seen"
}
