# The setting names the service start script passes on, read from the controller's own
# table (core/settings.cpp) so the two lists cannot drift. "daemon" and "filename" are
# set by the script itself.
file(STRINGS ${CMAKE_SOURCE_DIR}/core/settings.cpp kivo_setting_lines REGEX "^    {\"[a-z_]+\",")
set(KIVO_SETTING_NAMES "")
foreach(line ${kivo_setting_lines})
  string(REGEX REPLACE "^    {\"([a-z_]+)\",.*" "\\1" name "${line}")
  if(NOT name STREQUAL "daemon" AND NOT name STREQUAL "filename")
    string(APPEND KIVO_SETTING_NAMES " ${name}")
  endif()
endforeach()
string(STRIP "${KIVO_SETTING_NAMES}" KIVO_SETTING_NAMES)
