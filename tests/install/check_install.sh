#!/bin/sh
# Installs harbor from BUILD_DIR into a scratch prefix, then builds the consumer
# against it twice: with find_package(harbor) and with pkg-config.
set -eu
SRC=$1 BUILD=$2 WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
test -f "$WORK/prefix/include/harbor/db.h"
"$WORK/prefix/bin/harbor_inspect" --help >/dev/null

cmake -S "$SRC/tests/install/consumer" -B "$WORK/cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/cmake" >/dev/null
"$WORK/cmake/consumer" "$WORK/a.db"

PC_DIR=$(dirname "$(find "$WORK/prefix" -name harbor.pc)")
export PKG_CONFIG_PATH="$PC_DIR"
${CXX:-c++} -std=c++20 "$SRC/tests/install/consumer/consumer.cc" -o "$WORK/pc_consumer" \
  $(pkg-config --cflags --libs harbor) -Wl,-rpath,"$(pkg-config --variable=libdir harbor)"
"$WORK/pc_consumer" "$WORK/b.db"
