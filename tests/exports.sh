#!/bin/sh
# Compares the dynamic symbols that libmokadu.so defines with the functions
# that the public headers declare (every declaration carries MOKADU_API).
lib=$1; inc=$2
want=$(grep -h 'MOKADU_API' "$inc"/mokadu/*.h | grep -v '#define' |
       sed -E 's/\(.*//; s/.*[ *]([A-Za-z_][A-Za-z0-9_]*)$/\1/' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sed 's/@.*//' | sort -u)
if [ "$want" = "$have" ]; then
  echo "exports match: $(echo "$have" | wc -l) functions"; exit 0
fi
echo "declared (<) versus exported (>):"
echo "$want" > /tmp/mokadu_want.$$; echo "$have" > /tmp/mokadu_have.$$
diff /tmp/mokadu_want.$$ /tmp/mokadu_have.$$; rm -f /tmp/mokadu_want.$$ /tmp/mokadu_have.$$
exit 1
