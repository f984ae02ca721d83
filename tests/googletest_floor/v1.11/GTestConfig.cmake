# A GoogleTest 1.11 as its CMake package presents it, for the googletest_floor test: the top-level
# CMakeLists.txt must refuse it before it uses it.
add_library(GTest::gtest INTERFACE IMPORTED)
add_library(GTest::gtest_main INTERFACE IMPORTED)
