#!/bin/sh
# Checks that the driver library is kernel code: no static constructors,
# nothing from the C++ runtime (exceptions, RTTI, operator new, std::).
set -eu
lib="$1"
status=0
if readelf -SW "$lib" | grep -Eq '\.(init_array|ctors)'; then
  echo "driver objects carry static constructors:" >&2
  readelf -SW "$lib" | grep -E 'File:|\.(init_array|ctors)' >&2
  status=1
fi
bad=$(nm -u -C "$lib" | grep -E 'std::|__cxa_|__gxx_|operator new|operator delete|typeinfo|_Unwind' || true)
if [ -n "$bad" ]; then
  echo "driver objects use the C++ runtime:" >&2
  echo "$bad" >&2
  status=1
fi
exit $status
