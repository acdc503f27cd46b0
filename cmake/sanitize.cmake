# KES_SANITIZE picks the runtime checks compiled into every target:
#   OFF               none;
#   ON or "address"   AddressSanitizer and UndefinedBehaviorSanitizer, any
#                     undefined behaviour ending the program;
#   "thread"          ThreadSanitizer, for the code that runs on two threads;
#   "fuzzer"          clang only: libFuzzer coverage with ASan and UBSan, for
#                     the targets in fuzz/ (scripts/fuzz).
# Address and thread cannot share a build: each needs its own shadow memory.
set(KES_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON or address (ASan + UBSan), thread (TSan), fuzzer")
set_property(CACHE KES_SANITIZE PROPERTY STRINGS OFF ON address thread fuzzer)

string(TOLOWER "${KES_SANITIZE}" kes_sanitize)
if(kes_sanitize MATCHES "^(on|address|true|yes|1)$")
  set(KES_SANITIZER address)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A precompiled header keeps no pragma scope, so with them the warning is
    # off for this tree as a whole; the plain build still gives it for our code.
    if(KES_PRECOMPILED_HEADERS)
      add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
    else()
      add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/quiet_regex.h>")
    endif()
  endif()
elseif(kes_sanitize STREQUAL "thread")
  set(KES_SANITIZER thread)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(kes_sanitize STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KES_SANITIZE=fuzzer needs clang (CMAKE_CXX_COMPILER=clang++)")
  endif()
  set(KES_SANITIZER fuzzer)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(kes_sanitize MATCHES "^(off|false|no|0|)$")
  set(KES_SANITIZER "")
else()
  message(FATAL_ERROR "KES_SANITIZE='${KES_SANITIZE}': expected OFF, ON, address, thread or fuzzer")
endif()

# The sanitizer trees compile at -O1 with line tables only: two to three
# times faster to build than -O2 -g, and the reports still name every
# function and line, inlined ones included. The regular build keeps -O2 with
# line tables only too: backtraces and profilers still name every function
# and line, and full debugging information made each file a third slower to
# compile. KES_FULL_DEBUG_INFO brings it back for a debugger's view of variables.
option(KES_FULL_DEBUG_INFO "Full debugging information (-g) in the regular build" OFF)
if(KES_SANITIZER MATCHES "^(address|thread)$")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
elseif(NOT KES_FULL_DEBUG_INFO)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

# The environment a sanitized test runs in, for set_tests_properties(ENVIRONMENT).
# Reports go to standard error and fail the test; a ThreadSanitizer report
# stops the program at the first race so the test cannot pass after one.
if(KES_SANITIZER STREQUAL "thread")
  set(KES_SANITIZER_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
elseif(KES_SANITIZER)
  set(KES_SANITIZER_ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1")
else()
  set(KES_SANITIZER_ENVIRONMENT "")
endif()
