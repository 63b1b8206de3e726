# Fails when a file under src/core includes a folder on a higher floor than its
# own. Floors, bottom to top: util; page, row; pool; storage, index; wal, table;
# db. Two folders on one floor stay independent of each other, so that either
# can change without the other noticing.
#
# index/ has floors of its own, seen only from inside it: the shared node code
# (btree), the data pages and the index catalog at the bottom; the handler
# interfaces and the integrity check's shared walks (check) above them; one
# folder per index kind above those, each independent of the others and each
# with its handler, its page code and its part of the check; and at the top
# the row operations across a table's indexes, the place that knows every
# kind.
# From outside, index/ is one folder on its floor.
set(floor_util 0)
set(floor_page 1)
set(floor_row 1)
set(floor_pool 2)
set(floor_storage 3)
set(floor_index 3)
set(floor_wal 4)
set(floor_table 4)
set(floor_db 5)

set(floor_index/btree 0)
set(floor_index/datapage 0)
set(floor_index/catalog 0)
set(floor_index/registry 1)
set(floor_index/check 1)
set(floor_index/primary 2)
set(floor_index/secondary 2)
set(floor_index/compose 2)
set(floor_index/time 2)
set(floor_index/rows 3)

# The folder of a path below core/ as floors know it: the top folder, or
# index/<sub> inside index/ (a file right in index/ has no floor).
function(floor_folder path out)
  if(path MATCHES "^index/([^/]+)/")
    set(${out} "index/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^index/")
    set(${out} "index/." PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" top "${path}")
    set(${out} "${top}" PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(SRC_DIR "${SRC_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${SRC_DIR}/core ${SRC_DIR}/core/*.h ${SRC_DIR}/core/*.cc)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${SRC_DIR}/core")
endif()
set(bad "")
foreach(src IN LISTS sources)
  floor_folder("${src}" folder)
  if(NOT DEFINED floor_${folder})
    string(APPEND bad "  ${src}: folder '${folder}' has no floor\n")
    continue()
  endif()
  file(STRINGS ${SRC_DIR}/core/${src} includes REGEX "^#include \"core/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"core/([^\"]+)\".*" "\\1" path "${line}")
    floor_folder("${path}" target)
    # Inside index/ the folders compare by index/'s own floors; across its
    # border, by the top floors.
    set(from "${folder}")
    if(NOT (folder MATCHES "^index/" AND target MATCHES "^index/"))
      string(REGEX REPLACE "/.*" "" from "${folder}")
      string(REGEX REPLACE "/.*" "" target "${target}")
    endif()
    if(NOT DEFINED floor_${target})
      string(APPEND bad "  ${src}: includes unknown folder '${target}'\n")
    elseif(NOT target STREQUAL from AND NOT floor_${target} LESS floor_${from})
      string(APPEND bad "  ${src} (floor ${floor_${from}} as ${from}) includes ${target} (floor ${floor_${target}})\n")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes that do not point down:\n${bad}")
endif()
