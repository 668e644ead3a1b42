#!/bin/sh
# Stands in for upscayl-bin where the tests need what the real program will
# not do on demand. What it does comes from the file "mode" beside it; it
# leaves its process id in "pid" and its arguments, one a line, in "args".
#   copy          copies the input to the output, with progress lines
#   progress      says 45.67 %, waits for a file "go" beside it, then copies
#   fail N        N numbered error lines (a percentage among them), then exit 1
#   hang          says 12.5%, then waits on a child that sleeps ("sleep.pid")
#   no_output     says 100.00% and ends well without writing anything
here=$(dirname "$0")
read -r mode count < "$here/mode"
echo $$ > "$here/pid"
printf '%s\n' "$@" > "$here/args"
input="" output=""
while [ $# -gt 0 ]; do
  case $1 in
    -i) input=$2; shift ;;
    -o) output=$2; shift ;;
  esac
  shift
done
case $mode in
  copy)
    echo "0.00%" >&2
    cp "$input" "$output"
    echo "100.00%" >&2 ;;
  progress)
    echo " 45.67 % " >&2
    while [ ! -e "$here/go" ]; do sleep 0.02; done
    cp "$input" "$output"
    echo "100%" >&2 ;;
  fail)
    n=1
    while [ "$n" -le "$count" ]; do
      echo "error $n" >&2
      [ "$n" -eq 2 ] && echo "50%" >&2
      n=$((n + 1))
    done
    # Standard output is not read: this line must not reach the message.
    echo "noise on standard output"
    exit 1 ;;
  hang)
    echo "12.5%" >&2
    sleep 600 &
    echo $! > "$here/sleep.pid"
    wait ;;
  no_output)
    echo "100.00%" >&2 ;;
esac
