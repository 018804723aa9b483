# The terminal-information collection library that terminal_info links: the
# trading API's own, named by PLOVANE_TERMINAL_COLLECT_LIBRARY, checked when
# configuring, linked and installed beside the module; else our stand-in.

# What terminal_info calls, `int CTP_GetSystemInfo(char*, int&)`, a C++
# function, under its name in the C++ ABI. A shared library may keep
# undefined symbols, so a library without it would link and fail only at
# import.
set(TERMINAL_COLLECT_SYMBOL _Z17CTP_GetSystemInfoPcRi)

# terminal_collect_choose(): the target terminal_collect, the library named by
# the setting (or, when the CMake setting is not given, by the environment
# variable of the same name) or else the stand-in. Every configure says in one
# line which one terminal_info links.
#
# The setting serves the configure that is given it and no later one: it is
# read and dropped from the cache here, so a build that does not name a
# library builds the stand-in, whatever an earlier build in the same folder
# named. Such a build warns, naming the library it drops: CMake re-running
# itself (after CMakeLists.txt changes) is such a build too.
function(terminal_collect_choose)
    set(setting PLOVANE_TERMINAL_COLLECT_LIBRARY)
    # Any value but the empty one is a path, even one CMake reads as false
    # (OFF, X-NOTFOUND): it goes through the checks rather than quietly
    # giving the stand-in.
    set(library "${${setting}}")
    set(from_environment FALSE)
    if("${library}" STREQUAL "" AND NOT "$ENV{${setting}}" STREQUAL "")
        set(library "$ENV{${setting}}")
        set(from_environment TRUE)
    endif()
    unset(${setting} CACHE)

    if(NOT "${library}" STREQUAL "")
        terminal_collect_import("${library}" ${from_environment})
    else()
        if(NOT "${TERMINAL_COLLECT_LINKED}" STREQUAL "")
            message(WARNING "${setting} is not given at this configure, so terminal_info drops the "
                            "collection library ${TERMINAL_COLLECT_LINKED}, which this build folder linked "
                            "until now, and links the stand-in, whose information is made up. The setting "
                            "serves only the configure it is given to (CMake re-running itself does not "
                            "keep it): give it again to link that library.")
        endif()
        add_library(terminal_collect SHARED standins/terminal_collect/terminal_collect.cpp)
        install(TARGETS terminal_collect LIBRARY DESTINATION .)
        # A wheel that carries the stand-in says so in its file name, where a
        # packager looks: the build backend (build_backend/plovane_build.py)
        # adds the local version label this file holds to the wheel's
        # version (plovane_native-0.1.0+standin-...whl), so that it never
        # shares a name, or a version, with a wheel that carries the trading
        # API's library. Only a wheel build gives a metadata folder.
        set(label "")
        if(SKBUILD_METADATA_DIR)
            install(CODE "file(WRITE \"${SKBUILD_METADATA_DIR}/LOCAL_VERSION_LABEL\" \"standin\\n\")")
            set(label "; the wheel's version is labelled +standin")
        endif()
        message(STATUS "terminal_info links the stand-in collection library (standins/terminal_collect), "
                       "whose information is made up: no ${setting} given${label}")
    endif()
    set(TERMINAL_COLLECT_LINKED "${library}" CACHE INTERNAL "The collection library the last configure linked")
endfunction()

# terminal_collect_elf_kind(<file> <variable> [<OS ABI variable>]): the ELF
# class, byte order and machine of <file> as readelf names them ("ELF64,
# little endian, AArch64"), or empty when readelf cannot read it; and, when
# asked, the operating system it is built for ("UNIX - FreeBSD").
function(terminal_collect_elf_kind file variable)
    execute_process(COMMAND "${CMAKE_READELF}" -h "${file}"
                    OUTPUT_VARIABLE header ERROR_QUIET RESULT_VARIABLE result)
    set(kind "")
    set(os_abi "")
    if(result EQUAL 0 AND header MATCHES "\n[ \t]*Class:[ \t]*([^\n]*)\n[ \t]*Data:[ \t]*([^\n]*)\n")
        set(kind "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}")
        string(REPLACE "2's complement, " "" kind "${kind}")
        if(header MATCHES "\n[ \t]*Machine:[ \t]*([^\n]*)\n")
            set(kind "${kind}, ${CMAKE_MATCH_1}")
        endif()
        if(header MATCHES "\n[ \t]*OS/ABI:[ \t]*([^\n]*)\n")
            set(os_abi "${CMAKE_MATCH_1}")
        endif()
    endif()
    set(${variable} "${kind}" PARENT_SCOPE)
    if(ARGC GREATER 2)
        set(${ARGV2} "${os_abi}" PARENT_SCOPE)
    endif()
endfunction()

