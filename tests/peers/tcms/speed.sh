#!/bin/sh
# The TCMS stand-in's speed for snmpd (pass_persist, loaded under .1.3.6.1.4.1.99999.1.1, the test
# STADLER-IM-MIB of tests/easysnmp/mibs): im0vstValid answers 1 and im0vstSpeed a speed in km/h as
# text, following a two-minute cycle of the wall clock: 10 s standing, up to 90 km/h, 10 s at 90,
# down again and 10 s standing, so the derived near stop turns from Stopped to Rolling and back.
base=.1.3.6.1.4.1.99999.1.1
speed_tenths() {
  p=$(($(date +%s) % 120))
  if [ "$p" -lt 10 ]; then echo 0
  elif [ "$p" -lt 55 ]; then echo $(((p - 10) * 20))
  elif [ "$p" -lt 65 ]; then echo 900
  elif [ "$p" -lt 110 ]; then echo $(((110 - p) * 20))
  else echo 0
  fi
}
while read -r cmd; do
  case "$cmd" in
    PING) echo PONG ;;
    get)
      read -r oid
      case "$oid" in
        "$base.1.0") printf '%s\ninteger\n1\n' "$oid" ;;
        "$base.2.0") v=$(speed_tenths); printf '%s\nstring\n%d.%d\n' "$oid" $((v / 10)) $((v % 10)) ;;
        *) echo NONE ;;
      esac ;;
    getnext) read -r oid; echo NONE ;;
    set) read -r oid; read -r value; echo not-writable ;;
    *) echo NONE ;;
  esac
done
