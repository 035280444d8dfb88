# nlohmann-json for the mingw build: Debian's header-only package, through the folder of
# host headers that the top CMakeLists.txt makes (its own /usr/include is Linux's).
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${POSTWICK_HOST_HEADERS}
    INTERFACE_INCLUDE_DIRECTORIES ${POSTWICK_HOST_HEADERS})
endif()
set(nlohmann_json_FOUND TRUE)
