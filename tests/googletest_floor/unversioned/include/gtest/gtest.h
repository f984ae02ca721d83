// Stands for an older GoogleTest's header: GTEST_FLAG without GTEST_FLAG_GET.
#pragma once
#define GTEST_FLAG(name) FLAGS_gtest_##name
