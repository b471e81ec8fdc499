# What tells one build of the agent from another: its version and the release key it trusts.
# Both are compiled into one small object, so that another build of the same sources (a test's
# next release, say) is a link of the same objects with that one object made again.
set(DORV_VERSION "0.6.49" CACHE STRING "Agent version (major.minor.patch)")
# The Ed25519 public key that release manifests are signed with, as 44 characters of standard
# Base64; its private key stays with the release process. Without it this build refuses every
# offered release as unsigned.
set(DORV_RELEASE_KEY "" CACHE STRING "Release verification key (Ed25519 public key, 44 characters of Base64)")

# dorv_build_identity(<target> <version> <release key>): an object library with those values.
function(dorv_build_identity name version key)
  string(LENGTH "${key}" key_length)
  if(NOT key_length EQUAL 0 AND (NOT key_length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$"))
    message(FATAL_ERROR "${name}: the release key must be 44 characters of standard Base64")
  endif()
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "${name}: the version must be major.minor.patch")
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/src/proto/build_identity.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE DORV_VERSION="${version}" DORV_RELEASE_KEY="${key}")
  dorv_warnings(${name})
endfunction()

# dorv_update_pair(<key file> <running program> <next program> <next version>): two builds of
# the agent that trust the release key in <key file>, made here unless it is there already: this
# version, and the next. Each is a link of the agent's objects with its own identity object, so
# the pair costs two links, not a second build. The key belongs to the build folder only.
function(dorv_update_pair key_file running_program next_program next_version)
  if(NOT EXISTS ${key_file})
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${key_file} RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "openssl could not make the release key ${key_file}")
    endif()
  endif()
  execute_process(COMMAND bash -c "openssl pkey -in '${key_file}' -pubout -outform DER | tail -c 32 | base64"
    OUTPUT_VARIABLE public OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(programs ${running_program} ${next_program})
  set(versions ${DORV_VERSION} ${next_version})
  foreach(build IN ZIP_LISTS programs versions)
    set(program ${build_0})
    dorv_build_identity(${program}_identity ${build_1} ${public})
    add_executable(${program} ${PROJECT_SOURCE_DIR}/src/app/agent/main.cpp)
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    # The identity's objects come first on the link line: the libraries' own is then not taken.
    target_link_libraries(${program} PRIVATE ${program}_identity dorv_agent_app)
  endforeach()
endfunction()
