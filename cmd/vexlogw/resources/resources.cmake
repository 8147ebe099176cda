# Icon, version block and manifest of vexlogw.exe, compiled by windres and
# linked into the vexlogw target. Included from cmd/vexlogw/CMakeLists.txt on
# Windows builds only.
enable_language(RC)

set(VEXLOGW_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The resource files spell the version out (windres and the manifest parser
# see them as they are); a bumped project version must not leave them behind.
file(READ ${VEXLOGW_RESOURCE_DIR}/vexlogw.rc vexlogw_rc_text)
file(READ ${VEXLOGW_RESOURCE_DIR}/vexlogw.manifest vexlogw_manifest_text)
string(REPLACE "." "," vexlogw_version_commas "${PROJECT_VERSION}")
foreach(expected
    "FILEVERSION ${vexlogw_version_commas}\n"
    "PRODUCTVERSION ${vexlogw_version_commas}\n"
    "VALUE \"FileVersion\", \"${PROJECT_VERSION}\""
    "VALUE \"ProductVersion\", \"${PROJECT_VERSION}\"")
  string(FIND "${vexlogw_rc_text}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "vexlogw.rc does not carry the project version ${PROJECT_VERSION}: missing ${expected}")
  endif()
endforeach()
string(FIND "${vexlogw_manifest_text}" "version=\"${PROJECT_VERSION}\"" found)
if(found EQUAL -1)
  message(FATAL_ERROR "vexlogw.manifest does not carry the project version ${PROJECT_VERSION}")
endif()

target_sources(vexlogw PRIVATE ${VEXLOGW_RESOURCE_DIR}/vexlogw.rc)
# windres finds the icon and the manifest through the include path.
set_property(SOURCE ${VEXLOGW_RESOURCE_DIR}/vexlogw.rc APPEND PROPERTY INCLUDE_DIRECTORIES
  ${VEXLOGW_RESOURCE_DIR})
set_property(SOURCE ${VEXLOGW_RESOURCE_DIR}/vexlogw.rc APPEND PROPERTY OBJECT_DEPENDS
  ${VEXLOGW_RESOURCE_DIR}/vexlogw.ico ${VEXLOGW_RESOURCE_DIR}/vexlogw.manifest)