# terminal_collect_target_kind(<variable>): the ELF kind of what this build's
# compiler makes, read from a program built with it.
function(terminal_collect_target_kind variable)
    set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/terminal_collect_target")
    file(WRITE "${probe}/probe.cpp" "int main() { return 0; }\n")
    try_compile(built "${probe}/build" "${probe}/probe.cpp" COPY_FILE "${probe}/probe" OUTPUT_VARIABLE log)
    if(NOT built)
        message(FATAL_ERROR "terminal_info: cannot build a program to learn the target's machine:\n${log}")
    endif()
    terminal_collect_elf_kind("${probe}/probe" kind)
    set(${variable} "${kind}" PARENT_SCOPE)
endfunction()

# terminal_collect_unfound(<kind> <variable> <library name>...): those of the
# names that the system's loader does not find by itself, in the folders of
# its cache (ldconfig -p) or its default folders, as a file of <kind>.
function(terminal_collect_unfound kind variable)
    set(folders /lib /usr/lib)
    if(CMAKE_LIBRARY_ARCHITECTURE)
        list(APPEND folders /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    endif()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        list(APPEND folders /lib64 /usr/lib64)
    endif()
    find_program(TERMINAL_COLLECT_LDCONFIG ldconfig PATHS /sbin /usr/sbin)
    mark_as_advanced(TERMINAL_COLLECT_LDCONFIG)
    if(TERMINAL_COLLECT_LDCONFIG)
        # "\tlibm.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libm.so.6"
        execute_process(COMMAND "${TERMINAL_COLLECT_LDCONFIG}" -p OUTPUT_VARIABLE cache ERROR_QUIET)
        string(REGEX MATCHALL "=> [^\n]*/" cached "${cache}")
        list(TRANSFORM cached REPLACE "^=> (.*)/$" "\\1")
        list(APPEND folders ${cached})
    endif()
    list(REMOVE_DUPLICATES folders)
    set(unfound "")
    foreach(name IN LISTS ARGN)
        set(found FALSE)
        foreach(folder IN LISTS folders)
            if(EXISTS "${folder}/${name}")
                terminal_collect_elf_kind("${folder}/${name}" candidate)
                if(candidate STREQUAL kind)
                    set(found TRUE)
                    break()
                endif()
            endif()
        endforeach()
        if(NOT found)
            list(APPEND unfound "${name}")
        endif()
    endforeach()
    set(${variable} "${unfound}" PARENT_SCOPE)
endfunction()

# terminal_collect_import(<path> <from environment>): the library at <path>
# (the file or a link to it) as the target terminal_collect, installed at the
# wheel root under the name terminal_info records for it. A file that cannot
# serve stops the configure with a message that names it and the reason.
# <from environment> is true when the path came from the environment
# variable rather than the CMake setting; messages say so.
function(terminal_collect_import library from_environment)
    set(setting PLOVANE_TERMINAL_COLLECT_LIBRARY)
    set(given "${setting}")
    set(origin "")
    if(from_environment)
        set(given "The environment variable ${setting}")
        set(origin " (from the environment variable ${setting})")
    endif()

    # pip hands the value over as written: the shell expands ~ only at the
    # start of a word, not inside --config-settings=... (and IS_ABSOLUTE
    # takes ~ for the home folder).
    if(library MATCHES "^~")
        message(FATAL_ERROR "${given}: not an absolute path: ${library} (~ is not expanded inside "
                            "--config-settings=...: write the folder out, or $HOME)")
    endif()
    if(NOT IS_ABSOLUTE "${library}")
        message(FATAL_ERROR "${given}: not an absolute path: ${library}")
    endif()
    if(library MATCHES "/$")
        message(FATAL_ERROR "${given}: ends with /, so it names a folder, not a library file: ${library}")
    elseif(IS_SYMLINK "${library}" AND NOT EXISTS "${library}")
        file(READ_SYMLINK "${library}" target)
        message(FATAL_ERROR "${given}: a broken link: ${library} -> ${target}, which leads to no file")
    elseif(IS_DIRECTORY "${library}")
        message(FATAL_ERROR "${given}: a folder, not a library file: ${library}")
    elseif(NOT EXISTS "${library}")
        message(FATAL_ERROR "${given}: no such library file: ${library}")
    endif()
    # Libraries ship through links (libX.so -> libX.so.1 -> libX.so.1.0). A
    # link copied into the wheel is dropped or points nowhere, so the wheel
    # carries the file at the end of the chain. The chain is followed by hand:
    # CMake's path commands read a backslash in a name as a folder separator.
    set(real "${library}")
    while(IS_SYMLINK "${real}")
        file(READ_SYMLINK "${real}" target)
        if(NOT IS_ABSOLUTE "${target}")
            string(REGEX MATCH "^.*/" folder "${real}")
            set(target "${folder}${target}")
        endif()
        set(real "${target}")
    endwhile()
    set(named "${library}")
    if(NOT real STREQUAL library)
        set(named "${library} (${real})")
    endif()

    file(READ "${real}" header LIMIT 18 HEX)
    if(NOT header MATCHES "^7f454c46")
        message(FATAL_ERROR "${given}: not a shared library (an ELF shared object): ${named}")
    endif()
    if(NOT CMAKE_NM OR NOT CMAKE_OBJDUMP OR NOT CMAKE_READELF)
        message(FATAL_ERROR "${given}: nm, objdump and readelf are needed to read the library ${named}")
    endif()
    # A library for another machine, word size or byte order would reach the
    # linker, which skips it as incompatible and then finds nothing.
    terminal_collect_elf_kind("${real}" kind os_abi)
    terminal_collect_target_kind(target_kind)
    if(NOT kind STREQUAL target_kind)
        message(FATAL_ERROR "${given}: ${named} is built for ${kind}, but terminal_info is built "
                            "for ${target_kind}: name the library built for this machine")
    endif()
    # One built for another operating system links, and its import fails
    # ("ELF file OS ABI invalid"): Linux loads System V (0) and GNU (3) objects.
    string(SUBSTRING "${header}" 14 2 os_abi_byte)
    if(NOT os_abi_byte MATCHES "^0[03]$")
        message(FATAL_ERROR "${given}: ${named} is built for the operating system ${os_abi} (ELF OS ABI "
                            "0x${os_abi_byte}), which Linux does not load: name the library built for Linux")
    endif()
    # The type ET_DYN (3) at offset 16, in the byte order checked above. A
    # static archive, an object file or a linker script would link, but no
    # loader can load it.
    string(SUBSTRING "${header}" 32 4 type)
    if(NOT type MATCHES "^(0300|0003)$")
        message(FATAL_ERROR "${given}: not a shared library (an ELF shared object): ${named}")
    endif()

    execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}"
                    OUTPUT_VARIABLE headers ERROR_VARIABLE objdump_error RESULT_VARIABLE objdump_result)
    if(NOT objdump_result EQUAL 0)
        message(FATAL_ERROR "${given}: cannot read the headers of ${named}: ${objdump_error}")
    endif()
    # A position-independent program is an ELF shared object too, marked PIE
    # (0x08000000) in its FLAGS_1; the linker refuses to link against it.
    if(headers MATCHES "\n[ \t]*FLAGS_1[ \t]+(0x[0-9a-fA-F]+)")
        math(EXPR pie "${CMAKE_MATCH_1} & 0x08000000")
        if(NOT pie EQUAL 0)
            message(FATAL_ERROR "${given}: ${named} is a program (a position-independent executable), "
                                "not a shared library: name the library itself")
        endif()
    endif()

    execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${real}"
                    OUTPUT_VARIABLE symbols ERROR_VARIABLE nm_error RESULT_VARIABLE nm_result)
    if(NOT nm_result EQUAL 0)
        message(FATAL_ERROR "${given}: cannot read the symbols of ${named}: ${nm_error}")
    endif()
    # "<address> T <name>", the name followed by its version when it has one.
    set(exported "[ \t][TWi][ \t]+")
    if(NOT "${symbols}\n" MATCHES "${exported}${TERMINAL_COLLECT_SYMBOL}(@[^\n]*)?\n")
        set(hint "")
        if("${symbols}\n" MATCHES "${exported}CTP_GetSystemInfo(@[^\n]*)?\n")
            set(hint " It exports only the C name CTP_GetSystemInfo (declared extern \"C\"), which terminal_info does not call.")
        endif()
        message(FATAL_ERROR "${given}: ${named} does not export CTP_GetSystemInfo(char*, int&), "
                            "the C++ function terminal_info calls (symbol ${TERMINAL_COLLECT_SYMBOL}).${hint}")
    endif()

    # The module records the library's SONAME, or without one the name it was
    # linked by; the loader looks for that name beside the module. A name
    # holding a slash is a path, which the loader looks at and nowhere else:
    # the copy beside the module would never be loaded.
    string(REGEX REPLACE "^.*/" "" load_name "${library}")
    set(load_name_is "its file name")
    set(has_soname FALSE)
    if(headers MATCHES "\n[ \t]*SONAME[ \t]+([^\r\n]+)")
        string(STRIP "${CMAKE_MATCH_1}" load_name)
        set(load_name_is "its SONAME")
        set(has_soname TRUE)
        if(load_name MATCHES "/")
            message(FATAL_ERROR "${given}: ${named} has the SONAME ${load_name}, which holds a slash: "
                                "terminal_info would record that path and its loader would look for the "
                                "library there alone, never beside the module. Name a library whose SONAME "
                                "is a file name without a folder.")
        endif()
    endif()
    # CMake's file commands, its install among them, read a backslash as a
    # folder separator, so the wheel could not carry the file under that name.
    if(load_name MATCHES "\\\\")
        message(FATAL_ERROR "${given}: terminal_info would record ${named} under ${load_name_is}, "
                            "${load_name}, which holds a backslash (\\): CMake reads it as a folder "
                            "separator and cannot install the file under that name. Rename the file.")
    endif()

    # The wheel carries this one file: whatever it needs in turn must be
    # where the system's loader looks on the machine that imports
    # terminal_info.
    string(REGEX MATCHALL "\n[ \t]*NEEDED[ \t]+[^\r\n]+" needed "${headers}")
    list(TRANSFORM needed REPLACE "^\n[ \t]*NEEDED[ \t]+" "")
    list(TRANSFORM needed STRIP)
    terminal_collect_unfound("${kind}" unfound ${needed})
    if(NOT "${unfound}" STREQUAL "")
        list(JOIN unfound ", " unfound)
        message(WARNING "${given}: ${named} needs ${unfound}, which the system's loader does not find "
                        "by itself here. The wheel carries only the library named, not what it needs: "
                        "install ${unfound} where the wheel runs, in the system's library folders, or "
                        "importing terminal_info fails there.")
    endif()
    # Its own run path travels with it: the loader searches those folders
    # for what it needs wherever the wheel runs. Only $ORIGIN, the library's
    # own folder, means the same place there.
    if(headers MATCHES "\n[ \t]*(RUNPATH|RPATH)[ \t]+([^\r\n]+)")
        set(tag "${CMAKE_MATCH_1}")
        string(STRIP "${CMAKE_MATCH_2}" run_path)
        string(REPLACE ":" ";" folders "${run_path}")
        list(FILTER folders EXCLUDE REGEX "^\\$(ORIGIN|{ORIGIN})")
        if(folders)
            list(JOIN folders ", " folders)
            message(WARNING "${given}: ${named} has the run path (${tag}) ${run_path}: wherever the "
                            "wheel runs, the loader looks for what the library needs in ${folders}, "
                            "folders of the building machine that the wheel does not carry. On another "
                            "machine they may be missing or hold other files.")
        endif()
    endif()

    # terminal_info links, and the wheel carries, a copy of the library in
    # the build folder under the name the module records, in a folder of our
    # own, so that the original's folder may hold any character. The folder
    # is named by the library's content, so that the link command changes,
    # and the module is relinked, whenever the content does: a vendor's new
    # file copied over the old one with its older date (cp -p) would leave a
    # link that depends on dates alone as it was.
    file(SHA256 "${real}" content)
    string(SUBSTRING "${content}" 0 16 content)
    set(stage "${CMAKE_BINARY_DIR}/terminal_collect/${content}")
    set(staged "${stage}/${load_name}")
    if(NOT EXISTS "${staged}")
        file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/terminal_collect")
        file(MAKE_DIRECTORY "${stage}")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E copy "${real}" "${staged}"
                        RESULT_VARIABLE copy_result ERROR_VARIABLE copy_error)
        if(NOT copy_result EQUAL 0)
            message(FATAL_ERROR "${given}: cannot copy ${named} into the build folder: ${copy_error}")
        endif()
    endif()
    if(has_soname)
        add_library(terminal_collect SHARED IMPORTED)
        set_target_properties(terminal_collect PROPERTIES IMPORTED_LOCATION "${staged}")
    else()
        # Linked by its path, it would be looked for at that path only. ld's
        # -l:<file name> records the bare name; as a link option CMake keeps
        # it one argument, whatever the name holds (IMPORTED_NO_SONAME would
        # pass -l<stem>, which finds only a lib<stem>.so without spaces), once
        # a ';' is escaped from splitting the option list. Options precede the
        # objects, so --no-as-needed keeps it recorded.
        string(REPLACE ";" "\\;" load_item "${load_name}")
        add_library(terminal_collect INTERFACE IMPORTED)
        set_target_properties(terminal_collect PROPERTIES
            INTERFACE_LINK_DIRECTORIES "${stage}"
            INTERFACE_LINK_OPTIONS "LINKER:--push-state,--no-as-needed;-l:${load_item};LINKER:--pop-state")
    endif()
    # install(FILES) would write the path into the install script as it
    # stands, where a '"' or '$' in the name reads as CMake syntax.
    string(REPLACE "\\" "\\\\" quoted "${staged}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(REPLACE "$" "\\$" quoted "${quoted}")
    install(CODE "file(INSTALL \"${quoted}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}\" FILE_PERMISSIONS
                  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)")
    message(STATUS "terminal_info links the collection library ${named}${origin}; "
                   "the wheel carries it as ${load_name}")
endfunction()
