#!/bin/sh
# Checks the English catalogue against the sources:
#   every marked text (KOMRI_TEXT) has its translation in en.po,
#   every entry of en.po is still a text of the program,
#   every non-ASCII string of the sources is marked (or listed in not-messages.pot).
# usage: check-catalogue.sh SOURCE_DIR TEMPLATE WORK_DIR
set -eu
SOURCE=$1
TEMPLATE=$2
WORK=$3
mkdir -p "$WORK"
cd "$SOURCE"

echo "texts without an English translation in po/en.po:"
msgcmp po/en.po "$TEMPLATE"
echo "  none"
echo "entries of po/en.po that are no text of the program:"
msgcmp --use-untranslated "$TEMPLATE" po/en.po
echo "  none"

find src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort > "$WORK/sources.txt"
xgettext --extract-all --language=C++ --from-code=UTF-8 --no-wrap --add-location=file \
  --exclude-file=po/not-messages.pot -f "$WORK/sources.txt" -o "$WORK/all-strings.pot" 2>/dev/null
LC_ALL=C.UTF-8 msggrep --msgid -E -e '[^[:cntrl:] -~]' -o "$WORK/non-ascii.pot" "$WORK/all-strings.pot"
echo "non-ASCII strings of the sources that are not marked with KOMRI_TEXT:"
if [ -f "$WORK/non-ascii.pot" ]; then msgcmp --use-untranslated "$TEMPLATE" "$WORK/non-ascii.pot"; fi
echo "  none"
