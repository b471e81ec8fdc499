# Runs the console commands of dorv-agent.exe under Wine and of the Linux dorv-agent, each with
# a fresh data folder, and fails when what they print or their exit codes differ. The data
# folder's path (spelled the way each system spells it) and line ends are the only differences
# allowed.
#
#   cmake -DWINDOWS_AGENT=... -DLINUX_AGENT=... -DWINE_RUNNER=... -DWORK_DIR=... -P compare_agent_output.cmake

if(NOT EXISTS "${LINUX_AGENT}")
  message("SKIP: no Linux dorv-agent at ${LINUX_AGENT} to compare with (build the dev preset first)")
  return()
endif()

# Each case: a name, "|" and the command's arguments; they run in this order on one data folder,
# so "config" after the saving one shows what was saved.
set(cases
  "help|help"
  "usage|"
  "config-first|config"
  "config-save|config -server https://dorv.example.test -token t0ken -share-only"
  "config-show|config"
  "config-bad-option|config -bogus"
  "unknown-command|frobnicate"
  "tenvo-help|tenvo help"
  "tenvo-version|tenvo machines --version"
  "tenvo-bad-timeout|tenvo --timeout=0 machines"
  "tenvo-unknown|tenvo frobnicate"
  "api-no-command|api -token t")

function(run_agent system out_var)
  set(data "${WORK_DIR}/${system}")
  if(system STREQUAL "windows")
    # Wine shows the Linux file system as drive Z:.
    string(REPLACE "/" "\\" shown "Z:${data}")
    set(command ${WINE_RUNNER} ${WINDOWS_AGENT})
  else()
    set(shown "${data}")
    set(command ${LINUX_AGENT})
  endif()
  file(REMOVE_RECURSE "${data}")
  file(MAKE_DIRECTORY "${data}")
  set(ENV{DORV_DIR} "${shown}")
  set(ENV{TENVO_LANG} "en")
  set(transcript "")
  foreach(entry ${cases})
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 args)
    separate_arguments(args UNIX_COMMAND "${args}")
    execute_process(COMMAND ${command} ${args}
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE code TIMEOUT 120)
    string(APPEND transcript "== ${name}: exit ${code}\n-- out\n${out}-- err\n${err}")
  endforeach()
  string(REPLACE "\r\n" "\n" transcript "${transcript}")
  string(REPLACE "${shown}\\" "<data>/" transcript "${transcript}")
  string(REPLACE "${shown}/" "<data>/" transcript "${transcript}")
  string(REPLACE "${shown}" "<data>" transcript "${transcript}")
  file(WRITE "${WORK_DIR}/${system}.txt" "${transcript}")
  set(${out_var} "${transcript}" PARENT_SCOPE)
endfunction()

run_agent(linux linux_out)
run_agent(windows windows_out)
if(NOT linux_out STREQUAL windows_out)
  message(FATAL_ERROR "dorv-agent.exe prints otherwise than the Linux dorv-agent; compare "
                      "${WORK_DIR}/linux.txt with ${WORK_DIR}/windows.txt")
endif()
message(STATUS "dorv-agent.exe and the Linux dorv-agent print the same:\n${windows_out}")
