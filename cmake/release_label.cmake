# The label that opens every signed release manifest; a release's builds and its signing agree on
# it. Included by every build that compiles the manifest code.
set(DORV_RELEASE_LABEL "linkvane-release-1" CACHE STRING "Release manifest label (18 ASCII characters)")
string(LENGTH "${DORV_RELEASE_LABEL}" label_length)
if(NOT label_length EQUAL 18 OR NOT DORV_RELEASE_LABEL MATCHES "^[A-Za-z0-9._-]+$")
  message(FATAL_ERROR "DORV_RELEASE_LABEL must be 18 letters, digits, dots, underscores or hyphens")
endif()
