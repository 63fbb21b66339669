# cmake -P scripts/ctest-pattern.cmake, with the pattern in the environment's PELLAMAR_PATTERN:
# fails when CMake's regular expressions (those CTest reads -R and -E with) cannot compile it.
cmake_minimum_required(VERSION 3.25)
if("" MATCHES "$ENV{PELLAMAR_PATTERN}")
endif()
