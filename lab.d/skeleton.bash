# The skeletons of the write tasks, sourced by ./lab: a program's source with its lesson
# left out for the learner to write.
# shellcheck shell=bash

# What a skeleton leaves out beyond the calls: the body of a function, replaced by what it
# has to do. parmatmul's worker walk is the lesson of its write task.
declare -A skeleton_bodies=(
  [parmatmul]='task2
this worker'"'"'s share of the product. arg points to its ThreadInfo. It computes
the cells of C whose number leaves the remainder index when divided by nbThreads
(cell i is row i / size and column i % size of the size x size matrices), each the
sum over k of A[row][k] * B[k][column], and returns nullptr.')

# skeleton NAME SOURCE: SOURCE (NAME's) with each call that it teaches left as a TODO
# comment that names the call, the texts it is given and its failure report; the lines
# that only print (printf, or fprintf on standard output or error) stay, since their texts
# are what the program must print. A comment stays a comment, on a line of its own.
skeleton() {
  local body=${skeleton_bodies[$1]:-}
  BODY_NAME=${body%%$'\n'*} BODY_TEXT=${body#*$'\n'} awk '
    function calls(line,   found, rest, name) {
      found = ""
      rest = line
      while (match(rest, /(pipe|socketpair|fork|close|dup2|execvp|waitpid|open|read|write|shutdown|pthread_create|pthread_join|fopen|fprintf|fclose|fgets|sscanf|fflush|memcpy|sleep|getpid|getppid|signal)\(/)) {
        name = substr(rest, RSTART, RLENGTH - 1)
        if (RSTART == 1 || substr(rest, RSTART - 1, 1) !~ /[A-Za-z0-9_]/)
          found = found (found == "" ? "" : ", then ") name
        rest = substr(rest, RSTART + RLENGTH)
      }
      return found
    }
    function depth(line,   copy) {
      copy = line
      return gsub(/\(/, "(", copy) - gsub(/\)/, ")", copy)
    }
    # The texts a line gives its calls, perror labels aside.
    function texts(line,   found, rest, text) {
      found = ""
      rest = line
      gsub(/perror\("[^"]*"\)/, "", rest)
      while (match(rest, /"([^"\\]|\\.)*"/)) {
        text = substr(rest, RSTART, RLENGTH)
        found = found (found == "" ? "" : ", ") text
        rest = substr(rest, RSTART + RLENGTH)
      }
      return found
    }
    BEGIN { split(ENVIRON["BODY_TEXT"], lesson, "\n") }
    skipping { if ($0 ~ /^}/) { skipping = 0; print } ; next }
    ENVIRON["BODY_NAME"] != "" && index($0, " " ENVIRON["BODY_NAME"] "(") && $0 ~ /\) \{$/ {
      print
      for (i = 1; i in lesson; i++) print "    // " (i == 1 ? "TODO: " : "") lesson[i]
      skipping = 1
      next
    }
    # LINE with the characters inside its strings and character constants made blanks,
    # so that neither a call named in a text nor a // inside one counts.
    function blanked(line,   out, i, c, quote) {
      out = ""
      quote = ""
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (quote != "") {
          if (c == "\\") { out = out "  "; i++; continue }
          if (c == quote) quote = ""
          else c = " "
        } else if (c == "\"" || c == "\047") {
          quote = c
        }
        out = out c
      }
      return out
    }
    {
      # The code of the line, its texts blanked, and apart from it the comment.
      code = blanked($0)
      comment = ""
      source = $0
      if (match(code, /\/\/.*/)) {
        comment = substr($0, RSTART)
        source = substr($0, 1, RSTART - 1)
        code = substr(code, 1, RSTART - 1)
      }
    }
    open > 0 { open += depth(code); next }
    code !~ /^    / || calls(code) == "" || code ~ /^ *(ok = )?(printf\(|fprintf\((stdout|stderr),)/ {
      print
      next
    }
    {
      indent = $0
      sub(/[^ ].*/, "", indent)
      # the comment as it stands in the source, on a line of its own above the TODO
      if (comment != "") print indent comment
      todo = indent "// TODO: " calls(code)
      given = texts(source)
      if (given != "") todo = todo " with " given
      if (match(source, /perror\("[^"]*"\)/)) todo = todo "; on failure, " substr(source, RSTART, RLENGTH)
      if (code ~ /exit\(1\)/) todo = todo " and exit(1)"
      else if (code ~ /return 1;/) todo = todo " and return 1"
      # A variable the call gave its value to stays declared, for the lines after it.
      if (match(code, /^ *[A-Za-z_][A-Za-z0-9_:<>,* ]* [A-Za-z_][A-Za-z0-9_]* = /)) {
        declaration = substr(code, 1, RLENGTH - 3)
        sub(/^ */, "", declaration)
        todo = indent declaration "{};  " substr(todo, length(indent) + 1)
      }
      # A loop or test whose condition makes the call keeps its block.
      if (code ~ /{[^}]*$/ && match(code, /^ *(while|if|for) /)) {
        keyword = substr(code, length(indent) + 1, RLENGTH - length(indent) - 1)
        todo = indent keyword " (false) {  " substr(todo, length(indent) + 1)
      } else if (code ~ /{[^}]*$/) {
        todo = todo "\n" indent "{"
      }
      print todo
      open = depth(code)
    }' "$2"
}
