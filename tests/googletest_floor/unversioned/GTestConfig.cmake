# A GoogleTest package that says no version, with a header that lacks GTEST_FLAG_GET as GoogleTest
# before 1.12 does, for the googletest_floor test.
add_library(GTest::gtest INTERFACE IMPORTED)
set_target_properties(GTest::gtest PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_LIST_DIR}/include)
add_library(GTest::gtest_main INTERFACE IMPORTED)
