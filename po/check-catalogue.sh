#!/bin/sh
# Checks the English catalogue against the sources:
#   every marked text (KOMRI_TEXT) has its translation in en.po,
#   every entry of en.po is still a text of the program,
#   every non-ASCII string of the sources is marked (or listed in not-messages.pot).
# Each failure lists the texts concerned.
# usage: check-catalogue.sh SOURCE_DIR TEMPLATE WORK_DIR
set -eu
SOURCE=$1
TEMPLATE=$2
WORK=$3
mkdir -p "$WORK"
cd "$SOURCE"
status=0

# en.po brought up to the sources, as `update-po` would (the msg* tools write
# no file when nothing is left, so none is kept from a run before).
rm -f "$WORK/merged.po" "$WORK/untranslated.po" "$WORK/obsolete.po" "$WORK/non-ascii.pot"
msgmerge --quiet --no-fuzzy-matching --no-wrap po/en.po "$TEMPLATE" -o "$WORK/merged.po"
# A fuzzy translation is left out of the catalogue as well.
msgattrib --untranslated --no-obsolete --no-wrap "$WORK/merged.po" -o "$WORK/untranslated.po"
msgattrib --only-fuzzy --no-obsolete --no-wrap "$WORK/merged.po" >> "$WORK/untranslated.po"
if grep -q '^msgid "..*"$' "$WORK/untranslated.po" 2>/dev/null; then
  echo "texts without an English translation in po/en.po (cmake --build BUILD --target update-po adds them):"
  grep '^msgid "..*"$' "$WORK/untranslated.po"
  status=1
fi
msgattrib --only-obsolete --no-wrap "$WORK/merged.po" -o "$WORK/obsolete.po"
if grep -q '^#~ msgid' "$WORK/obsolete.po" 2>/dev/null; then
  echo "entries of po/en.po that are no text of the program any more:"
  grep '^#~ msgid' "$WORK/obsolete.po"
  status=1
fi

find src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort > "$WORK/sources.txt"
xgettext --extract-all --language=C++ --from-code=UTF-8 --no-wrap --add-location=file \
  --exclude-file=po/not-messages.pot -f "$WORK/sources.txt" -o "$WORK/all-strings.pot" 2>/dev/null

LC_ALL=C.UTF-8 msggrep --msgid -E -e '[^[:cntrl:] -~]' -o "$WORK/non-ascii.pot" "$WORK/all-strings.pot"
if [ -f "$WORK/non-ascii.pot" ] && ! msgcmp --use-untranslated "$TEMPLATE" "$WORK/non-ascii.pot" 2>/dev/null; then
  echo "non-ASCII strings of the sources that are not marked with KOMRI_TEXT:"
  msgcomm --unique --no-wrap "$WORK/non-ascii.pot" "$TEMPLATE" | grep -B1 '^msgid "..*"$' | grep -v '^--$'
  status=1
fi
exit $status
