#!/bin/sh
# Runs a Windows program under wine, as the emulator of the Windows build.
#
# The first run starts a wine server that outlives it by a minute, and the
# services wine starts with it, all with their output on /dev/null: a
# service that inherited a caller's pipe would keep ninja or ctest waiting
# for its end, and starting wine afresh costs seconds for every test.
export WINEDEBUG=-all
# No prompts to install wine's .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
lock="${TMPDIR:-/tmp}/sonbit-wine-$(id -u).lock"
{
  flock 9
  # The lock is not handed on: a server or service that kept it would hold
  # every later run.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
} 9>"$lock"
exec wine "$@"
