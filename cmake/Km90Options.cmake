# Compiler settings shared by every target of the project, and the helper
# that declares a Qt Test executable as a CTest case.

add_library(km90_options INTERFACE)
target_compile_options(km90_options INTERFACE -Wall -Wextra)
if(KM90_WERROR)
    target_compile_options(km90_options INTERFACE -Werror)
endif()
target_compile_definitions(km90_options INTERFACE
    QT_DISABLE_DEPRECATED_UP_TO=0x060000)

if(KM90_BUILD_FUZZ)
    # Coverage for libFuzzer in every library the targets link, with
    # AddressSanitizer and UndefinedBehaviorSanitizer; the targets add
    # libFuzzer's main (fuzz/CMakeLists.txt).
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KM90_BUILD_FUZZ needs clang: CXX=clang++")
    endif()
    if(NOT KM90_SANITIZE STREQUAL "")
        message(FATAL_ERROR "KM90_BUILD_FUZZ brings its own sanitizers: leave KM90_SANITIZE empty")
    endif()
    set(_km90_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                  -fno-sanitize-recover=undefined)
elseif(KM90_SANITIZE STREQUAL "address")
    set(_km90_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KM90_SANITIZE STREQUAL "thread")
    set(_km90_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT KM90_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KM90_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_km90_san)
    # A report needs file and line: line tables at least, unless the build
    # type brings debug information of its own.
    string(TOUPPER "${CMAKE_BUILD_TYPE}" _km90_type)
    if(NOT " ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_km90_type}} " MATCHES " -g")
        list(APPEND _km90_san -g1)
    endif()
    target_compile_options(km90_options INTERFACE ${_km90_san})
    target_link_options(km90_options INTERFACE ${_km90_san})
    # What every executable of a sanitizer build carries besides the
    # runtime (sanitizers/): UBSan's reports into their log_path, or
    # hand-offs inside Qt made visible to ThreadSanitizer.
    if(KM90_SANITIZE STREQUAL "address")
        set(_km90_hooks UbsanReportPath.cpp)
    elseif(KM90_SANITIZE STREQUAL "thread")
        set(_km90_hooks TsanQtSync.cpp)
    endif()
    if(_km90_hooks)
        add_library(km90_sanitizer_hooks STATIC ${PROJECT_SOURCE_DIR}/sanitizers/${_km90_hooks})
        set_target_properties(km90_sanitizer_hooks PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        target_compile_options(km90_sanitizer_hooks PRIVATE -Wall -Wextra $<$<BOOL:${KM90_WERROR}>:-Werror>
                                                            ${_km90_san})
        target_link_libraries(km90_sanitizer_hooks PRIVATE Qt6::Core Threads::Threads ${CMAKE_DL_LIBS})
        target_link_libraries(km90_options INTERFACE km90_sanitizer_hooks)
        target_link_options(km90_options INTERFACE "LINKER:--undefined=km90_sanitizer_hooks")
    endif()
    set(KM90_SANITIZER_REPORT_DIR "${PROJECT_BINARY_DIR}/sanitizer-reports")
    file(MAKE_DIRECTORY "${KM90_SANITIZER_REPORT_DIR}")
endif()

# km90_add_test(<name> SOURCES <files...> LIBS <targets...>)
# Builds one Qt Test executable and registers it with CTest. Widgets run on
# the offscreen platform so no display is needed.
function(km90_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE km90_options Qt6::Test ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(_env "QT_QPA_PLATFORM=offscreen")
    # Every report lands in KM90_SANITIZER_REPORT_DIR, one file per process
    # (UBSan's through sanitizers/UbsanReportPath.cpp), so that a report of
    # a child process (km90-sim) that no test looks at still fails the run
    # (scripts/test.sh checks the folder).
    set(_log "log_path=${KM90_SANITIZER_REPORT_DIR}/report")
    if(KM90_SANITIZE STREQUAL "thread")
        list(APPEND _env "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ${_log} suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    elseif(KM90_SANITIZE STREQUAL "address")
        list(APPEND _env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:${_log}"
                         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${_log}"
                         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()
