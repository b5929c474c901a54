# Compiler settings for Varnok's own targets; third-party headers stay outside -Werror.
function(varnok_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion -Werror)
  endif()
endfunction()

# The suffix of the daily request token, agreed with the store server. A store whose
# server expects another suffix configures its own kiosk with -DVARNOK_TOKEN_SUFFIX=...
set(VARNOK_TOKEN_SUFFIX "_varnokchk" CACHE STRING
    "Token suffix agreed with the store server: an underscore and nine lower-case letters")
if(NOT VARNOK_TOKEN_SUFFIX MATCHES "^_[a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z][a-z]$")
  message(FATAL_ERROR "VARNOK_TOKEN_SUFFIX must be an underscore followed by nine lower-case "
                      "letters, got '${VARNOK_TOKEN_SUFFIX}'")
endif()

# Paths that a test program receives at build time. A Windows test runs under wine, where
# the build machine's root is drive Z:.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(VARNOK_HOST_ROOT "Z:")
else()
  set(VARNOK_HOST_ROOT "")
endif()

# A GoogleTest program's cases as ctest tests. Under wine each process costs about half a
# second to start, so a cross-built program runs as one test, all its cases in one process.
function(varnok_gtest target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES TIMEOUT 900)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
