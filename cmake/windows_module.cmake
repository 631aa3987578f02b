# The module for Windows x64, cross-compiled with mingw-w64 against the stable
# ABI of CPython 3.6: pellorin.pyd, importing from python3.dll, which every
# CPython 3 for Windows ships and which forwards to the interpreter's own DLL.
# No Windows CPython's headers or import library are needed: the headers of
# any CPython 3.6+ serve (their pyconfig.h is replaced by a Windows x64 one),
# and GNU ld links against python3.dll itself.
set(PELLORIN_PYTHON_INCLUDE "" CACHE PATH
    "Include folder of any CPython 3.6 or newer (its pyconfig.h is not used)")
set(PELLORIN_PYTHON3_DLL "" CACHE FILEPATH "python3.dll of a Windows x64 CPython")
if(NOT EXISTS "${PELLORIN_PYTHON_INCLUDE}/Python.h" OR NOT EXISTS "${PELLORIN_PYTHON3_DLL}")
  message(FATAL_ERROR "the Windows module needs -DPELLORIN_PYTHON_INCLUDE=<folder with Python.h> "
                      "and -DPELLORIN_PYTHON3_DLL=<python3.dll>")
endif()

# Python.h includes "pyconfig.h" from its own folder first, so the headers
# are copied without theirs, and the Windows one is put beside them.
set(staged "${CMAKE_CURRENT_BINARY_DIR}/windows-python-include")
file(REMOVE_RECURSE "${staged}")
file(COPY "${PELLORIN_PYTHON_INCLUDE}/" DESTINATION "${staged}" PATTERN "pyconfig.h" EXCLUDE)
configure_file("${CMAKE_CURRENT_LIST_DIR}/windows-python/pyconfig.h" "${staged}/pyconfig.h" COPYONLY)

add_library(pellorin MODULE src/module/pellorin_module.cpp src/module/urllib_source.cpp)
set_target_properties(pellorin PROPERTIES PREFIX "" SUFFIX ".pyd")
target_include_directories(pellorin SYSTEM PRIVATE "${staged}")
target_compile_definitions(pellorin PRIVATE Py_LIMITED_API=0x03060000)
# The C++ runtime and the thread library inside the .pyd: it must load with
# nothing beside it but the interpreter.
target_link_options(pellorin PRIVATE -static)
target_link_libraries(pellorin PRIVATE "${PELLORIN_PYTHON3_DLL}")
