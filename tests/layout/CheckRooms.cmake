# Checks that every arrow between the rooms of src/ points one way:
#   - no room reaches itself through the libraries it links (no cycle), and
#   - a source file includes headers only of its own room and of the rooms its
#     library links, directly or through them.
#
#   cmake -DROOMS=<file> -DSOURCE_DIR=<src folder> -P CheckRooms.cmake
#
# ROOMS holds one line per room: <target>|<folder under SOURCE_DIR>|<linked,targets>.
# Linked targets that are not rooms (FFmpeg, threads) are ignored. Fails with
# one line per fault.

cmake_minimum_required(VERSION 3.20)

file(STRINGS "${ROOMS}" lines)
set(rooms "")
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 target)
  list(GET fields 1 dir)
  list(LENGTH fields n)
  set(deps "")
  if(n GREATER 2)
    list(GET fields 2 deps)
    string(REPLACE "," ";" deps "${deps}")
  endif()
  list(APPEND rooms ${target})
  set(dir_${target} "${dir}")
  set(deps_${target} "${deps}")
endforeach()

set(faults "")

# The rooms each room reaches through its links, itself only if there is a cycle.
foreach(room IN LISTS rooms)
  set(reach "")
  set(todo ${deps_${room}})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT (next IN_LIST rooms) OR (next IN_LIST reach))
      continue()
    endif()
    list(APPEND reach ${next})
    list(APPEND todo ${deps_${next}})
  endwhile()
  if(room IN_LIST reach)
    list(APPEND faults "${room} links itself back through its own dependencies")
  endif()
  set(reach_${room} "${reach}")
endforeach()

# The room a path under SOURCE_DIR belongs to: the one with the longest folder
# the path lies in, or nothing.
function(room_of path out)
  set(best "")
  set(bestLength 0)
  foreach(room IN LISTS rooms)
    set(dir "${dir_${room}}/")
    string(LENGTH "${dir}" length)
    string(FIND "${path}" "${dir}" at)
    if(at EQUAL 0 AND length GREATER bestLength)
      set(best ${room})
      set(bestLength ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

foreach(room IN LISTS rooms)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/${dir_${room}}/*.h" "${SOURCE_DIR}/${dir_${room}}/*.cpp")
  foreach(file IN LISTS files)
    room_of("${file}" owner)
    if(NOT owner STREQUAL room)
      continue()  # a nested room's file
    endif()
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${include}")
      room_of("${header}" target)
      # Headers beside the file, or outside every room, are not arrows.
      if(NOT target OR target STREQUAL room)
        continue()
      endif()
      if(NOT target IN_LIST reach_${room})
        list(APPEND faults "${file} includes ${header} of ${target}, which ${room} does not link")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "arrows that point the wrong way:\n  ${text}")
endif()
list(LENGTH rooms count)
message(STATUS "${count} rooms, every arrow one way")
