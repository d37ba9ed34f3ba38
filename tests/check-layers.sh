#!/bin/sh
# Checks the includes of src/ against the layers (docs/ARCHITECTURE.md): a
# source includes headers of its own layer and of the layers its layer may
# use, every quoted include names the folder of its layer, and the headers of
# FFmpeg, Qt and FUSE are included only where those libraries are linked.
# Each include that breaks a rule is listed.
# usage: check-layers.sh SOURCE_DIR
set -eu
cd "$1/src"

find . \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort | xargs grep -Hn '^[[:space:]]*#[[:space:]]*include' |
awk '
# The layer of a path below src/: its first folder; the front ends of app/ are
# layers of their own above the engine.
function layer(path,    n, part) {
  n = split(path, part, "/")
  if (part[1] == "app" && n > 2) return "app/" part[2]
  return part[1]
}
function fail(text) {
  print "src/" file ":" number ": " text
  status = 1
}
BEGIN {
  # What each layer may include besides itself.
  uses["base"] = ""
  uses["platform"] = "base"
  uses["plugin"] = "platform base"
  uses["media"] = "platform base"
  uses["dshow"] = "platform base"
  uses["avi"] = "media platform base"
  uses["readers"] = "avi dshow media plugin platform base"
  uses["app"] = "readers dshow avi media plugin platform base"
  uses["app/cli"] = "app " uses["app"]
  uses["app/gui"] = "app " uses["app"]
  uses["app/mount"] = "app " uses["app"]
  status = 0
}
{
  file = $0
  sub(/:.*/, "", file)
  sub(/^\.\//, "", file)
  number = $0
  sub(/^[^:]*:/, "", number)
  sub(/:.*/, "", number)
  text = $0
  sub(/^[^:]*:[0-9]*:/, "", text)
  from = layer(file)
  if (!(from in uses)) {
    fail("src/" from " is no layer")
    next
  }
  if (match(text, /"[^"]*"/)) {
    header = substr(text, RSTART + 1, RLENGTH - 2)
    to = layer(header)
    if (!(to in uses)) {
      fail("\"" header "\" names no layer folder")
    } else if (to != from && index(" " uses[from] " ", " " to " ") == 0) {
      fail(from " includes " header ", of the layer " to " (" from " may use: " (uses[from] == "" ? "none" : uses[from]) ")")
    }
  } else if (match(text, /<[^>]*>/)) {
    header = substr(text, RSTART + 1, RLENGTH - 2)
    if (header ~ /^(libav|libsw)/ && from != "platform") fail("FFmpeg header <" header "> outside src/platform")
    if (header ~ /^(Q|qt)/ && from != "app/gui") fail("Qt header <" header "> outside src/app/gui")
    if (header ~ /^fuse/ && from != "app/mount") fail("FUSE header <" header "> outside src/app/mount")
  }
}
END { exit status }
'
