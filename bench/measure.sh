# Sourced by the benchmarks: runs a command under /usr/bin/time -v and reads its wall time and peak
# resident memory.
#   measured OUTPUT REPORT COMMAND...
# Runs COMMAND with its standard output in OUTPUT and its standard error, followed by the report of
# time -v, in REPORT. Sets wall (as time -v prints it: m:ss.cc or h:mm:ss), wall_seconds and rss_mib
# (peak resident memory in MiB). Its status is the command's.
measured() {
  local status=0
  /usr/bin/time -v "${@:3}" >"$1" 2>"$2" || status=$?
  wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$2")
  wall_seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  rss_mib=$(awk '/Maximum resident set size/ {printf "%.1f", $NF / 1024}' "$2")
  return "$status"
}
