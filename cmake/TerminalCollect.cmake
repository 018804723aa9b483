# The trading API's terminal-information collection library, named by
# PLOVANE_TERMINAL_COLLECT_LIBRARY: checked when configuring, linked into
# terminal_info and installed beside it.

# What terminal_info calls, `int CTP_GetSystemInfo(char*, int&)`, a C++
# function, under its name in the C++ ABI. A shared library may keep
# undefined symbols, so a library without it would link and fail only at
# import.
set(TERMINAL_COLLECT_SYMBOL _Z17CTP_GetSystemInfoPcRi)

# terminal_collect_import(<path>): the library at <path> (the file or a link
# to it) as the target terminal_collect, installed at the wheel root under
# the name terminal_info records for it. A file that cannot serve stops the
# configure with a message that names it.
function(terminal_collect_import library)
    set(setting PLOVANE_TERMINAL_COLLECT_LIBRARY)
    if(NOT IS_ABSOLUTE "${library}")
        message(FATAL_ERROR "${setting}: not an absolute path: ${library}")
    endif()
    if(NOT EXISTS "${library}" OR IS_DIRECTORY "${library}")
        message(FATAL_ERROR "${setting}: no such library file: ${library}")
    endif()
    # Libraries ship through links (libX.so -> libX.so.1 -> libX.so.1.0). A
    # link copied into the wheel is dropped or points nowhere, so the wheel
    # carries the file at the end of the chain.
    file(REAL_PATH "${library}" real)
    set(named "${library}")
    if(NOT real STREQUAL library)
        set(named "${library} (${real})")
    endif()

    # An ELF shared object: the ELF magic, and the type ET_DYN (3) at offset
    # 16 in the byte order given at offset 5. A static archive, an object
    # file or a linker script would link, but no loader can load it.
    file(READ "${real}" header LIMIT 18 HEX)
    set(shared FALSE)
    if(header MATCHES "^7f454c46..(01|02)....................(0300|0003)$")
        if((CMAKE_MATCH_1 STREQUAL "01" AND CMAKE_MATCH_2 STREQUAL "0300") OR
           (CMAKE_MATCH_1 STREQUAL "02" AND CMAKE_MATCH_2 STREQUAL "0003"))
            set(shared TRUE)
        endif()
    endif()
    if(NOT shared)
        message(FATAL_ERROR "${setting}: not a shared library (an ELF shared object): ${named}")
    endif()

    if(NOT CMAKE_NM OR NOT CMAKE_OBJDUMP)
        message(FATAL_ERROR "${setting}: nm and objdump are needed to read the library ${named}")
    endif()
    execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${real}"
                    OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
    if(NOT nm_result EQUAL 0)
        message(FATAL_ERROR "${setting}: cannot read the symbols of ${named}: ${nm_error}")
    endif()
    # "<address> T <name>", the name followed by its version when it has one.
    set(exported "[ \t][TWi][ \t]+")
    if(NOT "${symbols}\n" MATCHES "${exported}${TERMINAL_COLLECT_SYMBOL}(@[^\n]*)?\n")
        set(hint "")
        if("${symbols}\n" MATCHES "${exported}CTP_GetSystemInfo(@[^\n]*)?\n")
            set(hint " It exports only the C name CTP_GetSystemInfo (declared extern \"C\"), which terminal_info does not call.")
        endif()
        message(FATAL_ERROR "${setting}: ${named} does not export CTP_GetSystemInfo(char*, int&), "
                            "the C++ function terminal_info calls (symbol ${TERMINAL_COLLECT_SYMBOL}).${hint}")
    endif()

    # The module records the library's SONAME, or without one the name it was
    # linked by; the loader looks for that name beside the module. Linking by
    # "-l:<file name>" keeps a path out of the record (a library without a
    # SONAME linked by its path would be looked for at that path only).
    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}"
                    OUTPUT_VARIABLE headers ERROR_VARIABLE objdump_error RESULT_VARIABLE objdump_result)
    if(NOT objdump_result EQUAL 0)
        message(FATAL_ERROR "${setting}: cannot read the headers of ${named}: ${objdump_error}")
    endif()
    get_filename_component(directory "${library}" DIRECTORY)
    get_filename_component(file_name "${library}" NAME)
    set(load_name "${file_name}")
    if(headers MATCHES "\n[ \t]*SONAME[ \t]+([^ \t\r\n]+)")
        set(load_name "${CMAKE_MATCH_1}")
    endif()

    add_library(terminal_collect INTERFACE IMPORTED)
    set_target_properties(terminal_collect PROPERTIES
        INTERFACE_LINK_DIRECTORIES "${directory}"
        INTERFACE_LINK_LIBRARIES "-l:${file_name}"
        INTERFACE_LINK_DEPENDS "${real}")  # relink when it changes
    install(FILES "${real}" DESTINATION . RENAME "${load_name}"
            PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    message(STATUS "terminal_info: collection library ${named}, installed as ${load_name}")
endfunction()
